// Offset-indexed vectors and row-pointer matrices, and the fatal report.
//
// A vector over nl..nh is one heap block of exactly nh - nl + 1 elements,
// handed out as the block's address minus nl elements so that v[nl] is the
// first element. Bounds are not stored; release functions get them back from
// the caller. Every failure ends the process through nrerror().
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "brevane.h"

namespace {

// The offset pointers sit outside their block (v = block - nl). Forming them
// with pointer arithmetic would step outside the allocation, which C++ leaves
// undefined, so they are formed on the address as an integer instead: the
// callers (the host included) need exactly these plain pointers, and indexing
// v[nl] brings them back into the block. Unsigned wrap-around makes negative
// offsets come out right.
template <class T>
T* Shift(T* pointer, std::int64_t elements) {
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(pointer);
  const std::uintptr_t bytes = static_cast<std::uintptr_t>(elements) * sizeof(T);
  return reinterpret_cast<T*>(address + bytes);
}

// One block of count elements of T, or the fatal report with message. A
// negative count takes the same path as an exhausted heap. Zero elements still
// request one byte, so that a malloc(0) answering NULL is not read as failure
// and the release function always has a real block to free.
template <class T>
T* AllocateBlock(std::int64_t count, const char* message) {
  if (count < 0 || static_cast<std::uint64_t>(count) > SIZE_MAX / sizeof(T)) nrerror(message);
  const std::size_t bytes = count == 0 ? 1 : static_cast<std::size_t>(count) * sizeof(T);
  void* block = std::malloc(bytes);
  if (block == nullptr) nrerror(message);
  return static_cast<T*>(block);
}

// Bounds are 32-bit, so counts are formed in 64 bits: nh - nl + 1 can exceed
// the int range.
std::int64_t Count(int low, int high) {
  return static_cast<std::int64_t>(high) - static_cast<std::int64_t>(low) + 1;
}

template <class T>
T* NewVector(int nl, int nh, const char* message) {
  return Shift(AllocateBlock<T>(Count(nl, nh), message), -static_cast<std::int64_t>(nl));
}

template <class T>
void FreeVector(T* v, int nl) {
  std::free(Shift(v, nl));
}

// Pointer block first, then the rows one by one in ascending order. A failed
// row leaves the earlier ones in place: the process ends anyway.
template <class T>
T** NewMatrix(int nrl, int nrh, int ncl, int nch, const char* pointer_message,
              const char* row_message) {
  const std::int64_t nrows = Count(nrl, nrh);
  const std::int64_t ncols = Count(ncl, nch);
  T** rows = AllocateBlock<T*>(nrows, pointer_message);
  for (std::int64_t r = 0; r < nrows; ++r) {
    rows[r] = Shift(AllocateBlock<T>(ncols, row_message), -static_cast<std::int64_t>(ncl));
  }
  return Shift(rows, -static_cast<std::int64_t>(nrl));
}

// Rows in descending order, then the pointer block.
template <class T>
void FreeMatrix(T** m, int nrl, int nrh, int ncl) {
  T** rows = Shift(m, nrl);
  for (std::int64_t r = Count(nrl, nrh) - 1; r >= 0; --r) std::free(Shift(rows[r], ncl));
  std::free(rows);
}

}  // namespace

