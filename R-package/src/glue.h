// Shared pieces of the R glue: copying R's inputs into the library's layout,
// the observer that connects a run to the R session, and the translation of
// the library's exceptions into R errors.
#pragma once

#include <cpp11.hpp>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "experiments/drivers.h"
#include "numeric/fatal.h"
#include "numeric/one_based.h"

namespace glue {

// A problem the library can read: X[s][g] transposed from R's column-major
// samples x genes matrix, labels 1 (positive) and -1 (negative). It owns its
// storage, so the worker threads never touch an R object.
class ProblemCopy {
 public:
  ProblemCopy(const cpp11::doubles& x, int nsamples, int ngenes, const cpp11::integers& labels);
  brevane::Problem problem() const;
  int nsamples() const { return nsamples_; }
  int ngenes() const { return ngenes_; }

 private:
  int nsamples_;
  int ngenes_;
  brevane::OneBasedMatrix<double> X_;
  brevane::OneBasedVector<int> labels_;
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

// Runs body() and turns whatever the library throws into an R error with a
// message of ours. cpp11::stop unwinds every C++ frame before R's error
// handling takes over, so nothing the run held leaks.
template <class Body>
auto translate_errors(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const cpp11::unwind_exception&) {
    throw;  // an R error already on its way
  } catch (const brevane::RunInterrupted&) {
    cpp11::stop("%s", kInterruptedMessage);
  } catch (const brevane::InvalidRun& error) {
    cpp11::stop("brevane: the run could not start: %s", error.what());
  } catch (const brevane::FatalError& error) {
    cpp11::stop("brevane: %s", error.what());
  } catch (const std::bad_alloc&) {
    cpp11::stop("brevane: out of memory (a memory allocation failed)");
  } catch (const std::exception& error) {
    cpp11::stop("brevane: %s", error.what());
  }
}

// Sets the settings' seed words from c(counts_seed, genes_seed), as the R
// code derives them from a run's `seed`.
void set_seed_words(brevane::CrossValidation& settings, const cpp11::integers& seed_words);

cpp11::writable::list model_to_list(const brevane::FinalModel& model);
// A ranking run's result as run_counts_ and counts_combine_ return it.
cpp11::writable::list counts_result_to_list(const brevane::CountsResult& result);
// A forward selection's result as run_genes_ and selection_finish_ return it.
cpp11::writable::list genes_result_to_list(const brevane::GenesResult& result);

}  // namespace glue
