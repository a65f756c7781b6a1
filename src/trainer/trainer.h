// The trainer's C++ core beneath its exported C functions.
//
// All functions here are reentrant: a fit touches only its arguments and the
// FitWorkspace it is given, so fits with separate workspaces may run on
// separate threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "numeric/one_based.h"

namespace brevane {

struct DerivativeSums {
  double f = 0.0;
  double delta = 0.0;
};

// The samples one fit trains on: rows X[s][1..ngenes] and labels y[s]
// (+1 or -1) of the samples s = train[1..ntrain]. Covariates, when given,
// are coordinates without a penalty, as the bias is: covariates[c][s] is
// covariate c's value for sample s (c = 1..ncovariates), and a fit numbers
// covariate c as coordinate ngenes + c. The search over the genes outside
// the model and its screen never see them.
struct TrainingSet {
  const double* const* X;
  const int* y;
  const int* train;
  int ntrain;
  int ngenes;
  const double* const* covariates = nullptr;
  int ncovariates = 0;
};

// A model's flags active[1..ngenes] (1: in the model; any nonzero flag is
// in it for the steps, only 1 for the block and the second search pass): in
// the C interface's ints, or one byte each where a run's workers hold them
// (every worker holds a flag per gene; a fit sets only 0 and 1). Reading a
// flag branches on the kind; the loops over every gene take the array
// itself (visit()).
class GeneFlags {
 public:
  GeneFlags() = default;
  GeneFlags(int* ints) : ints_(ints) {}              // NOLINT: the C interface's arrays
  GeneFlags(std::uint8_t* bytes) : bytes_(bytes) {}  // NOLINT
  int operator[](int g) const { return ints_ ? ints_[g] : bytes_[g]; }
  void set(int g, int flag) const {
    if (ints_)
      ints_[g] = flag;
    else
      bytes_[g] = static_cast<std::uint8_t>(flag);
  }
  // visit(array) with the flags' own array, int* or std::uint8_t*.
  template <class Visit>
  auto visit(Visit visit) const -> decltype(visit(static_cast<int*>(nullptr))) {
    return ints_ ? visit(ints_) : visit(bytes_);
  }

 private:
  int* ints_ = nullptr;
  std::uint8_t* bytes_ = nullptr;
};

// A model's weights where a run's workers hold them: only the genes whose
// weight is not +0.0, ascending, every other weight +0.0. A fit's model
// holds a few dozen genes of thousands, and every worker holds one model.
class CompactWeights {
 public:
  double get(int g) const {
    const auto at = std::lower_bound(genes_.begin(), genes_.end(), g);
    return at != genes_.end() && *at == g ? values_[static_cast<std::size_t>(at - genes_.begin())]
                                          : 0.0;
  }
  void set(int g, double w);
  // Every weight back to +0.0.
  void clear() {
    genes_.clear();
    values_.clear();
  }
  const std::vector<int>& genes() const { return genes_; }
  const std::vector<double>& values() const { return values_; }

 private:
  std::vector<int> genes_;
  std::vector<double> values_;
};

// A model's weights weights[1..ngenes]: the C interface's dense array, or a
// worker's CompactWeights; either reads and writes bitwise the same values.
class GeneWeights {
 public:
  GeneWeights() = default;
  GeneWeights(double* dense) : dense_(dense) {}                // NOLINT: the C interface's arrays
  GeneWeights(CompactWeights* compact) : compact_(compact) {}  // NOLINT
  double operator[](int g) const { return dense_ ? dense_[g] : compact_->get(g); }
  void set(int g, double w) const {
    if (dense_)
      dense_[g] = w;
    else
      compact_->set(g, w);
  }
  // Every weight of genes 1..ngenes back to +0.0.
  void clear(int ngenes) const {
    if (dense_)
      for (int g = 1; g <= ngenes; ++g) dense_[g] = 0.0;
    else
      compact_->clear();
  }
  // visit(g, w) for each gene g = 1..ngenes whose weight w is not 0, in
  // ascending order.
  template <class Visit>
  void for_each_nonzero(int ngenes, Visit visit) const {
    if (dense_) {
      for (int g = 1; g <= ngenes; ++g)
        if (dense_[g] != 0.0) visit(g, dense_[g]);
      return;
    }
    const std::vector<int>& genes = compact_->genes();
    const std::vector<double>& values = compact_->values();
    for (std::size_t j = 0; j < genes.size(); ++j)
      if (values[j] != 0.0 && genes[j] <= ngenes) visit(genes[j], values[j]);
  }