extern "C" {

BREVANE_API void nrerror(const char* error_text) {
  std::fputs("Brevane run-time error...\n", stderr);
  std::fprintf(stderr, "%s\n", error_text);
  std::fputs("...now exiting to system...\n", stderr);
  std::exit(1);
}

BREVANE_API float* vector(int nl, int nh) {
  return NewVector<float>(nl, nh, "allocation failure in vector()");
}

BREVANE_API double* dvector(int nl, int nh) {
  return NewVector<double>(nl, nh, "allocation failure in dvector()");
}

BREVANE_API int* ivector(int nl, int nh) {
  return NewVector<int>(nl, nh, "allocation failure in ivector()");
}

BREVANE_API uint32_t* lvector(int nl, int nh) {
  return NewVector<uint32_t>(nl, nh, "allocation failure in lvector()");
}

// The unsigned char vector's message follows the pattern of its siblings, so
// that a report always names the allocator that failed.
BREVANE_API unsigned char* cvector(int nl, int nh) {
  return NewVector<unsigned char>(nl, nh, "allocation failure in cvector()");
}

BREVANE_API void free_vector(float* v, int nl, int) { FreeVector(v, nl); }
BREVANE_API void free_dvector(double* v, int nl, int) { FreeVector(v, nl); }
BREVANE_API void free_ivector(int* v, int nl, int) { FreeVector(v, nl); }
BREVANE_API void free_lvector(uint32_t* v, int nl, int) { FreeVector(v, nl); }
BREVANE_API void free_cvector(unsigned char* v, int nl, int) { FreeVector(v, nl); }

BREVANE_API float** matrix(int nrl, int nrh, int ncl, int nch) {
  return NewMatrix<float>(nrl, nrh, ncl, nch, "allocation failure 1 in matrix()",
                          "allocation failure 2 in matrix()");
}

BREVANE_API double** dmatrix(int nrl, int nrh, int ncl, int nch) {
  return NewMatrix<double>(nrl, nrh, ncl, nch, "allocation failure 1 in dmatrix()",
                           "allocation failure 2 in dmatrix()");
}

BREVANE_API int** imatrix(int nrl, int nrh, int ncl, int nch) {
  return NewMatrix<int>(nrl, nrh, ncl, nch, "allocation failure 1 in imatrix()",
                        "allocation failure 2 in imatrix()");
}

BREVANE_API unsigned char** cmatrix(int nrl, int nrh, int ncl, int nch) {
  return NewMatrix<unsigned char>(nrl, nrh, ncl, nch, "allocation failure 1 in cmatrix()",
                                  "allocation failure 2 in cmatrix()");
}

BREVANE_API void free_matrix(float** m, int nrl, int nrh, int ncl, int) {
  FreeMatrix(m, nrl, nrh, ncl);
}

BREVANE_API void free_dmatrix(double** m, int nrl, int nrh, int ncl, int) {
  FreeMatrix(m, nrl, nrh, ncl);
}

BREVANE_API void free_imatrix(int** m, int nrl, int nrh, int ncl, int) {
  FreeMatrix(m, nrl, nrh, ncl);
}

BREVANE_API void free_cmatrix(unsigned char** m, int nrl, int nrh, int ncl, int) {
  FreeMatrix(m, nrl, nrh, ncl);
}

// A window onto rows oldrl..oldrh of a, renumbered from newrl, with parent
// column oldcl appearing as column newcl. Only the pointer block is new; oldch
// is not needed because the view keeps no column bounds.
BREVANE_API float** submatrix(float** a, int oldrl, int oldrh, int oldcl, int, int newrl,
                              int newcl) {
  const std::int64_t nrows = Count(oldrl, oldrh);
  float** rows = AllocateBlock<float*>(nrows, "allocation failure in submatrix()");
  float* const* parent_rows = Shift(a, oldrl);
  const std::int64_t column_shift = static_cast<std::int64_t>(oldcl) - newcl;
  for (std::int64_t k = 0; k < nrows; ++k) rows[k] = Shift(parent_rows[k], column_shift);
  return Shift(rows, -static_cast<std::int64_t>(newrl));
}

BREVANE_API void free_submatrix(float** b, int nrl, int, int, int) { std::free(Shift(b, nrl)); }

// Row pointers laid over the caller's row-major block of floats.
BREVANE_API float** convert_matrix(float* a, int nrl, int nrh, int ncl, int nch) {
  const std::int64_t nrows = Count(nrl, nrh);
  const std::int64_t ncols = Count(ncl, nch);
  float** rows = AllocateBlock<float*>(nrows, "allocation failure in convert_matrix()");
  for (std::int64_t k = 0; k < nrows; ++k) rows[k] = Shift(a, k * ncols - ncl);
  return Shift(rows, -static_cast<std::int64_t>(nrl));
}

BREVANE_API void free_convert_matrix(float** b, int nrl, int, int, int) {
  std::free(Shift(b, nrl));
}

}  // extern "C"
