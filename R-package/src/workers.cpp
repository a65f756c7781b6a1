// The R entry points of a run whose chains go to BiocParallel workers. The
// calling process plans (every random draw happens there) and combines; a
// worker only fits the chains it is given, on data it was sent. Everything
// crossing between them is plain R data: integer and double vectors.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "glue.h"

using namespace cpp11::literals;

namespace {

// A fold travels as one integer vector c(ntrain, training..., test...).
cpp11::writable::list FoldsToR(const std::vector<brevane::ExperimentSplit>& splits) {
  cpp11::writable::list folds;
  for (const brevane::ExperimentSplit& split : splits) {
    for (const brevane::Fold& fold : split) {
      const int ntrain = fold.ntrain > 0 ? fold.ntrain : 0;
      const int ntest = fold.ntest > 0 ? fold.ntest : 0;
      cpp11::writable::integers packed(1 + ntrain + ntest);
      packed[0] = ntrain;
      for (int i = 1; i <= ntrain; ++i) packed[i] = fold.training[i];
      for (int i = 1; i <= ntest; ++i) packed[ntrain + i] = fold.test[i];
      folds.push_back(packed);
    }
  }
  return folds;
}

// The inverse of FoldsToR. The fits index X and y by these numbers, so a
// fold that does not cover 1..nsamples exactly once is refused here.
std::vector<brevane::Fold> FoldsFromR(const cpp11::list& folds, int nsamples) {
  std::vector<brevane::Fold> out;
  out.reserve(static_cast<std::size_t>(folds.size()));
  std::vector<int> seen(static_cast<std::size_t>(nsamples) + 1);
  for (R_xlen_t c = 0; c < folds.size(); ++c) {
    const cpp11::integers packed(folds[c]);
    const R_xlen_t length = packed.size();
    if (length < 1 || packed[0] < 0 || packed[0] > nsamples || length - 1 != nsamples)
      throw std::invalid_argument("a fold does not split the samples");
    brevane::Fold fold;
    fold.ntrain = packed[0];
    fold.ntest = nsamples - fold.ntrain;
    fold.training.assign(static_cast<std::size_t>(fold.ntrain) + 1, 0);
    fold.test.assign(static_cast<std::size_t>(fold.ntest) + 1, 0);
    std::fill(seen.begin(), seen.end(), 0);
    for (int i = 1; i <= nsamples; ++i) {
      const int s = packed[i];
      if (s < 1 || s > nsamples || seen[static_cast<std::size_t>(s)]++)
        throw std::invalid_argument("a fold does not split the samples");
      if (i <= fold.ntrain)
        fold.training[static_cast<std::size_t>(i)] = s;
      else
        fold.test[static_cast<std::size_t>(i - fold.ntrain)] = s;
    }
    out.push_back(std::move(fold));
  }
  return out;
}

// The matrix the chains read, laid out as working_matrix() lays it out:
// column c holds column layout[c] of x (samples x ncol, column-major), or
// zeros where layout[c] is not positive.
brevane::OneBasedColumns WorkingColumns(const cpp11::doubles& x, int nsamples,
                                        const cpp11::integers& layout) {
  const R_xlen_t n = nsamples;
  if (nsamples < 0 || (n == 0 ? x.size() != 0 : x.size() % n != 0))
    throw std::invalid_argument("the data do not have the stated number of samples");
  const R_xlen_t available = n == 0 ? 0 : x.size() / n;
  const int ncols = static_cast<int>(layout.size());
  for (int c = 0; c < ncols; ++c)
    if (layout[c] > available)
      throw std::invalid_argument("the column layout names a column the data do not have");
  brevane::OneBasedColumns matrix(nsamples, ncols, 0.0);
  const double* values = REAL(x);
  for (int c = 1; c <= ncols; ++c) {
    const int from = layout[c - 1];
    if (from <= 0) continue;
    const double* column = values + static_cast<std::size_t>(n) * (from - 1);
    for (int s = 1; s <= nsamples; ++s) matrix[s][c] = column[s - 1];
  }
  return matrix;
}

// Per chain, ngammas values after one another; deviance likewise, or empty.
std::vector<brevane::ChainOutput> ChainsFromR(const cpp11::doubles& misclassified, R_xlen_t nchains,
                                              int ngammas,
                                              const cpp11::doubles& deviance = cpp11::doubles()) {
  if (misclassified.size() != nchains * ngammas ||
      (deviance.size() != 0 && deviance.size() != nchains * ngammas))
    throw std::invalid_argument("the chains' results do not fit the run");
  std::vector<brevane::ChainOutput> chains(static_cast<std::size_t>(nchains));
  for (R_xlen_t c = 0; c < nchains; ++c) {
    chains[c].misclassified.assign(REAL(misclassified) + c * ngammas,
                                   REAL(misclassified) + (c + 1) * ngammas);
    if (deviance.size() != 0)
      chains[c].deviance.assign(REAL(deviance) + c * ngammas, REAL(deviance) + (c + 1) * ngammas);
  }
  return chains;
}

// A worker's observer. Besides Ctrl-C in its own session, it stops the
// batch once the calling process's run file is gone (the calling process
// was interrupted or has given up on the run), provided the file was there
// to see when the batch began: on another machine it never is.
class WorkerObserver : public glue::SessionObserver {
 public:
  WorkerObserver(std::string run_file, int interrupt_after)
      : glue::SessionObserver(false, R_NilValue, interrupt_after),
        run_file_(std::move(run_file)),
        watch_(!run_file_.empty() && Exists(run_file_)) {}
  bool interrupted() override {
    if (glue::SessionObserver::interrupted()) return true;
    return watch_ && !Exists(run_file_);
  }

