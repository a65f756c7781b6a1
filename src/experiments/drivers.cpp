// The experiment drivers: gene ranking by selection frequency, and forward
// selection in ranking order with its final model.
//
// Each run has three stages. Plan: the fold splits are drawn on the calling
// thread, in the order that fixes the random stream. Chains: one per
// experiment and fold, each carrying its own model state along the gamma grid
// with warm starts; chains share only read-only data and run on worker
// threads. Combine: on the calling thread, in experiment, grid and fold
// order, so every sum, choice and printed line is the same for any number of
// threads.
//
// The forward selection's steps all start cold and each one's genes follow
// from the ranking, so find_genes plans steps ahead of the one being scored
// and their chains share the pool: the splits are still drawn step after
// step, the steps are still scored (and their lines printed) in order, and
// the steps planned past the stop are abandoned unscored.
#include "experiments/drivers.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>

#include "brevane.h"
#include "numeric/index_sort.h"
#include "experiments/chain_runner.h"
#include "experiments/fold_split.h"
#include "experiments/selection.h"
#include "trainer/trainer.h"

namespace brevane {
namespace {

constexpr double kLargestDouble = DBL_MAX;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string Format(const char* format, ...) {
  char buffer[128];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (length < 0) return std::string();
  if (static_cast<std::size_t>(length) < sizeof buffer) return std::string(buffer, length);
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(&text[0], text.size(), format, args);
  va_end(args);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// k is the one setting a run cannot do without. Sizes below 1 simply leave
// their loops empty.
void CheckFolds(int k) {
  if (k < 2) throw InvalidRun("For k-fold experiments ensure that k > 1");
}

// A seed word of zero or above would continue the stream from wherever the
// last draw left it instead of restarting it.
void CheckSeedWord(int seed_word, const char* name) {
  if (seed_word >= 0) throw InvalidRun(std::string(name) + " must be a negative seed word");
}

std::vector<int> AllGenes(int ngenes) {
  std::vector<int> genes(static_cast<std::size_t>(ngenes > 0 ? ngenes : 0));
  for (int g = 1; g <= ngenes; ++g) genes[g - 1] = g;
  return genes;
}

// One fold's model state carried along the grid.
struct ChainState {
  OneBasedVector<double> weights, xi, decision;
  OneBasedVector<int> active;
  double bias = 0.0;
  FitWorkspace workspace;

  ChainState(int ngenes, int nsamples)
      : weights(ngenes, 0.0), xi(nsamples, 0.0), decision(nsamples, 0.0), active(ngenes, 0) {}
};

std::vector<const Fold*> AllFolds(const std::vector<ExperimentSplit>& splits) {
  std::vector<const Fold*> folds;
  for (const ExperimentSplit& split : splits)
    for (const Fold& fold : split) folds.push_back(&fold);
  return folds;
}

// The first grid point with the smallest value (strictly smaller wins, so
// ties keep the lower index); 0 when none is below the largest double.
int FirstSmallest(const std::vector<double>& values) {
  int best = 0;
  double smallest = kLargestDouble;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] < smallest) {
      smallest = values[i];
      best = static_cast<int>(i) + 1;
    }
  }
  return best;
}

bool AllAtLeastZero(const std::vector<double>& gammas) {
  for (double gamma : gammas)
    if (!(gamma >= 0.0)) return false;
  return true;
}

// Passes a run's interrupt polls on, and nothing else: a single fit has no
// progress of its own to report.
class InterruptsOnly : public RunObserver {
 public:
  explicit InterruptsOnly(RunObserver& run) : run_(run) {}
  bool interrupted() override { return run_.interrupted(); }

 private:
  RunObserver& run_;
};

