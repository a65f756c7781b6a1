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
#include "trainer/coordinate_start.h"
#include "trainer/derivative_terms.h"
#include "trainer/exp_kernel.h"
#include "trainer/trainer.h"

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
  const double* values;  // training positions 1..ntrain, contiguous
  __attribute__((always_inline)) double operator()(int i) const { return values[i - 1]; }
};

// The factors and sums at new xi values xs[1..ntrain], in three loops: the
// exp calls (bitwise libm's, see exp_kernel.h), then the divisions (a loop
// without calls, which vectorises), then the sums in ascending sample order.
// Fills the target's factors and bias sums and returns the gene's sums (the
// bias's when kBias). When the target takes block sums it also sums every
// gene of the model's block into them through the kernel call the search
// over the model would make on these factors, so that the search after the
// step reads them; a gene in the block (slot >= 0) takes its own sums from
// there, the same terms added in the same order as its own loop adds them,
// and so does the bias.
template <bool kBias, class Column>
DerivativeSums FactorsAndSums(int ntrain, const double* xs, Column column, const FactorTarget& out,
                              FitWorkspace& ws, int slot = -1) {
  double* yp = out.yp;
  double* q = out.q;
  const bool fuse_block = out.block_f != nullptr;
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
    std::vector<double>& block_f = *out.block_f;
    std::vector<double>& block_delta = *out.block_delta;
    const std::size_t count = ws.block.genes().size();
    block_f.resize(count);
    block_delta.resize(count);
    accumulate_block(best_sweep_kernel(), ntrain, ws.block, {yp, q},
                     {block_f.data(), block_delta.data(), &bias});
    if (from_block) {
      gene.f = block_f[static_cast<std::size_t>(slot)];
      gene.delta = block_delta[static_cast<std::size_t>(slot)];
    }
  }
  // One loop per case, with no branch inside, so that each vectorises at
  // any optimisation level (F and delta side by side in one vector).
  const bool bias_here = !fuse_block;
  if (bias_here && own_column) {
    for (int i = 1; i <= ntrain; ++i) {
      bias.f += yp[i];
      bias.delta += q[i];
      const double x = column(i);
      add_f_term(gene.f, yp[i], x);
      add_delta_term(gene.delta, q[i], x);
    }
  } else if (bias_here) {
    for (int i = 1; i <= ntrain; ++i) {
      bias.f += yp[i];
      bias.delta += q[i];
    }
  } else if (own_column) {
    for (int i = 1; i <= ntrain; ++i) {
      const double x = column(i);
      add_f_term(gene.f, yp[i], x);
      add_delta_term(gene.delta, q[i], x);
    }
  }
  ws.exp_calls += ntrain > 0 ? ntrain : 0;
  *out.bias_sums = bias;
  return kBias ? bias : gene;
}

struct NoColumn {
  double operator()(int) const { return 0.0; }
};

// What one coordinate step works with: the fit's samples, model, target and
// workspace, and the column of the coordinate it steps (NoColumn for the
// bias) with that gene's index in the model's block, or -1.
template <class Column>
struct StepInputs {
  const TrainingSet& set;
  const ModelState& model;
  const FitTarget& target;
  FitWorkspace& ws;
  Column column;
  int slot;
};

// The labels by training position, gathered in a loop of their own so that
// the xi updates below read contiguous values and vectorise.
const int* GatherLabels(const TrainingSet& set, FitWorkspace& ws) {
  const int* train = set.train;
  const int* y = set.y;
  int* labels = ws.labels.data();
  for (int i = 1; i <= set.ntrain; ++i) labels[i] = y[train[i]];
  return labels;
}

