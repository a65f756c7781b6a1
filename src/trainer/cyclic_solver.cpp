// The fit at one gamma by Newton steps on the model's genes.
//
// Each Newton step minimises the quadratic model of the log-likelihood at the
// state plus the penalty by cyclic coordinate descent over the bias and the
// genes in the model. The quadratic model's slopes are carried from update to
// update (through the curvature between coordinates for a small model, one
// residual per training position for a larger one), so a coordinate update
// costs O(model size) or O(ntrain) where a step of the maximal-violator path
// re-sums every gene of the model. The step is then taken along a
// backtracking line search on the true objective, so that every accepted
// state is better than the last. Once the model's genes meet the optimality
// conditions within the tolerance, the genes with a zero weight leave the
// model, and the inactive-gene search (screened as in fit_at_gamma) lists
// the genes that violate them, the worst of which enter with weight 0; the
// fit ends when none does.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "trainer/derivative_terms.h"
#include "trainer/exp_kernel.h"
#include "trainer/trainer.h"

namespace brevane {
namespace {

// Newton steps one fit may take before the maximal-violator path finishes
// it: far more than any fit on data in a frame needs (a handful per gamma
// along a warm-started grid).
constexpr int kMaxNewtonSteps = 100;
// Cyclic passes over the quadratic model per Newton step.
constexpr int kMaxPasses = 200;
// Halvings of the line search before the step counts as stalled.
constexpr int kMaxHalvings = 40;
// The share of the predicted decrease an accepted step must achieve.
constexpr double kSufficientDecrease = 1e-4;
// The quadratic model is solved until no coordinate violates its conditions
// by more than this share of the tolerance, so that a Newton step lands well
// within the tolerance once the model is accurate...
constexpr double kModelShare = 0.1;
// ... or, far from the optimum, by more than this share of the largest
// violation at the state: a rougher step there costs fewer passes and
// loses nothing, since the next step starts from a new model anyway.
constexpr double kForcing = 0.1;
// Models of at most this many genes carry the quadratic model's slopes
// through the curvature between their coordinates; larger ones through one
// residual per training position.
constexpr int kCurvatureLimit = 48;
// Rounds of genes entering the model in one fit before the fit counts as
// stalled.
constexpr int kMaxRounds = 200;
// Genes outside the model that may enter it at once, the worst violators
// first.
constexpr std::size_t kMaxEntering = 16;

// How far a gene in the model violates the optimality conditions at F: the
// maximal-violator path's measure for a nonzero weight; a zero weight is
// measured as a gene outside the model, which it becomes once the model's
// genes have settled.
double ModelViolation(double weight, double f, double gamma) {
  if (weight > 0.0) return std::fabs(gamma - f);
  if (weight < 0.0) return std::fabs(gamma + f);
  return inactive_violation(f, gamma);
}

// The minimiser over w of -z w + curvature w^2 / 2 + gamma |w|.
double SoftThreshold(double z, double curvature, double gamma) {
  if (z > gamma) return (z - gamma) / curvature;
  if (z < -gamma) return (z + gamma) / curvature;
  return 0.0;
}

// log(1 + exp(xi)) from xi and e = exp(xi), without overflow.
double SampleLoss(double xi, double e) {
  return xi > 0.0 ? xi + std::log1p(1.0 / e) : std::log1p(e);
}

// The curvature kernel (accumulate_curvature). Positions go in tiles small
// enough to stay in the first-level cache while every row of sums (the
// cross sums, then gram row by row) runs over them; within a tile, up to
// four rows of sums and four vectors of genes run at once, their running
// sums held in registers, so that many independent sums share each pass
// over the positions. Each sum still grows one position at a time in
// ascending order. kLanes genes a vector: 4 where the instruction set has
// 256-bit registers, 2 (SSE2, NEON) elsewhere, where wider vectors would be
// split through memory.
template <int kLanes>
struct CurvatureVector {
  typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));
};
constexpr int kCurvatureTile = 64;

