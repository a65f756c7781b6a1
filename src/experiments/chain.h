// One chain of fits: a fold's models carried along the gamma grid with
// warm starts, the matrix its fits read, and the cold fit on all samples
// that gives a run's final model.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "experiments/run_types.h"
#include "numeric/one_based.h"
#include "trainer/trainer.h"

namespace brevane {

using OneBasedColumns = OneBasedMatrix<double>;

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
  // When given, the same values gene by gene, which the inactive-gene
  // screen reads (see SweepScreen::bind).
  GeneColumns columns = {};
  // The fits run in a frame (the R package's default mode): a coordinate
  // step that rounding keeps from its threshold ends at its best point (see
  // FitWorkspace::settle_stalled_steps).
  bool settle_stalled_steps = false;
  // How the fits reach their optimum (see Solver).
  Solver solver = Solver::max_violator;
  // Also score each fit by its held-out deviance (ChainOutput::deviance).
  bool score_deviance = false;
  // The problem's covariates, covariates[c][s] (see covariate_rows()), in
  // every fit without a penalty.
  const double* const* covariates = nullptr;
  int ncovariates = 0;
  // When given, the screen's centres and norms of X over all its samples,
  // which every chain's screen reads instead of holding its own.
  const ScreenGeneStatistics* screen_statistics = nullptr;
};

// The problem's covariates as rows [1..ncovariates][1..nsamples], for
// ChainData::covariates (empty without covariates).
OneBasedMatrix<double> covariate_rows(const Problem& problem);

// Whether every X[s][c], s = 1..nsamples, c = 1..ncols, is finite; on up to
// `threads` threads, a block of columns each.
bool all_finite(int nsamples, int ncols, const double* const* X, int threads = 1);

// One chain: a fold's fits along the grid, warm-started from grid point to
// grid point. Per grid point: misclassified test samples, and (if asked) the
// columns active in the fitted model, ascending.
struct ChainOutput {
  std::vector<double> misclassified;
  // Per grid point, when ChainData::score_deviance: the test samples'
  // deviance, log(1 + exp(-y * decision value)) summed in test-list order.
  std::vector<double> deviance;
  std::vector<std::vector<int>> active_columns;
  long long exp_calls = 0;  // work done, for benchmarks
  long long coordinate_steps = 0;
};

ChainOutput run_chain(const ChainData& data, const Fold& fold, const std::vector<double>& grid,
                      double tolerance, bool record_active,
                      const std::atomic<bool>* stop = nullptr);

// One fold's model state carried along the grid: the weights of the genes
// in the model alone and a byte per gene for the flags, since every worker
// holds one.
struct ChainState {
  CompactWeights weights;
  OneBasedVector<double> xi, decision;
  OneBasedVector<std::uint8_t> active;
  double bias = 0.0;
  OneBasedVector<double> covariate_weights;
  FitWorkspace workspace;

  ChainState(int ngenes, int nsamples, int ncovariates = 0)
      : xi(nsamples, 0.0),
        decision(nsamples, 0.0),
        active(ngenes, 0),
        covariate_weights(ncovariates, 0.0) {}

  // The model the fits move: these arrays.
  ModelState model() {
    return {&weights, active.data(), &bias, xi.data(), covariate_weights.data()};
  }
  // Back to the empty model, for the next chain; the workspace stays, as it
  // does from fit to fit.
  void clear();
};

// The same chain in the state a worker reuses from chain to chain (sized
// for the data: ChainState(data.ncols, data.nsamples, data.ncovariates)):
// the chain starts from the empty model, and its results are those of a
// fresh state. A worker that runs one chain after another then holds one
// state's memory, allocated once.
ChainOutput run_chain(const ChainData& data, const Fold& fold, const std::vector<double>& grid,
                      double tolerance, bool record_active, const std::atomic<bool>* stop,
                      ChainState& state);

// A contiguous copy of the columns the fits of a step see: column c holds
// gene columns[c - 1] of X, or zeros where that entry is not positive (a
// gene outside the step's set, -g, on the full-width matrix).
OneBasedColumns working_matrix(const Problem& problem, const std::vector<int>& columns);
// The same copy holding the framed values of each column, made on up to
// `threads` threads, a block of columns each.
OneBasedColumns working_matrix(const Problem& problem, const std::vector<int>& columns,
                               const ColumnFrame& frame, int threads = 1);

