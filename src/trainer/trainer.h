// The trainer's C++ core beneath its exported C functions.
//
// All functions here are reentrant: a fit touches only its arguments and the
// FitWorkspace it is given, so fits with separate workspaces may run on
// separate threads.
#pragma once

#include <atomic>
#include <cmath>
#include <vector>

#include "numeric/one_based.h"

namespace brevane {

struct DerivativeSums {
  double f = 0.0;
  double delta = 0.0;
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
  void rebuild(int ngenes, const int* active, const double* const* X, const int* train,
               int ntrain);
  // Brings the block in line with one gene's flag after a coordinate step.
  void sync(int gene, bool in_model, const double* const* X, const int* train);
  // Index of gene in genes(), or -1.
  int index_of(int gene) const;

  const std::vector<int>& genes() const { return genes_; }
  int capacity() const { return capacity_; }
  const double* values() const { return values_.data(); }

 private:
  void reserve_columns(int columns);
  bool valid_ = false;
  int ntrain_ = 0;
  int capacity_ = 0;
  std::vector<int> genes_;
  std::vector<double> values_;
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

// Lets the inactive-gene sweep skip genes whose F provably cannot make them
// the chosen violator, for one training list of one matrix.
//
// It keeps F of every gene at a reference point (the factors yp_ref of the
// last full sweep) and, per gene, a centre c, the spread
// s = ||x - c|| and the norm t = ||x|| over the training rows. Since
// F - F_ref = sum_i (yp_i - yp_ref_i) (x_i - c) + c sum_i (yp_i - yp_ref_i),
// |F| <= |F_ref| + D s + |c| E with D = ||yp - yp_ref|| and
// E = |sum_i (yp_i - yp_ref_i)|, and both computed sums differ from their
// exact values by at most a few n ulps of sum_i |yp_i x_i| <= ||yp|| t. A
// gene whose bound, widened by every rounding error, leaves its violation at
// most the tolerance cannot be chosen; every other gene is summed exactly as
// the full sweep sums it, so the search's result is bitwise the same.
class SweepScreen {
 public:
  // X and the training list must stay unchanged while bound. columns, when
  // given, holds the same values gene by gene, each gene's in sample order
  // as R lays out a matrix (columns[g][s - 1] is X[s][g]), and must stay
  // unchanged too: the genes the bound cannot skip are then summed from it,
  // a few cache lines per gene instead of one per training sample and gene.
  void bind(const double* const* X, const int* train, int ntrain, int ngenes,
            const double* const* columns = nullptr);
  void unbind() { bound_ = false; }
  bool bound_to(const double* const* X, const int* train, int ntrain, int ngenes) const {
    return bound_ && X == X_ && train == train_ && ntrain == ntrain_ && ngenes == ngenes_;
  }

  // Pass 0 of the violator search over the bound list (see
  // find_max_violator), skipping what the bound allows.
  int find_inactive_violator(const int* active, const double* yp, const double* q, double gamma,
                             double tolerance, double* F, double* delta, FitWorkspace& ws);

  // Genes summed and genes skipped so far, for the benchmarks and tests.
  long long genes_summed = 0;
  long long genes_skipped = 0;

 private:
  int full_sweep(const int* active, const double* yp, const double* q, double gamma,
                 double tolerance, double* F, double* delta, FitWorkspace& ws);

