// What the processor offers the vector kernels, asked once per process.
//
// The sweep kernels and the exp kernel each come in variants compiled for
// one instruction set; every choice among them reads this one answer.
// BREVANE_ISA ("portable", "avx2" or "avx512") caps it, so that benchmarks
// and tests can run each path on one machine; the answer never exceeds what
// the processor has.
#pragma once

namespace brevane {

struct CpuFeatures {
  bool avx2 = false;
  bool avx512 = false;  // AVX-512 F and BW, which the AVX-512 kernels use
};

const CpuFeatures& cpu_features();

// `found` capped at `limit` (a BREVANE_ISA value; null, empty or unknown
// leaves it as it is).
CpuFeatures capped_features(CpuFeatures found, const char* limit);

}  // namespace brevane
