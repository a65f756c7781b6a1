// The types of a run: the problem, its settings, the observer that hears
// what it reports, its exceptions and its results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "experiments/column_frame.h"

namespace brevane {

// A two-class expression problem. X is a row-pointer matrix
// X[1..nsamples][1..ngenes] (row = sample); or, where X is null, the values
// lie gene after gene in `columns`: the value of sample s and gene g at
// columns[(g - 1) * nsamples + s - 1] (R's layout, read where it lies).
// labels[1..nsamples] marks the positive class with 1 and the negative class
// with any other value. Covariates, when given, are in every model without
// a penalty: covariate c's value for sample s lies at
// covariates[(c - 1) * nsamples + s - 1], already in the frame the fits
// read (the caller codes and centres them). All are only read, on the
// calling thread, and only during the call: the fits read copies.
//
// With `framed`, X holds every value already in that frame (see
// FramedRows): the fits read X's rows as they are, without a copy, and the
// frame is not computed again.
struct Problem {
  int nsamples = 0;
  int ngenes = 0;
  const double* const* X = nullptr;
  const int* labels = nullptr;
  const double* columns = nullptr;
  const ColumnFrame* framed = nullptr;
  int ncovariates = 0;
  const double* covariates = nullptr;

  double value(int s, int g) const {
    return X ? X[s][g]
             : columns[static_cast<std::size_t>(g - 1) * static_cast<std::size_t>(nsamples) +
                       static_cast<std::size_t>(s - 1)];
  }
};

// How find_genes chooses the step whose genes make the final model.
enum class StepRule {
  kMinimum,           // the step of the lowest score (the C entry points' rule)
  kOneStandardError,  // the smallest step within one standard error of it
  // The largest step scored past the lowest whose score is within one
  // standard error of it: the most genes the noise cannot tell from the best.
  kLargestWithinOneStandardError,
  // As kLargestWithinOneStandardError, except when the lowest step
  // misclassifies no held-out sample: the classes are then separated, more
  // genes can only sharpen predictions that are already right, and which of
  // the many separating genes enter is near arbitrary, so the smallest step
  // within one standard error that misclassifies none either.
  kAdaptiveOneStandardError,
};

struct CrossValidation {
  int nexperiments = 10;
  double gamma_min = 0.0;
  double gamma_max = 0.0;
  int ngammas = 20;
  int k = 5;
  double tolerance = 1e-3;
  int threads = 1;  // worker threads for the fits; below 1 counts as 1
  // find_genes fits each step on its genes' columns alone when every gamma
  // is 0 or above (bitwise the same results as the full-width matrix, which
  // this switch exists to check).
  bool compact_working_matrix = true;
  // An explicit grid, tried in this order (each fit warm-starts from the
  // previous point's); empty for the ngammas equal steps from gamma_min to
  // gamma_max, which then alone define the grid.
  std::vector<double> gammas;
  // find_genes starts the chains of later steps while earlier steps finish;
  // false runs one step after another (bitwise the same results and lines,
  // which this switch exists to check).
  bool steps_ahead = true;
  // The frame the fits run in (column_frame.h), from all samples of the
  // problem, once per run. Neither centred nor standardized is the exact
  // mode, the C entry points'.
  FrameSettings frame;
  // Balanced splits (DrawBalancedSplit in fold_split.h): each class's
  // samples dealt to the folds in turn, so no fold takes a class's whole
  // remainder, and the same folds whichever class is positive. False is the
  // C entry points' rank blocks, the last fold taking each class's remainder.
  bool balanced_folds = false;
  // find_genes scores each step by its held-out deviance (summed over the
  // experiments, minimised over the grid) instead of its misclassified
  // count: a smooth score, so that the best step and its gamma do not
  // follow the noise of a count. The steps' misclassification rates are
  // reported either way.
  bool score_deviance = false;
  // find_genes stops after this many consecutive worse steps (below 1: 4,
  // the C entry points' rule).
  int worse_steps_to_stop = 4;
  // Which scored step find_genes keeps (the stop rule still bounds the
  // steps run): the lowest score, or the smallest or the largest step whose
  // score is within one standard error of the lowest, or the largest unless
  // the lowest step separates the classes.
  StepRule step_rule = StepRule::kMinimum;
  // Folds the caller gives instead of drawn ones, to reproduce a design or
  // compare methods on the same splits: per experiment, the fold (1..k) that
  // tests sample s at [s - 1]. When not empty, find_counts and every step
  // of find_genes run on these splits and draw none.
  std::vector<std::vector<int>> fold_ids;
  // Seed words of the random stream that draws the fold splits: find_counts
  // restarts the stream from counts_seed once per run, find_genes from
  // genes_seed. Each must be negative, since only a negative word restarts
  // the stream (a run must not depend on what was drawn before it).
  int counts_seed = -2;
  int genes_seed = -1;
};

// The settings of a run, from the values the entry points take.
inline CrossValidation cross_validation(int nexperiments, double gamma_min, double gamma_max,
                                        int ngammas, int k, double tolerance, int threads = 1) {
  CrossValidation cv;
  cv.nexperiments = nexperiments;
  cv.gamma_min = gamma_min;
  cv.gamma_max = gamma_max;
  cv.ngammas = ngammas;
  cv.k = k;
  cv.tolerance = tolerance;
  cv.threads = threads;
  return cv;
}

// Receives what a run reports. Every call comes from the calling thread.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // One console line (or several, as the text says), exactly as printed.
  virtual void print(const std::string& text) { (void)text; }
  // False when print() would discard every text: the run then does not
  // format its lines at all.
  virtual bool wants_text() const { return true; }
  // Fits finished so far out of the total the run knows of at this point.
  virtual void progress(long long done, long long total) { (void)done, (void)total; }
  // Polled while the run works; true stops it with RunInterrupted.
  virtual bool interrupted() { return false; }
};