 private:
  double* dense_ = nullptr;
  CompactWeights* compact_ = nullptr;
};

// The model a fit moves, in the caller's arrays (weights and flags through
// the views above): weights[1..ngenes] and active[1..ngenes] (flag 1: in
// the model), the bias, and
// xi[i] = y[s] (bias - sum_g weights[g] X[s][g]) for s = train[i]; with
// covariates, covariate_weights[1..ncovariates] too, and xi also less
// y[s] sum_c covariate_weights[c] covariates[c][s].
struct ModelState {
  GeneWeights weights;
  GeneFlags active;
  double* bias;
  double* xi;
  double* covariate_weights = nullptr;
};

// What a fit aims at: the penalty gamma, the penalty the state was fitted
// at (below 1e-6: none, the fit starts cold from zero) and the tolerance of
// the optimality conditions.
struct FitTarget {
  double gamma;
  double previous_gamma;
  double tolerance;
};

// The samples a model is judged on: rows X[s][1..ngenes] and labels y[s] of
// the samples s = test[1..ntest], and their covariates as in TrainingSet.
struct TestSet {
  const double* const* X;
  const int* y;
  const int* test;
  int ntest;
  int ngenes;
  const double* const* covariates = nullptr;
  int ncovariates = 0;
};

// The training columns of the genes in the model (active flag exactly 1),
// copied into one small row-major block: values[(i - 1) * capacity + j] is
// X[train[i]][genes[j]]. The search over the model and the coordinate steps
// read this block instead of scattered rows of X. genes stays ascending, so
// scanning the block's columns in order is scanning genes in order.
class ActiveBlock {
 public:
  bool valid() const { return valid_; }
  void invalidate() { valid_ = false; }
  // Copies the columns of every gene whose flag is exactly 1.
  void rebuild(int ngenes, const GeneFlags& active, const double* const* X, const int* train,
               int ntrain);
  // Brings the block in line with one gene's flag after a coordinate step.
  void sync(int gene, bool in_model, const double* const* X, const int* train);
  // Index of gene in genes(), or -1.
  int index_of(int gene) const;

  const std::vector<int>& genes() const { return genes_; }
  // Columns per row: a multiple of 8, at least 8. The columns past the
  // genes' hold zeros or values of the data that were there before, so a
  // kernel may read whole groups of 8 and drop what it summed past them.
  int capacity() const { return capacity_; }
  const double* values() const { return values_.data(); }
  // The same values gene by gene: the training column of genes()[slot],
  // contiguous, for the coordinate step on that gene.
  const double* column(int slot) const {
    return columns_.data() + static_cast<std::size_t>(slot) * ntrain_;
  }