// The cold fit of one model on all samples of X (columns 1..ncols), on a
// worker thread so that the observer can still interrupt it.
void FitOnAllSamples(const ChainData& data, double gamma, double tolerance, ChainState& state,
                     RunObserver& observer) {
  OneBasedVector<int> everyone(data.nsamples, 0);
  for (int s = 1; s <= data.nsamples; ++s) everyone[s] = s;
  InterruptsOnly polls(observer);
  run_chains(1, 1, polls, 0, 0, 0, [&](int, const std::atomic<bool>& stop) {
    state.workspace.stop = &stop;
    state.workspace.screen.bind(data.X, everyone.data(), data.nsamples, data.ncols);
    train(tolerance, data.nsamples, data.ncols, data.X, data.y, everyone.data(),
          state.weights.data(), state.active.data(), 0.0, gamma, &state.bias, state.xi.data(),
          state.workspace);
    state.workspace.screen.unbind();  // the list dies with this call
    state.workspace.stop = nullptr;
  });
}

// One forward-selection step while its chains run: its plan, the working
// matrix its chains read and their outputs.
struct StepInFlight {
  StepPlan plan;
  OneBasedColumns values;
  ChainData data;
  std::vector<const Fold*> folds;
  std::vector<ChainOutput> outputs;
};

}  // namespace

// ------------------------------------------------------------------ stages

std::vector<double> gamma_grid(const CrossValidation& cv) {
  std::vector<double> grid;
  if (cv.ngammas < 1) return grid;  // nothing to try
  if (cv.ngammas == 1) return {cv.gamma_min};
  const double step = (cv.gamma_max - cv.gamma_min) / (cv.ngammas - 1);
  grid.reserve(static_cast<std::size_t>(cv.ngammas));
  for (int i = 1; i <= cv.ngammas; ++i) grid.push_back(cv.gamma_min + (i - 1) * step);
  return grid;
}

std::vector<int> class_labels(int nsamples, const int* labels) {
  const ClassLabels classes = DeriveClassLabels(nsamples, labels);
  return std::vector<int>(classes.y.data(), classes.y.data() + (nsamples > 0 ? nsamples : 0) + 1);
}

std::vector<ExperimentSplit> draw_splits(int nsamples, const int* labels, int k,
                                         int nexperiments, int* seed) {
  CheckFolds(k);
  const ClassLabels classes = DeriveClassLabels(nsamples, labels);
  FoldPlan plan = PrepareFoldPlan(nsamples, classes.y.data(), k);
  std::vector<ExperimentSplit> splits;
  for (int e = 1; e <= nexperiments; ++e) {
    DrawFoldSplit(plan, seed);
    ExperimentSplit split(static_cast<std::size_t>(k));
    for (int f = 1; f <= k; ++f) {
      Fold& fold = split[f - 1];
      fold.ntrain = plan.ntrain[f];
      fold.ntest = plan.ntest(f);
      fold.training.assign(plan.training[f], plan.training[f] + std::max(fold.ntrain, 0) + 1);
      fold.test.assign(plan.test[f], plan.test[f] + std::max(fold.ntest, 0) + 1);
    }
    splits.push_back(std::move(split));
  }
  return splits;
}

ChainOutput run_chain(const ChainData& data, const Fold& fold, const std::vector<double>& grid,
                      double tolerance, bool record_active, const std::atomic<bool>* stop) {
  ChainOutput out;
  ChainState state(data.ncols, data.nsamples);
  state.workspace.stop = stop;
  // Every fit of the chain runs on this fold's training list.
  state.workspace.screen.bind(data.X, fold.training.data(), fold.ntrain, data.ncols);
  out.misclassified.assign(grid.size(), 0.0);
  if (record_active) out.active_columns.assign(grid.size(), {});
  double previous_gamma = 0.0;
  std::vector<int> nonzero;
  for (std::size_t j = 0; j < grid.size(); ++j) {
    if (stop && *stop) break;
    const double gamma = grid[j];
    train(tolerance, fold.ntrain, data.ncols, data.X, data.y, fold.training.data(),
          state.weights.data(), state.active.data(), previous_gamma, gamma, &state.bias,
          state.xi.data(), state.workspace);
    if (data.finite) {
      nonzero.clear();
      for (int g = 1; g <= data.ncols; ++g)
        if (state.weights[g] != 0.0) nonzero.push_back(g);
      out.misclassified[j] =
          count_misclassified(data.nsamples, fold.ntrain, data.X, data.y, fold.test.data(),
                              state.weights.data(), state.bias, nonzero);
    } else {
      out.misclassified[j] = validate(data.nsamples, fold.ntrain, data.ncols, data.X, data.y,
                                      fold.test.data(), state.weights.data(), state.bias,
                                      state.decision.data());
    }
    if (record_active) {
      for (int g = 1; g <= data.ncols; ++g)
        if (state.active[g] == 1) out.active_columns[j].push_back(g);
    }
    previous_gamma = gamma;
  }
  out.exp_calls = state.workspace.exp_calls;
  out.coordinate_steps = state.workspace.coordinate_steps;
  return out;
}

