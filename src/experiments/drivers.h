// The C++ interface of the experiment drivers.
//
// findcounts() and findgenes() (the C entry points) are thin wrappers over
// find_counts() and find_genes(): these take a problem and the run's
// settings, return every result as data, report console lines and progress to
// an observer, and raise exceptions instead of ending the process.
//
// Random draws, console lines and observer calls all happen on the calling
// thread, in one fixed order; the fits run on `threads` worker threads and
// give bitwise the same results for any thread count.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "experiments/column_frame.h"
#include "numeric/one_based.h"

namespace brevane {

using OneBasedColumns = OneBasedMatrix<double>;

// A two-class expression problem. X is a row-pointer matrix
// X[1..nsamples][1..ngenes] (row = sample); labels[1..nsamples] marks the
// positive class with 1 and the negative class with any other value. Both are
// only read, and only during the call.
struct Problem {
  int nsamples = 0;
  int ngenes = 0;
  const double* const* X = nullptr;
  const int* labels = nullptr;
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
  // find_genes starts the chains of later steps while earlier steps finish;
  // false runs one step after another (bitwise the same results and lines,
  // which this switch exists to check).
  bool steps_ahead = true;
  // The frame the fits run in (column_frame.h), from all samples of the
  // problem, once per run. Both false is the exact mode, the C entry points'.
  bool center = false;
  bool standardize = false;
  // Seed words of the random stream that draws the fold splits: find_counts
  // restarts the stream from counts_seed once per run, find_genes from
  // genes_seed. Each must be negative, since only a negative word restarts
  // the stream (a run must not depend on what was drawn before it).
  int counts_seed = -2;
  int genes_seed = -1;
};

inline FrameSettings frame_settings(const CrossValidation& cv) {
  FrameSettings frame;
  frame.center = cv.center;
  frame.standardize = cv.standardize;
  return frame;
}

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
  std::vector<double> grid;            // the gamma grid, ngammas values
  std::vector<int> counts;             // counts[g - 1]: selection count of gene g
  std::vector<std::uint32_t> order;    // genes by ascending count, as the index sort leaves ties
  std::vector<RankingRow> ranking;     // rows written by findcounts: count > 0, ascending
  // Per experiment e (0-based) and grid point j (0-based):
  // errors[e * ngammas + j] is the fraction of samples misclassified.
  std::vector<double> errors;
  std::vector<int> best_grid_point;    // per experiment, 1-based; 0 if none
  std::vector<double> best_gamma;      // per experiment (NaN if none)
  std::vector<double> best_error;      // per experiment
  long long exp_calls = 0;             // work done by all fits, for benchmarks
  long long coordinate_steps = 0;
};

struct FinalModel {
  std::vector<int> genes;        // gene numbers of the model's set, in count order
  std::vector<double> weights;   // weights[g - 1] for every gene 1..ngenes (0 outside the set)
  std::vector<int> active;       // active flags, same indexing
  double bias = 0.0;             // decision value is sum_g w[g] X[s][g] - bias
  double gamma = 0.0;
};

struct GenesResult {
  std::vector<double> grid;
  std::vector<std::vector<int>> steps;          // gene set of step m at [m - 1], count order
  std::vector<std::vector<double>> error_sums;  // per step, per grid point
  std::vector<double> step_rates;               // per step
  std::vector<int> best_grid_point;             // per step, 1-based; 0 if none
  int best_step = 0;                            // 0 if no step became best
  double best_gamma = 0.0;
  double best_rate = 0.0;
  bool stopped = false;                         // the four-worse-steps rule fired
  int stop_step = 0;                            // the step at which it fired
  bool has_final_model = false;
  FinalModel final_model;
  long long exp_calls = 0;  // work done by the steps' fits, for benchmarks
  long long coordinate_steps = 0;
};

// Gene ranking by selection frequency over nexperiments repetitions of
// stratified k-fold cross-validation along the gamma grid.
CountsResult find_counts(const Problem& problem, const CrossValidation& settings,
                         RunObserver& observer);

// Forward selection in ranking order. ranking holds (gene, count) rows as
// findcounts writes them; a gene no valid row names gets count 0.
GenesResult find_genes(const Problem& problem, const CrossValidation& settings, int maxgenes,
                       const std::vector<RankingRow>& ranking, RunObserver& observer);

// One fit on all samples at gamma, cold started; the observer may interrupt it.
FinalModel fit_all_samples(const Problem& problem, double gamma, double tolerance);
FinalModel fit_all_samples(const Problem& problem, double gamma, double tolerance,
                           RunObserver& observer);
// The same fit in the given frame; the model comes back on the original scale.
FinalModel fit_all_samples(const Problem& problem, double gamma, double tolerance,
                           const FrameSettings& frame, RunObserver& observer);

// ---------------------------------------------------------------------------
// The stages beneath the drivers. find_counts and find_genes are built from
// these; a host that runs chains elsewhere (other processes, other machines)
// calls them directly: plan on the calling process, chains anywhere, combine
// on the calling process. Only planning draws random numbers.

// One fold of one experiment: training[1..ntrain] and test[1..ntest] hold
// sample numbers (element 0 is unused).
struct Fold {
  int ntrain = 0;
  int ntest = 0;
  std::vector<int> training, test;
};
using ExperimentSplit = std::vector<Fold>;  // folds 1..k at [0..k-1]

// The gamma grid of the settings, in the order it is tried.
std::vector<double> gamma_grid(const CrossValidation& settings);

// Class labels as the fits use them: y[1..nsamples] is +1 where the caller's
// label is 1 and -1 elsewhere (element 0 unused).
std::vector<int> class_labels(int nsamples, const int* labels);