// One tile (positions first..last) of kRows rows of sums from row j0 on
// (row -1: the cross sums, q_i x_ik; row j: (q_i x_ij) x_ik) over kGroups
// vectors of kLanes genes from gene `from` on, `width` of them kept: each row's
// sums are read from and written back to out[r][0..width).
template <int kLanes, int kRows, int kGroups>
__attribute__((always_inline)) inline void CurvatureTile(const double* values, std::size_t stride,
                                                         const double* q, int first, int last,
                                                         int j0, int from, int width,
                                                         double* const* out) {
  using CurvatureLanes = typename CurvatureVector<kLanes>::Lanes;
  constexpr int kCurvatureLanes = kLanes;
  CurvatureLanes sums[kRows][kGroups];
  for (int r = 0; r < kRows; ++r)
    for (int t = 0; t < kGroups; ++t) {
      double start[kCurvatureLanes] = {};
      for (int l = 0; l < kCurvatureLanes && t * kCurvatureLanes + l < width; ++l)
        start[l] = out[r][t * kCurvatureLanes + l];
      std::memcpy(&sums[r][t], start, sizeof sums[r][t]);
    }
  for (int i = first; i <= last; ++i) {
    const double* row = values + static_cast<std::size_t>(i - 1) * stride;
    CurvatureLanes x[kGroups];
#pragma GCC unroll 4
    for (int t = 0; t < kGroups; ++t)
      std::memcpy(&x[t], row + from + t * kCurvatureLanes, sizeof x[t]);
#pragma GCC unroll 4
    for (int r = 0; r < kRows; ++r) {
      const int j = j0 + r;
      const double a = j < 0 ? q[i] : q[i] * row[j];
#pragma GCC unroll 4
      for (int t = 0; t < kGroups; ++t) sums[r][t] += a * x[t];
    }
  }
  for (int r = 0; r < kRows; ++r)
    for (int t = 0; t < kGroups; ++t) {
      double lanes[kCurvatureLanes];
      std::memcpy(lanes, &sums[r][t], sizeof lanes);
      for (int l = 0; l < kCurvatureLanes && t * kCurvatureLanes + l < width; ++l)
        out[r][t * kCurvatureLanes + l] = lanes[l];
    }
}

// The rows of sums that run at once for a number of groups: as many as
// the registers hold beside the groups' values.
constexpr int CurvatureRows(int groups) { return groups <= 2 ? 4 : groups == 3 ? 3 : 2; }

template <int kLanes, int kGroups>
__attribute__((always_inline)) inline void CurvatureRowsOf(int rows, const double* values,
                                                           std::size_t stride, const double* q,
                                                           int first, int last, int j0, int from,
                                                           int width, double* const* out) {
  switch (rows) {
    case 4:
      return CurvatureTile<kLanes, 4, kGroups>(values, stride, q, first, last, j0, from, width,
                                               out);
    case 3:
      return CurvatureTile<kLanes, 3, kGroups>(values, stride, q, first, last, j0, from, width,
                                               out);
    case 2:
      return CurvatureTile<kLanes, 2, kGroups>(values, stride, q, first, last, j0, from, width,
                                               out);
    default:
      return CurvatureTile<kLanes, 1, kGroups>(values, stride, q, first, last, j0, from, width,
                                               out);
  }
}

template <int kLanes>
__attribute__((always_inline)) inline void CurvatureBody(int ntrain, const double* values,
                                                         std::size_t stride, int m, const double* q,
                                                         double* cross, double* gram) {
  constexpr int kMaxGroups = 4;
  double* out[4];
  for (int first = 1; first <= ntrain; first += kCurvatureTile) {
    const int last = std::min(ntrain, first + kCurvatureTile - 1);
    for (int from = 0; from < m; from += kMaxGroups * kLanes) {
      const int width = std::min(m - from, kMaxGroups * kLanes);
      const int groups = (width + kLanes - 1) / kLanes;
      const int step = CurvatureRows(groups);
      for (int j0 = -1; j0 < m; j0 += step) {
        const int rows = std::min(step, m - j0);
        for (int r = 0; r < rows; ++r)
          out[r] = (j0 + r < 0 ? cross : gram + static_cast<std::size_t>(j0 + r) * m) + from;
        switch (groups) {
          case 4:
            CurvatureRowsOf<kLanes, 4>(rows, values, stride, q, first, last, j0, from, width, out);
            break;
          case 3:
            CurvatureRowsOf<kLanes, 3>(rows, values, stride, q, first, last, j0, from, width, out);
            break;
          case 2:
            CurvatureRowsOf<kLanes, 2>(rows, values, stride, q, first, last, j0, from, width, out);
            break;
          default:
            CurvatureRowsOf<kLanes, 1>(rows, values, stride, q, first, last, j0, from, width, out);
        }
      }
    }
  }
}