std::vector<ChainOutput> run_chains(const ChainData& data, const std::vector<const Fold*>& folds,
                                    const std::vector<double>& grid, double tolerance,
                                    bool record_active, int threads, RunObserver& observer,
                                    long long done_before, long long total_fits) {
  std::vector<ChainOutput> outputs(folds.size());
  run_chains(static_cast<int>(folds.size()), threads, observer,
             static_cast<long long>(grid.size()), done_before, total_fits,
             [&](int chain, const std::atomic<bool>& stop) {
               outputs[static_cast<std::size_t>(chain)] =
                   run_chain(data, *folds[static_cast<std::size_t>(chain)], grid, tolerance,
                             record_active, &stop);
             });
  return outputs;
}

CountsResult combine_counts(const std::vector<double>& grid, int nsamples, int ngenes, int k,
                            const std::vector<ChainOutput>& chains) {
  CountsResult result;
  result.grid = grid;
  const int ngammas = static_cast<int>(grid.size());
  const int nexperiments = k > 0 ? static_cast<int>(chains.size()) / k : 0;
  result.counts.assign(static_cast<std::size_t>(ngenes > 0 ? ngenes : 0), 0);
  result.errors.assign(static_cast<std::size_t>(nexperiments) * ngammas, 0.0);
  for (int e = 0; e < nexperiments; ++e) {
    const ChainOutput* folds = &chains[static_cast<std::size_t>(e) * k];
    std::vector<double> errors(static_cast<std::size_t>(ngammas));
    for (int j = 0; j < ngammas; ++j) {
      double error_sum = 0.0;
      for (int f = 0; f < k; ++f) error_sum += folds[f].misclassified[j];
      errors[j] = error_sum / nsamples;
      result.errors[static_cast<std::size_t>(e) * ngammas + j] = errors[j];
    }
    // The best counts start from zero in every experiment: without a best
    // grid point (no grid, or no samples) the experiment adds nothing.
    const int best = FirstSmallest(errors);
    if (best > 0) {
      for (int f = 0; f < k; ++f)
        for (int g : folds[f].active_columns[best - 1]) ++result.counts[g - 1];
    }
    result.best_grid_point.push_back(best);
    result.best_gamma.push_back(best > 0 ? grid[best - 1] : kNaN);
    result.best_error.push_back(best > 0 ? errors[best - 1] : kNaN);
  }
  for (const ChainOutput& chain : chains) {
    result.exp_calls += chain.exp_calls;
    result.coordinate_steps += chain.coordinate_steps;
  }
  result.ranking = RankByCount(result.counts, &result.order);
  return result;
}

OneBasedColumns working_matrix(const Problem& problem, const std::vector<int>& columns) {
  OneBasedColumns matrix(problem.nsamples, static_cast<int>(columns.size()), 0.0);
  for (int s = 1; s <= problem.nsamples; ++s) {
    const double* from = problem.X[s];
    double* to = matrix[s];
    for (std::size_t c = 0; c < columns.size(); ++c)
      if (columns[c] > 0) to[c + 1] = from[columns[c]];
  }
  return matrix;
}

OneBasedColumns working_matrix(const Problem& problem, const std::vector<int>& columns,
                               const ColumnFrame& frame) {
  if (frame.identity) return working_matrix(problem, columns);
  OneBasedColumns matrix(problem.nsamples, static_cast<int>(columns.size()), 0.0);
  for (int s = 1; s <= problem.nsamples; ++s) {
    const double* from = problem.X[s];
    double* to = matrix[s];
    for (std::size_t c = 0; c < columns.size(); ++c)
      if (columns[c] > 0) to[c + 1] = frame.framed(columns[c], from[columns[c]]);
  }
  return matrix;
}