 private:
  static bool Exists(const std::string& path) { return std::ifstream(path).good(); }
  std::string run_file_;
  bool watch_;
};

// A forward selection between its steps, with the data it reads.
struct SelectionRun {
  glue::ProblemView data;
  glue::CovariateView covariates;
  brevane::ForwardSelection selection;
  bool planned = false;

  SelectionRun(const cpp11::doubles& x, int nsamples, int ngenes, const cpp11::integers& labels,
               const cpp11::list& frame, const brevane::CrossValidation& settings, int maxgenes,
               const std::vector<brevane::RankingRow>& ranking)
      : data(x, nsamples, ngenes, labels),
        covariates(frame, nsamples),
        selection(covariates.add_to(data.problem()), settings, maxgenes, ranking) {
    ++live;
  }
  ~SelectionRun() { --live; }
  SelectionRun(const SelectionRun&) = delete;
  SelectionRun& operator=(const SelectionRun&) = delete;

  static std::atomic<int> live;
};
std::atomic<int> SelectionRun::live{0};

using SelectionHandle = cpp11::external_pointer<SelectionRun>;

SelectionRun& Open(SEXP handle) {
  SelectionRun* run = SelectionHandle(handle).get();
  if (run == nullptr) throw std::invalid_argument("the forward selection has been released");
  return *run;
}

}  // namespace

// The grid and the splits of a ranking run, one fold per chain in
// experiment-then-fold order, drawn here exactly as find_counts draws them.
[[cpp11::register]] cpp11::writable::list counts_plan_(cpp11::integers labels,
                                                       cpp11::list settings) {
  return glue::translate_errors([&] {
    const brevane::CrossValidation cv = glue::cross_validation_from(settings);
    const brevane::OneBasedVector<int> y = glue::one_based_labels(labels);
    const std::vector<brevane::ExperimentSplit> splits =
        brevane::ranking_splits(cv, static_cast<int>(labels.size()), y.data());
    return cpp11::writable::list({
        "grid"_nm = cpp11::as_sexp(brevane::gamma_grid(cv)),
        "folds"_nm = FoldsToR(splits),
    });
  });
}