 private:
  void reserve_columns(int columns);
  bool valid_ = false;
  int ntrain_ = 0;
  int capacity_ = 0;
  std::vector<int> genes_;
  std::vector<double> values_;   // row after row, capacity() per row
  std::vector<double> columns_;  // gene after gene, ntrain per gene
};

struct FitWorkspace;

// How far a gene outside the model violates the optimality conditions:
// max(|F| - gamma, 0), keeping a NaN violation NaN so it never wins.
inline double inactive_violation(double f, double gamma) {
  const double v = std::fabs(f) - gamma;
  return v < 0.0 ? 0.0 : v;
}

// Genes per tile of the inactive-gene sweep: the tile's F and delta
// (2 x 512 doubles) stay in the first-level cache while every training row
// streams past.
constexpr int kSweepTileWidth = 512;

// The values of a matrix X gene by gene, each gene's in sample order as R
// lays out a matrix: values[g][s - 1] is X[s][g]. With mean, values holds
// the raw values of a frame and X[s][g] is
// framed_value(values[g][s - 1], mean[g - 1], scale[g - 1]); without scale
// every scale is 1.
struct GeneColumns {
  const double* const* values = nullptr;
  const double* mean = nullptr;
  const double* scale = nullptr;
};

// A gene outside the model and how far it violates the optimality
// conditions.
struct InactiveViolator {
  int gene;
  double violation;
};

// The worst of the violators offered to it, at most `most` of them, worst
// first (equal violations: the lower gene first). Only these are kept: on a
// cold start most genes may violate, and a list of them all would cost 16
// bytes per gene and thread.
class WorstViolators {
 public:
  // Forgets the violators offered so far and keeps at most `most` of those
  // offered next.
  void reset(std::size_t most) {
    most_ = most;
    worst_.clear();
    worst_.reserve(most);
  }
  void offer(int gene, double violation) {
    const InactiveViolator offered{gene, violation};
    if (worst_.size() == most_ && (most_ == 0 || !Worse(offered, worst_.back()))) return;
    if (worst_.size() == most_) worst_.pop_back();
    worst_.insert(std::upper_bound(worst_.begin(), worst_.end(), offered, Worse), offered);
  }
  const std::vector<InactiveViolator>& worst_first() const { return worst_; }

 private:
  static bool Worse(const InactiveViolator& a, const InactiveViolator& b) {
    return a.violation > b.violation || (a.violation == b.violation && a.gene < b.gene);
  }
  std::size_t most_ = 0;
  std::vector<InactiveViolator> worst_;
};

// What the inactive-gene screen's bound knows of each gene of a matrix
// whatever the training list, index g - 1: a centre (any centre keeps the
// bound valid) and an upper bound of the gene's norm over the samples it
// was computed on. Computed once over every sample of a matrix it holds for
// every training list, so the screens of all chains on that matrix may
// share it instead of holding their own.
struct ScreenGeneStatistics {
  std::vector<float> centre, norm;
  // Sizes both for ngenes genes, before compute().
  void resize(int ngenes);
  // Genes first..last from the rows X[list[i]], i = 1..n, or X[1..n]
  // without a list.
  void compute(const double* const* X, const int* list, int n, int first, int last);
};

// Lets the inactive-gene sweep skip genes whose F provably cannot make them
// the chosen violator, for one training list of one matrix.
//
// It keeps |F| of every gene at a reference point (the factors yp_ref of
// the last full sweep) and, per gene, a centre c, the spread s = ||x - c||
// over the training rows and a bound t of the norm ||x|| over them. Since
// F - F_ref = sum_i (yp_i - yp_ref_i) (x_i - c) + c sum_i (yp_i - yp_ref_i),
// |F| <= |F_ref| + D s + |c| E with D = ||yp - yp_ref|| and
// E = |sum_i (yp_i - yp_ref_i)|, and both computed sums differ from their
// exact values by at most a few n ulps of sum_i |yp_i x_i| <= ||yp|| t. A
// gene whose bound, widened by every rounding error, leaves its violation at
// most the tolerance cannot be chosen; every other gene is summed exactly as
// the full sweep sums it, so the search's result is bitwise the same.
class SweepScreen {
 public:
  // The set's X and training list must stay unchanged while bound. columns,
  // when given, holds the same values gene by gene (see GeneColumns) and
  // must stay unchanged too: the genes the bound cannot skip are then summed
  // from it, a few cache lines per gene instead of one per training sample
  // and gene. shared, when given, holds the statistics of the set's X over
  // samples that include the training list, and must stay unchanged while
  // bound; without it the screen computes its own over the training list.
  void bind(const TrainingSet& set, const GeneColumns& columns = {},
            const ScreenGeneStatistics* shared = nullptr);
  void unbind() { bound_ = false; }
  // Allocates the per-gene arrays for ngenes genes now, so that they come
  // from the calling thread's heap rather than from the binding thread's.
  void reserve(int ngenes);
  bool bound_to(const TrainingSet& set) const {
    return bound_ && set.X == X_ && set.train == train_ && set.ntrain == ntrain_ &&
           set.ngenes == ngenes_;
  }