bool all_finite(int nsamples, int ncols, const double* const* X) {
  for (int s = 1; s <= nsamples; ++s)
    for (int c = 1; c <= ncols; ++c)
      if (!std::isfinite(X[s][c])) return false;
  return true;
}

bool StepSelector::add_step(double rate, double gamma) {
  const std::size_t m = rates_.size() + 1;
  if (rate < best_rate_) {
    best_rate_ = rate;
    best_gamma_ = gamma;
    best_step_ = static_cast<int>(m);
  }
  const bool worse = (m >= 2 && rate > rates_.back()) || rate > best_rate_;
  rates_.push_back(rate);
  worse_steps_ = worse ? worse_steps_ + 1 : 0;
  return worse_steps_ == 4;
}

// ------------------------------------------------------ forward selection

ForwardSelection::ForwardSelection(const Problem& problem, const CrossValidation& settings,
                                   int maxgenes, const std::vector<RankingRow>& ranking)
    : problem_(problem), settings_(settings) {
  CheckFolds(settings.k);
  frame_ = column_frame(problem, frame_settings(settings));
  CheckSeedWord(settings.genes_seed, "genes_seed");
  seed_ = settings.genes_seed;
  if (settings_.nexperiments < 0) settings_.nexperiments = 0;
  result_.grid = gamma_grid(settings_);
  const int ngenes = problem.ngenes;
  // Gene counts from the ranking: a row naming no valid gene is skipped, a
  // gene no row names counts 0, and a gene named twice keeps its last row.
  OneBasedVector<float> counts(ngenes, 0.0f);
  for (const RankingRow& row : ranking)
    if (row.gene >= 1 && row.gene <= ngenes) counts[row.gene] = static_cast<float>(row.count);
  OneBasedVector<std::uint32_t> order(ngenes, 0u);
  if (ngenes > 0) index_sort(static_cast<std::uint32_t>(ngenes), counts.data(), order.data());
  order_.assign(order.data() + 1, order.data() + 1 + std::max(ngenes, 0));
  // A step has no more genes to add once the ranking is exhausted.
  last_step_ = maxgenes < 1 ? 0 : std::min(maxgenes, ngenes);
  // When every gamma is 0 or above, a gene outside the step's set can never
  // enter a model (its F is 0), so the fits run on the set's columns alone,
  // in ascending gene number so that ties break as on the full-width matrix.
  compact_ = settings_.compact_working_matrix && AllAtLeastZero(result_.grid);
}

long long ForwardSelection::fits_per_step() const {
  return static_cast<long long>(settings_.nexperiments) * settings_.k *
         static_cast<long long>(result_.grid.size());
}

std::vector<int> ForwardSelection::top_genes(int m) const {
  std::vector<int> genes;
  const int ngenes = problem_.ngenes;
  for (int t = 1; t <= m; ++t) genes.push_back(static_cast<int>(order_[ngenes - m + t - 1]));
  return genes;
}

std::vector<int> ForwardSelection::columns_for(const std::vector<int>& genes,
                                               bool compact) const {
  std::vector<int> sorted = genes;
  std::sort(sorted.begin(), sorted.end());
  if (compact) return sorted;
  // Full width: every gene keeps its column; those outside the set hold zeros.
  std::vector<int> columns(static_cast<std::size_t>(problem_.ngenes));
  for (int g = 1; g <= problem_.ngenes; ++g) columns[g - 1] = -g;
  for (int g : sorted) columns[g - 1] = g;
  return columns;
}

bool ForwardSelection::begin_step(StepPlan* plan) {
  if (result_.stopped || next_planned_ > last_step_) return false;
  plan->step = next_planned_;
  plan->genes = top_genes(next_planned_);
  plan->columns = columns_for(plan->genes, compact_);
  plan->splits = draw_splits(problem_.nsamples, problem_.labels, settings_.k,
                             settings_.nexperiments, &seed_);
  ++next_planned_;
  return true;
}

