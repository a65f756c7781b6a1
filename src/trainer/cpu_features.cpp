#include "trainer/cpu_features.h"

namespace brevane {

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = [] {
    CpuFeatures found;
#if defined(__x86_64__) && defined(__GNUC__)
    found.avx2 = __builtin_cpu_supports("avx2");
    found.avx512f = __builtin_cpu_supports("avx512f");
#endif
    return found;
  }();
  return features;
}

}  // namespace brevane