// The model's sums (accumulate_model_sums): per vector of kLanes genes, F's
// and delta's running sums in registers, up to four vectors at once, one
// pass over the positions per 4 kLanes genes; the bias's sums in the first.
template <int kLanes, int kGroups>
__attribute__((always_inline)) inline void ModelSumsGroups(int ntrain, const double* values,
                                                           std::size_t stride, const double* yp,
                                                           const double* q, int from, int width,
                                                           double* f, double* delta) {
  using Lanes = typename CurvatureVector<kLanes>::Lanes;
  Lanes fs[kGroups] = {}, ds[kGroups] = {};
  for (int i = 1; i <= ntrain; ++i) {
    const double* row = values + static_cast<std::size_t>(i - 1) * stride + from;
    const double a = yp[i], b = q[i];
#pragma GCC unroll 4
    for (int t = 0; t < kGroups; ++t) {
      Lanes x;
      std::memcpy(&x, row + t * kLanes, sizeof x);
      add_f_term(fs[t], a, x);
      add_delta_term(ds[t], b, x);
    }
  }
  for (int t = 0; t < kGroups; ++t) {
    double fl[kLanes], dl[kLanes];
    std::memcpy(fl, &fs[t], sizeof fl);
    std::memcpy(dl, &ds[t], sizeof dl);
    for (int l = 0; l < kLanes && t * kLanes + l < width; ++l) {
      f[t * kLanes + l] = fl[l];
      delta[t * kLanes + l] = dl[l];
    }
  }
}

template <int kLanes>
__attribute__((always_inline)) inline void ModelSumsBody(int ntrain, const double* values,
                                                         std::size_t stride, int m,
                                                         const double* yp, const double* q,
                                                         double* f, double* delta,
                                                         DerivativeSums* bias) {
  constexpr int kMaxGroups = 4;
  DerivativeSums sums;
  for (int i = 1; i <= ntrain; ++i) {
    sums.f += yp[i];
    sums.delta += q[i];
  }
  *bias = sums;
  for (int from = 0; from < m; from += kMaxGroups * kLanes) {
    const int width = std::min(m - from, kMaxGroups * kLanes);
    const int groups = (width + kLanes - 1) / kLanes;
    double* fo = f + from;
    double* dout = delta + from;
    switch (groups) {
      case 4:
        ModelSumsGroups<kLanes, 4>(ntrain, values, stride, yp, q, from, width, fo, dout);
        break;
      case 3:
        ModelSumsGroups<kLanes, 3>(ntrain, values, stride, yp, q, from, width, fo, dout);
        break;
      case 2:
        ModelSumsGroups<kLanes, 2>(ntrain, values, stride, yp, q, from, width, fo, dout);
        break;
      default:
        ModelSumsGroups<kLanes, 1>(ntrain, values, stride, yp, q, from, width, fo, dout);
    }
  }
}

void ModelSumsBaseline(int ntrain, const double* values, std::size_t stride, int m,
                       const double* yp, const double* q, double* f, double* delta,
                       DerivativeSums* bias) {
  ModelSumsBody<2>(ntrain, values, stride, m, yp, q, f, delta, bias);
}

void CurvatureBaseline(int ntrain, const double* values, std::size_t stride, int m, const double* q,
                       double* cross, double* gram) {
  CurvatureBody<2>(ntrain, values, stride, m, q, cross, gram);
}
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void CurvatureAvx2(int ntrain, const double* values,
                                                   std::size_t stride, int m, const double* q,
                                                   double* cross, double* gram) {
  CurvatureBody<4>(ntrain, values, stride, m, q, cross, gram);
}
__attribute__((target("avx2"))) void ModelSumsAvx2(int ntrain, const double* values,
                                                   std::size_t stride, int m, const double* yp,
                                                   const double* q, double* f, double* delta,
                                                   DerivativeSums* bias) {
  ModelSumsBody<4>(ntrain, values, stride, m, yp, q, f, delta, bias);
}
#define BREVANE_HAVE_CURVATURE_AVX2 1
#endif

enum class Outcome { optimal, stalled, stopped };

