/*
 * Fits a path of penalties on a fold's training list, each fit going on from the state the last
 * one left, and scores each model on the fold's test list; single models are fitted on all
 * samples. Raw values first become a 1-based working matrix, either a copy of chosen columns or
 * FramedRows, which is filled, summarised and then framed in place, in that order. ChainData
 * borrows that matrix and the class labels, while ChainState owns the model and the solver
 * workspace. The workspace also holds borrowed pointers, the stop flag and the screen's training
 * list, which are set before a fit and dropped after it.
 */
#include "experiments/chain.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "experiments/chain_runner.h"
#include "experiments/fold_split.h"
#include "experiments/worker_thread.h"

namespace brevane {
namespace {

// Passes a run's interrupt polls on, and nothing else: a single fit has no
// progress of its own to report.
class InterruptsOnly : public RunObserver {
 public:
  explicit InterruptsOnly(RunObserver& run) : run_(run) {}
  bool interrupted() override { return run_.interrupted(); }

 private:
  // Borrowed: the wrapped observer must outlive this object. FitOnAllSamples meets this by keeping
  // the wrapper on its own stack for the length of the pool call.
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
  // The training list is the identity, so for 3 samples it reads 1, 2, 3 and the solver sees the
  // whole matrix as one fold.
  OneBasedVector<int> everyone(data.nsamples, 0);
  for (int s = 1; s <= data.nsamples; ++s) everyone[s] = s;
  // Points at the caller's flag, so it is reset to null below; the state outlives this call and
  // must not keep the address.
  state.workspace.stop = &stop;
  state.workspace.settle_stalled_steps = data.settle_stalled_steps;
  const TrainingSet set{data.X,     data.y,          everyone.data(), data.nsamples,
                        data.ncols, data.covariates, data.ncovariates};
  state.workspace.screen.bind(set, data.columns);
  // The middle value is the previous gamma; 0.0 asks for a start from zero rather than from the
  // weights in the state.
  FitAtGamma(data, set, state.model(), {gamma, 0.0, tolerance}, state.workspace);
  state.workspace.screen.unbind();  // the list dies with this call
  state.workspace.stop = nullptr;
}

// The same fit on a worker thread, so that the observer can still
// interrupt it.
void FitOnAllSamples(const ChainData& data, double gamma, double tolerance, ChainState& state,
                     RunObserver& observer) {
  InterruptsOnly polls(observer);
  // The task writes into state through references held by this frame, and the caller reads the
  // model from state next, so the pool call must not return before the task has ended.
  run_on_pool(1, 1, polls, 0, 0, 0, [&](int, const std::atomic<bool>& stop) {
    FitOnAllSamplesHere(data, gamma, tolerance, state, stop);
  });
}

}  // namespace

// Brings a reused state back to the zero model, so that a chain's result does not depend on the
// chain run before it. The workspace is left alone, which is why its counters keep growing from
// chain to chain.
void ChainState::clear() {
  // The same sizes: no reallocation.
  weights.clear();
  xi.assign(xi.size(), 0.0);
  decision.assign(decision.size(), 0.0);
  active.assign(active.size(), 0);
  covariate_weights.assign(covariate_weights.size(), 0.0);
  bias = 0.0;
}

// Gives the chain a state of its own, allocated for this call; a caller with many chains to run
// can pass one state to the other overload again and again.
ChainOutput run_chain(const ChainData& data, const Fold& fold, const std::vector<double>& grid,
                      double tolerance, bool record_active, const std::atomic<bool>* stop) {
  ChainState state(data.ncols, data.nsamples, data.ncovariates);
  return run_chain(data, fold, grid, tolerance, record_active, stop, state);
}

// Visits the grid in the order given, because each fit after the first starts from its
// predecessor's solution. Results are indexed like the grid. After a stop the entries not reached
// stay 0 or empty, and a fit cut short is still scored, so the caller must not take a stopped
// chain's output as complete.
ChainOutput run_chain(const ChainData& data, const Fold& fold, const std::vector<double>& grid,
                      double tolerance, bool record_active, const std::atomic<bool>* stop,
                      ChainState& state) {
  ChainOutput out;
  state.clear();
  // The workspace counts over its whole life, so the chain reports differences: a counter at 500
  // here and 620 at the end gives 120.
  const long long exp_calls_before = state.workspace.exp_calls;
  const long long steps_before = state.workspace.coordinate_steps;
  state.workspace.stop = stop;
  state.workspace.settle_stalled_steps = data.settle_stalled_steps;
  // Every fit of the chain runs on this fold's training list, and is judged
  // on its test list.
  const TrainingSet training{data.X,     data.y,          fold.training.data(), fold.ntrain,
                             data.ncols, data.covariates, data.ncovariates};
  // The test list holds the samples left out of training: with 100 samples and ntrain 90 it has 10
  // entries.
  const TestSet test{data.X,     data.y,          fold.test.data(), data.nsamples - fold.ntrain,
                     data.ncols, data.covariates, data.ncovariates};
  // Refers to the state's own arrays, so the fits below change state directly and one view serves
  // the whole grid.
  const ModelState model = state.model();
  const double* covariate_weights = data.ncovariates > 0 ? model.covariate_weights : nullptr;
  state.workspace.screen.bind(training, data.columns, data.screen_statistics);
  // Sized for the full grid before the loop, so index j matches grid[j] even when the chain ends
  // early.
  out.misclassified.assign(grid.size(), 0.0);
  if (data.score_deviance) out.deviance.assign(grid.size(), 0.0);
  if (record_active) out.active_columns.assign(grid.size(), {});
  double previous_gamma = 0.0;
  std::vector<int> nonzero;
  std::vector<double> nonzero_weights;
  // The cyclic solver's fits start from the chain's path extrapolated to the
  // next gamma (fits with covariates take the maximal-violator steps).
  const bool extrapolate = data.solver == Solver::cyclic && data.ncovariates == 0;
  PathExtrapolation path;
  for (std::size_t j = 0; j < grid.size(); ++j) {
    if (stop && *stop) break;
    const double gamma = grid[j];
    // The first grid point has no path behind it: previous_gamma is still 0 there, and the fit
    // starts from zero. The extrapolated weights are only a starting point, which the fit then
    // corrects.
    if (extrapolate && previous_gamma >= 1e-6) path.extrapolate(training, model, gamma);
    FitAtGamma(data, training, model, {gamma, previous_gamma, tolerance}, state.workspace);
    if (extrapolate) path.record(model, data.ncols, gamma);
    // Leaving out zero weights gives the same decision values only if the data are finite, since 0
    // times infinity is NaN. Other data therefore go through validate with the full weights.
    if (data.finite) {
      nonzero.clear();
      nonzero_weights.clear();
      model.weights.for_each_nonzero(data.ncols, [&](int g, double w) {
        nonzero.push_back(g);
        nonzero_weights.push_back(w);
      });
      out.misclassified[j] =
          count_misclassified(test, nonzero, nonzero_weights, state.bias, covariate_weights);
      if (data.score_deviance)
        out.deviance[j] =
            heldout_deviance(test, nonzero, nonzero_weights, state.bias, covariate_weights);
    } else {
      // Must come before the deviance, which reads the decision values this call writes into
      // state.decision.
      out.misclassified[j] =
          validate(test, state.weights, state.bias, state.decision.data(), covariate_weights);
      if (data.score_deviance) out.deviance[j] = heldout_deviance(test, state.decision.data());
    }
    if (record_active) {
      // Records matrix columns, in ascending order, not gene numbers; if the matrix was built from
      // a compact column list, the caller has to map them back.
      for (int g = 1; g <= data.ncols; ++g)
        if (state.active[g] == 1) out.active_columns[j].push_back(g);
    }
    previous_gamma = gamma;
  }
  out.exp_calls = state.workspace.exp_calls - exp_calls_before;
  out.coordinate_steps = state.workspace.coordinate_steps - steps_before;
  state.workspace.stop = nullptr;
  state.workspace.screen.unbind();  // the fold's list may go before the state
  return out;
}

namespace {

// The copy of working_matrix() with each value passed through framed(g, v),
// on up to `threads` threads, a block of columns each.
template <class Framed>
OneBasedColumns CopyColumns(const Problem& problem, const std::vector<int>& columns, int threads,
                            Framed framed) {
  // Column c of the copy takes gene columns[c - 1]. An entry of 0 or below leaves its column at
  // zero: {-1, 2, -3} gives three columns with only the second filled.
  const int ncols = static_cast<int>(columns.size());
  OneBasedColumns matrix(problem.nsamples, ncols, 0.0);
  const std::size_t n = static_cast<std::size_t>(problem.nsamples);
  // Threads need no lock here: each writes its own range of columns, though they share the rows.
  split_over_threads(ncols, threads, problem.nsamples, [&](int first, int last) {
    if (problem.X) {
      for (int s = 1; s <= problem.nsamples; ++s) {
        const double* from = problem.X[s];
        double* to = matrix[s];
        for (int c = first; c <= last; ++c) {
          const int g = columns[c - 1];
          if (g > 0) to[c] = framed(g, from[g]);
        }
      }
      return;
    }
    // Gene after gene, each column read once where it lies.
    for (int c = first; c <= last; ++c) {
      const int g = columns[c - 1];
      if (g <= 0) continue;
      // Without row pointers the values lie gene after gene, counted from 0: with 100 samples,
      // gene 3 of sample 2 is at offset 2 * 100 + 1 = 201.
      const double* from = problem.columns + static_cast<std::size_t>(g - 1) * n;
      for (int s = 1; s <= problem.nsamples; ++s) matrix[s][c] = framed(g, from[s - 1]);
    }
  });
  return matrix;
}

}  // namespace

OneBasedColumns working_matrix(const Problem& problem, const std::vector<int>& columns) {
  return CopyColumns(problem, columns, 1, [](int, double value) { return value; });
}

OneBasedColumns working_matrix(const Problem& problem, const std::vector<int>& columns,
                               const ColumnFrame& frame, int threads) {
  // Framed values are copied as they are.
  if (frame.identity || problem.framed)
    return CopyColumns(problem, columns, threads, [](int, double value) { return value; });
  // The frame is looked up by gene number, not by column position, so a gene gets the same values
  // in a compact copy as in a full one.
  return CopyColumns(problem, columns, threads,
                     [&frame](int g, double value) { return frame.framed(g, value); });
}

// Copies the 0-based block, covariate after covariate, into 1-based rows with one row per
// covariate. With 50 samples, covariate 2 of sample 3 comes from offset 1 * 50 + 2 = 52.
OneBasedMatrix<double> covariate_rows(const Problem& problem) {
  OneBasedMatrix<double> rows(problem.ncovariates, problem.nsamples, 0.0);
  const std::size_t n = static_cast<std::size_t>(std::max(problem.nsamples, 0));
  for (int c = 1; c <= problem.ncovariates; ++c)
    for (int s = 1; s <= problem.nsamples; ++s)
      rows[c][s] =
          problem.covariates[static_cast<std::size_t>(c - 1) * n + static_cast<std::size_t>(s - 1)];
  return rows;
}

FramedRows::RowBlock::RowBlock(int nrows, int ncols, bool zeroed)
    : nrows_(std::max(nrows, 0)), ncols_(std::max(ncols, 0)) {
  // Each row has a slot 0 before its genes, as OneBasedColumns' rows have.
  const std::size_t stride = static_cast<std::size_t>(ncols_) + 1;
  // For 3 rows of 4 genes the stride is 5 and the block holds 15 values; row 2 starts at offset 5
  // and its gene 1 is at offset 6.
  const std::size_t size = stride * static_cast<std::size_t>(nrows_);
  block_.reset(new double[size > 0 ? size : 1]);
  // Without zeroed the values are indeterminate, so fill must run before anything reads them.
  if (zeroed) std::fill(block_.get(), block_.get() + size, 0.0);
  // Entry 0 stays null because rows are numbered from 1.
  rows_.assign(static_cast<std::size_t>(nrows_) + 1, nullptr);
  for (int r = 1; r <= nrows_; ++r)
    rows_[r] = block_.get() + stride * static_cast<std::size_t>(r - 1);
}

FramedRows::FramedRows(int nsamples, int ngenes, bool zeroed) : values_(nsamples, ngenes, zeroed) {}

void FramedRows::fill(const double* values, bool genes_in_rows, int threads) {
  // Raw values written now would no longer match the frame already computed and applied.
  if (framed_) throw InvalidRun("the working matrix is framed already");
  const int n = nsamples();
  const std::size_t stride = static_cast<std::size_t>(genes_in_rows ? ngenes() : n);
  split_over_threads(ngenes(), threads, n, [&](int first, int last) {
    // Slot 0 belongs to no gene, so only the block that starts at gene 1 sets it; otherwise
    // several threads would write the same place.
    if (first == 1)
      for (int s = 1; s <= n; ++s) values_[s][0] = 0.0;
    if (genes_in_rows) {
      for (int s = 1; s <= n; ++s) {
        const double* from = values + stride * static_cast<std::size_t>(s - 1);
        double* to = values_[s];
        for (int g = first; g <= last; ++g) to[g] = from[g - 1];
      }
      return;
    }
    // Genes a few at a time: the rows' runs of these genes are written
    // while the columns' cache lines are still at hand.
    constexpr int kGenesAtOnce = 16;
    // A block of genes 1 to 40 is written as 1 to 16, 17 to 32 and 33 to 40.
    for (int tile = first; tile <= last; tile += kGenesAtOnce) {
      const int end = std::min(last, tile + kGenesAtOnce - 1);
      for (int s = 1; s <= n; ++s) {
        double* to = values_[s];
        for (int g = tile; g <= end; ++g)
          to[g] =
              values[stride * static_cast<std::size_t>(g - 1) + static_cast<std::size_t>(s - 1)];
      }
    }
  });
}

// Describes the values as they stand, so it has to run before frame() if the raw figures are
// wanted. Label 1 is the positive class and any other label the negative one; the per-gene results
// are stored from 0, gene g at g - 1.
RawSummary FramedRows::summary(const int* labels, int threads) const {
  const int n = nsamples();
  const std::size_t genes = static_cast<std::size_t>(ngenes());
  RawSummary out;
  out.positive.assign(genes, 0.0);
  out.negative.assign(genes, 0.0);
  out.constant.assign(genes, 1);
  // Per block of genes: its extremes and its count of non-finite values,
  // combined in block order below.
  struct BlockPart {
    int first = 0;
    double lowest = 0.0, highest = 0.0;
    long long nonfinite = 0;
    int bad_sample = 0, bad_gene = 0;
    double bad_value = 0.0;
  };
  std::vector<BlockPart> parts;
  std::mutex parts_mutex;
  split_over_threads(ngenes(), threads, n, [&](int first, int last) {
    const std::size_t width = static_cast<std::size_t>(last - first + 1);
    // Seeds the extremes from row 1, so there must be at least one sample whenever there are
    // genes.
    std::vector<double> lowest(values_[1] + first, values_[1] + last + 1);
    std::vector<double> highest = lowest;
    const double* first_row = values_[1] + first;
    char* constant = out.constant.data() + (first - 1);
    long long nonfinite = 0;
    // Row after row: each gene's sums still run over the samples in
    // ascending order.
    for (int s = 1; s <= n; ++s) {
      const double* row = values_[s] + first;
      for (std::size_t j = 0; j < width; ++j) {
        const double value = row[j];
        // Once 0, the flag stays 0. NaN differs even from itself, so a gene holding one is never
        // reported as constant.
        constant[j] &= static_cast<char>(value == first_row[j]);
        nonfinite += !std::isfinite(value);
        // A NaN in row 1 stays in the extremes while a later one is passed over, so lowest and
        // highest can be relied on only when the data hold no NaN.
        lowest[j] = std::min(lowest[j], value);
        highest[j] = std::max(highest[j], value);
      }
    }
    BlockPart part;
    part.first = first;
    part.lowest = *std::min_element(lowest.begin(), lowest.end());
    part.highest = *std::max_element(highest.begin(), highest.end());
    part.nonfinite = nonfinite;
    // The first non-finite value gene after gene, looked for only where
    // there is one.
    for (int g = first; nonfinite > 0 && g <= last && part.bad_gene == 0; ++g)
      for (int s = 1; s <= n; ++s)
        if (!std::isfinite(values_[s][g])) {
          part.bad_sample = s;
          part.bad_gene = g;
          part.bad_value = values_[s][g];
          break;
        }
    // The class sums four genes at a time, each class's four sums held in
    // registers over the samples (extended-precision sums kept in memory
    // cost a slow load and store per value).
    for (int g = first; g <= last; g += 4) {
      // Genes 1 to 10 go as 1 to 4, 5 to 8 and 9 to 10; the last group has width 2, and the tests
      // on width4 keep it from reading beyond the block.
      const int width4 = std::min(4, last - g + 1);
      for (const int label : {1, 0}) {
        long double sum0 = 0.0L, sum1 = 0.0L, sum2 = 0.0L, sum3 = 0.0L;
        for (int s = 1; s <= n; ++s) {
          if ((labels[s] == 1) != (label == 1)) continue;
          const double* at = values_[s] + g;
          sum0 += at[0];
          if (width4 > 1) sum1 += at[1];
          if (width4 > 2) sum2 += at[2];
          if (width4 > 3) sum3 += at[3];
        }
        std::vector<double>& sums = label == 1 ? out.positive : out.negative;
        // Each sum is rounded to double just once, here, and does not depend on how the genes were
        // divided among threads.
        const long double four[] = {sum0, sum1, sum2, sum3};
        for (int j = 0; j < width4; ++j)
          sums[static_cast<std::size_t>(g - 1 + j)] = static_cast<double>(four[j]);
      }
    }
    // Guards only the shared list of parts; the class sums and constant flags go to slots that
    // belong to this block's genes.
    std::lock_guard<std::mutex> lock(parts_mutex);
    parts.push_back(part);
  });
  // Blocks finish in any order. Sorting by first gene makes the reported non-finite value the one
  // in the lowest gene, whatever the number of threads.
  std::sort(parts.begin(), parts.end(),
            [](const BlockPart& a, const BlockPart& b) { return a.first < b.first; });
  for (std::size_t b = 0; b < parts.size(); ++b) {
    const BlockPart& part = parts[b];
    out.lowest = b == 0 ? part.lowest : std::min(out.lowest, part.lowest);
    out.highest = b == 0 ? part.highest : std::max(out.highest, part.highest);
    out.nonfinite += part.nonfinite;
    if (out.first_nonfinite_gene == 0 && part.bad_gene != 0) {
      out.first_nonfinite_sample = part.bad_sample;
      out.first_nonfinite_gene = part.bad_gene;
      out.first_nonfinite_value = part.bad_value;
    }
  }
  return out;
}

void FramedRows::frame(const FrameSettings& settings, int threads) {
  if (framed_) throw InvalidRun("the working matrix is framed already");
  // The frame is computed from the raw values, while framed_ is still false, and only then are
  // they overwritten. Setting framed_ last keeps problem() from handing out a frame that is not
  // yet applied.
  frame_ = brevane::column_frame(problem(nullptr), settings, threads);
  if (!frame_.identity) {
    split_over_threads(ngenes(), threads, nsamples(), [&](int first, int last) {
      for (int s = 1; s <= nsamples(); ++s) {
        double* values = values_[s];
        for (int g = first; g <= last; ++g) values[g] = frame_.framed(g, values[g]);
      }
    });
  }
  framed_ = true;
}

// The result borrows the row pointers and the frame, so this object must outlive it and stay where
// it is. Callers recognise framed values by the non-null framed pointer.
Problem FramedRows::problem(const int* labels) const {
  Problem problem;
  problem.nsamples = nsamples();
  problem.ngenes = ngenes();
  problem.X = values_.rows();
  problem.labels = labels;
  if (framed_) {
    problem.framed = &frame_;
    problem.columns = raw_columns_;
  }
  return problem;
}

bool all_finite(int nsamples, int ncols, const double* const* X, int threads) {
  // The flag only ever goes from true to false, so threads may set it in any order; the others see
  // it at their next row and stop.
  std::atomic<bool> finite{true};
  split_over_threads(ncols, threads, nsamples, [&](int first, int last) {
    for (int s = 1; s <= nsamples && finite; ++s)
      for (int c = first; c <= last; ++c)
        if (!std::isfinite(X[s][c])) finite = false;
  });
  return finite;
}

// For ngenes 5 and genes {4, 2} the compact list is {2, 4} and the full one {-1, 2, -3, 4, -5}. A
// negative entry means a zero column but keeps the gene's number, so results can be mapped back.
// In the full form genes must lie in 1..ngenes.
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
  // Must stay alive until the fit is done, as must the classes and covariates below: data holds
  // bare pointers into them.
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
    // The sign only marks a zeroed column, so abs gives the gene. In the compact list {2, 4},
    // column 2 goes to gene 4, at index 3; genes not listed keep weight 0.
    const int g = std::abs(columns[c - 1]);
    model.weights[g - 1] = state.weights.get(c);
    model.active[g - 1] = state.active[c];
  }
  model.bias = state.bias;
  // The weights were fitted to framed values; this converts them and the bias for use on raw ones.
  // Covariates were never framed, so their weights are copied unchanged afterwards.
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
    // Gamma and tolerance are turned into their framed counterparts for the solver, while the
    // returned model records the gamma the caller gave.
    FitOnAllSamples(data, frame.framed_gamma(gamma), frame.fit_tolerance(tolerance), state,
                    observer);
  });
}

FinalModel fit_columns_on_all_samples(const Problem& problem, const std::vector<int>& columns,
                                      double gamma, double tolerance, const ColumnFrame& frame,
                                      const std::atomic<bool>& stop) {
  return FitColumns(problem, columns, gamma, frame, [&](const ChainData& data, ChainState& state) {
    // Runs on the calling thread and watches the caller's flag, so it suits code that already runs
    // inside a pool task.
    FitOnAllSamplesHere(data, frame.framed_gamma(gamma), frame.fit_tolerance(tolerance), state,
                        stop);
  });
}

}  // namespace brevane
