#include "trainer/cpu_features.h"

#include <cstdlib>
#include <cstring>

namespace brevane {

CpuFeatures capped_features(CpuFeatures found, const char* limit) {
  if (limit == nullptr) return found;
  if (std::strcmp(limit, "portable") == 0) {
    found.avx2 = found.avx512 = false;
  } else if (std::strcmp(limit, "avx2") == 0) {
    found.avx512 = false;
  }
  return found;
}

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = [] {
    CpuFeatures found;
#if defined(__x86_64__) && defined(__GNUC__)
    found.avx2 = __builtin_cpu_supports("avx2");
    // The AVX-512 variants are compiled for F and BW: a processor with F
    // alone (Knights Landing) must not run them.
    found.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#endif
    return capped_features(found, std::getenv("BREVANE_ISA"));
  }();
  return features;
}

}  // namespace brevane