// The quadratic model's slopes along the bias and the model's genes while a
// Newton step's passes move them: the bias's slope is its derivative, a
// gene's the derivative along its weight, negated (F, as for the true
// loss). A change u of the decision values (the bias's change less the
// genes' changes times x) moves the model's derivative at position i from
// y p to y p + q u.

// The slopes from one residual y p + q u per training position: each slope
// is summed over the positions in ascending order, each move updates every
// residual.
class ResidualSlopes {
 public:
  ResidualSlopes(int ntrain, const ActiveBlock& block, const double* yp, const double* q,
                 CyclicScratch& scratch)
      : n_(ntrain), block_(block), q_(q + 1), residual_(scratch.residual) {
    residual_.assign(yp + 1, yp + 1 + ntrain);
  }
  double bias_slope() const {
    double slope = 0.0;
    for (int i = 0; i < n_; ++i) slope += residual_[i];
    return slope;
  }
  void move_bias(double move) {
    double* __restrict residual = residual_.data();
    const double* __restrict q = q_;
    for (int i = 0; i < n_; ++i) residual[i] += q[i] * move;
  }
  double gene_slope(int slot) const {
    const double* __restrict x = block_.column(slot);
    double f = 0.0;
    for (int i = 0; i < n_; ++i) add_f_term(f, residual_[i], x[i]);
    return f;
  }
  void move_gene(int slot, double move) {
    double* __restrict residual = residual_.data();
    const double* __restrict q = q_;
    const double* __restrict x = block_.column(slot);
    for (int i = 0; i < n_; ++i) residual[i] -= (q[i] * x[i]) * move;
  }

 private:
  int n_;
  const ActiveBlock& block_;
  const double* q_;
  std::vector<double>& residual_;
};

// The slopes carried through the curvature between coordinates: with
// c_j = sum_i q_i x_ij and G_jk = sum_i q_i x_ij x_ik (each summed in
// ascending position order), a bias move d adds sum_i q_i d to the bias's
// slope and c_k d to gene k's; a move d of gene j takes c_j d from the
// bias's slope and G_jk d from gene k's. The slopes start at the state's F.
class CurvatureSlopes {
 public:
  CurvatureSlopes(int ntrain, const ActiveBlock& block, const double* q, const DerivativeSums& bias,
                  CyclicScratch& scratch)
      : m_(static_cast<int>(block.genes().size())),
        bias_slope_(bias.f),
        bias_curvature_(bias.delta),
        slopes_(scratch.slopes),
        cross_(scratch.cross),
        gram_(scratch.gram) {
    const std::size_t m = static_cast<std::size_t>(m_);
    slopes_.assign(scratch.f.begin(), scratch.f.end());
    cross_.assign(m, 0.0);
    gram_.assign(m * m, 0.0);
    accumulate_curvature(best_sweep_kernel(), ntrain, block, q, cross_.data(), gram_.data());
  }
  double bias_slope() const { return bias_slope_; }
  void move_bias(double move) {
    bias_slope_ += bias_curvature_ * move;
    double* __restrict slopes = slopes_.data();
    const double* __restrict cross = cross_.data();
    for (int k = 0; k < m_; ++k) slopes[k] += cross[k] * move;
  }
  double gene_slope(int slot) const { return slopes_[slot]; }
  void move_gene(int slot, double move) {
    bias_slope_ -= cross_[slot] * move;
    double* __restrict slopes = slopes_.data();
    const double* __restrict gram = gram_.data() + static_cast<std::size_t>(slot) * m_;
    for (int k = 0; k < m_; ++k) slopes[k] -= gram[k] * move;
  }

 private:
  int m_;
  double bias_slope_, bias_curvature_;
  std::vector<double>& slopes_;
  std::vector<double>& cross_;
  std::vector<double>& gram_;
};

class CyclicFit {
 public:
  CyclicFit(const TrainingSet& set, const ModelState& model, const FitTarget& target,
            FitWorkspace& ws)
      : set_(set), model_(model), target_(target), ws_(ws), scratch_(ws.cyclic) {}

  Outcome run() {
    for (int round = 0;; ++round) {
      // Genes enter only while they violate; a round count far beyond any
      // fit's means the searches disagree by rounding about one gene, which
      // would then leave and enter for ever.
      if (round > kMaxRounds) return Outcome::stalled;
      const Outcome settled = settle_model();
      if (settled != Outcome::optimal) return settled;
      drop_zero_weights();
      if (enter_violators() == 0) return Outcome::optimal;
      if (stopped()) return Outcome::stopped;
    }
  }