  // Pass 0 of the violator search over the bound list (see
  // find_max_violator), skipping what the bound allows.
  int find_inactive_violator(const GeneFlags& active, const double* yp, const double* q,
                             const FitTarget& target, DerivativeSums& sums);

  // The same search, offering to violators every gene outside the model
  // that violates by more than the tolerance, not only the largest.
  void find_inactive_violators(const GeneFlags& active, const double* yp, const double* q,
                               const FitTarget& target, WorstViolators& violators);

  // Genes summed and genes skipped so far, for the benchmarks and tests.
  long long genes_summed = 0;
  long long genes_skipped = 0;

 private:
  int search(const GeneFlags& active, const double* yp, const double* q, const FitTarget& target,
             DerivativeSums& sums, WorstViolators* violators);
  int full_sweep(const GeneFlags& active, const double* yp, const double* q,
                 const FitTarget& target, DerivativeSums& sums, WorstViolators* violators);
  template <class Flag>
  int full_sweep_with(const Flag* active, const double* yp, const double* q,
                      const FitTarget& target, DerivativeSums& sums, WorstViolators* violators);

  bool bound_ = false;
  const double* const* X_ = nullptr;
  const double* const* columns_ = nullptr;
  const double* column_mean_ = nullptr;
  const double* column_scale_ = nullptr;
  const int* train_ = nullptr;
  int ntrain_ = 0;
  int ngenes_ = 0;
  // The centres and norms: shared_ or own_.
  const ScreenGeneStatistics* statistics_ = nullptr;
  ScreenGeneStatistics own_;
  // Per gene, index g - 1; the bound's numbers in 16 bits, rounded up (see
  // sweep_screen.cpp).
  std::vector<std::uint16_t> spread_;
  std::vector<std::uint16_t> reference_abs_f_;
  std::vector<double> reference_yp_;  // index i - 1
  double reference_yp_norm_ = 0.0;
  bool have_reference_ = false;
  std::vector<double> sweep_tile_;  // F of one tile of the full sweep
  std::vector<int> candidates_;
  std::vector<unsigned char> keep_;  // per gene of one stretch: whether it is a candidate
  std::vector<double> candidate_f_;
};

// Where one evaluation of the per-sample factors at new xi values puts what
// it computes: the factors, the bias's sums and, unless block_f is null, the
// sums of every gene of the model's block in block order.
struct FactorTarget {
  double* yp;
  double* q;
  DerivativeSums* bias_sums;
  std::vector<double>* block_f;
  std::vector<double>* block_delta;
};

// The per-sample factors y*p and q at the state's xi vector and the sums
// formed from them, each with whether it is current. A coordinate step
// computes the factors as it evaluates its last point and sums the bias and
// the model's block along with them; the search after the step reads all of
// it instead of computing it again. What is current is bitwise what a fresh
// computation at the state gives; what is not is never read. Only the
// operations below change what is current.
class FactorCache {
 public:
  // Sizes the buffers for at least ntrain samples. The cache stays current
  // unless the buffers had to grow.
  void reserve(int ntrain);

  // Forgets everything: the state's xi vector changes by other means.
  void invalidate() { factors_current_ = bias_current_ = block_current_ = false; }

  // Makes the factors describe xi, computing them (one exp per sample)
  // unless they already do; returns whether it computed them. The bias and
  // block sums are then not current.
  bool refresh(int ntrain, const double* xi, const int* train, const int* y);

