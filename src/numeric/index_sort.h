// The ascending index sort for the library's own callers. It orders exactly
// as indexx() does, but keeps its work stack on the call stack and reports
// the stack limit as a FatalError, so the C++ interface never ends the
// process.
#pragma once

#include <cstdint>

namespace brevane {

// Fills indx[1..n] so that arr[indx[1]] <= ... <= arr[indx[n]].
void index_sort(std::uint32_t n, const float* arr, std::uint32_t* indx);

}  // namespace brevane
