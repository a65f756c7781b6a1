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
#include "experiments/drivers.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include "brevane.h"
#include "experiments/chain_runner.h"
#include "experiments/fold_split.h"
#include "experiments/selection.h"
#include "numeric/one_based.h"
#include "trainer/trainer.h"

namespace brevane {
namespace {

constexpr double kLargestDouble = DBL_MAX;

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

std::vector<double> GammaGrid(const CrossValidation& cv) {
  std::vector<double> grid;
  if (cv.ngammas < 1) return grid;  // nothing to try
  if (cv.ngammas == 1) return {cv.gamma_min};
  const double step = (cv.gamma_max - cv.gamma_min) / (cv.ngammas - 1);
  grid.reserve(static_cast<std::size_t>(cv.ngammas));
  for (int i = 1; i <= cv.ngammas; ++i) grid.push_back(cv.gamma_min + (i - 1) * step);
  return grid;
}

// k is the one setting a run cannot do without. Sizes below 1 simply leave
// their loops empty.
void CheckRun(const CrossValidation& cv) {
  if (cv.k < 2) throw InvalidRun("For k-fold experiments ensure that k > 1");
}

// A contiguous copy of the columns `columns` (gene numbers, ascending) of X:
// the fits read rows of it in place.
OneBasedMatrix<double> CopyColumns(const Problem& problem, const std::vector<int>& columns) {
  OneBasedMatrix<double> copy(problem.nsamples, static_cast<int>(columns.size()));
  for (int s = 1; s <= problem.nsamples; ++s) {
    const double* from = problem.X[s];
    double* to = copy[s];
    for (std::size_t c = 0; c < columns.size(); ++c) to[c + 1] = from[columns[c]];
  }
  return copy;
}

std::vector<int> AllGenes(int ngenes) {
  std::vector<int> genes(static_cast<std::size_t>(ngenes > 0 ? ngenes : 0));
  for (int g = 1; g <= ngenes; ++g) genes[g - 1] = g;
  return genes;
}

// The training and test lists of every fold of one experiment.
struct Split {
  OneBasedVector<int> ntrain;
  OneBasedMatrix<int> training, test;
};

Split CopySplit(const FoldPlan& plan) {
  Split split;
  split.ntrain = plan.ntrain;
  split.training = plan.training;
  split.test = plan.test;
  return split;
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

// What one chain reports per grid point.
struct ChainResult {
  std::vector<double> misclassified;
  std::vector<std::vector<int>> active_genes;  // only when asked for
};

// Fits fold `fold` of `split` at every grid point in order, warm-started from
// the previous grid point, and validates each fit.
void RunChain(const double* const* X, int nsamples, int ncols, const int* y, const Split& split,
              int fold, const std::vector<double>& grid, double tolerance, bool record_active,
              const std::atomic<bool>& stop, ChainResult& out) {
  ChainState state(ncols, nsamples);
  const int ntrain = split.ntrain[fold];
  const int* training = split.training[fold];
  const int* test = split.test[fold];
  out.misclassified.assign(grid.size(), 0.0);
  if (record_active) out.active_genes.assign(grid.size(), {});
  double previous_gamma = 0.0;
  for (std::size_t j = 0; j < grid.size(); ++j) {
    if (stop) return;
    const double gamma = grid[j];
    train(tolerance, ntrain, ncols, X, y, training, state.weights.data(), state.active.data(),
          previous_gamma, gamma, &state.bias, state.xi.data(), state.workspace);
    out.misclassified[j] = validate(nsamples, ntrain, ncols, X, y, test, state.weights.data(),
                                    state.bias, state.decision.data());
    if (record_active) {
      for (int g = 1; g <= ncols; ++g)
        if (state.active[g] == 1) out.active_genes[j].push_back(g);
    }
    previous_gamma = gamma;
  }
}

// Runs all folds of all `splits` as chains; results[e * k + f - 1].
std::vector<ChainResult> RunExperiments(const double* const* X, int nsamples, int ncols,
                                        const int* y, const std::vector<Split>& splits, int k,
                                        const std::vector<double>& grid,
                                        const CrossValidation& cv, bool record_active,
                                        RunObserver& observer, long long done_before,
                                        long long total_fits) {
  const int nchains = static_cast<int>(splits.size()) * k;
  std::vector<ChainResult> results(static_cast<std::size_t>(nchains));
  run_chains(nchains, cv.threads, observer, static_cast<long long>(grid.size()), done_before,
             total_fits, [&](int chain, const std::atomic<bool>& stop) {
               RunChain(X, nsamples, ncols, y, splits[static_cast<std::size_t>(chain / k)],
                        chain % k + 1, grid, cv.tolerance, record_active, stop,
                        results[static_cast<std::size_t>(chain)]);
             });
  return results;
}

std::vector<Split> DrawSplits(FoldPlan& plan, int nexperiments, int* seed) {
  std::vector<Split> splits;
  for (int e = 1; e <= nexperiments; ++e) {
    DrawFoldSplit(plan, seed);
    splits.push_back(CopySplit(plan));
  }
  return splits;
}

// The step's gene set as working-matrix columns. When every gamma the step
// uses is 0 or above, a gene outside the set can never enter a model (its F
// is 0), so the fits run on the set's columns alone, in ascending gene
// number so that ties break exactly as on the full-width matrix.
struct WorkingMatrix {
  OneBasedMatrix<double> values;
  std::vector<int> gene_of_column;  // column c (1-based) holds gene gene_of_column[c - 1]
};

WorkingMatrix MakeWorkingMatrix(const Problem& problem, std::vector<int> genes, bool compact) {
  WorkingMatrix working;
  std::sort(genes.begin(), genes.end());
  if (compact) {
    working.gene_of_column = genes;
    working.values = CopyColumns(problem, genes);
  } else {
    working.gene_of_column = AllGenes(problem.ngenes);
    working.values.reset(problem.nsamples, problem.ngenes, 0.0);
    for (int s = 1; s <= problem.nsamples; ++s)
      for (int g : genes) working.values[s][g] = problem.X[s][g];
  }
  return working;
}

bool AllAtLeastZero(const std::vector<double>& gammas) {
  for (double gamma : gammas)
    if (!(gamma >= 0.0)) return false;
  return true;
}

}  // namespace

CountsResult find_counts(const Problem& problem, const CrossValidation& cv,
                         RunObserver& observer) {
  CheckRun(cv);
  int seed = -2;
  const int nsamples = problem.nsamples;
  const int ngenes = problem.ngenes;
  const int nexperiments = cv.nexperiments > 0 ? cv.nexperiments : 0;
  CountsResult result;
  result.grid = GammaGrid(cv);
  const int ngammas = static_cast<int>(result.grid.size());

  const OneBasedMatrix<double> data = CopyColumns(problem, AllGenes(ngenes));
  const ClassLabels classes = DeriveClassLabels(nsamples, problem.labels);
  FoldPlan plan = PrepareFoldPlan(nsamples, classes.y.data(), cv.k);
  const std::vector<Split> splits = DrawSplits(plan, nexperiments, &seed);

  const long long total = static_cast<long long>(nexperiments) * cv.k * ngammas;
  const std::vector<ChainResult> chains =
      RunExperiments(data.rows(), nsamples, ngenes, classes.y.data(), splits, cv.k, result.grid,
                     cv, true, observer, 0, total);

  result.counts.assign(static_cast<std::size_t>(ngenes), 0);
  result.errors.assign(static_cast<std::size_t>(nexperiments) * ngammas, 0.0);
  for (int e = 0; e < nexperiments; ++e) {
    double best_error = kLargestDouble;
    int best = 0;  // 1-based grid point; 0 while none is best
    for (int j = 0; j < ngammas; ++j) {
      double error_sum = 0.0;
      for (int f = 0; f < cv.k; ++f)
        error_sum += chains[static_cast<std::size_t>(e * cv.k + f)].misclassified[j];
      const double error = error_sum / nsamples;
      result.errors[static_cast<std::size_t>(e) * ngammas + j] = error;
      if (error < best_error) {
        best_error = error;
        best = j + 1;
      }
    }
    // The best counts start from zero in every experiment: without a best
    // grid point (no grid, or no samples) the experiment adds nothing.
    if (best > 0) {
      for (int f = 0; f < cv.k; ++f)
        for (int g : chains[static_cast<std::size_t>(e * cv.k + f)].active_genes[best - 1])
          ++result.counts[static_cast<std::size_t>(g - 1)];
    }
    result.best_grid_point.push_back(best);
    result.best_gamma.push_back(best > 0 ? result.grid[best - 1]
                                         : std::numeric_limits<double>::quiet_NaN());
    result.best_error.push_back(best_error);
  }

  result.ranking = RankByCount(result.counts, &result.order);
  return result;
}

GenesResult find_genes(const Problem& problem, const CrossValidation& cv, int maxgenes,
                       const std::vector<RankingRow>& ranking, RunObserver& observer) {
  CheckRun(cv);
  int seed = -1;
  const int nsamples = problem.nsamples;
  const int ngenes = problem.ngenes;
  const int nexperiments = cv.nexperiments > 0 ? cv.nexperiments : 0;
  GenesResult result;
  result.grid = GammaGrid(cv);
  const std::vector<double>& grid = result.grid;
  const int ngammas = static_cast<int>(grid.size());
  const ClassLabels classes = DeriveClassLabels(nsamples, problem.labels);

  // Gene counts from the ranking: a row naming no valid gene is skipped, a
  // gene no row names counts 0, and a gene named twice keeps its last row.
  OneBasedVector<float> counts(ngenes, 0.0f);
  for (const RankingRow& row : ranking)
    if (row.gene >= 1 && row.gene <= ngenes) counts[row.gene] = static_cast<float>(row.count);
  OneBasedVector<std::uint32_t> order(ngenes, 0u);
  if (ngenes > 0) indexx(static_cast<std::uint32_t>(ngenes), counts.data(), order.data());
  auto top_genes = [&](int m) {
    std::vector<int> genes;
    for (int t = 1; t <= m; ++t) genes.push_back(static_cast<int>(order[ngenes - m + t]));
    return genes;
  };

  if (maxgenes < 1) return result;
  // A step has no more genes to add once the ranking is exhausted.
  const int last_step = maxgenes < ngenes ? maxgenes : ngenes;
  const bool compact = cv.compact_working_matrix && AllAtLeastZero(grid);
  const double denominator = static_cast<double>(nsamples) * static_cast<double>(nexperiments);
  const long long fits_per_step = static_cast<long long>(nexperiments) * cv.k * ngammas;

  StepSelector selector;
  for (int m = 1; m <= last_step; ++m) {
    const std::vector<int> genes = top_genes(m);
    result.steps.push_back(genes);
    const WorkingMatrix working = MakeWorkingMatrix(problem, genes, compact);
    const int ncols = static_cast<int>(working.gene_of_column.size());
    FoldPlan plan = PrepareFoldPlan(nsamples, classes.y.data(), cv.k);
    const std::vector<Split> splits = DrawSplits(plan, nexperiments, &seed);
    const std::vector<ChainResult> chains = RunExperiments(
        working.values.rows(), nsamples, ncols, classes.y.data(), splits, cv.k, grid, cv, false, observer,
        (m - 1) * fits_per_step, last_step * fits_per_step);

    std::vector<double> error_sums(static_cast<std::size_t>(ngammas), 0.0);
    for (int e = 0; e < nexperiments; ++e) {
      std::string lines = Format("\n\n######\nExpt %d ::\n", e + 1);
      for (int i = 0; i < ngammas; ++i) {
        lines += Format("gamma %g\n", grid[i]);
        double s = 0.0;
        for (int f = 0; f < cv.k; ++f)
          s += chains[static_cast<std::size_t>(e * cv.k + f)].misclassified[i];
        lines += Format("validation error %g\n--\n", s / nsamples);
        error_sums[i] += s;
      }
      observer.print(lines);
    }

    int best_point = 0;
    double smallest = kLargestDouble;
    for (int i = 0; i < ngammas; ++i) {
      if (error_sums[i] < smallest) {
        smallest = error_sums[i];
        best_point = i + 1;
      }
    }
    result.error_sums.push_back(error_sums);
    result.best_grid_point.push_back(best_point);
    // Without a grid point the step has no rate: it is neither best nor worse.
    const double rate = best_point > 0 ? error_sums[best_point - 1] / denominator
                                       : std::numeric_limits<double>::quiet_NaN();
    result.step_rates.push_back(rate);
    if (selector.add_step(rate, best_point > 0 ? grid[best_point - 1] : 0.0)) {
      result.stopped = true;
      result.stop_step = m;
      break;
    }
  }
  const int best_size = selector.best_step();
  const double best_gamma = selector.best_gamma();
  result.best_step = best_size;
  result.best_gamma = best_gamma;
  result.best_rate =
      best_size > 0 ? selector.best_rate() : std::numeric_limits<double>::quiet_NaN();

  if (result.stopped && best_size > 0) {
    FinalModel& model = result.final_model;
    model.genes = top_genes(best_size);
    model.gamma = best_gamma;
    const WorkingMatrix working = MakeWorkingMatrix(problem, model.genes, cv.compact_working_matrix && best_gamma >= 0.0);
    const int ncols = static_cast<int>(working.gene_of_column.size());
    OneBasedVector<int> everyone(nsamples, 0);
    for (int s = 1; s <= nsamples; ++s) everyone[s] = s;
    ChainState state(ncols, nsamples);
    train(cv.tolerance, nsamples, ncols, working.values.rows(), classes.y.data(), everyone.data(),
          state.weights.data(), state.active.data(), 0.0, best_gamma, &state.bias,
          state.xi.data(), state.workspace);
    model.weights.assign(static_cast<std::size_t>(ngenes), 0.0);
    model.active.assign(static_cast<std::size_t>(ngenes), 0);
    std::string lines = Format("\n\nFinal Model at gamma = %g\n", best_gamma);
    for (int c = 1; c <= ncols; ++c) {
      const int g = working.gene_of_column[c - 1];
      model.weights[g - 1] = state.weights[c];
      model.active[g - 1] = state.active[c];
      if (state.active[c] != 0) lines += Format("%d %g\n", g, state.weights[c]);
    }
    model.bias = state.bias;
    lines += Format("Bias %g\n", -state.bias);
    result.has_final_model = true;
    observer.print(lines);
  }
  return result;
}

FinalModel fit_all_samples(const Problem& problem, double gamma, double tolerance) {
  const int nsamples = problem.nsamples;
  const int ngenes = problem.ngenes;
  OneBasedMatrix<double> data = CopyColumns(problem, AllGenes(ngenes));
  const ClassLabels classes = DeriveClassLabels(nsamples, problem.labels);
  OneBasedVector<int> everyone(nsamples, 0);
  for (int s = 1; s <= nsamples; ++s) everyone[s] = s;
  ChainState state(ngenes, nsamples);
  train(tolerance, nsamples, ngenes, data.rows(), classes.y.data(), everyone.data(),
        state.weights.data(), state.active.data(), 0.0, gamma, &state.bias, state.xi.data(),
        state.workspace);
  FinalModel model;
  model.gamma = gamma;
  model.bias = state.bias;
  model.weights.assign(state.weights.data() + 1, state.weights.data() + 1 + ngenes);
  model.active.assign(state.active.data() + 1, state.active.data() + 1 + ngenes);
  for (int g = 1; g <= ngenes; ++g)
    if (state.active[g] != 0) model.genes.push_back(g);
  return model;
}

}  // namespace brevane