  // Records an evaluation at the state's new xi vector: evaluate(target)
  // writes the factors and the bias's sums, and the block's sums when
  // with_block, and returns its result; afterwards all of it is current.
  template <class Evaluate>
  DerivativeSums evaluate_state(bool with_block, Evaluate evaluate);

  // A gene's evaluation with its weight at 0 has a slot of its own: its xi
  // vector goes to zero_xi(), its factors and bias sums to zero_target()
  // (no block sums). adopt_zero moves the state there: it copies that xi
  // vector into xi and makes the slot's factors and bias sums current.
  double* zero_xi() { return zero_xi_.data(); }
  FactorTarget zero_target() {
    return {zero_yp_.data(), zero_q_.data(), &zero_bias_sums_, nullptr, nullptr};
  }
  void adopt_zero(int ntrain, double* xi);

  // After a step on gene that moved it out of or into the model's block
  // (slot_before, slot_after: its block index before and after the step, -1
  // for none), keeps the carried block sums in block order: drops the
  // gene's entry, or inserts its sums from the current factors as the
  // block's kernel sums them. Nothing to do unless the block sums are
  // current.
  void follow_block(int gene, int slot_before, int slot_after, int ntrain, const int* train,
                    const double* const* X);

  bool factors_current() const { return factors_current_; }
  const double* yp() const { return yp_.data(); }
  const double* q() const { return q_.data(); }
  // The bias's sums at the current factors, or null when none are carried.
  const DerivativeSums* bias_sums() const { return bias_current_ ? &bias_sums_ : nullptr; }
  bool block_sums_current() const { return block_current_; }
  // The block's sums in block order, read only while block_sums_current().
  const std::vector<double>& block_f() const { return block_f_; }
  const std::vector<double>& block_delta() const { return block_delta_; }

 private:
  OneBasedVector<double> yp_, q_;
  DerivativeSums bias_sums_;
  std::vector<double> block_f_, block_delta_;
  bool factors_current_ = false;
  bool bias_current_ = false;
  bool block_current_ = false;
  OneBasedVector<double> zero_xi_, zero_yp_, zero_q_;
  DerivativeSums zero_bias_sums_;
};

template <class Evaluate>
DerivativeSums FactorCache::evaluate_state(bool with_block, Evaluate evaluate) {
  invalidate();  // overwritten in place
  const DerivativeSums sums =
      evaluate(FactorTarget{yp_.data(), q_.data(), &bias_sums_, with_block ? &block_f_ : nullptr,
                            with_block ? &block_delta_ : nullptr});
  factors_current_ = true;
  bias_current_ = true;
  block_current_ = with_block;
  return sums;
}

// Scratch of the cyclic solver (cyclic_solver.cpp), per training position
// or per gene of the model's block.
struct CyclicScratch {
  std::vector<double> residual;                // the quadratic model's y*p + q*u per position
  std::vector<double> trial_xi;                // xi at a trial point of the line search
  std::vector<double> trial_exp;               // exp() of it
  std::vector<double> state_exp;               // exp() of the state's xi
  std::vector<double> start_weights, weights;  // the block's weights: at the state, proposed
  std::vector<double> f, delta;                // the block's sums at the state
  std::vector<double> trial_weights;           // the block's weights at a trial point
  std::vector<double> slopes, cross, gram;     // the quadratic model's slopes and curvature
  WorstViolators entering;                     // genes outside the model that violate most
};

// Scratch space of one fit, owned by the caller's thread and reused from fit
// to fit.
struct FitWorkspace {
  // The factors at the state's xi vector and the sums carried with them.
  FactorCache factors;
  // Scratch of the coordinate steps: exp(xi) and the labels by position.
  OneBasedVector<double> exps;
  OneBasedVector<int> labels;
  // Accumulators of one tile of the inactive-gene sweep, and of the search
  // over the model's genes.
  std::vector<double> tile_f, tile_delta;
  // The model's columns, kept only while a fit runs (fit_at_gamma() builds
  // it).
  ActiveBlock block;
  // Bound by a caller that runs many fits on one training list.
  SweepScreen screen;
  CyclicScratch cyclic;
  // exp() calls and coordinate steps made through this workspace, for the
  // benchmarks.
  long long exp_calls = 0;
  long long coordinate_steps = 0;
  long long zero_evaluations_avoided = 0;
  // Fits of fit_at_gamma_cyclic that its Newton steps could not finish and
  // the maximal-violator steps finished, for the benchmarks and tests.
  long long finished_by_max_violator = 0;
  // When set and true, a fit in progress ends after its current coordinate
  // step (the state stays consistent); the caller discards such a fit.
  const std::atomic<bool>* stop = nullptr;
  // When true, a coordinate step that rounding keeps from its threshold (a
  // Newton step too small to move the point, a slope that turns NaN, or no
  // end in sight) ends at the point of smallest slope it evaluated, instead
  // of following the bracket's midpoint rule, which from a bracket end of
  // +-DBL_MAX jumps to +-DBL_MAX/2 and leaves an overflowed model. The C
  // entry points keep the rule.
  bool settle_stalled_steps = false;