  bool bound_ = false;
  const double* const* X_ = nullptr;
  const double* const* columns_ = nullptr;
  const int* train_ = nullptr;
  int ntrain_ = 0;
  int ngenes_ = 0;
  // Per gene, index g - 1.
  std::vector<double> centre_, spread_, norm_, reference_f_;
  std::vector<double> reference_yp_;  // index i - 1
  double reference_yp_norm_ = 0.0;
  bool have_reference_ = false;
  std::vector<int> candidates_;
  std::vector<double> candidate_f_;
};

// Scratch space of one fit, owned by the caller's thread and reused from fit
// to fit.
struct FitWorkspace {
  // Per-sample factors y*p and q at the state's xi vector, valid while
  // weights_current is true. A search right after a coordinate step reuses
  // them: they are bitwise what the step's last evaluation computed.
  OneBasedVector<double> yp, q;
  bool weights_current = false;
  // The bias's F and delta from the cached factors, valid while
  // bias_sums_current (the coordinate steps sum them as they go).
  DerivativeSums bias_sums;
  bool bias_sums_current = false;
  // F and delta of every gene of the model's block (block order) from the
  // cached factors, valid while block_sums_current: the coordinate step's
  // evaluation sums them with its own, and the search over the model that
  // follows reads them instead of summing the block again.
  std::vector<double> block_f, block_delta;
  bool block_sums_current = false;
  // The xi vector with one gene's weight at 0, its factors and bias sums.
  OneBasedVector<double> zero_xi, zero_yp, zero_q;
  DerivativeSums zero_bias_sums;
  // Scratch of the coordinate steps: exp(xi) and the labels by position.
  OneBasedVector<double> exps;
  OneBasedVector<int> labels;
  // Accumulators of one tile of the inactive-gene sweep, and of the search
  // over the model's genes.
  std::vector<double> tile_f, tile_delta;
  // The model's columns, kept only while a fit runs (train() builds it).
  ActiveBlock block;
  // Bound by a caller that runs many fits on one training list.
  SweepScreen screen;
  // exp() calls and coordinate steps made through this workspace, for the
  // benchmarks.
  long long exp_calls = 0;
  long long coordinate_steps = 0;
  // Whether the last coordinate step moved its point or the xi vector.
  bool step_moved = false;
  // Set by the training loop when the F and delta it hands to the next
  // coordinate step are that coordinate's sums at the state's xi vector (the
  // step may then rule out its zero-weight evaluation by a bound); every
  // step clears it.
  bool sums_describe_state = false;
  long long zero_evaluations_avoided = 0;
  // When set and true, a fit in progress ends after its current coordinate
  // step (the state stays consistent); the caller discards such a fit.
  const std::atomic<bool>* stop = nullptr;

  // Sizes the buffers for at least ntrain samples; the cached factors stay.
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

int find_max_violator(int pass, int ntrain, int ngenes, const double* xi, const int* train,
                      const int* y, const int* active, const double* const* X,
                      const double* weights, double gamma, double* F, double* delta,
                      double tolerance, FitWorkspace& workspace);

// Returns whether the step changed the state (the coordinate's value, its
// flag or the xi vector); a step that changes nothing would be chosen again
// by the next search for ever.
bool optimize_coordinate(int coordinate, int ntrain, int* active, const int* train, const int* y,
                         double* weights, double* bias, double* xi, const double* const* X,
                         double* F, double* delta, double gamma, double tolerance,
                         FitWorkspace& workspace);

int train(double tolerance, int ntrain, int ngenes, const double* const* X, const int* y,
          const int* train_list, double* weights, int* active, double previous_gamma,
          double gamma, double* bias, double* xi, FitWorkspace& workspace);

// The inactive-gene sweep's kernel: adds, for i = 1..ntrain in ascending
// order, the F and delta terms of genes first_gene .. first_gene + width - 1
// of row X[train[i]] into tile_f[0..width) and tile_delta[0..width). Each
// variant is compiled for one instruction set; all give bitwise the same sums.
enum class SweepKernel { baseline, avx2, avx512 };
bool sweep_kernel_supported(SweepKernel kernel);
SweepKernel best_sweep_kernel();
void accumulate_sweep_tile(SweepKernel kernel, int ntrain, const int* train,
                           const double* const* X, int first_gene, int width, const double* yp,
                           const double* q, double* tile_f, double* tile_delta);
// The same sums for every gene of the model's block, in block order.
void accumulate_block(SweepKernel kernel, int ntrain, const ActiveBlock& block,
                      const double* yp, const double* q, double* f, double* delta);

// A model's decision value: term(t) = w * x summed over t = 0..nterms-1 in
// ascending order, less the bias. validate(), count_misclassified() and the
// R glue's link values all form it here, so that they agree bitwise.
template <class Term>
inline double decision_value(int nterms, Term term, double bias) {
  double value = 0.0;
  for (int t = 0; t < nterms; ++t) value += term(t);
  return value - bias;
}

// Whether a decision value disagrees with class y (1 and above: positive):
// a value of exactly 0, or NaN, never does.
inline bool is_misclassified(int y, double value) {
  return (y >= 1 && value < 0.0) || (y <= 0 && value > 0.0);
}

// The misclassified count of validate() from the genes with a nonzero
// weight alone (genes: their numbers, ascending). On finite X every other
// term is a signed zero, which can change only the sign of a zero decision
// value, and a zero decision value is never an error: the count is the same.
// decision[] is not written.
double count_misclassified(int nsamples, int ntrain, const double* const* X, const int* y,
                           const int* test, const double* weights, double bias,
                           const std::vector<int>& genes);

double validate(int nsamples, int ntrain, int ngenes, const double* const* X, const int* y,
                const int* test, const double* weights, double bias, double* decision);

}  // namespace brevane
