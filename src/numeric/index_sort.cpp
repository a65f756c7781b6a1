// Ascending index sort: fills indx[1..n] so that arr[indx[1]] <= ... <=
// arr[indx[n]], leaving arr alone.
//
// Quicksort on the index vector (median-of-three pivot, Hoare-style
// partition) with straight insertion for short subarrays and an explicit
// stack of pending subarrays. Selection counts tie often and the gene order
// then follows from how ties come out, so the pivot choice, the comparison
// directions, the threshold and the stack discipline are all fixed: changing
// any of them reorders equal keys.
#include "numeric/index_sort.h"

#include <array>
#include <cstdint>
#include <utility>

#include "brevane.h"
#include "numeric/fatal.h"

namespace brevane {
namespace {

constexpr std::uint32_t kInsertionThreshold = 7;  // u - l below this: insertion
constexpr int kStackSize = 50;                    // 25 pending subarrays
constexpr const char* kStackMessage = "NSTACK too small in indexx\n";

// The sort itself, with the caller's work stack stack[1..50]; false when the
// stack would overflow (only for n of 2^28 or more).
bool SortWithStack(std::uint32_t n, const float* arr, std::uint32_t* indx, int* stack) {
  int t = 0;
  auto key = [arr, indx](std::uint32_t position) { return arr[indx[position]]; };
  auto swap_positions = [indx](std::uint32_t a, std::uint32_t b) { std::swap(indx[a], indx[b]); };

  // Loops over positions also stop when the position wraps to 0, so that an
  // upper bound of UINT32_MAX cannot make them run forever.
  for (std::uint32_t x = 1; x != 0 && x <= n; ++x) indx[x] = x;

  std::uint32_t l = 1;
  std::uint32_t u = n;
  for (;;) {
    if (u - l < kInsertionThreshold) {
      for (std::uint32_t j = l + 1; j != 0 && j <= u; ++j) {
        const std::uint32_t x = indx[j];
        const float a = arr[x];
        // Positions are unsigned and l >= 1, so i stops at l - 1 >= 0 without
        // wrapping. Stopping on key <= a keeps equal keys in their order;
        // written as !(key <= a) so that a NaN key is moved, not stopped at.
        std::uint32_t i = j - 1;
        while (i >= l && !(key(i) <= a)) {
          indx[i + 1] = indx[i];
          --i;
        }
        indx[i + 1] = x;
      }
      if (t == 0) break;
      u = static_cast<std::uint32_t>(stack[t]);
      l = static_cast<std::uint32_t>(stack[t - 1]);
      t -= 2;
      continue;
    }

    // Median of three: key(l) <= key(l + 1) <= key(u) afterwards, with l + 1
    // the pivot; key(l) and key(u) then bound both scans. Strict comparisons:
    // equal keys are never swapped here.
    const std::uint32_t m = l + (u - l) / 2;  // (l + u) / 2 without overflow
    swap_positions(m, l + 1);
    if (key(l) > key(u)) swap_positions(l, u);
    if (key(l + 1) > key(u)) swap_positions(l + 1, u);
    if (key(l) > key(l + 1)) swap_positions(l, l + 1);

    std::uint32_t i = l + 1;
    std::uint32_t j = u;
    const std::uint32_t x = indx[l + 1];
    const float a = arr[x];
    // Both scans stop on keys equal to the pivot, and such entries are
    // exchanged: this keeps the parts balanced when many keys tie.
    for (;;) {
      do ++i;
      while (key(i) < a);
      do --j;
      while (key(j) > a);
      if (j < i) break;
      swap_positions(i, j);
    }
    indx[l + 1] = indx[j];
    indx[j] = x;

    t += 2;
    if (t > kStackSize) return false;
    // Push the longer part and go on with the shorter one, which bounds the
    // stack depth by log2(n). On equal lengths the right part is pushed.
    // Positions go on the int stack as their bit patterns and come back
    // unchanged.
    if (u - i + 1 >= j - l) {
      stack[t] = static_cast<int>(u);
      stack[t - 1] = static_cast<int>(i);
      u = j - 1;
    } else {
      stack[t] = static_cast<int>(j - 1);
      stack[t - 1] = static_cast<int>(l);
      l = i;
    }
  }
  return true;
}

}  // namespace

void index_sort(std::uint32_t n, const float* arr, std::uint32_t* indx) {
  if (n == 0) return;
  std::array<int, kStackSize + 1> stack{};  // positions 1..50 used
  if (!SortWithStack(n, arr, indx, stack.data())) throw FatalError(kStackMessage);
}

}  // namespace brevane

extern "C" BREVANE_API void indexx(uint32_t n, float* arr, uint32_t* indx) {
  // The procedure needs n >= 1 (its first partition would address positions
  // outside both vectors). An empty class or gene set simply has nothing to
  // order: return before touching either vector or the heap.
  if (n == 0) return;
  int* stack = ivector(1, brevane::kStackSize);
  const bool sorted = brevane::SortWithStack(n, arr, indx, stack);
  if (!sorted) nrerror(brevane::kStackMessage);
  free_ivector(stack, 1, brevane::kStackSize);
}
