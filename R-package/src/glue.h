// Shared pieces of the R glue: copying R's inputs into the library's layout,
// the observer that connects a run to the R session, and the translation of
// the library's exceptions into R errors.
#pragma once

#include <cpp11.hpp>

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "experiments/host_interface.h"

namespace glue {

// A run's one working matrix, held by R as an external pointer between the
// stages of a run (see working_rows_() in glue.cpp): the raw values filled
// block by block, then framed in place.
using HeldRows = cpp11::external_pointer<brevane::FramedRows>;

// A problem the library can read: R's column-major samples x genes matrix
// read where it lies (the runs copy what their fits read, on the calling
// thread), or a held working matrix (HeldRows), framed already, read as it
// is; and labels 1 (positive) and -1 (negative). It holds x, so x stays
// protected while a forward selection lives between calls.
class ProblemView {
 public:
  ProblemView(SEXP x, int nsamples, int ngenes, const cpp11::integers& labels);
  brevane::Problem problem() const;
  int nsamples() const { return nsamples_; }
  int ngenes() const { return ngenes_; }

 private:
  cpp11::sexp x_;
  const double* values_ = nullptr;
  const brevane::FramedRows* held_ = nullptr;
  int nsamples_;
  int ngenes_;
  brevane::OneBasedVector<int> labels_;
};

// A run's covariates as R hands them: the element "covariates" of the
// frame list (see frame_settings_from()), a numeric nsamples x ncovariates
// matrix the R code has coded and centred (R/covariates.R), or none when
// the element is absent or NULL. It holds the matrix, so its values stay
// protected while the view lives.
class CovariateView {
 public:
  CovariateView() = default;
  CovariateView(const cpp11::list& frame, int nsamples);
  // The problem with these covariates in every fit.
  brevane::Problem add_to(brevane::Problem problem) const;
  int count() const { return count_; }
  const double* values() const { return values_; }

 private:
  cpp11::sexp matrix_;
  const double* values_ = nullptr;
  int count_ = 0;
};

// Connects a run to the session, on the calling thread only: console lines
// through Rprintf, progress through an R function, and Ctrl-C.
class SessionObserver : public brevane::RunObserver {
 public:
  // progress is an R function(done, total) or NULL. interrupt_after >= 0 is
  // a test hook (-1 for never): the run stops as interrupted at its first
  // progress report of at least that many finished fits. A run always
  // reports its last finished fit, so whether the hook fires does not
  // depend on timing.
  SessionObserver(bool verbose, SEXP progress, int interrupt_after);
  void print(const std::string& text) override;
  bool wants_text() const override { return verbose_; }
  void progress(long long done, long long total) override;
  bool interrupted() override;

 private:
  bool verbose_;
  SEXP progress_;
  int interrupt_after_;
  bool stop_requested_ = false;
};

// The message of the R error that stands for an interrupted run; the R code
// turns it back into an interrupt condition.
extern const char* const kInterruptedMessage;

// The message of the R error that stands for the exception `failure`: the
// one text for every way a run can fail, in this process or on a worker.
std::string error_message(const std::exception_ptr& failure);

// Runs body() and turns whatever the library throws into an R error with
// error_message()'s text. cpp11::stop unwinds every C++ frame before R's
// error handling takes over, so nothing the run held leaks.
template <class Body>
auto translate_errors(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const cpp11::unwind_exception&) {
    throw;  // an R error already on its way
  } catch (...) {
    const std::string message = error_message(std::current_exception());
    cpp11::stop("%s", message.c_str());
  }
}

// R's labels (1 marks the positive class, -1 the negative, as R codes
// them) at [1..n], as the library reads a problem's labels; the library
// derives the fits' classes from them itself (class_labels()).
brevane::OneBasedVector<int> one_based_labels(const cpp11::integers& labels);

// The element `name` of a named list R builds; an error naming it when it
// is absent.
SEXP element(const cpp11::list& list, const char* name);

// The element `name` of a named list, or R_NilValue when it is absent.
SEXP optional_element(const cpp11::list& list, const char* name);

// A ranking's (gene, count) rows from R's two parallel vectors.
std::vector<brevane::RankingRow> ranking_rows(const cpp11::integers& genes,
                                              const cpp11::integers& counts);

// The solver named "cyclic" or "max_violator" (see brevane::Solver).
brevane::Solver solver_from(const std::string& name);

// The frame of the fits from the named list R builds (check_frame() in
// checks.R): center and standardize, and optionally the solver's name.
brevane::FrameSettings frame_settings_from(const cpp11::list& frame);

// The cross-validation settings of a run from the named list R builds
// (library_settings() in library_interface.R): nexperiments, gamma_min, gamma_max,
// ngammas, k, tolerance, frame (see frame_settings_from()), balanced_folds,
// score_deviance, worse_steps_to_stop, seed_words (counts, genes) and
// gammas (empty for the equal-step grid). threads is a run option.
brevane::CrossValidation cross_validation_from(const cpp11::list& settings, int threads = 1);

// The options of a run in this process, from the named list R builds
// (library_options() in library_interface.R): threads, verbose (the library's lines),
// progress (an R callback or NULL) and interrupt_after (a test hook, -1 for
// none).
struct RunOptions {
  int threads = 1;
  bool verbose = false;
  SEXP progress = R_NilValue;
  int interrupt_after = -1;
};
RunOptions run_options_from(const cpp11::list& options);

cpp11::writable::list model_to_list(const brevane::FinalModel& model);
// A ranking run's result as run_counts_ and counts_combine_ return it.
cpp11::writable::list counts_result_to_list(const brevane::CountsResult& result);
// A forward selection's result as run_genes_ and selection_finish_ return it.
cpp11::writable::list genes_result_to_list(const brevane::GenesResult& result);

}  // namespace glue