// k < 2 and the like: the run did not start.
class InvalidRun : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The observer asked the run to stop; everything the run held is released.
class RunInterrupted : public std::runtime_error {
 public:
  RunInterrupted() : std::runtime_error("run interrupted") {}
};

struct RankingRow {
  int gene = 0;   // 1..ngenes
  int count = 0;  // selection count
};

struct CountsResult {
  std::vector<double> grid;          // the gamma grid, ngammas values
  std::vector<int> counts;           // counts[g - 1]: selection count of gene g
  std::vector<std::uint32_t> order;  // genes by ascending count, as the index sort leaves ties
  std::vector<RankingRow> ranking;   // rows written by findcounts: count > 0, ascending
  // Per experiment e (0-based) and grid point j (0-based):
  // errors[e * ngammas + j] is the fraction of samples misclassified.
  std::vector<double> errors;
  std::vector<int> best_grid_point;  // per experiment, 1-based; 0 if none
  std::vector<double> best_gamma;    // per experiment (NaN if none)
  std::vector<double> best_error;    // per experiment
  // model_sizes[e * ngammas + j]: genes in experiment e's fold models at
  // grid point j, summed over its k folds (all 0: no fit left the empty model).
  std::vector<int> model_sizes;
  // persistence[g - 1]: the fold models and grid points, from each
  // experiment's best point to the end of the grid (the largest gamma on the
  // default ascending grid), at which gene g is active. A gene that stays in
  // the models as the penalty grows scores more than one that is active at
  // the best point alone.
  std::vector<int> persistence;
  long long exp_calls = 0;  // work done by all fits, for benchmarks
  long long coordinate_steps = 0;
};

struct FinalModel {
  std::vector<int> genes;       // gene numbers of the model's set, in count order
  std::vector<double> weights;  // weights[g - 1] for every gene 1..ngenes (0 outside the set)
  std::vector<int> active;      // active flags, same indexing
  double bias = 0.0;            // decision value is sum_g w[g] X[s][g] - bias
  double gamma = 0.0;
  // The covariates' weights, covariate_weights[c - 1]: they add
  // sum_c covariate_weights[c - 1] Z[s][c] to the decision value.
  std::vector<double> covariate_weights;
};

struct GenesResult {
  std::vector<double> grid;
  std::vector<std::vector<int>> steps;          // gene set of step m at [m - 1], count order
  std::vector<std::vector<double>> error_sums;  // per step, per grid point
  std::vector<double> step_rates;               // per step
  // With CrossValidation::score_deviance: the held-out deviance per step
  // and grid point (summed over experiments and folds), and per step its
  // smallest over the grid divided by nsamples * nexperiments, the score.
  std::vector<std::vector<double>> deviance_sums;
  std::vector<double> step_deviance;
  std::vector<int> best_grid_point;  // per step, 1-based; 0 if none
  // Per step, each experiment's and fold's held-out score at the step's best
  // grid point (chain e * k + f - 1: the deviance or the misclassified
  // count summed over the fold's test samples), and the standard error of
  // the step's score (step_standard_error); NaN without a grid point.
  std::vector<std::vector<double>> fold_scores;
  std::vector<double> step_se;
  int best_step = 0;  // the step of the lowest score; 0 if no step became best
  // The step CrossValidation::step_rule keeps and its best gamma: the final
  // model's genes and penalty (best_step and best_gamma under the minimum).
  int chosen_step = 0;
  double chosen_gamma = 0.0;
  double best_gamma = 0.0;
  double best_rate = 0.0;
  bool stopped = false;  // the four-worse-steps rule fired
  int stop_step = 0;     // the step at which it fired
  bool has_final_model = false;
  FinalModel final_model;
  long long exp_calls = 0;  // work done by the steps' fits, for benchmarks
  long long coordinate_steps = 0;
};

// One fold of one experiment: training[1..ntrain] and test[1..ntest] hold
// sample numbers (element 0 is unused).
struct Fold {
  int ntrain = 0;
  int ntest = 0;
  std::vector<int> training, test;
};
using ExperimentSplit = std::vector<Fold>;  // folds 1..k at [0..k-1]

}  // namespace brevane