void ForwardSelection::finish_step(const std::vector<ChainOutput>& chains,
                                   RunObserver& observer) {
  if (next_step_ >= next_planned_ || result_.stopped)
    throw std::logic_error("finish_step without a planned step");
  const int k = settings_.k;
  const int nsamples = problem_.nsamples;
  const int nexperiments = settings_.nexperiments;
  const std::vector<double>& grid = result_.grid;
  const int ngammas = static_cast<int>(grid.size());
  if (chains.size() != static_cast<std::size_t>(nexperiments) * k)
    throw std::invalid_argument("a step needs one chain per experiment and fold");

  std::vector<double> error_sums(static_cast<std::size_t>(ngammas), 0.0);
  for (int e = 0; e < nexperiments; ++e) {
    std::string lines = Format("\n\n######\nExpt %d ::\n", e + 1);
    for (int i = 0; i < ngammas; ++i) {
      lines += Format("gamma %g\n", grid[i]);
      double s = 0.0;
      for (int f = 0; f < k; ++f)
        s += chains[static_cast<std::size_t>(e) * k + f].misclassified[i];
      lines += Format("validation error %g\n--\n", s / nsamples);
      error_sums[i] += s;
    }
    observer.print(lines);
  }
  for (const ChainOutput& chain : chains) {
    result_.exp_calls += chain.exp_calls;
    result_.coordinate_steps += chain.coordinate_steps;
  }
  result_.steps.push_back(top_genes(next_step_));
  const int best_point = FirstSmallest(error_sums);
  // The denominator in double precision: the product cannot overflow.
  const double denominator = static_cast<double>(nsamples) * static_cast<double>(nexperiments);
  // Without a grid point the step has no rate: it is neither best nor worse.
  const double rate = best_point > 0 ? error_sums[best_point - 1] / denominator : kNaN;
  result_.error_sums.push_back(error_sums);
  result_.best_grid_point.push_back(best_point);
  result_.step_rates.push_back(rate);
  if (selector_.add_step(rate, best_point > 0 ? grid[best_point - 1] : 0.0)) {
    result_.stopped = true;
    result_.stop_step = next_step_;
  }
  ++next_step_;
}

GenesResult ForwardSelection::finish(RunObserver& observer) {
  const int best_size = selector_.best_step();
  result_.best_step = best_size;
  result_.best_gamma = selector_.best_gamma();
  result_.best_rate = best_size > 0 ? selector_.best_rate() : kNaN;
  if (result_.stopped && best_size > 0 && !result_.has_final_model) {
    FinalModel& model = result_.final_model;
    const double gamma = result_.best_gamma;
    model.genes = top_genes(best_size);
    model.gamma = gamma;
    const std::vector<int> columns =
        columns_for(model.genes, settings_.compact_working_matrix && gamma >= 0.0);
    const OneBasedColumns values = working_matrix(problem_, columns, frame_);
    const std::vector<int> y = class_labels(problem_.nsamples, problem_.labels);
    const ChainData data{problem_.nsamples, static_cast<int>(columns.size()), values.rows(),
                         y.data()};
    ChainState state(data.ncols, data.nsamples);
    FitOnAllSamples(data, gamma, settings_.tolerance, state, observer);
    const int ngenes = problem_.ngenes;
    model.weights.assign(static_cast<std::size_t>(ngenes), 0.0);
    model.active.assign(static_cast<std::size_t>(ngenes), 0);
    for (int c = 1; c <= data.ncols; ++c) {
      const int g = std::abs(columns[c - 1]);
      model.weights[g - 1] = state.weights[c];
      model.active[g - 1] = state.active[c];
    }
    model.bias = state.bias;
    to_original_scale(frame_, &model.weights, &model.bias);
    // The lines show the model as the caller sees it, on the original scale.
    std::string lines = Format("\n\nFinal Model at gamma = %g\n", gamma);
    for (int c = 1; c <= data.ncols; ++c) {
      const int g = std::abs(columns[c - 1]);
      if (model.active[g - 1] != 0) lines += Format("%d %g\n", g, model.weights[g - 1]);
    }
    lines += Format("Bias %g\n", -model.bias);
    result_.has_final_model = true;
    observer.print(lines);
  }
  return result_;
}

