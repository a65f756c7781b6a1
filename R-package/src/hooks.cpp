// Internal hooks for the package's tests: the C entry points called directly
// on the library's own offset-indexed arrays, and forced failures that take
// the same error translation as the real runs.
//
// The entry points end the process on bad input, so the hooks are compiled
// only into test builds: configure defines BREVANE_TEST_HOOKS when the
// installation runs with BREVANE_TEST_HOOKS=1 (as make test-r installs).
// Elsewhere each hook refuses with an R error, and has_test_hooks_() lets
// the tests that need them skip.
#ifdef BREVANE_TEST_HOOKS

#include <cstdint>
#include <memory>
#include <vector>

#include "brevane.h"
#include "glue.h"

namespace {

// Releases an offset-indexed matrix of the C interface on every path out.
template <class T, void (*Free)(T**, int, int, int, int)>
struct CMatrix {
  T** rows;
  int nrl, nrh, ncl, nch;
  CMatrix(T** m, int nrl_, int nrh_, int ncl_, int nch_)
      : rows(m), nrl(nrl_), nrh(nrh_), ncl(ncl_), nch(nch_) {}
  ~CMatrix() { Free(rows, nrl, nrh, ncl, nch); }
  CMatrix(const CMatrix&) = delete;
  CMatrix& operator=(const CMatrix&) = delete;
};
using DoubleMatrix = CMatrix<double, free_dmatrix>;
using IntMatrix = CMatrix<int, free_imatrix>;

struct IntVector {
  int* v;
  int nl, nh;
  IntVector(int nl_, int nh_) : v(ivector(nl_, nh_)), nl(nl_), nh(nh_) {}
  ~IntVector() { free_ivector(v, nl, nh); }
  IntVector(const IntVector&) = delete;
  IntVector& operator=(const IntVector&) = delete;
};

// The entry points end the process on k < 2: refuse before calling them.
void CheckSizes(const cpp11::doubles& x, int nsamples, int ngenes, const cpp11::integers& labels,
                int k) {
  if (k < 2) cpp11::stop("the C entry points need k >= 2");
  if (nsamples < 1 || ngenes < 1 ||
      x.size() != static_cast<R_xlen_t>(nsamples) * static_cast<R_xlen_t>(ngenes) ||
      labels.size() != nsamples)
    cpp11::stop("the data and labels do not have the stated sizes");
}

void FillProblem(const cpp11::doubles& x, int nsamples, int ngenes, const cpp11::integers& labels,
                 double** X, int* y) {
  const double* values = REAL(x);
  for (int s = 1; s <= nsamples; ++s) {
    for (int g = 1; g <= ngenes; ++g)
      X[s][g] = values[static_cast<std::size_t>(s - 1) +
                       static_cast<std::size_t>(nsamples) * static_cast<std::size_t>(g - 1)];
    y[s] = labels[s - 1];
  }
}

}  // namespace

// findcounts() through the C interface. Returns the ranking matrix
// [1..ngenes][1..2] as the entry point leaves it (rows it does not write
// stay 0), column-major.
[[cpp11::register]] cpp11::writable::integers entry_findcounts_(cpp11::doubles x, int nsamples,
                                                                int ngenes, cpp11::integers labels,
                                                                int nexperiments, double gamma_min,
                                                                double gamma_max, int ngammas,
                                                                int k, double tolerance) {
  CheckSizes(x, nsamples, ngenes, labels, k);
  cpp11::writable::integers out(static_cast<R_xlen_t>(ngenes) * 2);
  DoubleMatrix X(dmatrix(1, nsamples, 1, ngenes), 1, nsamples, 1, ngenes);
  IntVector y(1, nsamples);
  IntMatrix ranking(imatrix(1, ngenes, 1, 2), 1, ngenes, 1, 2);
  FillProblem(x, nsamples, ngenes, labels, X.rows, y.v);
  for (int r = 1; r <= ngenes; ++r) ranking.rows[r][1] = ranking.rows[r][2] = 0;
  findcounts(nsamples, ngenes, nexperiments, gamma_min, gamma_max, ngammas, k, tolerance, X.rows,
             y.v, ranking.rows);
  for (int r = 1; r <= ngenes; ++r) {
    out[r - 1] = ranking.rows[r][1];
    out[ngenes + r - 1] = ranking.rows[r][2];
  }
  return out;
}

