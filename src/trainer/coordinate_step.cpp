// One-coordinate optimisation: a Newton iteration safeguarded by a bracket.
//
// Minimises the penalised objective along the bias or one gene's weight with
// every other coordinate fixed. A gene is optimised on one side of zero at a
// time; the starting case decides the side, and a weight whose minimum on its
// side lies at zero is first moved there (the zero crossing), which is how a
// gene leaves the model. The iteration stops once the slope is within
// 0.1 x tolerance of zero.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "brevane.h"
#include "numeric/fatal.h"
#include "trainer/derivative_terms.h"
#include "trainer/exp_kernel.h"
#include "trainer/trainer.h"

// The division loop must vectorise whatever optimisation level the host
// builds with (R builds packages at -O2); lanes compute exactly what scalar
// code computes.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

namespace brevane {
namespace {

// A gene's training column: X[train[i]][gene], or the same values from the
// model's block when the gene is in it.
struct MatrixColumn {
  const double* const* X;
  const int* train;
  int gene;
  __attribute__((always_inline)) double operator()(int i) const { return X[train[i]][gene]; }
};

struct BlockColumn {
  const double* first;  // the value of training position 1
  std::size_t stride;
  __attribute__((always_inline)) double operator()(int i) const {
    return first[static_cast<std::size_t>(i - 1) * stride];
  }
};

// The factors and sums at new xi values xs[1..ntrain], in three loops: the
// exp calls (bitwise libm's, see exp_kernel.h), then the divisions (a loop
// without calls, which vectorises), then the sums in ascending sample order.
// Fills yp and q, returns the gene's sums (the bias's when kBias) and stores
// the bias's sums. With fuse_block it also sums every gene of the model's
// block into ws.block_f / ws.block_delta through the kernel call the search
// over the model would make on these factors, so that the search after the
// step reads them; a gene in the block (slot >= 0) takes its own sums from
// there, the same terms added in the same order as its own loop adds them.
template <bool kBias, class Column>
__attribute__((optimize("no-tree-slp-vectorize"))) DerivativeSums FactorsAndSums(
    int ntrain, const double* xs, Column column, double* yp, double* q, DerivativeSums* bias_sums,
    FitWorkspace& ws, bool fuse_block = false, int slot = -1) {
  double* __restrict e = ws.exps.data();
  const int* __restrict labels = ws.labels.data();
  exp_array(ntrain, xs + 1, e + 1);
  for (int i = 1; i <= ntrain; ++i) {
    const SampleWeights w = weights_from_exp(e[i], labels[i]);
    yp[i] = w.yp;
    q[i] = w.q;
  }
  DerivativeSums gene, bias;
  const bool from_block = !kBias && fuse_block && slot >= 0;
  const bool own_column = !kBias && !from_block;
  if (fuse_block) {
    const std::size_t count = ws.block.genes().size();
    ws.block_f.resize(count);
    ws.block_delta.resize(count);
    accumulate_block(best_sweep_kernel(), ntrain, ws.block, yp, q, ws.block_f.data(),
                     ws.block_delta.data());
    if (from_block) {
      gene.f = ws.block_f[static_cast<std::size_t>(slot)];
      gene.delta = ws.block_delta[static_cast<std::size_t>(slot)];
    }
  }
  for (int i = 1; i <= ntrain; ++i) {
    bias.f += yp[i];
    bias.delta += q[i];
    if (own_column) {
      const double x = column(i);
      gene.f += f_term(yp[i], x);
      gene.delta += delta_term(q[i], x);
    }
  }
  ws.exp_calls += ntrain > 0 ? ntrain : 0;
  *bias_sums = bias;
  return kBias ? bias : gene;
}

struct NoColumn {
  double operator()(int) const { return 0.0; }
};

// Moves the bias from h to v: updates xi, recomputes the per-sample factors
// (one exp per sample) and returns the bias's F and delta at the new point.
// The factors then describe the state's xi exactly.
DerivativeSums MoveBias(int ntrain, const int* train, const int* y, double* xi, double h, double v,
                        FitWorkspace& ws) {
  int* labels = ws.labels.data();
  for (int i = 1; i <= ntrain; ++i) {
    labels[i] = y[train[i]];
    xi[i] = xi_after_bias_move(xi[i], labels[i], h, v);
  }
  const bool fuse = ws.block.valid();
  const DerivativeSums sums = FactorsAndSums<true>(ntrain, xi, NoColumn{}, ws.yp.data(),
                                                   ws.q.data(), &ws.bias_sums, ws, fuse);
  ws.weights_current = true;
  ws.bias_sums_current = true;
  ws.block_sums_current = fuse;
  return sums;
}

// The same for a gene's weight; slot is the gene's index in the model's
// block, or -1.
template <class Column>
DerivativeSums MoveGene(int ntrain, const int* train, const int* y, double* xi, Column column,
                        int slot, double h, double v, FitWorkspace& ws) {
  int* labels = ws.labels.data();
  for (int i = 1; i <= ntrain; ++i) {
    labels[i] = y[train[i]];
    xi[i] = xi_after_gene_move(xi[i], labels[i], h, v, column(i));
  }
  const bool fuse = ws.block.valid();
  const DerivativeSums sums = FactorsAndSums<false>(ntrain, xi, column, ws.yp.data(), ws.q.data(),
                                                    &ws.bias_sums, ws, fuse, slot);
  ws.weights_current = true;
  ws.bias_sums_current = true;
  ws.block_sums_current = fuse;
  return sums;
}

// F and delta of the gene with its weight w set to 0, into the workspace's
// zero_xi / zero_yp / zero_q / zero_bias_sums.
template <class Column>
DerivativeSums EvaluateAtZero(int ntrain, const int* train, const int* y, const double* xi,
                              Column column, double w, FitWorkspace& ws) {
  double* zxi = ws.zero_xi.data();
  int* labels = ws.labels.data();
  for (int i = 1; i <= ntrain; ++i) {
    labels[i] = y[train[i]];
    zxi[i] = xi_without_gene(xi[i], labels[i], w, column(i));
  }
  return FactorsAndSums<false>(ntrain, zxi, column, ws.zero_yp.data(), ws.zero_q.data(),
                               &ws.zero_bias_sums, ws);
}

// Whether the slope at weight 0, as EvaluateAtZero would compute it, provably
// points back towards w, so that the step keeps to w's side without the
// evaluation (its exp calls). f and d are the computed F and delta of the
// gene at the state, w its nonzero weight.
//
// Moving the weight from w to 0 moves each xi by y w x, and F changes by
// the integral of sum_i q_i x_i^2 along the way, towards gamma's side when w
// is positive (F rises) and away from it when w is negative. Since
// |d log q / d xi| < 1, q along the way is at least q_i exp(-|w x_i|), so the
// change is at least sum_i q_i |w| x_i^2 / (1 + |w x_i|), and at least
// A = |w| d / (1 + |w| max|x_i|). The computed values differ from the exact
// ones by a few n ulps of sum_i |x_i| (2 + |xi_i| + |w x_i|) (|y p| <= 1
// and the rounding of the zero-weight xi), and of d, A, F and gamma; the
// test widens every one of them.
template <class Column>
bool SlopeAtZeroKeepsSide(int ntrain, const double* xi, Column column, double w, double f, double d,
                          double gamma) {
  if (!(d >= 1e-250)) return false;  // away from subnormal sums, where relative bounds fail
  const double magnitude = std::fabs(w);
  double largest = 0.0, error_scale = 0.0;
  for (int i = 1; i <= ntrain; ++i) {
    const double x = std::fabs(column(i));
    largest = std::max(largest, x);
    error_scale += x * (2.0 + std::fabs(xi[i]) + magnitude * x);
  }
  const double slack = 16.0 * (static_cast<double>(ntrain) + 16.0) * DBL_EPSILON;
  const double rise = magnitude * d / (1.0 + magnitude * largest);
  const double towards = w > 0.0 ? f : -f;  // F measured towards gamma's side
  const double margin = towards + rise * (1.0 - slack) - slack * error_scale - gamma;
  // NaN or infinite terms never prove anything.
  return margin > slack * (std::fabs(f) + rise + gamma) + DBL_MIN;
}

// One coordinate step, with the gene's column read through `column`.
template <class Column>
void OptimizeWith(Column column, int slot, int coordinate, int ntrain, int* active,
                  const int* train, const int* y, double* weights, double* bias, double* xi,
                  double* F, double* delta, double gamma, double tolerance,
                  bool sums_describe_state, FitWorkspace& ws) {
  const double theta = 0.1 * tolerance;
  double h = 0.0, lo = 0.0, hi = 0.0, g = 0.0;
  ws.step_moved = false;

  if (coordinate == 0) {
    h = *bias;
    lo = -DBL_MAX;
    hi = DBL_MAX;
    g = *F;
  } else {
    const int gene = coordinate;
    const double w = weights[gene];
    const double fc = *F;
    if (active[gene] == 0) {
      if (fc > gamma) {
        h = w, lo = 0.0, hi = DBL_MAX, g = gamma - fc;
      } else if (fc < -gamma) {
        h = w, lo = -DBL_MAX, hi = 0.0, g = -gamma - fc;
      } else {
        weights[gene] = 0.0;  // stays out of the model
        return;
      }
    } else {
      const bool positive = w > 0.0;
      const double gc = positive ? gamma - fc : -gamma - fc;
      // The values at weight 0 matter only when the slope at w points
      // towards zero; elsewhere no starting case reads them.
      const bool towards_zero = positive ? gc > 0.0 : gc < 0.0;
      DerivativeSums zero;
      double g0 = 0.0;
      if (towards_zero) {
        if (sums_describe_state && SlopeAtZeroKeepsSide(ntrain, xi, column, w, fc, *delta, gamma)) {
          g0 = positive ? -1.0 : 1.0;  // the sign the evaluation would give
          ++ws.zero_evaluations_avoided;
        } else {
          zero = EvaluateAtZero(ntrain, train, y, xi, column, w, ws);
          g0 = positive ? gamma - zero.f : -gamma - zero.f;
        }
      }
      const bool crossing = towards_zero && (positive ? g0 > 0.0 : (w < 0.0 && g0 < 0.0));
      if (crossing) {
        // The minimum on this side is at zero: move there, leave the model,
        // and continue on the other side only if the slope there asks for it.
        for (int i = 1; i <= ntrain; ++i) xi[i] = ws.zero_xi[i];
        ws.step_moved = true;
        std::swap(ws.yp, ws.zero_yp);
        std::swap(ws.q, ws.zero_q);
        ws.bias_sums = ws.zero_bias_sums;
        ws.weights_current = true;
        ws.bias_sums_current = true;
        ws.block_sums_current = false;  // the zero-weight evaluation sums no block
        *F = zero.f;
        *delta = zero.delta;
        weights[gene] = 0.0;
        active[gene] = 0;
        h = 0.0;
        if (positive) {
          lo = -DBL_MAX, hi = 0.0, g = -gamma - zero.f;
          if (!(g > 0.0)) return;
        } else {
          lo = 0.0, hi = DBL_MAX, g = gamma - zero.f;
          if (!(g < 0.0)) return;
        }
      } else if (positive) {
        h = w, g = gc;
        if (gc < 0.0) {
          lo = w, hi = DBL_MAX;
        } else if (gc > 0.0 && g0 < 0.0) {
          lo = 0.0, hi = w;
        } else {
          lo = 0.0, hi = 0.0;
        }
      } else {
        h = w, g = gc;
        if (gc > 0.0) {
          lo = -DBL_MAX, hi = w;
        } else if (gc < 0.0 && g0 > 0.0) {
          lo = w, hi = 0.0;
        } else {
          lo = 0.0, hi = 0.0;
        }
      }
    }
  }

  // Without a step the coordinate keeps its starting value, which the xi
  // vector already reflects.
  double r = h;
  bool collapsed = false;
  // Where rounding keeps the slope above the threshold (a tolerance below
  // the slope's rounding error, or data on an extreme scale) the iteration
  // can creep by an ulp at a time without end; it stops at its last point
  // after kMaxTrials, far beyond the few dozen a reachable threshold needs,
  // or when its run is cancelled. The state stays consistent either way.
  constexpr int kMaxTrials = 10000;
  int trials = 0;
  while (std::fabs(g) > theta) {
    if (++trials > kMaxTrials || (ws.stop && ws.stop->load(std::memory_order_relaxed))) break;
    double v = h - g / *delta;
    if (v <= lo || v >= hi) v = (lo + hi) * 0.5;
    if (v != h) ws.step_moved = true;
    const DerivativeSums sums = coordinate == 0
                                    ? MoveBias(ntrain, train, y, xi, h, v, ws)
                                    : MoveGene(ntrain, train, y, xi, column, slot, h, v, ws);
    const double previous_delta = *delta;
    *F = sums.f;
    *delta = sums.delta;
    const double g_new = coordinate == 0 ? sums.f : (v > 0.0 ? gamma - sums.f : -gamma - sums.f);
    double lo_new = lo, hi_new = hi;
    if (g_new > theta) {
      hi_new = v;
    } else if (g_new < -theta) {
      lo_new = v;
    }
    // A bracket that has collapsed onto the point repeats the same iteration
    // for ever: the point, the bracket, the slope and delta no longer change.
    collapsed =
        v == h && lo_new == lo && hi_new == hi && g_new == g && sums.delta == previous_delta;
    h = v;
    r = v;
    g = g_new;
    lo = lo_new;
    hi = hi_new;
    if (collapsed) break;
  }

  if (coordinate == 0) {
    *bias = r;
  } else {
    weights[coordinate] = r;
    if (std::fabs(r) > 0.0) {
      active[coordinate] = 1;
    } else if (collapsed) {
      // Stuck at exactly 0: the gene leaves the model, as after a zero
      // crossing, so the training loop does not pick it again for ever.
      active[coordinate] = 0;
    }
  }
}

// Brings the block's cached sums in line with the block after a step on
// gene, whose block index before the step was slot_before (-1 if none): a
// gene that left drops its entry, a gene that entered gets its sums from the
// current factors, summed as the block's kernel sums them.
void SyncBlockSums(int gene, int slot_before, int ntrain, const int* train, const double* const* X,
                   FitWorkspace& ws) {
  const int slot_after = ws.block.valid() ? ws.block.index_of(gene) : -1;
  if (slot_before >= 0 && slot_after < 0) {
    ws.block_f.erase(ws.block_f.begin() + slot_before);
    ws.block_delta.erase(ws.block_delta.begin() + slot_before);
  } else if (slot_before < 0 && slot_after >= 0) {
    const DerivativeSums sums =
        sums_from_weights(gene, ntrain, train, X, ws.yp.data(), ws.q.data());
    ws.block_f.insert(ws.block_f.begin() + slot_after, sums.f);
    ws.block_delta.insert(ws.block_delta.begin() + slot_after, sums.delta);
  }
}

}  // namespace

bool optimize_coordinate(int coordinate, int ntrain, int* active, const int* train, const int* y,
                         double* weights, double* bias, double* xi, const double* const* X,
                         double* F, double* delta, double gamma, double tolerance,
                         FitWorkspace& ws) {
  // Without a positive tolerance the iteration has no stopping rule; the
  // coordinate is then left exactly as it is.
  const bool sums_describe_state = ws.sums_describe_state;
  ws.sums_describe_state = false;
  if (!(tolerance > 0.0)) return false;
  // A negative gamma rewards a gene's weight without bound: its step would
  // run off without end, so a gene is left as it is (the bias does not see
  // gamma and is still optimised).
  if (coordinate != 0 && gamma < 0.0) return false;
  const double value_before = coordinate == 0 ? *bias : weights[coordinate];
  const int flag_before = coordinate == 0 ? 0 : active[coordinate];
  ws.reserve(ntrain);
  ++ws.coordinate_steps;
  const int slot = coordinate > 0 && ws.block.valid() ? ws.block.index_of(coordinate) : -1;
  if (slot >= 0) {
    const BlockColumn column{ws.block.values() + slot,
                             static_cast<std::size_t>(ws.block.capacity())};
    OptimizeWith(column, slot, coordinate, ntrain, active, train, y, weights, bias, xi, F, delta,
                 gamma, tolerance, sums_describe_state, ws);
  } else {
    const MatrixColumn column{X, train, coordinate};
    OptimizeWith(column, slot, coordinate, ntrain, active, train, y, weights, bias, xi, F, delta,
                 gamma, tolerance, sums_describe_state, ws);
  }
  if (coordinate > 0) {
    ws.block.sync(coordinate, active[coordinate] == 1, X, train);
    if (ws.block_sums_current) SyncBlockSums(coordinate, slot, ntrain, train, X, ws);
  }
  const double value_after = coordinate == 0 ? *bias : weights[coordinate];
  const int flag_after = coordinate == 0 ? 0 : active[coordinate];
  return ws.step_moved || !(value_after == value_before) || flag_after != flag_before;
}

}  // namespace brevane

extern "C" BREVANE_API void OptimizeForAlpha(int coordinate, int ntrain, int* active, int* train,
                                             int* y, double* weights, double* bias, double* xi,
                                             double** X, double* F, double* delta, double gamma,
                                             double tolerance) {
  brevane::exit_on_fatal("allocation failure in dvector()", [&] {
    brevane::FitWorkspace workspace;
    (void)brevane::optimize_coordinate(coordinate, ntrain, active, train, y, weights, bias, xi, X,
                                       F, delta, gamma, tolerance, workspace);
  });
}
