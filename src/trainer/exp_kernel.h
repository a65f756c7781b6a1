// exp() over arrays, bitwise the C library's exp.
//
// The coordinate steps spend a third of their time in exp(). Where the
// platform's libm is the table-driven exp this file reproduces (glibc's, in
// its fused multiply-add build), eight values are computed per vector
// instruction with the same operations in the same order; the vector path is
// used only after a check at first use has found it bitwise equal to libm on
// a large fixed set of inputs that reaches every table entry and both ends of
// the range. Anywhere else, and for every input outside the table's range,
// libm itself is called.
#pragma once

namespace brevane {

enum class ExpKernel { libm, avx512 };

// The kernel exp_array runs, decided once per process.
ExpKernel active_exp_kernel();
const char* exp_kernel_name(ExpKernel kernel);

// Whether the vector kernel can run here and matched libm bitwise on every
// input of the check (computed once; false without AVX-512).
bool exp_kernel_verified();

// e[i] = exp(x[i]) for i = 0..n-1, bitwise what std::exp returns.
void exp_array(int n, const double* x, double* e);

// The same through a chosen kernel (for the check and the tests); the vector
// kernel must be supported by the processor.
void exp_array_with(ExpKernel kernel, int n, const double* x, double* e);
bool exp_kernel_supported(ExpKernel kernel);

}  // namespace brevane