// A batch of chains, as a worker runs it: per chain its misclassified
// counts along the grid and, with record_active, the active columns at
// each grid point (active_sizes says how many). batch is the named list
// R builds (batch_settings() in biocparallel.R): x, nsamples, layout,
// labels, grid (as the fits in the frame see it), tolerance (likewise),
// record_active, framed (the values are those of a frame: the fits then
// settle stalled steps and take the solver as in this process), solver,
// covariates (optional: the coded covariates, samples x covariates),
// threads, k, step, running (the
// run file, "" for none: see WorkerObserver), interrupt_after as in the
// other runs, counting this batch's fits, and fail_chain (a test hook:
// that chain throws; 0 for never). chains holds the run's 1-based chain
// numbers of folds, which name a chain that fails.
[[cpp11::register]] cpp11::writable::list run_batch_(cpp11::list batch, cpp11::list folds,
                                                     cpp11::integers chains) {
  brevane::ChainFailure failure;
  int k = 0, step = 0;
  cpp11::writable::list result = glue::translate_errors([&] {
    const cpp11::doubles x(glue::element(batch, "x"));
    const int nsamples = cpp11::as_cpp<int>(glue::element(batch, "nsamples"));
    const cpp11::integers layout(glue::element(batch, "layout"));
    const cpp11::integers labels(glue::element(batch, "labels"));
    const cpp11::doubles grid(glue::element(batch, "grid"));
    k = cpp11::as_cpp<int>(glue::element(batch, "k"));
    step = cpp11::as_cpp<int>(glue::element(batch, "step"));
    const int fail_chain = cpp11::as_cpp<int>(glue::element(batch, "fail_chain"));
    if (labels.size() != nsamples || chains.size() != folds.size() || k < 1)
      throw std::invalid_argument("the batch does not fit its data");
    const brevane::OneBasedColumns values = WorkingColumns(x, nsamples, layout);
    const std::vector<int> y =
        brevane::class_labels(nsamples, glue::one_based_labels(labels).data());
    brevane::ChainBatchPlan plan;
    plan.data =
        brevane::ChainData{nsamples, static_cast<int>(layout.size()), values.rows(), y.data()};
    plan.data.settle_stalled_steps = cpp11::as_cpp<bool>(glue::element(batch, "framed"));
    if (plan.data.settle_stalled_steps)
      plan.data.solver =
          glue::solver_from(cpp11::as_cpp<std::string>(glue::element(batch, "solver")));
    // The covariates travel with the data, coded and centred as in the
    // calling process.
    const glue::CovariateView covariates(batch, nsamples);
    brevane::Problem with_covariates;
    with_covariates.nsamples = nsamples;
    with_covariates = covariates.add_to(with_covariates);
    const brevane::OneBasedMatrix<double> covariate_rows = brevane::covariate_rows(with_covariates);
    plan.data.covariates = covariate_rows.rows();
    plan.data.ncovariates = covariates.count();
    plan.record_active = cpp11::as_cpp<bool>(glue::element(batch, "record_active"));
    // A forward selection's chains (which record no active sets) also give
    // their held-out deviance, which the selection reads when it scores by
    // it.
    plan.data.score_deviance = !plan.record_active;
    plan.folds = FoldsFromR(folds, nsamples);
    // The worker threads read these; they must not touch an R object.
    plan.numbers.assign(chains.begin(), chains.end());
    plan.grid.assign(grid.begin(), grid.end());
    plan.tolerance = cpp11::as_cpp<double>(glue::element(batch, "tolerance"));
    plan.threads = cpp11::as_cpp<int>(glue::element(batch, "threads"));
    WorkerObserver observer(cpp11::as_cpp<std::string>(glue::element(batch, "running")),
                            cpp11::as_cpp<int>(glue::element(batch, "interrupt_after")));
    const std::vector<brevane::ChainOutput> outputs =
        brevane::run_chain_batch(plan, observer, &failure, [fail_chain](int number) {
          if (number == fail_chain) throw std::bad_alloc();
        });
    if (failure.error) return cpp11::writable::list();
    std::vector<double> misclassified, deviance;
    std::vector<int> active_sizes, active;
    for (const brevane::ChainOutput& chain : outputs) {
      misclassified.insert(misclassified.end(), chain.misclassified.begin(),
                           chain.misclassified.end());
      deviance.insert(deviance.end(), chain.deviance.begin(), chain.deviance.end());
      for (const std::vector<int>& columns : chain.active_columns) {
        active_sizes.push_back(static_cast<int>(columns.size()));
        active.insert(active.end(), columns.begin(), columns.end());
      }
    }
    return cpp11::writable::list({
        "misclassified"_nm = cpp11::as_sexp(misclassified),
        "deviance"_nm = cpp11::as_sexp(deviance),
        "active_sizes"_nm = cpp11::as_sexp(active_sizes),
        "active"_nm = cpp11::as_sexp(active),
    });
  });
  if (failure.error) {
    const int failed_chain = failure.number;
    const int experiment = (failed_chain - 1) / k + 1;
    const int fold = (failed_chain - 1) % k + 1;
    const std::string message = glue::error_message(failure.error);
    if (step > 0)
      cpp11::stop("chain %d (step %d, experiment %d, fold %d): %s", failed_chain, step, experiment,
                  fold, message.c_str());
    cpp11::stop("chain %d (experiment %d, fold %d): %s", failed_chain, experiment, fold,
                message.c_str());
  }
  return result;
}