// ------------------------------------------------------------- the drivers

std::vector<ExperimentSplit> counts_splits(int nsamples, const int* labels, int k,
                                           int nexperiments, int seed_word) {
  CheckSeedWord(seed_word, "counts_seed");
  int seed = seed_word;
  return draw_splits(nsamples, labels, k, nexperiments, &seed);
}

CountsResult find_counts(const Problem& problem, const CrossValidation& cv,
                         RunObserver& observer) {
  CheckFolds(cv.k);
  const int nexperiments = cv.nexperiments > 0 ? cv.nexperiments : 0;
  const std::vector<double> grid = gamma_grid(cv);
  const std::vector<ExperimentSplit> splits =
      counts_splits(problem.nsamples, problem.labels, cv.k, nexperiments, cv.counts_seed);
  // Every fit reads rows of one contiguous copy of X, in the run's frame.
  const OneBasedColumns data = working_matrix(problem, AllGenes(problem.ngenes),
                                              column_frame(problem, frame_settings(cv)));
  const std::vector<int> y = class_labels(problem.nsamples, problem.labels);
  const ChainData chain_data{problem.nsamples, problem.ngenes, data.rows(), y.data(),
                             all_finite(problem.nsamples, problem.ngenes, data.rows())};
  const long long total = static_cast<long long>(nexperiments) * cv.k * grid.size();
  const std::vector<ChainOutput> chains = run_chains(
      chain_data, AllFolds(splits), grid, cv.tolerance, true, cv.threads, observer, 0, total);
  return combine_counts(grid, problem.nsamples, problem.ngenes, cv.k, chains);
}

namespace {

// The steps of a forward selection as batches of chains, so that the chains
// of later steps run while earlier steps finish. Steps are planned (their
// splits drawn) and scored on the calling thread, both in step order.
class StepsAhead : public BatchSequence {
 public:
  StepsAhead(const Problem& problem, const std::vector<int>& y, ForwardSelection& selection,
             double tolerance, RunObserver& observer)
      : problem_(problem), y_(y), selection_(selection), tolerance_(tolerance),
        observer_(observer) {}

  bool plan_next(ChainBatch* batch) override {
    std::unique_ptr<StepInFlight> step(new StepInFlight);
    if (!selection_.begin_step(&step->plan)) return false;
    step->values = working_matrix(problem_, step->plan.columns, selection_.frame());
    const int ncols = static_cast<int>(step->plan.columns.size());
    step->data = ChainData{problem_.nsamples, ncols, step->values.rows(), y_.data(),
                           all_finite(problem_.nsamples, ncols, step->values.rows())};
    step->folds = AllFolds(step->plan.splits);
    step->outputs.resize(step->folds.size());
    StepInFlight* const work = step.get();
    const std::vector<double>& grid = selection_.grid();
    const double tolerance = tolerance_;
    batch->nchains = static_cast<int>(work->folds.size());
    batch->run = [work, &grid, tolerance](int chain, const std::atomic<bool>& stop) {
      const std::size_t c = static_cast<std::size_t>(chain);
      work->outputs[c] = run_chain(work->data, *work->folds[c], grid, tolerance, false, &stop);
    };
    steps_.push_back(std::move(step));
    return true;
  }

  bool take_next() override {
    std::unique_ptr<StepInFlight> step = std::move(steps_.front());
    steps_.pop_front();
    selection_.finish_step(step->outputs, observer_);
    return selection_.stopped();
  }

  // The steps planned past the stop: their chains have ended by now.
  void release_abandoned() { steps_.clear(); }

