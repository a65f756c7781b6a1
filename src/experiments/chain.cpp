#include "experiments/chain.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "experiments/chain_runner.h"
#include "experiments/fold_split.h"

namespace brevane {
namespace {

// Passes a run's interrupt polls on, and nothing else: a single fit has no
// progress of its own to report.
class InterruptsOnly : public RunObserver {
 public:
  explicit InterruptsOnly(RunObserver& run) : run_(run) {}
  bool interrupted() override { return run_.interrupted(); }

 private:
  RunObserver& run_;
};

// One fit by the data's solver.
void FitAtGamma(const ChainData& data, const TrainingSet& set, const ModelState& model,
                const FitTarget& target, FitWorkspace& workspace) {
  if (data.solver == Solver::cyclic)
    fit_at_gamma_cyclic(set, model, target, workspace);
  else
    fit_at_gamma(set, model, target, workspace);
}

// The cold fit of one model on all samples of X (columns 1..ncols), on this
// thread; it ends early once stop is true.
void FitOnAllSamplesHere(const ChainData& data, double gamma, double tolerance, ChainState& state,
                         const std::atomic<bool>& stop) {
  OneBasedVector<int> everyone(data.nsamples, 0);
  for (int s = 1; s <= data.nsamples; ++s) everyone[s] = s;
  state.workspace.stop = &stop;
  state.workspace.settle_stalled_steps = data.settle_stalled_steps;
  const TrainingSet set{data.X,     data.y,          everyone.data(), data.nsamples,
                        data.ncols, data.covariates, data.ncovariates};
  state.workspace.screen.bind(set, data.columns);
  FitAtGamma(data, set, state.model(), {gamma, 0.0, tolerance}, state.workspace);
  state.workspace.screen.unbind();  // the list dies with this call
  state.workspace.stop = nullptr;
}

// The same fit on a worker thread, so that the observer can still
// interrupt it.
void FitOnAllSamples(const ChainData& data, double gamma, double tolerance, ChainState& state,
                     RunObserver& observer) {
  InterruptsOnly polls(observer);
  run_on_pool(1, 1, polls, 0, 0, 0, [&](int, const std::atomic<bool>& stop) {
    FitOnAllSamplesHere(data, gamma, tolerance, state, stop);
  });
}

}  // namespace

ChainOutput run_chain(const ChainData& data, const Fold& fold, const std::vector<double>& grid,
                      double tolerance, bool record_active, const std::atomic<bool>* stop) {
  ChainOutput out;
  ChainState state(data.ncols, data.nsamples, data.ncovariates);
  state.workspace.stop = stop;
  state.workspace.settle_stalled_steps = data.settle_stalled_steps;
  // Every fit of the chain runs on this fold's training list, and is judged
  // on its test list.
  const TrainingSet training{data.X,     data.y,          fold.training.data(), fold.ntrain,
                             data.ncols, data.covariates, data.ncovariates};
  const TestSet test{data.X,     data.y,          fold.test.data(), data.nsamples - fold.ntrain,
                     data.ncols, data.covariates, data.ncovariates};
  const ModelState model = state.model();
  const double* covariate_weights = data.ncovariates > 0 ? model.covariate_weights : nullptr;
  state.workspace.screen.bind(training, data.columns);
  out.misclassified.assign(grid.size(), 0.0);
  if (data.score_deviance) out.deviance.assign(grid.size(), 0.0);
  if (record_active) out.active_columns.assign(grid.size(), {});
  double previous_gamma = 0.0;
  std::vector<int> nonzero;
  // The cyclic solver's fits start from the chain's path extrapolated to the
  // next gamma (fits with covariates take the maximal-violator steps).
  const bool extrapolate = data.solver == Solver::cyclic && data.ncovariates == 0;
  PathExtrapolation path;
  for (std::size_t j = 0; j < grid.size(); ++j) {
    if (stop && *stop) break;
    const double gamma = grid[j];
    if (extrapolate && previous_gamma >= 1e-6) path.extrapolate(training, model, gamma);
    FitAtGamma(data, training, model, {gamma, previous_gamma, tolerance}, state.workspace);
    if (extrapolate) path.record(model, data.ncols, gamma);
    if (data.finite) {
      nonzero.clear();
      for (int g = 1; g <= data.ncols; ++g)
        if (state.weights[g] != 0.0) nonzero.push_back(g);
      out.misclassified[j] =
          count_misclassified(test, model.weights, state.bias, nonzero, covariate_weights);
      if (data.score_deviance)
        out.deviance[j] =
            heldout_deviance(test, model.weights, state.bias, nonzero, covariate_weights);
    } else {
      out.misclassified[j] =
          validate(test, model.weights, state.bias, state.decision.data(), covariate_weights);
      if (data.score_deviance) out.deviance[j] = heldout_deviance(test, state.decision.data());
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

namespace {

// The copy of working_matrix() with each value passed through framed(g, v).
template <class Framed>
OneBasedColumns CopyColumns(const Problem& problem, const std::vector<int>& columns,
                            Framed framed) {
  const int ncols = static_cast<int>(columns.size());
  OneBasedColumns matrix(problem.nsamples, ncols, 0.0);
  if (problem.X) {
    for (int s = 1; s <= problem.nsamples; ++s) {
      const double* from = problem.X[s];
      double* to = matrix[s];
      for (int c = 1; c <= ncols; ++c) {
        const int g = columns[c - 1];
        if (g > 0) to[c] = framed(g, from[g]);
      }
    }
    return matrix;
  }
  // Gene after gene, each column read once where it lies.
  const std::size_t n = static_cast<std::size_t>(problem.nsamples);
  for (int c = 1; c <= ncols; ++c) {
    const int g = columns[c - 1];
    if (g <= 0) continue;
    const double* from = problem.columns + static_cast<std::size_t>(g - 1) * n;
    for (int s = 1; s <= problem.nsamples; ++s) matrix[s][c] = framed(g, from[s - 1]);
  }
  return matrix;
}

}  // namespace

OneBasedColumns working_matrix(const Problem& problem, const std::vector<int>& columns) {
  return CopyColumns(problem, columns, [](int, double value) { return value; });
}

OneBasedColumns working_matrix(const Problem& problem, const std::vector<int>& columns,
                               const ColumnFrame& frame) {
  // Framed values are copied as they are.
  if (frame.identity || problem.framed) return working_matrix(problem, columns);
  return CopyColumns(problem, columns,
                     [&frame](int g, double value) { return frame.framed(g, value); });
}

OneBasedMatrix<double> covariate_rows(const Problem& problem) {
  OneBasedMatrix<double> rows(problem.ncovariates, problem.nsamples, 0.0);
  const std::size_t n = static_cast<std::size_t>(std::max(problem.nsamples, 0));
  for (int c = 1; c <= problem.ncovariates; ++c)
    for (int s = 1; s <= problem.nsamples; ++s)
      rows[c][s] =
          problem.covariates[static_cast<std::size_t>(c - 1) * n + static_cast<std::size_t>(s - 1)];
  return rows;
}

void FramedRows::frame(const FrameSettings& settings) {
  if (framed_) throw InvalidRun("the working matrix is framed already");
  frame_ = brevane::column_frame(problem(nullptr), settings);
  if (!frame_.identity) {
    for (int s = 1; s <= nsamples(); ++s) {
      double* values = values_[s];
      for (int g = 1; g <= ngenes(); ++g) values[g] = frame_.framed(g, values[g]);
    }
  }
  framed_ = true;
}

Problem FramedRows::problem(const int* labels) const {
  Problem problem;
  problem.nsamples = nsamples();
  problem.ngenes = ngenes();
  problem.X = values_.rows();
  problem.labels = labels;
  if (framed_) problem.framed = &frame_;
  return problem;
}

bool all_finite(int nsamples, int ncols, const double* const* X) {
  for (int s = 1; s <= nsamples; ++s)
    for (int c = 1; c <= ncols; ++c)
      if (!std::isfinite(X[s][c])) return false;
  return true;
}

std::vector<int> gene_set_columns(int ngenes, const std::vector<int>& genes, bool compact) {
  std::vector<int> sorted = genes;
  std::sort(sorted.begin(), sorted.end());
  if (compact) return sorted;
  std::vector<int> columns(static_cast<std::size_t>(ngenes > 0 ? ngenes : 0));
  for (int g = 1; g <= ngenes; ++g) columns[g - 1] = -g;
  for (int g : sorted) columns[g - 1] = g;
  return columns;
}

namespace {

// The final-model fit of the given columns, run by fit(data, state).
template <class Fit>
FinalModel FitColumns(const Problem& problem, const std::vector<int>& columns, double gamma,
                      const ColumnFrame& frame, Fit fit) {
  // Framed rows of every gene in order are the working matrix already.
  bool every_gene = problem.framed && static_cast<int>(columns.size()) == problem.ngenes;
  for (std::size_t c = 0; every_gene && c < columns.size(); ++c)
    every_gene = columns[c] == static_cast<int>(c) + 1;
  const OneBasedColumns values =
      every_gene ? OneBasedColumns() : working_matrix(problem, columns, frame);
  const ClassLabels classes = DeriveClassLabels(problem.nsamples, problem.labels);
  ChainData data{problem.nsamples, static_cast<int>(columns.size()),
                 every_gene ? problem.X : values.rows(), classes.y.data()};
  data.settle_stalled_steps = !frame.identity;
  const OneBasedMatrix<double> covariates = covariate_rows(problem);
  data.covariates = covariates.rows();
  data.ncovariates = problem.ncovariates;
  data.solver = frame.solver;
  ChainState state(data.ncols, data.nsamples, data.ncovariates);
  fit(data, state);
  FinalModel model;
  model.gamma = gamma;
  const int ngenes = problem.ngenes;
  model.weights.assign(static_cast<std::size_t>(ngenes > 0 ? ngenes : 0), 0.0);
  model.active.assign(static_cast<std::size_t>(ngenes > 0 ? ngenes : 0), 0);
  for (int c = 1; c <= data.ncols; ++c) {
    const int g = std::abs(columns[c - 1]);
    model.weights[g - 1] = state.weights[c];
    model.active[g - 1] = state.active[c];
  }
  model.bias = state.bias;
  to_original_scale(frame, &model.weights, &model.bias);
  for (int c = 1; c <= data.ncovariates; ++c)
    model.covariate_weights.push_back(state.covariate_weights[c]);
  return model;
}

}  // namespace

FinalModel fit_columns_on_all_samples(const Problem& problem, const std::vector<int>& columns,
                                      double gamma, double tolerance, const ColumnFrame& frame,
                                      RunObserver& observer) {
  return FitColumns(problem, columns, gamma, frame, [&](const ChainData& data, ChainState& state) {
    FitOnAllSamples(data, frame.framed_gamma(gamma), frame.fit_tolerance(tolerance), state,
                    observer);
  });
}

FinalModel fit_columns_on_all_samples(const Problem& problem, const std::vector<int>& columns,
                                      double gamma, double tolerance, const ColumnFrame& frame,
                                      const std::atomic<bool>& stop) {
  return FitColumns(problem, columns, gamma, frame, [&](const ChainData& data, ChainState& state) {
    FitOnAllSamplesHere(data, frame.framed_gamma(gamma), frame.fit_tolerance(tolerance), state,
                        stop);
  });
}

}  // namespace brevane
