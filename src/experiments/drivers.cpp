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
#include <atomic>
#include <cfloat>
#include <deque>
#include <limits>
#include <memory>
#include <string>

#include "experiments/chain_runner.h"
#include "experiments/count_ranking.h"
#include "experiments/fold_split.h"
#include "experiments/forward_selection.h"
#include "experiments/worker_thread.h"

namespace brevane {
namespace {

constexpr double kLargestDouble = DBL_MAX;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<int> AllGenes(int ngenes) {
  std::vector<int> genes(static_cast<std::size_t>(ngenes > 0 ? ngenes : 0));
  for (int g = 1; g <= ngenes; ++g) genes[g - 1] = g;
  return genes;
}

std::vector<const Fold*> AllFolds(const std::vector<ExperimentSplit>& splits) {
  std::vector<const Fold*> folds;
  for (const ExperimentSplit& split : splits)
    for (const Fold& fold : split) folds.push_back(&fold);
  return folds;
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

int first_smallest(const std::vector<double>& values) {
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

bool all_at_least_zero(const std::vector<double>& gammas) {
  for (double gamma : gammas)
    if (!(gamma >= 0.0)) return false;
  return true;
}

void check_folds(int k) {
  if (k < 2) throw InvalidRun("For k-fold experiments ensure that k > 1");
}

void check_seed_word(int seed_word, const char* name) {
  if (seed_word >= 0) throw InvalidRun(std::string(name) + " must be a negative seed word");
}

// ------------------------------------------------------------------ stages

std::vector<double> gamma_grid(const CrossValidation& cv) {
  if (!cv.gammas.empty()) return cv.gammas;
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

std::vector<ExperimentSplit> draw_splits(int nsamples, const int* labels, int k, int nexperiments,
                                         int* seed, bool balanced) {
  check_folds(k);
  const ClassLabels classes = DeriveClassLabels(nsamples, labels);
  std::vector<ExperimentSplit> splits;
  if (balanced) {
    for (int e = 1; e <= nexperiments; ++e) {
      splits.emplace_back();
      DrawBalancedSplit(nsamples, classes.y.data(), k, seed, &splits.back());
    }
    return splits;
  }
  FoldPlan plan = PrepareFoldPlan(nsamples, classes.y.data(), k);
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

std::vector<ChainOutput> run_fold_chains(const ChainData& data,
                                         const std::vector<const Fold*>& folds,
                                         const std::vector<double>& grid, double tolerance,
                                         bool record_active, int threads, RunObserver& observer,
                                         long long done_before, long long total_fits) {
  std::vector<ChainOutput> outputs(folds.size());
  // One state per worker, reused by its later chains, so that the per-gene
  // arrays are allocated once per worker, not once per chain. This thread
  // makes them all, with the screen's per-gene arrays, before the workers
  // start: they come from its heap and go back to it when the stage ends,
  // where a worker's own heap arena would keep them after the worker has
  // gone.
  const std::size_t workers =
      std::min(folds.size(), static_cast<std::size_t>(std::max(1, threads)));
  std::vector<std::unique_ptr<ChainState>> states(workers);
  for (std::unique_ptr<ChainState>& state : states) {
    state.reset(new ChainState(data.ncols, data.nsamples, data.ncovariates));
    state->workspace.screen.reserve(data.ncols);
  }
  run_on_pool(static_cast<int>(folds.size()), threads, observer,
              static_cast<long long>(grid.size()), done_before, total_fits,
              [&](int chain, int worker, const std::atomic<bool>& stop) {
                outputs[static_cast<std::size_t>(chain)] =
                    run_chain(data, *folds[static_cast<std::size_t>(chain)], grid, tolerance,
                              record_active, &stop, *states[static_cast<std::size_t>(worker)]);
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
  result.persistence.assign(result.counts.size(), 0);
  result.errors.assign(static_cast<std::size_t>(nexperiments) * ngammas, 0.0);
  result.model_sizes.assign(static_cast<std::size_t>(nexperiments) * ngammas, 0);
  for (int e = 0; e < nexperiments; ++e) {
    const ChainOutput* folds = &chains[static_cast<std::size_t>(e) * k];
    std::vector<double> errors(static_cast<std::size_t>(ngammas));
    for (int j = 0; j < ngammas; ++j) {
      double error_sum = 0.0;
      for (int f = 0; f < k; ++f) error_sum += folds[f].misclassified[j];
      errors[j] = error_sum / nsamples;
      int size = 0;
      for (int f = 0; f < k; ++f)
        if (static_cast<std::size_t>(j) < folds[f].active_columns.size())
          size += static_cast<int>(folds[f].active_columns[j].size());
      result.model_sizes[static_cast<std::size_t>(e) * ngammas + j] = size;
      result.errors[static_cast<std::size_t>(e) * ngammas + j] = errors[j];
    }
    // The best counts start from zero in every experiment: without a best
    // grid point (no grid, or no samples) the experiment adds nothing.
    const int best = first_smallest(errors);
    if (best > 0) {
      for (int f = 0; f < k; ++f) {
        for (int g : folds[f].active_columns[best - 1]) ++result.counts[g - 1];
        for (std::size_t j = static_cast<std::size_t>(best - 1); j < folds[f].active_columns.size();
             ++j)
          for (int g : folds[f].active_columns[j]) ++result.persistence[g - 1];
      }
    }
    result.best_grid_point.push_back(best);
    result.best_gamma.push_back(best > 0 ? grid[best - 1] : kNaN);
    result.best_error.push_back(best > 0 ? errors[best - 1] : kNaN);
  }
  for (const ChainOutput& chain : chains) {
    result.exp_calls += chain.exp_calls;
    result.coordinate_steps += chain.coordinate_steps;
  }
  result.ranking = rank_by_count(result.counts, &result.order);
  return result;
}

// ------------------------------------------------------------- the drivers

std::vector<ExperimentSplit> counts_splits(int nsamples, const int* labels, int k, int nexperiments,
                                           int seed_word, bool balanced) {
  check_seed_word(seed_word, "counts_seed");
  int seed = seed_word;
  return draw_splits(nsamples, labels, k, nexperiments, &seed, balanced);
}

std::vector<ExperimentSplit> given_splits(const CrossValidation& cv, int nsamples) {
  check_folds(cv.k);
  if (static_cast<int>(cv.fold_ids.size()) != cv.nexperiments)
    throw InvalidRun("given folds must name one split per experiment");
  std::vector<ExperimentSplit> splits;
  splits.reserve(cv.fold_ids.size());
  for (const std::vector<int>& fold_of : cv.fold_ids)
    splits.push_back(SplitFromFoldIds(nsamples, fold_of, cv.k));
  return splits;
}

std::vector<ExperimentSplit> ranking_splits(const CrossValidation& cv, int nsamples,
                                            const int* labels) {
  if (!cv.fold_ids.empty()) return given_splits(cv, nsamples);
  return counts_splits(nsamples, labels, cv.k, cv.nexperiments > 0 ? cv.nexperiments : 0,
                       cv.counts_seed, cv.balanced_folds);
}

CountsResult find_counts(const Problem& problem, const CrossValidation& cv, RunObserver& observer) {
  check_folds(cv.k);
  const int nexperiments = cv.nexperiments > 0 ? cv.nexperiments : 0;
  const std::vector<double> grid = gamma_grid(cv);
  const std::vector<ExperimentSplit> splits = ranking_splits(cv, problem.nsamples, problem.labels);
  // The fits read rows, the inactive-gene screen columns, with one copy of
  // the data at most: in the exact mode the rows a caller gives are read in
  // place beside a gene-major copy, and columns laid out gene by gene (R's
  // matrix) are read in place beside a row-major copy; in a frame the fits
  // read a framed row-major copy, and the screen reads the caller's columns
  // framing each value as it goes (bitwise the copy's), or the copy's rows
  // when the caller gives rows. Rows framed already (FramedRows) are read
  // as they are, by the fits, and by the screen unless the host names its
  // raw columns beside them, which the screen then frames as it goes.
  const ColumnFrame frame = column_frame(problem, cv.frame, cv.threads);
  const int ngenes = problem.ngenes;
  OneBasedColumns rows_copy;
  std::vector<double> gene_major;
  std::vector<const double*> columns;
  const double* const* rows = problem.X;
  if (!problem.framed && (!frame.identity || !problem.X)) {
    rows_copy = working_matrix(problem, AllGenes(ngenes), frame, cv.threads);
    rows = rows_copy.rows();
  }
  if (frame.identity) {
    const std::size_t n = static_cast<std::size_t>(std::max(problem.nsamples, 0));
    const double* values = problem.columns;
    if (!values) {
      gene_major.assign(n * static_cast<std::size_t>(std::max(ngenes, 0)), 0.0);
      for (std::size_t s = 0; s < n; ++s)
        for (int g = 1; g <= ngenes; ++g)
          gene_major[n * static_cast<std::size_t>(g - 1) + s] = problem.X[s + 1][g];
      values = gene_major.data();
    }
    columns.assign(static_cast<std::size_t>(std::max(ngenes, 0)) + 1, nullptr);
    for (int g = 1; g <= ngenes; ++g) columns[g] = values + n * static_cast<std::size_t>(g - 1);
  } else if (problem.columns && (!problem.X || problem.framed)) {
    const std::size_t n = static_cast<std::size_t>(std::max(problem.nsamples, 0));
    columns.assign(static_cast<std::size_t>(std::max(ngenes, 0)) + 1, nullptr);
    for (int g = 1; g <= ngenes; ++g)
      columns[g] = problem.columns + n * static_cast<std::size_t>(g - 1);
  }
  const double* column_mean = nullptr;
  const double* column_scale = nullptr;
  if (!frame.identity && !columns.empty()) {
    column_mean = frame.mean.data();
    // A scale of 1 divides exactly: the screen then only shifts.
    if (std::any_of(frame.scale.begin(), frame.scale.end(), [](double s) { return s != 1.0; }))
      column_scale = frame.scale.data();
  }
  const std::vector<int> y = class_labels(problem.nsamples, problem.labels);
  ChainData chain_data{problem.nsamples,
                       ngenes,
                       rows,
                       y.data(),
                       all_finite(problem.nsamples, ngenes, rows, cv.threads),
                       {columns.empty() ? nullptr : columns.data(), column_mean, column_scale},
                       !frame.identity};
  chain_data.solver = frame.solver;
  // The screen's statistics of every gene over all samples, once for all
  // chains: each thread then holds only what depends on its training list.
  ScreenGeneStatistics screen_statistics;
  screen_statistics.resize(ngenes);
  split_over_threads(ngenes, cv.threads, problem.nsamples, [&](int first, int last) {
    screen_statistics.compute(rows, nullptr, problem.nsamples, first, last);
  });
  chain_data.screen_statistics = &screen_statistics;
  const OneBasedMatrix<double> covariates = covariate_rows(problem);
  chain_data.covariates = covariates.rows();
  chain_data.ncovariates = problem.ncovariates;
  const long long total = static_cast<long long>(nexperiments) * cv.k * grid.size();
  const std::vector<ChainOutput> chains =
      run_fold_chains(chain_data, AllFolds(splits), frame.framed_grid(grid),
                      frame.fit_tolerance(cv.tolerance), true, cv.threads, observer, 0, total);
  return combine_counts(grid, problem.nsamples, problem.ngenes, cv.k, chains);
}

namespace {

// What the chains of a forward-selection step share: the step's working
// matrix, in the selection's frame, scored as the selection scores.
ChainData StepChainData(const Problem& problem, const OneBasedColumns& values, int ncols,
                        const std::vector<int>& y, const OneBasedMatrix<double>& covariates,
                        const ForwardSelection& selection) {
  ChainData data{problem.nsamples, ncols, values.rows(), y.data(),
                 all_finite(problem.nsamples, ncols, values.rows())};
  data.covariates = covariates.rows();
  data.ncovariates = problem.ncovariates;
  data.settle_stalled_steps = !selection.frame().identity;
  data.solver = selection.frame().solver;
  data.score_deviance = selection.scores_deviance();
  return data;
}

// The steps of a forward selection as batches of chains, so that the chains
// of later steps run while earlier steps finish. Steps are planned (their
// splits drawn) and scored on the calling thread, both in step order.
class StepsAhead : public BatchSequence {
 public:
  StepsAhead(const Problem& problem, const std::vector<int>& y,
             const OneBasedMatrix<double>& covariates, ForwardSelection& selection,
             RunObserver& observer)
      : problem_(problem),
        y_(y),
        covariates_(covariates),
        selection_(selection),
        observer_(observer) {}

  bool plan_next(ChainBatch* batch) override {
    std::unique_ptr<StepInFlight> step(new StepInFlight);
    if (!selection_.begin_step(&step->plan)) return false;
    step->values = working_matrix(problem_, step->plan.columns, selection_.frame());
    const int ncols = static_cast<int>(step->plan.columns.size());
    step->data = StepChainData(problem_, step->values, ncols, y_, covariates_, selection_);
    step->folds = AllFolds(step->plan.splits);
    step->outputs.resize(step->folds.size());
    StepInFlight* const work = step.get();
    const std::vector<double>& grid = selection_.fit_grid();
    const double tolerance = selection_.fit_tolerance();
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
    if (!selection_.stopped()) update_final_model_ahead();
    return selection_.stopped();
  }

  // The final model is fitted while the workers of abandoned steps stop,
  // unless a fit ahead has already ended with it. One still running is
  // stopped instead of waited for: the usual fit answers interrupts.
  void after_last() override {
    const ForwardSelection::FinalModelPlan* planned = nullptr;
    const FinalModel* fitted = nullptr;
    if (ahead_ && selection_.stopped() && ahead_->finished.load(std::memory_order_acquire)) {
      ahead_->thread->join();
      if (ahead_->complete) {
        planned = &ahead_->plan;
        fitted = &ahead_->model;
      }
    }
    result_ = selection_.finish(observer_, planned, fitted);
    ahead_.reset();
  }

  // The result, once the run has ended in order; the steps planned past the
  // stop are released (their chains have ended by now).
  GenesResult take_result() {
    steps_.clear();
    return std::move(result_);
  }

 private:
  // The final model of the best step so far, fitted on a thread of its own
  // while the steps run: once one more worse step would stop the run, the
  // stop is likely, and the fit no longer waits for it. A later best step
  // makes it useless; it is then stopped.
  struct FinalModelAhead {
    ForwardSelection::FinalModelPlan plan;
    FinalModel model;
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};  // the thread is done with model
    bool complete = false;              // the fit ran to its end (read after the join)
    std::unique_ptr<WorkerThread> thread;
    ~FinalModelAhead() {
      stop = true;
      if (thread) thread->join();
    }
  };

  // Keeps at most one fit ahead, and only of the current best step's model:
  // a fit for an earlier best is stopped; a new one starts once one more
  // worse step would stop the run.
  void update_final_model_ahead() {
    ForwardSelection::FinalModelPlan plan;
    const bool have_plan = selection_.final_model_plan(&plan);
    if (ahead_ && !(have_plan && ahead_->plan.same_as(plan))) ahead_.reset();
    if (ahead_ || !have_plan || !selection_.one_worse_step_from_stop()) return;
    std::unique_ptr<FinalModelAhead> ahead(new FinalModelAhead);
    ahead->plan = std::move(plan);
    FinalModelAhead* const job = ahead.get();
    const Problem& problem = problem_;
    const ColumnFrame& frame = selection_.frame();
    const double tolerance = selection_.tolerance();
    try {
      job->thread.reset(new WorkerThread([job, &problem, &frame, tolerance] {
        try {
          job->model = fit_columns_on_all_samples(problem, job->plan.columns, job->plan.gamma,
                                                  tolerance, frame, job->stop);
          job->complete = !job->stop.load();
        } catch (...) {
          // The final model is then fitted in the usual way.
        }
        job->finished.store(true, std::memory_order_release);
      }));
    } catch (...) {
      return;  // no thread: the final model is fitted in the usual way
    }
    ahead_ = std::move(ahead);
  }

  const Problem& problem_;
  const std::vector<int>& y_;
  const OneBasedMatrix<double>& covariates_;
  ForwardSelection& selection_;
  RunObserver& observer_;
  std::deque<std::unique_ptr<StepInFlight>> steps_;  // planned, not yet scored
  GenesResult result_;
  std::unique_ptr<FinalModelAhead> ahead_;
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
  const OneBasedMatrix<double> covariates = covariate_rows(problem);
  const long long total = selection.last_step() * selection.fits_per_step();
  if (cv.steps_ahead) {
    StepsAhead steps(problem, y, covariates, selection, observer);
    const bool compact = cv.compact_working_matrix && all_at_least_zero(selection.grid());
    const int widest = compact ? selection.last_step() : problem.ngenes;
    if (run_batches_ahead(steps, cv.threads, StepsInFlight(problem, cv, widest), observer,
                          static_cast<long long>(selection.grid().size()), total))
      return steps.take_result();
    // No worker thread could start: one step after another on this thread.
  }
  StepPlan plan;
  while (selection.begin_step(&plan)) {
    const OneBasedColumns values = working_matrix(problem, plan.columns, selection.frame());
    const int ncols = static_cast<int>(plan.columns.size());
    const ChainData data = StepChainData(problem, values, ncols, y, covariates, selection);
    const std::vector<ChainOutput> chains = run_fold_chains(
        data, AllFolds(plan.splits), selection.fit_grid(), selection.fit_tolerance(), false,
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
  FinalModel model = fit_columns_on_all_samples(problem, AllGenes(problem.ngenes), gamma, tolerance,
                                                column_frame(problem, settings), observer);
  for (int g = 1; g <= problem.ngenes; ++g)
    if (model.active[g - 1] != 0) model.genes.push_back(g);
  return model;
}

FinalModel fit_gene_set(const Problem& problem, const std::vector<int>& genes, double gamma,
                        double tolerance, const FrameSettings& settings, RunObserver& observer) {
  for (int g : genes)
    if (g < 1 || g > problem.ngenes)
      throw InvalidRun("a gene of the set is not a gene of the problem");
  FinalModel model =
      fit_columns_on_all_samples(problem, gene_set_columns(problem.ngenes, genes, gamma >= 0.0),
                                 gamma, tolerance, column_frame(problem, settings), observer);
  model.genes = genes;
  return model;
}

}  // namespace brevane