// The ranking from every chain's results in chain order, as run_counts_
// returns it.
[[cpp11::register]] cpp11::writable::list counts_combine_(cpp11::doubles grid, int nsamples,
                                                          int ngenes, int k, int nchains,
                                                          cpp11::doubles misclassified,
                                                          cpp11::integers active_sizes,
                                                          cpp11::integers active) {
  return glue::translate_errors([&] {
    const int ngammas = static_cast<int>(grid.size());
    if (k < 1 || nchains < 0 || nchains % k != 0 ||
        active_sizes.size() != static_cast<R_xlen_t>(nchains) * ngammas)
      throw std::invalid_argument("the chains' results do not fit the run");
    std::vector<brevane::ChainOutput> chains = ChainsFromR(misclassified, nchains, ngammas);
    R_xlen_t next = 0;
    for (int c = 0; c < nchains; ++c) {
      chains[c].active_columns.resize(static_cast<std::size_t>(ngammas));
      for (int j = 0; j < ngammas; ++j) {
        const int size = active_sizes[static_cast<R_xlen_t>(c) * ngammas + j];
        if (size < 0 || size > active.size() - next)
          throw std::invalid_argument("the chains' results do not fit the run");
        std::vector<int>& columns = chains[c].active_columns[j];
        for (int i = 0; i < size; ++i) {
          const int g = active[next++];
          // The counts are indexed by these genes.
          if (g < 1 || g > ngenes)
            throw std::invalid_argument("a chain reports a gene the data do not have");
          columns.push_back(g);
        }
      }
    }
    if (next != active.size())
      throw std::invalid_argument("the chains' results do not fit the run");
    const std::vector<double> gammas(grid.begin(), grid.end());
    const brevane::CountsResult result =
        brevane::combine_counts(gammas, nsamples, ngenes, k, chains);
    return glue::counts_result_to_list(result);
  });
}

// A forward selection held between its steps: an external pointer that
// selection_release_() (or the garbage collector) frees. x is the data as
// given: the selection frames it as center and standardize say (its final
// model comes back on the original scale), and the workers read the same
// frame from framed_columns_() of the same x.
[[cpp11::register]] SEXP selection_start_(cpp11::doubles x, int nsamples, int ngenes,
                                          cpp11::integers labels, cpp11::list settings,
                                          int maxgenes, cpp11::integers ranking_genes,
                                          cpp11::integers ranking_counts) {
  return glue::translate_errors([&]() -> SEXP {
    const std::vector<brevane::RankingRow> ranking =
        glue::ranking_rows(ranking_genes, ranking_counts);
    const brevane::CrossValidation cv = glue::cross_validation_from(settings);
    std::unique_ptr<SelectionRun> run(
        new SelectionRun(x, nsamples, ngenes, labels, cpp11::list(glue::element(settings, "frame")),
                         cv, maxgenes, ranking));
    SelectionHandle handle(run.release());
    return handle;
  });
}