 private:
  const Problem& problem_;
  const std::vector<int>& y_;
  ForwardSelection& selection_;
  double tolerance_;
  RunObserver& observer_;
  std::deque<std::unique_ptr<StepInFlight>> steps_;  // planned, not yet scored
};

// How many steps may be planned and not yet scored: the step being waited
// for, enough steps to keep every worker busy while its last chains finish,
// and one more; and no more working matrices than a fixed memory budget
// holds.
int StepsInFlight(const Problem& problem, const CrossValidation& cv, int widest_step) {
  const long long chains_per_step =
      std::max(1LL, static_cast<long long>(std::max(cv.nexperiments, 0)) * cv.k);
  const long long threads = std::max(1, cv.threads);
  const long long to_keep_busy = (threads + chains_per_step - 1) / chains_per_step;
  const double matrix_bytes = static_cast<double>(std::max(problem.nsamples, 1)) *
                              (static_cast<double>(widest_step) + 1.0) * sizeof(double);
  constexpr double kBudgetBytes = 256.0 * 1024 * 1024;
  const long long fit = static_cast<long long>(kBudgetBytes / matrix_bytes);
  return static_cast<int>(std::max(1LL, std::min(to_keep_busy + 2, fit)));
}

}  // namespace

GenesResult find_genes(const Problem& problem, const CrossValidation& cv, int maxgenes,
                       const std::vector<RankingRow>& ranking, RunObserver& observer) {
  ForwardSelection selection(problem, cv, maxgenes, ranking);
  const std::vector<int> y = class_labels(problem.nsamples, problem.labels);
  const long long total = selection.last_step() * selection.fits_per_step();
  if (cv.steps_ahead) {
    StepsAhead steps(problem, y, selection, cv.tolerance, observer);
    const bool compact = cv.compact_working_matrix && AllAtLeastZero(selection.grid());
    const int widest = compact ? selection.last_step() : problem.ngenes;
    if (run_batches_ahead(steps, cv.threads, StepsInFlight(problem, cv, widest), observer,
                          static_cast<long long>(selection.grid().size()), total)) {
      steps.release_abandoned();
      return selection.finish(observer);
    }
    // No worker thread could start: one step after another on this thread.
  }
  StepPlan plan;
  while (selection.begin_step(&plan)) {
    const OneBasedColumns values = working_matrix(problem, plan.columns, selection.frame());
    const int ncols = static_cast<int>(plan.columns.size());
    const ChainData data{problem.nsamples, ncols, values.rows(), y.data(),
                         all_finite(problem.nsamples, ncols, values.rows())};
    const std::vector<ChainOutput> chains =
        run_chains(data, AllFolds(plan.splits), selection.grid(), cv.tolerance, false,
                   cv.threads, observer, (plan.step - 1) * selection.fits_per_step(), total);
    selection.finish_step(chains, observer);
  }
  return selection.finish(observer);
}

FinalModel fit_all_samples(const Problem& problem, double gamma, double tolerance) {
  RunObserver quiet;
  return fit_all_samples(problem, gamma, tolerance, quiet);
}

FinalModel fit_all_samples(const Problem& problem, double gamma, double tolerance,
                           RunObserver& observer) {
  return fit_all_samples(problem, gamma, tolerance, FrameSettings(), observer);
}

FinalModel fit_all_samples(const Problem& problem, double gamma, double tolerance,
                           const FrameSettings& settings, RunObserver& observer) {
  const int ngenes = problem.ngenes;
  const ColumnFrame frame = column_frame(problem, settings);
  const OneBasedColumns data = working_matrix(problem, AllGenes(ngenes), frame);
  const std::vector<int> y = class_labels(problem.nsamples, problem.labels);
  const ChainData chain_data{problem.nsamples, ngenes, data.rows(), y.data()};
  ChainState state(ngenes, problem.nsamples);
  FitOnAllSamples(chain_data, gamma, tolerance, state, observer);
  FinalModel model;
  model.gamma = gamma;
  model.bias = state.bias;
  model.weights.assign(state.weights.data() + 1, state.weights.data() + 1 + ngenes);
  model.active.assign(state.active.data() + 1, state.active.data() + 1 + ngenes);
  to_original_scale(frame, &model.weights, &model.bias);
  for (int g = 1; g <= ngenes; ++g)
    if (state.active[g] != 0) model.genes.push_back(g);
  return model;
}

}  // namespace brevane