 private:
  bool stopped() const { return ws_.stop && ws_.stop->load(std::memory_order_relaxed); }

  // Brings the genes outside the model that violate its conditions most
  // into it, with weight 0: the largest violations first, at most
  // kMaxEntering of them. Returns how many entered. The factors must be
  // those of the state.
  int enter_violators() {
    WorstViolators& entering = scratch_.entering;
    entering.reset(kMaxEntering);
    if (ws_.screen.bound_to(set_)) {
      ws_.screen.find_inactive_violators(model_.active, ws_.factors.yp(), ws_.factors.q(), target_,
                                         entering);
    } else {
      list_violators_by_sweep(entering);
    }
    const std::vector<InactiveViolator>& worst = entering.worst_first();
    for (const InactiveViolator& violator : worst) {
      model_.active.set(violator.gene, 1);
      ws_.block.sync(violator.gene, true, set_.X, set_.train);
    }
    return static_cast<int>(worst.size());
  }

  // The screen's list without a screen: every gene outside the model
  // summed as the screen's full sweep sums it, so that the list is the same.
  void list_violators_by_sweep(WorstViolators& violators) {
    const int ngenes = set_.ngenes;
    const SweepKernel kernel = best_sweep_kernel();
    ws_.tile_f.resize(kSweepTileWidth);
    model_.active.visit([&](const auto* active) {
      for (int first = 1; first <= ngenes; first += kSweepTileWidth) {
        const int width = std::min(kSweepTileWidth, ngenes - first + 1);
        accumulate_sweep_tile(kernel, set_, first, width, ws_.factors.yp(), ws_.tile_f.data());
        for (int j = 0; j < width; ++j) {
          const int g = first + j;
          if (active[g] != 0) continue;
          const double v = inactive_violation(ws_.tile_f[j], target_.gamma);
          if (v > target_.tolerance) violators.offer(g, v);
        }
      }
    });
  }

  int model_size() const { return static_cast<int>(ws_.block.genes().size()); }

  // Newton steps on the bias and the model's genes until each meets its
  // optimality condition within the tolerance; ends with the factors at the
  // state.
  Outcome settle_model() {
    const int n = set_.ntrain;
    for (;;) {
      if (stopped()) return Outcome::stopped;
      if (ws_.factors.refresh(n, model_.xi, set_.train, set_.y)) ws_.exp_calls += n > 0 ? n : 0;
      const int m = model_size();
      scratch_.f.resize(static_cast<std::size_t>(m));
      scratch_.delta.resize(static_cast<std::size_t>(m));
      DerivativeSums bias;
      accumulate_model_sums(best_sweep_kernel(), n, ws_.block, ws_.factors.yp(), ws_.factors.q(),
                            scratch_.f.data(), scratch_.delta.data(), &bias);
      const double gamma = target_.gamma, tolerance = target_.tolerance;
      // The largest violation, NaN when any is.
      double worst = std::fabs(bias.f);
      const std::vector<int>& genes = ws_.block.genes();
      for (int j = 0; j < m; ++j) {
        const double v = ModelViolation(model_.weights[genes[j]], scratch_.f[j], gamma);
        worst = v > worst || v != v ? v : worst;
      }
      if (worst <= tolerance) return Outcome::optimal;
      if (++newton_steps_ > kMaxNewtonSteps) return Outcome::stalled;
      const double new_bias = solve_quadratic_model(bias, worst);
      if (!take_step(bias, new_bias)) return Outcome::stalled;
    }
  }

  // Cyclic coordinate descent on the quadratic model at the state, from the
  // state: the proposed weights go to scratch_.weights (block order), the
  // proposed bias is returned. A small model carries the slopes through the
  // model's curvature between its coordinates (O(model size) per update
  // after one O(ntrain model size^2) product); a larger one through one
  // residual per training position (O(ntrain) per update).
  double solve_quadratic_model(const DerivativeSums& bias, double violation) {
    const int m = model_size();
    const std::vector<int>& genes = ws_.block.genes();
    scratch_.start_weights.resize(static_cast<std::size_t>(m));
    scratch_.weights.resize(static_cast<std::size_t>(m));
    for (int j = 0; j < m; ++j)
      scratch_.start_weights[j] = scratch_.weights[j] = model_.weights[genes[j]];
    const double model_tolerance = std::max(kModelShare * target_.tolerance,
                                            kForcing * (violation == violation ? violation : 0.0));
    if (m <= kCurvatureLimit) {
      CurvatureSlopes slopes(set_.ntrain, ws_.block, ws_.factors.q(), bias, scratch_);
      return run_passes(slopes, bias.delta, model_tolerance);
    }
    ResidualSlopes slopes(set_.ntrain, ws_.block, ws_.factors.yp(), ws_.factors.q(), scratch_);
    return run_passes(slopes, bias.delta, model_tolerance);
  }