// Moves the bias from h to v: updates xi, recomputes the per-sample factors
// (one exp per sample) and returns the bias's F and delta at the new point.
// The cached factors then describe the state's xi exactly.
template <class Column>
DerivativeSums MoveBias(const StepInputs<Column>& step, double h, double v) {
  FitWorkspace& ws = step.ws;
  const int ntrain = step.set.ntrain;
  double* xi = step.model.xi;
  const int* labels = GatherLabels(step.set, ws);
  for (int i = 1; i <= ntrain; ++i) xi[i] = xi_after_bias_move(xi[i], labels[i], h, v);
  return ws.factors.evaluate_state(ws.block.valid(), [&](const FactorTarget& out) {
    return FactorsAndSums<true>(ntrain, xi, NoColumn{}, out, ws);
  });
}

// The same for a gene's weight; slot is the gene's index in the model's
// block, or -1.
template <class Column>
DerivativeSums MoveGene(const StepInputs<Column>& step, double h, double v) {
  FitWorkspace& ws = step.ws;
  const int ntrain = step.set.ntrain;
  double* xi = step.model.xi;
  const Column column = step.column;
  const int slot = step.slot;
  const int* labels = GatherLabels(step.set, ws);
  for (int i = 1; i <= ntrain; ++i) xi[i] = xi_after_gene_move(xi[i], labels[i], h, v, column(i));
  return ws.factors.evaluate_state(ws.block.valid(), [&](const FactorTarget& out) {
    return FactorsAndSums<false>(ntrain, xi, column, out, ws, slot);
  });
}