// Draws nexperiments stratified k-fold splits, one after another, from the
// random stream with seed word *seed (k >= 2).
std::vector<ExperimentSplit> draw_splits(int nsamples, const int* labels, int k,
                                         int nexperiments, int* seed);

// The splits find_counts runs on: draw_splits from find_counts' seed word
// (CrossValidation::counts_seed, negative), so a run planned elsewhere (worker
// processes, the benchmark) fits the very same folds.
std::vector<ExperimentSplit> counts_splits(int nsamples, const int* labels, int k,
                                           int nexperiments, int seed_word = -2);

// What all chains of a run share, read-only: X[1..nsamples][1..ncols] (the
// columns the fits see) and y from class_labels().
struct ChainData {
  int nsamples = 0;
  int ncols = 0;
  const double* const* X = nullptr;
  const int* y = nullptr;
  // Every value of X is finite (see all_finite()): validation may then skip
  // genes with weight 0, whose terms cannot change the misclassified count.
  bool finite = false;
};

// Whether every X[s][c], s = 1..nsamples, c = 1..ncols, is finite.
bool all_finite(int nsamples, int ncols, const double* const* X);

// One chain: a fold's fits along the grid, warm-started from grid point to
// grid point. Per grid point: misclassified test samples, and (if asked) the
// columns active in the fitted model, ascending.
struct ChainOutput {
  std::vector<double> misclassified;
  std::vector<std::vector<int>> active_columns;
  long long exp_calls = 0;         // work done, for benchmarks
  long long coordinate_steps = 0;
};

ChainOutput run_chain(const ChainData& data, const Fold& fold, const std::vector<double>& grid,
                      double tolerance, bool record_active,
                      const std::atomic<bool>* stop = nullptr);

// Runs chains for folds[c] on `threads` worker threads; results in the
// order of folds. Progress goes to the observer as done_before + finished
// fits out of total_fits.
std::vector<ChainOutput> run_chains(const ChainData& data, const std::vector<const Fold*>& folds,
                                    const std::vector<double>& grid, double tolerance,
                                    bool record_active, int threads, RunObserver& observer,
                                    long long done_before, long long total_fits);

// Combines the chains of find_counts, chains[e * k + f - 1] for experiment
// e (0-based) and fold f, into the ranking.
CountsResult combine_counts(const std::vector<double>& grid, int nsamples, int ngenes, int k,
                            const std::vector<ChainOutput>& chains);

// A contiguous copy of the columns the fits of a step see: column c holds
// gene columns[c - 1] of X, or zeros where that entry is not positive (a
// gene outside the step's set, -g, on the full-width matrix).
OneBasedColumns working_matrix(const Problem& problem, const std::vector<int>& columns);
// The same copy holding the framed values of each column.
OneBasedColumns working_matrix(const Problem& problem, const std::vector<int>& columns,
                               const ColumnFrame& frame);

// One forward-selection step, as planned.
struct StepPlan {
  int step = 0;                         // m, 1-based
  std::vector<int> genes;               // the step's genes in count order
  std::vector<int> columns;             // working-matrix columns (see working_matrix)
  std::vector<ExperimentSplit> splits;  // this step's experiments
};

// Scores forward-selection steps in order and says when to stop: after four
// consecutive steps whose rate is above the best rate so far. A step whose
// rate only equals the best resets the count without becoming the best; a
// NaN rate (a step without a grid point) is neither best nor worse.
class StepSelector {
 public:
  // Records the next step's rate and its best gamma; true when this step is
  // the fourth worse one in a row.
  bool add_step(double rate, double gamma);

  int best_step() const { return best_step_; }
  double best_rate() const { return best_rate_; }
  double best_gamma() const { return best_gamma_; }
  int worse_steps() const { return worse_steps_; }

 private:
  std::vector<double> rates_;
  double best_rate_ = 1.7976931348623157e308;  // the largest finite double
  double best_gamma_ = 0.0;
  int best_step_ = 0;
  int worse_steps_ = 0;
};

// The forward selection of find_genes as a sequence of steps.
class ForwardSelection {
 public:
  ForwardSelection(const Problem& problem, const CrossValidation& settings, int maxgenes,
                   const std::vector<RankingRow>& ranking);
  // Plans the next step, drawing its splits; false once the selection is over
  // or every step up to the last is planned. Steps may be planned ahead of
  // those scored: the random stream runs through the steps in order either
  // way, and a step planned after the stop is simply never scored.
  bool begin_step(StepPlan* plan);
  // Scores the oldest planned step that is not yet scored from its chains
  // (chains[e * k + f - 1]), prints its lines and applies the stop rule.
  void finish_step(const std::vector<ChainOutput>& chains, RunObserver& observer);
  // The stop rule has fired: no further step counts.
  bool stopped() const { return result_.stopped; }
  // Fits and prints the final model if the stop rule fired; the whole result.
  GenesResult finish(RunObserver& observer);

  const std::vector<double>& grid() const { return result_.grid; }
  // The run's frame: every step's working matrix holds these values.
  const ColumnFrame& frame() const { return frame_; }
  int last_step() const { return last_step_; }
  long long fits_per_step() const;

 private:
  std::vector<int> top_genes(int m) const;
  std::vector<int> columns_for(const std::vector<int>& genes, bool compact) const;

  Problem problem_;
  CrossValidation settings_;
  ColumnFrame frame_;
  std::vector<std::uint32_t> order_;  // genes by ascending count
  int last_step_ = 0;
  int next_step_ = 1;     // the next step to score
  int next_planned_ = 1;  // the next step to plan
  int seed_ = -1;
  bool compact_ = true;
  GenesResult result_;
  StepSelector selector_;
};

}  // namespace brevane
