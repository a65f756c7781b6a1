// The inactive-gene sweep with provably idle genes skipped.
//
// Most genes outside the model are far from entering it, and their F moves
// little between sweeps. A gene is summed only when a rigorous bound on the
// F the full sweep would compute lets its violation exceed the tolerance;
// the bound is widened by every rounding error of its own computation, so a
// skipped gene can never be the one the full sweep chooses. Summed genes are
// summed term by term exactly as the full sweep sums them.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "trainer/derivative_terms.h"
#include "trainer/trainer.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

namespace brevane {
namespace {

// Relative widening of every computed bound: far above the accumulated
// rounding error of any sum of n terms here (at most (n + a few) units of
// DBL_EPSILON / 2), and still negligible in the bound.
double RelativeSlack(int n) { return 16.0 * (static_cast<double>(n) + 16.0) * DBL_EPSILON; }

// Absolute widening of a Euclidean norm of n values: covers squares that
// underflow to zero (values below 1e-154) or lose digits as subnormals.
double NormFloor(int n) { return 1e-150 * std::sqrt(static_cast<double>(n) + 1.0); }

// A proven upper bound of sqrt(sum_of_squares) computed in floating point.
double WidenedNorm(double sum_of_squares, int n) {
  return (std::sqrt(sum_of_squares) + NormFloor(n)) * (1.0 + RelativeSlack(n));
}

// F of genes[0..count) from their gene-major columns into f (zeroed), each
// gene's terms added in ascending sample order; four genes at a time, so
// that four independent sums share the loop.
void SumColumns(int n, const int* __restrict train, const double* const* columns,
                const int* __restrict genes, int count, const double* __restrict yp,
                double* __restrict f) {
  int k = 0;
  for (; k + 4 <= count; k += 4) {
    const double* __restrict c0 = columns[genes[k]];
    const double* __restrict c1 = columns[genes[k + 1]];
    const double* __restrict c2 = columns[genes[k + 2]];
    const double* __restrict c3 = columns[genes[k + 3]];
    double f0 = f[k], f1 = f[k + 1], f2 = f[k + 2], f3 = f[k + 3];
    for (int i = 1; i <= n; ++i) {
      const int s = train[i] - 1;
      const double a = yp[i];
      f0 += f_term(a, c0[s]);
      f1 += f_term(a, c1[s]);
      f2 += f_term(a, c2[s]);
      f3 += f_term(a, c3[s]);
    }
    f[k] = f0, f[k + 1] = f1, f[k + 2] = f2, f[k + 3] = f3;
  }
  for (; k < count; ++k) {
    const double* __restrict column = columns[genes[k]];
    double sum = f[k];
    for (int i = 1; i <= n; ++i) sum += f_term(yp[i], column[train[i] - 1]);
    f[k] = sum;
  }
}

// Full sweeps refresh the reference; when more than this share of the genes
// would have to be summed one by one anyway, a full sweep is cheaper.
constexpr int kFullSweepDivisor = 8;

}  // namespace

void SweepScreen::bind(const double* const* X, const int* train, int ntrain, int ngenes,
                       const double* const* columns) {
  X_ = X;
  columns_ = columns;
  train_ = train;
  ntrain_ = ntrain;
  ngenes_ = ngenes;
  const int n = ntrain > 0 ? ntrain : 0;
  const std::size_t genes = static_cast<std::size_t>(ngenes > 0 ? ngenes : 0);
  centre_.assign(genes, 0.0);
  spread_.assign(genes, 0.0);
  norm_.assign(genes, 0.0);
  reference_f_.assign(genes, 0.0);
  reference_yp_.assign(static_cast<std::size_t>(n), 0.0);
  have_reference_ = false;
  double* __restrict centre = centre_.data();
  double* __restrict spread = spread_.data();
  double* __restrict norm = norm_.data();
  // Any centre makes the bound valid; the mean makes it tightest.
  for (int i = 1; i <= n; ++i) {
    const double* __restrict row = X[train[i]] + 1;
    for (std::size_t j = 0; j < genes; ++j) centre[j] += row[j];
  }
  if (n > 0)
    for (std::size_t j = 0; j < genes; ++j) centre[j] /= n;
  for (int i = 1; i <= n; ++i) {
    const double* __restrict row = X[train[i]] + 1;
    for (std::size_t j = 0; j < genes; ++j) {
      const double centred = row[j] - centre[j];
      spread[j] += centred * centred;
      norm[j] += row[j] * row[j];
    }
  }
  for (std::size_t j = 0; j < genes; ++j) {
    spread[j] = WidenedNorm(spread[j], n);
    norm[j] = WidenedNorm(norm[j], n);
  }
  bound_ = true;
}

int SweepScreen::full_sweep(const int* active, const double* yp, const double* q, double gamma,
                            double tolerance, double* F, double* delta, FitWorkspace& ws) {
  const int n = ntrain_ > 0 ? ntrain_ : 0;
  ws.tile_delta.resize(kSweepTileWidth);
  const SweepKernel kernel = best_sweep_kernel();
  int best = -1;
  double running_max = tolerance;
  for (int first = 1; first <= ngenes_; first += kSweepTileWidth) {
    const int width = std::min(kSweepTileWidth, ngenes_ - first + 1);
    double* tile_f = reference_f_.data() + (first - 1);
    accumulate_sweep_tile(kernel, ntrain_, train_, X_, first, width, yp, q, tile_f,
                          ws.tile_delta.data());
    for (int j = 0; j < width; ++j) {
      const int g = first + j;
      if (active[g] != 0) continue;
      const double v = inactive_violation(tile_f[j], gamma);
      if (v > running_max) {
        best = g;
        running_max = v;
        *F = tile_f[j];
        *delta = ws.tile_delta[j];
      }
    }
  }
  double squares = 0.0;
  for (int i = 1; i <= n; ++i) {
    reference_yp_[i - 1] = yp[i];
    squares += yp[i] * yp[i];
  }
  reference_yp_norm_ = WidenedNorm(squares, n);
  have_reference_ = true;
  genes_summed += ngenes_;
  return best;
}

int SweepScreen::find_inactive_violator(const int* active, const double* yp, const double* q,
                                        double gamma, double tolerance, double* F, double* delta,
                                        FitWorkspace& ws) {
  if (!have_reference_) return full_sweep(active, yp, q, gamma, tolerance, F, delta, ws);
  const int n = ntrain_ > 0 ? ntrain_ : 0;
  const double slack = RelativeSlack(n);

  // How far the factors have moved from the reference.
  double moved_squares = 0.0, moved_sum = 0.0, moved_abs = 0.0, squares = 0.0;
  for (int i = 1; i <= n; ++i) {
    const double moved = yp[i] - reference_yp_[i - 1];
    moved_squares += moved * moved;
    moved_sum += moved;
    moved_abs += std::fabs(moved);
    squares += yp[i] * yp[i];
  }
  const double distance = WidenedNorm(moved_squares, n);
  const double shift =
      (std::fabs(moved_sum) + slack * moved_abs + static_cast<double>(n) * DBL_MIN) * (1.0 + slack);
  // The rounding errors of both computed sums of F, per unit of ||x||.
  const double rounding = slack * (WidenedNorm(squares, n) + reference_yp_norm_);
  // The products of a computed term are exact but for subnormal results.
  const double subnormal_floor = (static_cast<double>(n) + 1.0) * DBL_MIN;

  candidates_.clear();
  const double* __restrict centre = centre_.data();
  const double* __restrict spread = spread_.data();
  const double* __restrict norm = norm_.data();
  const double* __restrict reference = reference_f_.data();
  for (int g = 1; g <= ngenes_; ++g) {
    if (active[g] != 0) continue;
    const std::size_t j = static_cast<std::size_t>(g - 1);
    const double bound = (std::fabs(reference[j]) + distance * spread[j] +
                          shift * std::fabs(centre[j]) + rounding * norm[j] + subnormal_floor) *
                         (1.0 + slack);
    // A NaN or infinite bound never skips.
    if (!(bound - gamma <= tolerance)) candidates_.push_back(g);
  }
  const int count = static_cast<int>(candidates_.size());
  if (count > ngenes_ / kFullSweepDivisor)
    return full_sweep(active, yp, q, gamma, tolerance, F, delta, ws);

  // F of the candidates, each summed from zero in ascending sample order as
  // the sweep sums it.
  candidate_f_.assign(static_cast<std::size_t>(count), 0.0);
  double* __restrict cf = candidate_f_.data();
  const int* __restrict genes = candidates_.data();
  if (columns_ != nullptr) {
    SumColumns(n, train_, columns_, genes, count, yp, cf);
  } else {
    for (int i = 1; i <= n; ++i) {
      const double* __restrict row = X_[train_[i]];
      const double a = yp[i];
      for (int k = 0; k < count; ++k) cf[k] += f_term(a, row[genes[k]]);
    }
  }
  int best = -1;
  double running_max = tolerance;
  for (int k = 0; k < count; ++k) {
    const double v = inactive_violation(cf[k], gamma);
    if (v > running_max) {
      best = genes[k];
      running_max = v;
    }
  }
  if (best > 0) {
    double d = 0.0;
    if (columns_ != nullptr) {
      const double* __restrict column = columns_[best];
      for (int i = 1; i <= n; ++i) d += delta_term(q[i], column[train_[i] - 1]);
    } else {
      for (int i = 1; i <= n; ++i) d += delta_term(q[i], X_[train_[i]][best]);
    }
    *F = cf[std::lower_bound(candidates_.begin(), candidates_.end(), best) - candidates_.begin()];
    *delta = d;
  }
  genes_summed += count;
  genes_skipped += ngenes_ - count;
  return best;
}

}  // namespace brevane