// findgenes() through the C interface, given the ranking matrix (column-major
// ngenes x 2). Returns the selected matrix [0..maxgenes][1..maxgenes],
// column-major, 0 wherever the entry point wrote nothing.
[[cpp11::register]] cpp11::writable::integers entry_findgenes_(cpp11::doubles x, int nsamples,
                                                               int ngenes, cpp11::integers labels,
                                                               int nexperiments, double gamma_min,
                                                               double gamma_max, int ngammas, int k,
                                                               double tolerance, int maxgenes,
                                                               cpp11::integers ranking_matrix) {
  CheckSizes(x, nsamples, ngenes, labels, k);
  if (maxgenes < 1 || ranking_matrix.size() != static_cast<R_xlen_t>(ngenes) * 2)
    cpp11::stop("maxgenes or the ranking matrix does not fit the data");
  const R_xlen_t nrows = static_cast<R_xlen_t>(maxgenes) + 1;
  cpp11::writable::integers out(nrows * maxgenes);
  DoubleMatrix X(dmatrix(1, nsamples, 1, ngenes), 1, nsamples, 1, ngenes);
  IntVector y(1, nsamples);
  IntMatrix ranking(imatrix(1, ngenes, 1, 2), 1, ngenes, 1, 2);
  IntMatrix selected(imatrix(0, maxgenes, 1, maxgenes), 0, maxgenes, 1, maxgenes);
  FillProblem(x, nsamples, ngenes, labels, X.rows, y.v);
  for (int r = 1; r <= ngenes; ++r) {
    ranking.rows[r][1] = ranking_matrix[r - 1];
    ranking.rows[r][2] = ranking_matrix[ngenes + r - 1];
  }
  for (int m = 0; m <= maxgenes; ++m)
    for (int t = 1; t <= maxgenes; ++t) selected.rows[m][t] = 0;
  findgenes(nsamples, ngenes, nexperiments, gamma_min, gamma_max, ngammas, k, tolerance, maxgenes,
            X.rows, y.v, ranking.rows, selected.rows);
  for (int m = 0; m <= maxgenes; ++m)
    for (int t = 1; t <= maxgenes; ++t) out[m + nrows * (t - 1)] = selected.rows[m][t];
  return out;
}

// An allocation the heap cannot serve, raised inside the same translation as
// a run: std::bad_alloc must come back as an R error.
[[cpp11::register]] double alloc_failure_hook_(double elements) {
  return glue::translate_errors([&] {
    // Within max_size(), so that the request reaches the allocator (beyond
    // it the vector would throw std::length_error instead).
    std::vector<double> block;
    const double limit = static_cast<double>(block.max_size() / 2);
    block.reserve(static_cast<std::size_t>(elements < limit ? elements : limit));
    block.push_back(elements);
    return block.back();
  });
}

// The library's own fatal condition, raised the same way.
[[cpp11::register]] double fatal_error_hook_() {
  return glue::translate_errors(
      [&]() -> double { throw brevane::FatalError("allocation failure in dvector()"); });
}

#else  // BREVANE_TEST_HOOKS

#include "glue.h"

namespace {

[[noreturn]] void Refuse() {
  cpp11::stop("brevane was built without its test hooks (install with BREVANE_TEST_HOOKS=1)");
}

}  // namespace

cpp11::writable::integers entry_findcounts_(cpp11::doubles, int, int, cpp11::integers, int, double,
                                            double, int, int, double) {
  Refuse();
}

cpp11::writable::integers entry_findgenes_(cpp11::doubles, int, int, cpp11::integers, int, double,
                                           double, int, int, double, int, cpp11::integers) {
  Refuse();
}

double alloc_failure_hook_(double) { Refuse(); }

double fatal_error_hook_() { Refuse(); }

#endif  // BREVANE_TEST_HOOKS

// Whether this build has the test hooks.
[[cpp11::register]] bool has_test_hooks_() {
#ifdef BREVANE_TEST_HOOKS
  return true;
#else
  return false;
#endif
}