  // The passes over the coordinates, the slopes kept by `slopes`.
  template <class Slopes>
  double run_passes(Slopes& slopes, double bias_curvature, double model_tolerance) {
    const int m = model_size();
    const double gamma = target_.gamma;
    double proposed_bias = *model_.bias;
    // A pass over every gene of the block is followed by passes over the
    // bias and the genes with a nonzero weight alone, most of the work,
    // until they settle; then every gene again, until a pass over every
    // gene finds nothing to do. Genes that stay at zero cost one slope per
    // full pass.
    bool every_gene = true;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      double worst = 0.0;
      int updated_genes = 0;
      if (bias_curvature > 0.0) {
        const double slope = slopes.bias_slope();
        worst = std::max(worst, std::fabs(slope));
        const double move = -slope / bias_curvature;
        proposed_bias += move;
        slopes.move_bias(move);
      }
      for (int j = 0; j < m; ++j) {
        const double weight = scratch_.weights[j];
        if (!every_gene && weight == 0.0) continue;
        const double curvature = scratch_.delta[j];
        if (!(curvature > 0.0)) continue;  // a column of zeros: F stays 0
        ++updated_genes;
        const double f = slopes.gene_slope(j);
        const double violation = ModelViolation(weight, f, gamma);
        // A NaN violation ends the passes; the line search then refuses the
        // step.
        worst = violation > worst || violation != violation ? violation : worst;
        const double updated = SoftThreshold(f + curvature * weight, curvature, gamma);
        const double move = updated - weight;
        if (move != 0.0) slopes.move_gene(j, move);
        scratch_.weights[j] = updated;
      }
      ws_.coordinate_steps += updated_genes + 1;
      const bool settled = !(worst > model_tolerance);
      if (settled && every_gene) break;
      every_gene = settled;
    }
    return proposed_bias;
  }

  // trial_xi and trial_exp at the bias and the block's weights, and the
  // objective there; the weights of genes outside the block are 0.
  double trial_objective(double bias, const double* weights) {
    const double penalty = trial_point(bias, weights);
    return trial_loss() + target_.gamma * penalty;
  }

  // trial_xi and trial_exp alone; returns the trial's penalty sum |w|.
  double trial_point(double bias, const double* weights) {
    const int n = set_.ntrain, m = model_size();
    scratch_.trial_xi.assign(static_cast<std::size_t>(n), 0.0);
    scratch_.trial_exp.resize(static_cast<std::size_t>(n));
    double* __restrict sums = scratch_.trial_xi.data();
    double penalty = 0.0;
    // Each position's sum over the genes in ascending order.
    for (int j = 0; j < m; ++j) {
      const double w = weights[j];
      if (w == 0.0) continue;
      penalty += std::fabs(w);
      const double* __restrict x = ws_.block.column(j);
      for (int i = 0; i < n; ++i) sums[i] += w * x[i];
    }
    for (int i = 0; i < n; ++i) {
      const int label = set_.y[set_.train[i + 1]];
      sums[i] = static_cast<double>(label) * (bias - sums[i]);
    }
    exp_array(n, sums, scratch_.trial_exp.data());
    ws_.exp_calls += n > 0 ? n : 0;
    return penalty;
  }

  // The loss at the trial point trial_point() formed.
  double trial_loss() const {
    double loss = 0.0;
    for (int i = 0; i < set_.ntrain; ++i)
      loss += SampleLoss(scratch_.trial_xi[i], scratch_.trial_exp[i]);
    return loss;
  }

  // The objective's slope along the step from the state (block weights
  // `from`) to the trial point (weights `to`) as it arrives there: the
  // loss's slope sum_i p_i (xi_i at the trial - xi_i at the state), p_i the
  // logistic of the trial's xi_i, plus gamma times the penalty's slope from
  // below (a weight that reaches 0 arrives at slope -|its move|). The
  // objective is convex along the step, so it lies below its value at the
  // state plus this slope, and a slope of at most kSufficientDecrease times
  // the predicted decrease proves the step's sufficient decrease without
  // the objective itself.
  double slope_at_trial(const double* from, const double* to) const {
    const int n = set_.ntrain, m = model_size();
    double slope = 0.0;
    for (int i = 0; i < n; ++i) {
      const double e = scratch_.trial_exp[i];
      slope += (e / (1.0 + e)) * (scratch_.trial_xi[i] - model_.xi[i + 1]);
    }
    double penalty_slope = 0.0;
    for (int j = 0; j < m; ++j) {
      const double move = to[j] - from[j];
      penalty_slope += to[j] > 0.0 ? move : to[j] < 0.0 ? -move : -std::fabs(move);
    }
    return slope + target_.gamma * penalty_slope;
  }

  // The objective at the state, from its xi vector.
  double state_objective() {
    const int n = set_.ntrain, m = model_size();
    // Its own buffer: the trial point's exp() values stay as they are.
    scratch_.state_exp.resize(static_cast<std::size_t>(n));
    exp_array(n, model_.xi + 1, scratch_.state_exp.data());
    ws_.exp_calls += n > 0 ? n : 0;
    double loss = 0.0;
    for (int i = 0; i < n; ++i) loss += SampleLoss(model_.xi[i + 1], scratch_.state_exp[i]);
    double penalty = 0.0;
    for (int j = 0; j < m; ++j) penalty += std::fabs(model_.weights[ws_.block.genes()[j]]);
    return loss + target_.gamma * penalty;
  }

  // Moves the state along the Newton step towards new_bias and
  // scratch_.weights as far as the line search accepts; false when no step
  // decreases the objective (rounding, or no descent left).
  bool take_step(const DerivativeSums& bias, double new_bias) {
    const int m = model_size();
    const double gamma = target_.gamma;
    const double old_bias = *model_.bias;
    const std::vector<double>& from = scratch_.start_weights;
    const std::vector<double>& to = scratch_.weights;
    // The first-order change of the objective along the step: F of the bias
    // is the loss's derivative along the bias, -F a gene's.
    double predicted = bias.f * (new_bias - old_bias);
    for (int j = 0; j < m; ++j)
      predicted +=
          gamma * (std::fabs(to[j]) - std::fabs(from[j])) - scratch_.f[j] * (to[j] - from[j]);
    if (!(predicted < 0.0)) return false;
    std::vector<double>& trial = scratch_.trial_weights;
    trial.assign(to.begin(), to.end());
    // The whole step, accepted by its slope where that proves enough
    // decrease: most Newton steps, each then without a logarithm per
    // training position.
    const double penalty = trial_point(new_bias, trial.data());
    if (slope_at_trial(from.data(), trial.data()) <= kSufficientDecrease * predicted) {
      accept(new_bias, trial.data(), 0.0);
      objective_known_ = false;
      return true;
    }
    if (!objective_known_) {
      objective_ = state_objective();
      objective_known_ = true;
    }
    double step = 1.0;
    for (int halving = 0; halving <= kMaxHalvings; ++halving, step *= 0.5) {
      const double trial_bias = halving == 0 ? new_bias : old_bias + step * (new_bias - old_bias);
      if (halving > 0)
        for (int j = 0; j < m; ++j) trial[j] = from[j] + step * (to[j] - from[j]);
      const double objective =
          halving == 0 ? trial_loss() + gamma * penalty : trial_objective(trial_bias, trial.data());
      if (!(objective <= objective_ + kSufficientDecrease * step * predicted)) continue;
      accept(trial_bias, trial.data(), objective);
      return true;
    }
    return false;
  }

  // The trial point just evaluated becomes the state; its factors come from
  // the trial's exp() values exactly as a fresh computation at the state
  // forms them.
  void accept(double bias, const double* weights, double objective) {
    const int n = set_.ntrain, m = model_size();
    const std::vector<int>& genes = ws_.block.genes();
    for (int j = 0; j < m; ++j) model_.weights.set(genes[j], weights[j]);
    *model_.bias = bias;
    for (int i = 0; i < n; ++i) model_.xi[i + 1] = scratch_.trial_xi[i];
    objective_ = objective;
    const double* e = scratch_.trial_exp.data();
    ws_.factors.evaluate_state(false, [&](const FactorTarget& out) {
      DerivativeSums sums;
      for (int i = 1; i <= n; ++i) {
        const SampleWeights w = weights_from_exp(e[i - 1], set_.y[set_.train[i]]);
        out.yp[i] = w.yp;
        out.q[i] = w.q;
      }
      for (int i = 1; i <= n; ++i) {
        sums.f += out.yp[i];
        sums.delta += out.q[i];
      }
      *out.bias_sums = sums;
      return sums;
    });
  }

  // Genes the Newton steps left at weight 0 leave the model; their F then
  // meets the condition of a gene outside it within the tolerance.
  void drop_zero_weights() {
    const std::vector<int> genes = ws_.block.genes();
    for (int g : genes) {
      if (model_.weights[g] != 0.0) continue;
      model_.active.set(g, 0);
      ws_.block.sync(g, false, set_.X, set_.train);
    }
  }

  const TrainingSet& set_;
  const ModelState& model_;
  const FitTarget& target_;
  FitWorkspace& ws_;
  CyclicScratch& scratch_;
  int newton_steps_ = 0;
  double objective_ = 0.0;
  bool objective_known_ = false;
};

}  // namespace