// F and delta of the gene with its weight w set to 0, into the factor
// cache's zero-weight slot.
template <class Column>
DerivativeSums EvaluateAtZero(const StepInputs<Column>& step, double w) {
  FitWorkspace& ws = step.ws;
  const int ntrain = step.set.ntrain;
  const double* xi = step.model.xi;
  const Column column = step.column;
  double* zxi = ws.factors.zero_xi();
  const int* labels = GatherLabels(step.set, ws);
  for (int i = 1; i <= ntrain; ++i) zxi[i] = xi_without_gene(xi[i], labels[i], w, column(i));
  return FactorsAndSums<false>(ntrain, zxi, column, ws.factors.zero_target(), ws);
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
bool SlopeAtZeroKeepsSide(const StepInputs<Column>& step, double w, const DerivativeSums& sums) {
  const int ntrain = step.set.ntrain;
  const double* xi = step.model.xi;
  const Column column = step.column;
  const double f = sums.f, d = sums.delta, gamma = step.target.gamma;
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

// Where the Newton iteration ended: its last point, whether its bracket had
// collapsed onto that point, and whether it moved the point at all.
struct NewtonOutcome {
  double point;
  bool collapsed;
  bool moved;
};

// The Newton iteration from a starting case (kind iterate), safeguarded by
// its bracket, until the slope is within 0.1 x tolerance of zero. F and
// delta follow every point evaluated.
template <class Column>
NewtonOutcome Iterate(const StepStart& start, const StepInputs<Column>& step,
                      CoordinateSums& coordinate_sums) {
  FitWorkspace& ws = step.ws;
  const int coordinate = coordinate_sums.coordinate;
  double* F = &coordinate_sums.sums.f;
  double* delta = &coordinate_sums.sums.delta;
  const double gamma = step.target.gamma;
  const double theta = 0.1 * step.target.tolerance;
  double h = start.h, lo = start.lo, hi = start.hi, g = start.g;
  // Without a step the coordinate keeps its starting value, which the xi
  // vector already reflects.
  double r = h;
  bool collapsed = false;
  bool moved = false;
  // Where rounding keeps the slope above the threshold (a tolerance below
  // the slope's rounding error, or data on an extreme scale) the iteration
  // can creep by an ulp at a time without end; it stops at its last point
  // after kMaxTrials, far beyond the few dozen a reachable threshold needs,
  // or when its run is cancelled. The state stays consistent either way.
  constexpr int kMaxTrials = 10000;
  int trials = 0;
  const bool settle = ws.settle_stalled_steps;
  double best = h, best_slope = std::fabs(g);
  bool stalled = false;
  while (std::fabs(g) > theta) {
    if (ws.stop && ws.stop->load(std::memory_order_relaxed)) break;  // the fit is discarded
    if (++trials > kMaxTrials) {
      stalled = true;
      break;
    }
    double v = h - g / *delta;
    // A Newton step below the point's resolution: the point is as close to
    // the minimum as the slope's rounding lets it get.
    if (settle && v == h) {
      stalled = true;
      break;
    }
    if (v <= lo || v >= hi) v = (lo + hi) * 0.5;
    if (v != h) moved = true;
    const DerivativeSums sums = coordinate == 0 ? MoveBias(step, h, v) : MoveGene(step, h, v);
    const double previous_delta = *delta;
    *F = sums.f;
    *delta = sums.delta;
    const double g_new = coordinate == 0 ? sums.f : gene_slope(v > 0.0, gamma, sums.f);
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
    if (settle && std::isnan(g_new)) {
      stalled = true;  // the point left the range the sums can hold
      break;
    }
    if (std::fabs(g_new) < best_slope) {
      best = v;
      best_slope = std::fabs(g_new);
    }
  }
  if (settle && stalled && r != best) {
    // Back to the best point, so that the state, F and delta describe it.
    const DerivativeSums sums = coordinate == 0 ? MoveBias(step, r, best) : MoveGene(step, r, best);
    *F = sums.f;
    *delta = sums.delta;
    r = best;
    moved = true;
  }
  return {r, collapsed, moved};
}

// One coordinate step, with the gene's column read through `column`: the
// starting case, a zero crossing if it asks for one, then the iteration.
// Returns whether it moved its point or the xi vector.
template <class Column>
bool OptimizeWith(const StepInputs<Column>& step, CoordinateSums& coordinate_sums) {
  FitWorkspace& ws = step.ws;
  const int coordinate = coordinate_sums.coordinate;
  const GeneFlags& active = step.model.active;
  const GeneWeights& weights = step.model.weights;
  double* bias = step.model.bias;
  double* F = &coordinate_sums.sums.f;
  double* delta = &coordinate_sums.sums.delta;
  const double gamma = step.target.gamma;
  bool moved = false;
  StepStart start;
  if (coordinate == 0) {
    start = bias_start(*bias, *F);
  } else {
    const int gene = coordinate;
    const double w = weights[gene];
    const double fc = *F;
    const bool positive = w > 0.0;
    DerivativeSums zero;
    start = gene_start(active[gene], w, fc, gamma, [&] {
      if (coordinate_sums.sums_at == SumsAt::state &&
          SlopeAtZeroKeepsSide(step, w, DerivativeSums{fc, *delta})) {
        ++ws.zero_evaluations_avoided;
        return positive ? -1.0 : 1.0;  // the sign the evaluation would give
      }
      zero = EvaluateAtZero(step, w);
      return gene_slope(positive, gamma, zero.f);
    });
    if (start.kind == StartKind::cross_zero) {
      // The minimum on this side is at zero: move there, leave the model,
      // and continue on the other side only if the slope there asks for it.
      ws.factors.adopt_zero(step.set.ntrain, step.model.xi);
      moved = true;
      *F = zero.f;
      *delta = zero.delta;
      weights.set(gene, 0.0);
      active.set(gene, 0);
      start = start_after_crossing(positive, zero.f, gamma);
    }
    if (start.kind == StartKind::stay_out) {
      weights.set(gene, 0.0);
      return moved;
    }
  }

  const NewtonOutcome outcome = Iterate(start, step, coordinate_sums);
  const double r = outcome.point;
  if (coordinate == 0) {
    *bias = r;
  } else {
    weights.set(coordinate, r);
    if (std::fabs(r) > 0.0) {
      active.set(coordinate, 1);
    } else if (outcome.collapsed) {
      // Stuck at exactly 0: the gene leaves the model, as after a zero
      // crossing, so the training loop does not pick it again for ever.
      active.set(coordinate, 0);
    }
  }
  return moved || outcome.moved;
}

// A covariate's training column: covariates[c][train[i]].
struct CovariateColumn {
  const double* values;  // by sample number
  const int* train;
  __attribute__((always_inline)) double operator()(int i) const { return values[train[i]]; }
};

// A covariate's step: a gene's without a penalty, along its whole line, so
// it never crosses zero or leaves anything; its slope is -F.
bool OptimizeCovariate(const TrainingSet& set, const ModelState& model, const FitTarget& target,
                       CoordinateSums& step, FitWorkspace& ws) {
  const int c = step.coordinate - set.ngenes;
  double& weight = model.covariate_weights[c];
  const double value_before = weight;
  const FitTarget unpenalised{0.0, target.previous_gamma, target.tolerance};
  const StepInputs<CovariateColumn> inputs{
      set, model, unpenalised, ws, CovariateColumn{set.covariates[c], set.train}, -1};
  const StepStart start{StartKind::iterate, weight, -DBL_MAX, DBL_MAX,
                        gene_slope(true, 0.0, step.sums.f)};
  const NewtonOutcome outcome = Iterate(start, inputs, step);
  weight = outcome.point;
  return outcome.moved || !(weight == value_before);
}

}  // namespace

bool optimize_coordinate(const TrainingSet& set, const ModelState& model, const FitTarget& target,
                         CoordinateSums& step, FitWorkspace& ws) {
  const int coordinate = step.coordinate;
  // Without a positive tolerance the iteration has no stopping rule; the
  // coordinate is then left exactly as it is.
  if (!(target.tolerance > 0.0)) return false;
  if (set.ncovariates > 0 && coordinate > set.ngenes) {
    ws.reserve(set.ntrain);
    ++ws.coordinate_steps;
    return OptimizeCovariate(set, model, target, step, ws);
  }
  // A negative gamma rewards a gene's weight without bound: its step would
  // run off without end, so a gene is left as it is (the bias does not see
  // gamma and is still optimised).
  if (coordinate != 0 && target.gamma < 0.0) return false;
  const GeneWeights& weights = model.weights;
  const GeneFlags& active = model.active;
  const double value_before = coordinate == 0 ? *model.bias : weights[coordinate];
  const int flag_before = coordinate == 0 ? 0 : active[coordinate];
  ws.reserve(set.ntrain);
  ++ws.coordinate_steps;
  const int slot = coordinate > 0 && ws.block.valid() ? ws.block.index_of(coordinate) : -1;
  bool moved;
  if (slot >= 0) {
    const StepInputs<BlockColumn> inputs{set, model, target, ws, BlockColumn{ws.block.column(slot)},
                                         slot};
    moved = OptimizeWith(inputs, step);
  } else {
    const StepInputs<MatrixColumn> inputs{
        set, model, target, ws, MatrixColumn{set.X, set.train, coordinate}, slot};
    moved = OptimizeWith(inputs, step);
  }
  if (coordinate > 0) {
    ws.block.sync(coordinate, active[coordinate] == 1, set.X, set.train);
    const int slot_after = ws.block.valid() ? ws.block.index_of(coordinate) : -1;
    ws.factors.follow_block(coordinate, slot, slot_after, set.ntrain, set.train, set.X);
  }
  const double value_after = coordinate == 0 ? *model.bias : weights[coordinate];
  const int flag_after = coordinate == 0 ? 0 : active[coordinate];
  return moved || !(value_after == value_before) || flag_after != flag_before;
}

}  // namespace brevane

extern "C" BREVANE_API void OptimizeForAlpha(int coordinate, int ntrain, int* active, int* train,
                                             int* y, double* weights, double* bias, double* xi,
                                             double** X, double* F, double* delta, double gamma,
                                             double tolerance) {
  brevane::exit_on_fatal("allocation failure in dvector()", [&] {
    brevane::FitWorkspace workspace;
    brevane::CoordinateSums step{coordinate, {*F, *delta}, brevane::SumsAt::unknown};
    // A step reads one coordinate's column, never the number of genes.
    (void)brevane::optimize_coordinate({X, y, train, ntrain, 0}, {weights, active, bias, xi},
                                       {gamma, 0.0, tolerance}, step, workspace);
    *F = step.sums.f;
    *delta = step.sums.delta;
  });
}