// What the R code needs to size the progress bar and read the results.
[[cpp11::register]] cpp11::writable::list selection_facts_(SEXP handle) {
  return glue::translate_errors([&] {
    const SelectionRun& run = Open(handle);
    return cpp11::writable::list({
        "grid"_nm = cpp11::as_sexp(run.selection.grid()),
        "last_step"_nm = cpp11::as_sexp(run.selection.last_step()),
        "fits_per_step"_nm = cpp11::as_sexp(static_cast<double>(run.selection.fits_per_step())),
    });
  });
}

// Plans the next step (drawing its splits): its number, its working-matrix
// columns (gene numbers; not positive for a zero column) and its folds; NULL
// once the selection is over.
[[cpp11::register]] SEXP selection_step_(SEXP handle) {
  return glue::translate_errors([&]() -> SEXP {
    SelectionRun& run = Open(handle);
    brevane::StepPlan plan;
    if (!run.selection.begin_step(&plan)) return R_NilValue;
    run.planned = true;
    return cpp11::writable::list({
        "step"_nm = cpp11::as_sexp(plan.step),
        "columns"_nm = cpp11::as_sexp(plan.columns),
        "folds"_nm = FoldsToR(plan.splits),
    });
  });
}

// Scores the planned step from its chains' misclassified counts and
// held-out deviance (chain order, ngammas each) and prints its lines when
// verbose.
[[cpp11::register]] void selection_finish_step_(SEXP handle, cpp11::doubles misclassified,
                                                cpp11::doubles deviance, int nchains,
                                                bool verbose) {
  glue::translate_errors([&] {
    SelectionRun& run = Open(handle);
    if (!run.planned) throw std::logic_error("no step is planned");
    const std::vector<brevane::ChainOutput> chains = ChainsFromR(
        misclassified, nchains, static_cast<int>(run.selection.grid().size()), deviance);
    glue::SessionObserver observer(verbose, R_NilValue, -1);
    run.planned = false;
    run.selection.finish_step(chains, observer);
  });
}

// Fits the final model if the stop rule fired; the result as run_genes_
// returns it.
[[cpp11::register]] cpp11::writable::list selection_finish_(SEXP handle, bool verbose) {
  return glue::translate_errors([&] {
    SelectionRun& run = Open(handle);
    glue::SessionObserver observer(verbose, R_NilValue, -1);
    return glue::genes_result_to_list(run.selection.finish(observer));
  });
}

// Frees the selection now rather than at the next garbage collection.
[[cpp11::register]] void selection_release_(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP) return;
  SelectionHandle(handle).reset();
}

// How many forward selections are alive (for the tests of their release).
[[cpp11::register]] int live_selections_() { return SelectionRun::live.load(); }

// The outer folds of an assessment: for each of `repeats` repetitions, the
// fold (1..k) whose test list holds each sample, drawn as the runs draw their
// splits (stratified by class) from the stream restarted at seed_word. An
// nsamples x repeats matrix, column-major. balanced: the default mode's
// balanced folds, else the rank blocks of the C entry points.
[[cpp11::register]] cpp11::writable::integers outer_folds_(cpp11::integers labels, int k,
                                                           int repeats, int seed_word,
                                                           bool balanced) {
  return glue::translate_errors([&] {
    if (seed_word >= 0) throw std::invalid_argument("the outer seed word must be negative");
    const int nsamples = static_cast<int>(labels.size());
    const brevane::OneBasedVector<int> y = glue::one_based_labels(labels);
    int seed = seed_word;
    const std::vector<brevane::ExperimentSplit> splits =
        brevane::draw_splits(nsamples, y.data(), k, repeats > 0 ? repeats : 0, &seed, balanced);
    cpp11::writable::integers folds(static_cast<R_xlen_t>(nsamples) * splits.size());
    for (std::size_t e = 0; e < splits.size(); ++e) {
      for (int f = 1; f <= k; ++f) {
        const brevane::Fold& fold = splits[e][static_cast<std::size_t>(f - 1)];
        for (int i = 1; i <= fold.ntest; ++i)
          folds[static_cast<R_xlen_t>(e) * nsamples + fold.test[static_cast<std::size_t>(i)] - 1] =
              f;
      }
    }
    folds.attr("dim") = cpp11::writable::integers({nsamples, static_cast<int>(splits.size())});
    return folds;
  });
}