int fit_at_gamma_cyclic(const TrainingSet& set, const ModelState& model, const FitTarget& target,
                        FitWorkspace& ws) {
  // The Newton steps know the bias and the genes alone: a fit with
  // covariates takes the maximal-violator steps, which fit them too.
  if (set.ncovariates > 0) return fit_at_gamma(set, model, target, ws);
  if (target.previous_gamma < 1e-6) {
    for (int i = 1; i <= set.ntrain; ++i) model.xi[i] = 0.0;
    model.weights.clear(set.ngenes);
    for (int g = 1; g <= set.ngenes; ++g) model.active.set(g, 0);
    *model.bias = 0.0;
  }
  ws.reserve(set.ntrain);
  ws.factors.invalidate();
  ws.block.invalidate();
  if (!(target.tolerance > 0.0) || target.gamma < 0.0) return -1;
  ws.block.rebuild(set.ngenes, model.active, set.X, set.train, set.ntrain);
  const Outcome outcome = CyclicFit(set, model, target, ws).run();
  ws.block.invalidate();
  // fit_at_gamma starts from the state as it stands (a warm start).
  if (outcome == Outcome::stalled) {
    ++ws.finished_by_max_violator;
    return fit_at_gamma(set, model, {target.gamma, 1.0, target.tolerance}, ws);
  }
  return -1;
}

