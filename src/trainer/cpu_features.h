// What the processor offers the vector kernels, asked once per process.
//
// The sweep kernels and the exp kernel each come in variants compiled for
// one instruction set; every choice among them reads this one answer.
#pragma once

namespace brevane {

struct CpuFeatures {
  bool avx2 = false;
  bool avx512f = false;
};

const CpuFeatures& cpu_features();

}  // namespace brevane