// The one working matrix of a run, held between its stages: the values of
// a problem row after row, as working_matrix() lays them out, framed in
// place once the frame is known. A host that reads its data a block at a
// time (a sparse or on-disk matrix) fills the raw values and then frames
// them; every driver then reads these rows as they are, and no stage makes
// another copy of the data.
// What a host's checks and its grid need of the raw values, from one pass
// (FramedRows::summary).
struct RawSummary {
  // Per gene (index g - 1): the sums of its values over the samples
  // labelled 1 and over the others, each in ascending sample order in
  // extended precision, as R's colSums() sums; whether all its values are
  // equal.
  std::vector<double> positive, negative;
  std::vector<char> constant;
  // Over all values: the smallest and the largest (meaningful when every
  // value is finite), how many are not finite, and the first of these
  // gene after gene (its sample, gene and value; 0, 0 when none).
  double lowest = 0.0, highest = 0.0;
  long long nonfinite = 0;
  int first_nonfinite_sample = 0, first_nonfinite_gene = 0;
  double first_nonfinite_value = 0.0;
};

class FramedRows {
 public:
  // Zeros until filled; without `zeroed` the values are undefined until
  // fill() writes them all, so that their pages are first touched by the
  // threads that fill them.
  FramedRows(int nsamples, int ngenes, bool zeroed = true);
  int nsamples() const { return values_.nrows(); }
  int ngenes() const { return values_.ncols(); }
  // Row s (1-based) of the values, genes 1..ngenes at [1..ngenes]: raw
  // until frame() is called, framed after.
  double* row(int s) { return values_[s]; }
  const double* row(int s) const { return values_[s]; }
  // Fills every raw value from a whole matrix laid out column-major,
  // samples x genes, or genes x samples with genes_in_rows; on up to
  // `threads` threads, a block of genes each.
  void fill(const double* values, bool genes_in_rows, int threads = 1);
  // Names the host's raw values of these rows gene by gene (column-major,
  // samples x genes), which must stay unchanged while the rows are read:
  // problem() then gives them as its columns, which the inactive-gene
  // screen reads, framing each value as it goes (bitwise these rows'
  // values), a few cache lines per gene instead of one per sample.
  void read_screen_from(const double* raw_columns) { raw_columns_ = raw_columns; }
  // The pass over the raw values a host's checks need, with labels[1..n]
  // (1 the positive class), on up to `threads` threads, a block of genes
  // each: the same bits for any number.
  RawSummary summary(const int* labels, int threads = 1) const;
  // Computes the frame from the raw values (bitwise the frame of the same
  // values laid out gene by gene) and frames every value in place, once;
  // the exact frame leaves them as they are. On up to `threads` threads, a
  // block of genes each: the same bits for any number.
  void frame(const FrameSettings& settings, int threads = 1);
  bool framed() const { return framed_; }
  const ColumnFrame& column_frame() const { return frame_; }
  // The problem over these rows: raw values until frame(), framed ones after.
  Problem problem(const int* labels) const;

 private:
  // Rows 1..nsamples of genes 1..ngenes in one block, as OneBasedColumns
  // lays them out, left uninitialised unless zeroed.
  class RowBlock {
   public:
    RowBlock(int nrows, int ncols, bool zeroed);
    int nrows() const { return nrows_; }
    int ncols() const { return ncols_; }
    double* operator[](int r) { return rows_[static_cast<std::size_t>(r)]; }
    const double* operator[](int r) const { return rows_[static_cast<std::size_t>(r)]; }
    const double* const* rows() const { return rows_.data(); }

   private:
    int nrows_, ncols_;
    std::unique_ptr<double[]> block_;
    std::vector<double*> rows_;
  };
  RowBlock values_;
  const double* raw_columns_ = nullptr;
  ColumnFrame frame_;
  bool framed_ = false;
};

// The working-matrix columns of a gene set: its genes in ascending order,
// so that ties break as on the full-width matrix; or, unless compact, every
// gene 1..ngenes, those outside the set as -g (zero columns).
std::vector<int> gene_set_columns(int ngenes, const std::vector<int>& genes, bool compact);

// The model of the given working-matrix columns (see working_matrix) fitted
// on all samples at gamma from a cold start, in the frame, on a worker
// thread so that the observer can still interrupt it. weights and active
// come back per gene of the problem (0 outside the columns), on the
// original scale; genes is left empty for the caller.
FinalModel fit_columns_on_all_samples(const Problem& problem, const std::vector<int>& columns,
                                      double gamma, double tolerance, const ColumnFrame& frame,
                                      RunObserver& observer);
// The same fit on the calling thread, bitwise the same model; it ends early
// once stop turns true, and the model is then of no use.
FinalModel fit_columns_on_all_samples(const Problem& problem, const std::vector<int>& columns,
                                      double gamma, double tolerance, const ColumnFrame& frame,
                                      const std::atomic<bool>& stop);

}  // namespace brevane