void accumulate_curvature(SweepKernel kernel, int ntrain, const ActiveBlock& block, const double* q,
                          double* cross, double* gram) {
  const int m = static_cast<int>(block.genes().size());
  const std::size_t stride = static_cast<std::size_t>(block.capacity());
  for (int k = 0; k < m; ++k) cross[k] = 0.0;
  for (std::size_t e = 0; e < static_cast<std::size_t>(m) * m; ++e) gram[e] = 0.0;
    // The vectors of genes reach past the block's genes into its capacity (a
    // multiple of 8); those lanes are never stored.
#ifdef BREVANE_HAVE_CURVATURE_AVX2
  if (kernel == SweepKernel::avx2 || kernel == SweepKernel::avx512)
    return CurvatureAvx2(ntrain, block.values(), stride, m, q, cross, gram);
#endif
  (void)kernel;
  CurvatureBaseline(ntrain, block.values(), stride, m, q, cross, gram);
}

void accumulate_model_sums(SweepKernel kernel, int ntrain, const ActiveBlock& block,
                           const double* yp, const double* q, double* f, double* delta,
                           DerivativeSums* bias) {
  const int m = static_cast<int>(block.genes().size());
  const std::size_t stride = static_cast<std::size_t>(block.capacity());
#ifdef BREVANE_HAVE_CURVATURE_AVX2
  if (kernel == SweepKernel::avx2 || kernel == SweepKernel::avx512)
    return ModelSumsAvx2(ntrain, block.values(), stride, m, yp, q, f, delta, bias);
#endif
  (void)kernel;
  ModelSumsBaseline(ntrain, block.values(), stride, m, yp, q, f, delta, bias);
}

}  // namespace brevane