  // Sizes the buffers for at least ntrain samples; the cached factors stay
  // unless the buffers grow.
  void reserve(int ntrain);
};

// F and delta of one coordinate, summed literally from the xi vector.
DerivativeSums literal_sums(int coordinate, int ntrain, const double* xi, const int* train,
                            const int* y, const double* const* X);

// The per-sample factors of xi into yp and q.
void compute_sample_weights(int ntrain, const double* xi, const int* train, const int* y,
                            double* yp, double* q);

// F and delta of one coordinate from precomputed per-sample factors.
DerivativeSums sums_from_weights(int coordinate, int ntrain, const int* train,
                                 const double* const* X, const double* yp, const double* q);

// The coordinate that most violates the optimality conditions by more than
// the tolerance, or -1. Pass 0 searches the genes outside the model (flag
// 0); any other pass the bias (coordinate 0), the genes in the model
// (flag 1) and the covariates (coordinates ngenes + c, whose violation is
// |F|, as the bias's). sums receives the F and delta of the largest violator, even in
// pass 1 when none exceeds the tolerance; in pass 0 it is left as it is
// when none does. The model's bias is not read.
int find_max_violator(int pass, const TrainingSet& set, const ModelState& model,
                      const FitTarget& target, DerivativeSums& sums, FitWorkspace& workspace);

// What the F and delta handed to a coordinate step are known to be. state:
// that coordinate's sums at the state's xi vector, as the search just made
// leaves them, so the step may rule out its zero-weight evaluation by a
// bound; unknown: the step reads them only as its starting cases do.
enum class SumsAt { unknown, state };

// One coordinate step's coordinate (0: the bias, g: gene g) and its F and
// delta: on entry as sums_at says, on return at the step's last point.
struct CoordinateSums {
  int coordinate;
  DerivativeSums sums;
  SumsAt sums_at;
};

// A covariate's coordinate (ngenes + c) is stepped along its whole line
// without a penalty. Returns whether the step changed the state (the
// coordinate's value, its flag or the xi vector); a step that changes nothing would be chosen again
// by the next search for ever. The target's previous gamma is not read.
bool optimize_coordinate(const TrainingSet& set, const ModelState& model, const FitTarget& target,
                         CoordinateSums& step, FitWorkspace& workspace);

// The active-set fit at one gamma, warm-started from the state unless the
// target's previous gamma is below 1e-6 (a cold start from zero). Always
// returns -1, as BrevaneTrain does.
int fit_at_gamma(const TrainingSet& set, const ModelState& model, const FitTarget& target,
                 FitWorkspace& workspace);

// The same optimum by another path, for the fits in a frame: Newton steps on
// the bias and the genes in the model, each found by cyclic coordinate
// descent on the quadratic model of the log-likelihood at the state (every
// coordinate update O(ntrain)) and taken along a line search; genes outside
// the model enter from the same inactive-gene search, and the fit ends where
// fit_at_gamma's does: no coordinate violates the optimality conditions by
// more than the tolerance, genes with a zero weight outside the model. When
// rounding keeps the Newton steps from that point, fit_at_gamma finishes
// the fit from where they stopped; a fit with covariates is fit_at_gamma's.
// Returns -1, as fit_at_gamma.
int fit_at_gamma_cyclic(const TrainingSet& set, const ModelState& model, const FitTarget& target,
                        FitWorkspace& workspace);

// A warm start one grid point further along a chain of fits by
// fit_at_gamma_cyclic: the chain's last two solutions extrapolated linearly
// in gamma. Along a grid of small steps the solution moves almost linearly
// from point to point, so the extrapolated start lies an order of the step
// closer to the next optimum than the last solution does, and the fit there
// takes fewer Newton steps; it ends at the same optimum within the
// tolerance, as from any start.
class PathExtrapolation {
 public:
  // Records the state just fitted at gamma (its weights and bias).
  void record(const ModelState& model, int ngenes, double gamma);
  // Forgets every recorded solution.
  void reset() { recorded_ = 0; }
  // Moves the state, the solution recorded last, to the start for gamma:
  // each gene in the model at w1 + r (w1 - w0), with r the ratio of the new
  // step in gamma to the last one and w0 the weight recorded before it
  // (0 if the gene was out of the model); a gene whose extrapolated weight
  // would cross or reach 0 leaves the model at 0; the bias likewise, without
  // that limit; xi follows on the training list. Leaves the state as it is
  // and returns false without two recorded solutions at positive gammas, or
  // when the new step is not in the direction of the last one or more than
  // kMaxStepRatio times as long (the line is then no guide). The set must
  // have no covariates.
  bool extrapolate(const TrainingSet& set, const ModelState& model, double gamma);

  static constexpr double kMaxStepRatio = 2.0;

 private:
  struct Solution {
    double gamma = 0.0;
    double bias = 0.0;
    std::vector<int> genes;  // the genes of nonzero weight, ascending
    std::vector<double> weights;
  };
  Solution last_, older_;
  int recorded_ = 0;
  std::vector<double> start_weights_;  // scratch: per gene of last_
};

// The inactive-gene sweep's kernel: sets tile_f[0..width) to the F sums of
// genes first_gene .. first_gene + width - 1, adding the terms of row
// X[train[i]] for i = 1..ntrain in ascending order (bitwise the f of
// sums_from_weights). Each variant is compiled for one instruction set; all
// give bitwise the same sums.
enum class SweepKernel { baseline, avx2, avx512 };
bool sweep_kernel_supported(SweepKernel kernel);
SweepKernel best_sweep_kernel();
void accumulate_sweep_tile(SweepKernel kernel, const TrainingSet& set, int first_gene, int width,
                           const double* yp, double* tile_f);

// The per-sample factors y*p and q at training positions 1..ntrain.
struct SampleFactors {
  const double* yp;
  const double* q;
};

// Where the block's sums go: F and delta of its genes in block order, and,
// unless bias is null, the bias's sums.
struct BlockSums {
  double* f;
  double* delta;
  DerivativeSums* bias = nullptr;
};

// The same sums for every gene of the model's block, in block order, and,
// unless sums.bias is null, the bias's sums (yp and q summed in ascending
// order) from the same pass.
void accumulate_block(SweepKernel kernel, int ntrain, const ActiveBlock& block,
                      const SampleFactors& factors, const BlockSums& sums);

// The sums of accumulate_block (F and delta of the block's genes in block
// order, and the bias's sums), bitwise, by the cyclic solver's kernels:
// vectors of the instruction set's width, up to four at once in registers.
void accumulate_model_sums(SweepKernel kernel, int ntrain, const ActiveBlock& block,
                           const double* yp, const double* q, double* f, double* delta,
                           DerivativeSums* bias);

// The curvature between the block's genes at the factors q[1..ntrain]:
// cross[k] = sum_i q_i x_ik and gram[j * m + k] = sum_i (q_i x_ij) x_ik for
// the m genes of the block (block order), each sum growing in ascending
// position order, so that every kernel gives bitwise the same sums.
void accumulate_curvature(SweepKernel kernel, int ntrain, const ActiveBlock& block, const double* q,
                          double* cross, double* gram);

// A model's decision value: term(t) = w * x summed over t = 0..nterms-1 in
// ascending order, less the bias. validate(), count_misclassified() and the
// R glue's link values all form it here, so that they agree bitwise.
template <class Term>
inline double decision_value(int nterms, Term term, double bias) {
  double value = 0.0;
  for (int t = 0; t < nterms; ++t) value += term(t);
  return value - bias;
}

// The same with the covariates' terms covariate_term(c), c = 1..ncovariates,
// added after the genes' in ascending order; without covariates bitwise the
// value above.
template <class Term, class CovariateTerm>
inline double decision_value(int nterms, Term term, int ncovariates, CovariateTerm covariate_term,
                             double bias) {
  double value = 0.0;
  for (int t = 0; t < nterms; ++t) value += term(t);
  for (int c = 1; c <= ncovariates; ++c) value += covariate_term(c);
  return value - bias;
}

// Whether a decision value disagrees with class y (1 and above: positive):
// a value of exactly 0, or NaN, never does.
inline bool is_misclassified(int y, double value) {
  return (y >= 1 && value < 0.0) || (y <= 0 && value > 0.0);
}

// The held-out deviance of one sample of class y (1 and above: positive)
// with decision value `value`: -log of the model's probability of its class,
// log(1 + exp(-y * value)), formed so that it neither overflows nor loses
// the small values. NaN stays NaN.
inline double sample_deviance(int y, double value) {
  const double margin = y >= 1 ? value : -value;
  return margin > 0.0 ? std::log1p(std::exp(-margin)) : std::log1p(std::exp(margin)) - margin;
}

// The held-out deviance summed over the test list, in its order, from the
// genes with a nonzero weight alone (as count_misclassified()).
double heldout_deviance(const TestSet& set, const double* weights, double bias,
                        const std::vector<int>& genes, const double* covariate_weights = nullptr);

// The same sum from the decision values validate() wrote (decision[i] for
// test[i]).
double heldout_deviance(const TestSet& set, const double* decision);

// The misclassified count of validate() from the genes with a nonzero
// weight alone (genes: their numbers, ascending). On finite X every other
// term is a signed zero, which can change only the sign of a zero decision
// value, and a zero decision value is never an error: the count is the same.
// decision[] is not written.
double count_misclassified(const TestSet& set, const double* weights, double bias,
                           const std::vector<int>& genes,
                           const double* covariate_weights = nullptr);

// The same two figures from a worker's weights: genes[t] and its weight
// weights[t], t = 0.., the genes of nonzero weight ascending.
double count_misclassified(const TestSet& set, const std::vector<int>& genes,
                           const std::vector<double>& weights, double bias,
                           const double* covariate_weights = nullptr);
double heldout_deviance(const TestSet& set, const std::vector<int>& genes,
                        const std::vector<double>& weights, double bias,
                        const double* covariate_weights = nullptr);

// The misclassified count of the test samples from every gene's term; their
// decision values go to decision[1..ntest]. With covariates in the set,
// covariate_weights[1..ncovariates] adds their terms (see decision_value).
double validate(const TestSet& set, const double* weights, double bias, double* decision,
                const double* covariate_weights = nullptr);
// The same from a worker's weights, every other gene's term +0.0 times its
// value, bitwise the dense array's count and values.
double validate(const TestSet& set, const CompactWeights& weights, double bias, double* decision,
                const double* covariate_weights = nullptr);

}  // namespace brevane
