// The R entry points of the package: copy R's inputs into the library's
// layout, run the drivers and hand every result back as R data.
#include "glue.h"

#include <R_ext/Print.h>
#include <R_ext/Utils.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

using namespace cpp11::literals;

namespace glue {

const char* const kInterruptedMessage = "interrupted";

SEXP element(const cpp11::list& list, const char* name) {
  const cpp11::strings names(list.names());
  for (R_xlen_t i = 0; i < list.size(); ++i)
    if (names[i] == name) return list[i];
  throw std::invalid_argument(std::string("the run's settings lack `") + name + "`");
}

SEXP optional_element(const cpp11::list& list, const char* name) {
  if (Rf_isNull(list.names())) return R_NilValue;
  const cpp11::strings names(list.names());
  for (R_xlen_t i = 0; i < list.size(); ++i)
    if (names[i] == name) return list[i];
  return R_NilValue;
}

CovariateView::CovariateView(const cpp11::list& frame, int nsamples) {
  SEXP matrix = optional_element(frame, "covariates");
  if (Rf_isNull(matrix)) return;
  if (TYPEOF(matrix) != REALSXP || nsamples < 1 || Rf_xlength(matrix) % nsamples != 0)
    throw std::invalid_argument("the covariates do not have one row per sample");
  matrix_ = matrix;
  count_ = static_cast<int>(Rf_xlength(matrix) / nsamples);
  values_ = count_ > 0 ? REAL(matrix) : nullptr;  // here, on the calling thread
}

brevane::Problem CovariateView::add_to(brevane::Problem problem) const {
  problem.ncovariates = count_;
  problem.covariates = values_;
  return problem;
}

std::string error_message(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const brevane::RunInterrupted&) {
    return kInterruptedMessage;
  } catch (const brevane::InvalidRun& error) {
    return std::string("brevane: the run could not start: ") + error.what();
  } catch (const brevane::FatalError& error) {
    return std::string("brevane: ") + error.what();
  } catch (const std::bad_alloc&) {
    return "brevane: out of memory (a memory allocation failed)";
  } catch (const std::exception& error) {
    return std::string("brevane: ") + error.what();
  } catch (...) {
    return "brevane: unknown failure";
  }
}

brevane::OneBasedVector<int> one_based_labels(const cpp11::integers& labels) {
  const int n = static_cast<int>(labels.size());
  brevane::OneBasedVector<int> out(n, 0);
  const int* from = INTEGER(labels);
  for (int s = 1; s <= n; ++s) out[s] = from[s - 1];
  return out;
}

std::vector<brevane::RankingRow> ranking_rows(const cpp11::integers& genes,
                                              const cpp11::integers& counts) {
  if (genes.size() != counts.size())
    throw std::invalid_argument("the ranking's genes and counts differ in length");
  std::vector<brevane::RankingRow> rows;
  rows.reserve(static_cast<std::size_t>(genes.size()));
  for (R_xlen_t r = 0; r < genes.size(); ++r) rows.push_back({genes[r], counts[r]});
  return rows;
}

brevane::Solver solver_from(const std::string& name) {
  if (name == "cyclic") return brevane::Solver::cyclic;
  if (name == "max_violator") return brevane::Solver::max_violator;
  throw std::invalid_argument("unknown solver `" + name + "`");
}

brevane::FrameSettings frame_settings_from(const cpp11::list& frame) {
  brevane::FrameSettings settings;
  settings.center = cpp11::as_cpp<bool>(element(frame, "center"));
  settings.standardize = cpp11::as_cpp<bool>(element(frame, "standardize"));
  // The solver is named only where a run asks for one other than the
  // default.
  const cpp11::strings names(frame.names());
  for (R_xlen_t i = 0; i < frame.size(); ++i)
    if (names[i] == "solver") settings.solver = solver_from(cpp11::as_cpp<std::string>(frame[i]));
  return settings;
}

// The forward selection's step rule as R names it: "min", "1se",
// "1se_largest" or "1se_adaptive".
brevane::StepRule StepRuleFrom(const std::string& name) {
  if (name == "min") return brevane::StepRule::kMinimum;
  if (name == "1se") return brevane::StepRule::kOneStandardError;
  if (name == "1se_largest") return brevane::StepRule::kLargestWithinOneStandardError;
  if (name == "1se_adaptive") return brevane::StepRule::kAdaptiveOneStandardError;
  throw std::invalid_argument("unknown step rule " + name);
}

brevane::CrossValidation cross_validation_from(const cpp11::list& settings, int threads) {
  brevane::CrossValidation cv;
  cv.nexperiments = cpp11::as_cpp<int>(element(settings, "nexperiments"));
  cv.gamma_min = cpp11::as_cpp<double>(element(settings, "gamma_min"));
  cv.gamma_max = cpp11::as_cpp<double>(element(settings, "gamma_max"));
  cv.ngammas = cpp11::as_cpp<int>(element(settings, "ngammas"));
  cv.k = cpp11::as_cpp<int>(element(settings, "k"));
  cv.tolerance = cpp11::as_cpp<double>(element(settings, "tolerance"));
  cv.threads = threads;
  cv.frame = frame_settings_from(cpp11::list(element(settings, "frame")));
  cv.balanced_folds = cpp11::as_cpp<bool>(element(settings, "balanced_folds"));
  cv.score_deviance = cpp11::as_cpp<bool>(element(settings, "score_deviance"));
  cv.worse_steps_to_stop = cpp11::as_cpp<int>(element(settings, "worse_steps_to_stop"));
  cv.step_rule = StepRuleFrom(cpp11::as_cpp<std::string>(element(settings, "step_rule")));
  const cpp11::integers seed_words(element(settings, "seed_words"));
  if (seed_words.size() != 2) throw std::invalid_argument("a run takes two seed words");
  cv.counts_seed = seed_words[0];
  cv.genes_seed = seed_words[1];
  const cpp11::doubles gammas(element(settings, "gammas"));
  cv.gammas.assign(gammas.begin(), gammas.end());
  // Given folds, one integer vector per experiment; none when absent.
  const cpp11::strings names(settings.names());
  for (R_xlen_t i = 0; i < settings.size(); ++i) {
    if (!(names[i] == "fold_ids")) continue;
    const cpp11::list fold_ids(settings[i]);
    for (R_xlen_t e = 0; e < fold_ids.size(); ++e) {
      const cpp11::integers fold_of(fold_ids[e]);
      cv.fold_ids.emplace_back(fold_of.begin(), fold_of.end());
    }
  }
  return cv;
}

RunOptions run_options_from(const cpp11::list& options) {
  RunOptions run;
  run.threads = cpp11::as_cpp<int>(element(options, "threads"));
  run.verbose = cpp11::as_cpp<bool>(element(options, "verbose"));
  run.progress = element(options, "progress");
  run.interrupt_after = cpp11::as_cpp<int>(element(options, "interrupt_after"));
  return run;
}

ProblemView::ProblemView(SEXP x, int nsamples, int ngenes, const cpp11::integers& labels)
    : x_(x), nsamples_(nsamples), ngenes_(ngenes) {
  // The R code has checked all of this; a mismatch here would read out of bounds.
  if (nsamples < 0 || ngenes < 0 || labels.size() != nsamples)
    throw std::invalid_argument("the data and labels do not have the stated sizes");
  if (TYPEOF(x) == EXTPTRSXP) {
    const HeldRows held(x);
    if (held.get() == nullptr) throw std::invalid_argument("the run's working matrix is released");
    if (!held->framed()) throw std::invalid_argument("the run's working matrix is not framed");
    if (held->nsamples() != nsamples || held->ngenes() != ngenes)
      throw std::invalid_argument("the data and labels do not have the stated sizes");
    held_ = held.get();
  } else {
    if (TYPEOF(x) != REALSXP ||
        Rf_xlength(x) != static_cast<R_xlen_t>(nsamples) * static_cast<R_xlen_t>(ngenes))
      throw std::invalid_argument("the data and labels do not have the stated sizes");
    values_ = REAL(x);  // here, on the calling thread (an ALTREP vector materialises)
  }
  labels_ = one_based_labels(labels);
}

brevane::Problem ProblemView::problem() const {
  if (held_) return held_->problem(labels_.data());
  brevane::Problem problem;
  problem.nsamples = nsamples_;
  problem.ngenes = ngenes_;
  problem.columns = values_;
  problem.labels = labels_.data();
  return problem;
}

namespace {

struct ProgressCall {
  SEXP function;
  double done, total;
};

// Runs inside R_ToplevelExec: an R error or an interrupt ends here, at the
// top-level context, instead of jumping over the run's C++ frames. The R
// function catches its own errors; only an interrupt gets through.
void CallProgress(void* data) {
  const ProgressCall* call = static_cast<const ProgressCall*>(data);
  SEXP done = PROTECT(Rf_ScalarReal(call->done));
  SEXP total = PROTECT(Rf_ScalarReal(call->total));
  SEXP expression = PROTECT(Rf_lang3(call->function, done, total));
  Rf_eval(expression, R_GlobalEnv);
  UNPROTECT(3);
}

void CheckInterrupt(void*) { R_CheckUserInterrupt(); }

}  // namespace

SessionObserver::SessionObserver(bool verbose, SEXP progress, int interrupt_after)
    : verbose_(verbose), progress_(progress), interrupt_after_(interrupt_after) {}

void SessionObserver::print(const std::string& text) {
  if (verbose_) Rprintf("%s", text.c_str());
}

void SessionObserver::progress(long long done, long long total) {
  // The hook throws rather than answer the next poll: a run whose chains
  // have all finished ends without polling again.
  if (interrupt_after_ >= 0 && done >= interrupt_after_) {
    stop_requested_ = true;
    throw brevane::RunInterrupted();
  }
  if (Rf_isNull(progress_) || stop_requested_) return;
  ProgressCall call{progress_, static_cast<double>(done), static_cast<double>(total)};
  // FALSE means the call did not return normally: the user pressed Ctrl-C
  // while the bar was drawn, so the run must stop.
  if (!R_ToplevelExec(CallProgress, &call)) stop_requested_ = true;
}

bool SessionObserver::interrupted() {
  if (stop_requested_) return true;
  // R_CheckUserInterrupt jumps when an interrupt is pending; the top-level
  // context catches the jump, and R_ToplevelExec returns FALSE.
  if (!R_ToplevelExec(CheckInterrupt, nullptr)) stop_requested_ = true;
  return stop_requested_;
}

cpp11::writable::list model_to_list(const brevane::FinalModel& model) {
  return cpp11::writable::list({
      "genes"_nm = cpp11::as_sexp(model.genes),
      "weights"_nm = cpp11::as_sexp(model.weights),
      "active"_nm = cpp11::as_sexp(model.active),
      "bias"_nm = cpp11::as_sexp(model.bias),
      "gamma"_nm = cpp11::as_sexp(model.gamma),
      "covariate_weights"_nm = cpp11::as_sexp(model.covariate_weights),
  });
}

}  // namespace glue

namespace {

// Flattens per-step vectors into one vector, step after step.
template <class T>
std::vector<T> Flatten(const std::vector<std::vector<T>>& rows) {
  std::vector<T> flat;
  for (const std::vector<T>& row : rows) flat.insert(flat.end(), row.begin(), row.end());
  return flat;
}

}  // namespace

namespace glue {

cpp11::writable::list counts_result_to_list(const brevane::CountsResult& result) {
  std::vector<int> order(result.order.begin(), result.order.end());
  return cpp11::writable::list({
      "grid"_nm = cpp11::as_sexp(result.grid),
      "counts"_nm = cpp11::as_sexp(result.counts),
      "order"_nm = cpp11::as_sexp(order),
      "errors"_nm = cpp11::as_sexp(result.errors),
      "best_grid_point"_nm = cpp11::as_sexp(result.best_grid_point),
      "best_gamma"_nm = cpp11::as_sexp(result.best_gamma),
      "best_error"_nm = cpp11::as_sexp(result.best_error),
      "model_sizes"_nm = cpp11::as_sexp(result.model_sizes),
      "persistence"_nm = cpp11::as_sexp(result.persistence),
  });
}

cpp11::writable::list genes_result_to_list(const brevane::GenesResult& result) {
  std::vector<int> step_sizes;
  for (const std::vector<int>& step : result.steps)
    step_sizes.push_back(static_cast<int>(step.size()));
  SEXP final_model = R_NilValue;
  cpp11::sexp model_list;
  if (result.has_final_model) {
    model_list = model_to_list(result.final_model);
    final_model = model_list;
  }
  return cpp11::writable::list({
      "grid"_nm = cpp11::as_sexp(result.grid),
      "step_genes"_nm = cpp11::as_sexp(Flatten(result.steps)),
      "step_sizes"_nm = cpp11::as_sexp(step_sizes),
      "error_sums"_nm = cpp11::as_sexp(Flatten(result.error_sums)),
      "step_rates"_nm = cpp11::as_sexp(result.step_rates),
      "deviance_sums"_nm = cpp11::as_sexp(Flatten(result.deviance_sums)),
      "step_deviance"_nm = cpp11::as_sexp(result.step_deviance),
      "best_grid_point"_nm = cpp11::as_sexp(result.best_grid_point),
      "fold_scores"_nm = cpp11::as_sexp(Flatten(result.fold_scores)),
      "step_se"_nm = cpp11::as_sexp(result.step_se),
      "best_step"_nm = cpp11::as_sexp(result.best_step),
      "chosen_step"_nm = cpp11::as_sexp(result.chosen_step),
      "chosen_gamma"_nm = cpp11::as_sexp(result.chosen_gamma),
      "best_gamma"_nm = cpp11::as_sexp(result.best_gamma),
      "best_rate"_nm = cpp11::as_sexp(result.best_rate),
      "stopped"_nm = cpp11::as_sexp(result.stopped),
      "stop_step"_nm = cpp11::as_sexp(result.stop_step),
      "final_model"_nm = final_model,
  });
}

}  // namespace glue

[[cpp11::register]] cpp11::writable::list run_counts_(SEXP x, int nsamples, int ngenes,
                                                      cpp11::integers labels, cpp11::list settings,
                                                      cpp11::list options) {
  return glue::translate_errors([&] {
    const glue::RunOptions run = glue::run_options_from(options);
    const brevane::CrossValidation cv = glue::cross_validation_from(settings, run.threads);
    const glue::ProblemView data(x, nsamples, ngenes, labels);
    const glue::CovariateView covariates(cpp11::list(glue::element(settings, "frame")), nsamples);
    glue::SessionObserver observer(run.verbose, run.progress, run.interrupt_after);
    return glue::counts_result_to_list(
        brevane::find_counts(covariates.add_to(data.problem()), cv, observer));
  });
}

[[cpp11::register]] cpp11::writable::list run_genes_(SEXP x, int nsamples, int ngenes,
                                                     cpp11::integers labels, cpp11::list settings,
                                                     int maxgenes, cpp11::integers ranking_genes,
                                                     cpp11::integers ranking_counts,
                                                     cpp11::list options) {
  return glue::translate_errors([&] {
    const glue::RunOptions run = glue::run_options_from(options);
    const brevane::CrossValidation cv = glue::cross_validation_from(settings, run.threads);
    const glue::ProblemView data(x, nsamples, ngenes, labels);
    const glue::CovariateView covariates(cpp11::list(glue::element(settings, "frame")), nsamples);
    const std::vector<brevane::RankingRow> ranking =
        glue::ranking_rows(ranking_genes, ranking_counts);
    glue::SessionObserver observer(run.verbose, run.progress, run.interrupt_after);
    return glue::genes_result_to_list(
        brevane::find_genes(covariates.add_to(data.problem()), cv, maxgenes, ranking, observer));
  });
}

[[cpp11::register]] cpp11::writable::list fit_all_samples_(SEXP x, int nsamples, int ngenes,
                                                           cpp11::integers labels, double gamma,
                                                           double tolerance, cpp11::list frame) {
  return glue::translate_errors([&] {
    const glue::ProblemView data(x, nsamples, ngenes, labels);
    const glue::CovariateView covariates(frame, nsamples);
    // The fit runs on a worker thread while this one answers Ctrl-C.
    glue::SessionObserver observer(false, R_NilValue, -1);
    return glue::model_to_list(brevane::fit_all_samples(covariates.add_to(data.problem()), gamma,
                                                        tolerance, glue::frame_settings_from(frame),
                                                        observer));
  });
}

// The model of a gene set (1-based gene numbers) fitted on all samples, as
// a forward selection fits its final model.
[[cpp11::register]] cpp11::writable::list fit_gene_set_(SEXP x, int nsamples, int ngenes,
                                                        cpp11::integers labels,
                                                        cpp11::integers genes, double gamma,
                                                        double tolerance, cpp11::list frame) {
  return glue::translate_errors([&] {
    const glue::ProblemView data(x, nsamples, ngenes, labels);
    const glue::CovariateView covariates(frame, nsamples);
    const std::vector<int> set(genes.begin(), genes.end());
    glue::SessionObserver observer(false, R_NilValue, -1);
    return glue::model_to_list(brevane::fit_gene_set(covariates.add_to(data.problem()), set, gamma,
                                                     tolerance, glue::frame_settings_from(frame),
                                                     observer));
  });
}

// The frame of x over all its samples, as the runs compute it: per gene the
// mean and the scale (0 for a gene the fits see as zeros), and the common
// scale that maps a gamma into the frame.
[[cpp11::register]] cpp11::writable::list column_frame_(cpp11::doubles x, int nsamples, int ngenes,
                                                        cpp11::integers labels,
                                                        cpp11::list settings) {
  return glue::translate_errors([&] {
    const glue::ProblemView data(x, nsamples, ngenes, labels);
    const brevane::ColumnFrame frame =
        brevane::column_frame(data.problem(), glue::frame_settings_from(settings));
    return cpp11::writable::list({
        "mean"_nm = cpp11::as_sexp(frame.mean),
        "scale"_nm = cpp11::as_sexp(frame.scale),
        "gamma_scale"_nm = cpp11::as_sexp(frame.gamma_scale),
        "tolerance_floor"_nm = cpp11::as_sexp(frame.tolerance_floor),
    });
  });
}

// A run's working matrix of nsamples x ngenes values, held by R; its
// finalizer frees it, as does working_release_(). Zeros until filled when
// `zeroed`; otherwise working_fill_matrix_() must fill it before anything
// reads it.
[[cpp11::register]] SEXP working_rows_(int nsamples, int ngenes, bool zeroed) {
  return glue::translate_errors([&]() -> SEXP {
    if (nsamples < 1 || ngenes < 1) throw std::invalid_argument("a working matrix needs values");
    glue::HeldRows held(new brevane::FramedRows(nsamples, ngenes, zeroed));
    return held;
  });
}

namespace {

brevane::FramedRows& HeldForFilling(SEXP rows) {
  glue::HeldRows held(rows);
  if (held.get() == nullptr) throw std::invalid_argument("the run's working matrix is released");
  if (held->framed()) throw std::invalid_argument("the run's working matrix is framed already");
  return *held;
}

}  // namespace

// Copies a block of raw values into the working matrix: block holds
// samples x genes values (genes x samples with genes_in_rows), column-major,
// for the given 1-based samples and genes.
[[cpp11::register]] void working_fill_(SEXP rows, cpp11::doubles block, cpp11::integers samples,
                                       cpp11::integers genes, bool genes_in_rows) {
  glue::translate_errors([&] {
    brevane::FramedRows& held = HeldForFilling(rows);
    const R_xlen_t nblock_samples = samples.size();
    const R_xlen_t nblock_genes = genes.size();
    if (block.size() != nblock_samples * nblock_genes)
      throw std::invalid_argument("the block does not have the stated sizes");
    for (R_xlen_t i = 0; i < nblock_samples; ++i)
      if (samples[i] < 1 || samples[i] > held.nsamples())
        throw std::invalid_argument("a block's sample is not a sample of the data");
    for (R_xlen_t j = 0; j < nblock_genes; ++j)
      if (genes[j] < 1 || genes[j] > held.ngenes())
        throw std::invalid_argument("a block's gene is not a gene of the data");
    const double* values = REAL(block);
    for (R_xlen_t i = 0; i < nblock_samples; ++i) {
      double* row = held.row(samples[i]);
      for (R_xlen_t j = 0; j < nblock_genes; ++j)
        row[genes[j]] =
            genes_in_rows ? values[j + nblock_genes * i] : values[i + nblock_samples * j];
    }
  });
}

// Fills the whole working matrix from R's dense matrix x (samples x genes,
// or genes x samples with genes_in_rows), on up to `threads` threads. With
// screen_columns, a samples x genes x is kept alive with the working
// matrix, whose inactive-gene screen reads its columns.
[[cpp11::register]] void working_fill_matrix_(SEXP rows, cpp11::doubles x, bool genes_in_rows,
                                              int threads, bool screen_columns) {
  glue::translate_errors([&] {
    brevane::FramedRows& held = HeldForFilling(rows);
    if (x.size() != static_cast<R_xlen_t>(held.nsamples()) * held.ngenes())
      throw std::invalid_argument("the matrix does not have the working matrix's sizes");
    const double* values = REAL(x);  // here, on the calling thread
    held.fill(values, genes_in_rows, threads);
    if (screen_columns && !genes_in_rows) {
      R_SetExternalPtrProtected(rows, x);
      held.read_screen_from(values);
    }
  });
}

// What the checks and the grid need of the raw values, from one pass over
// the working matrix, then the matrix framed in place, each on up to
// `threads` threads: per gene the sums over the positive samples (labels 1)
// and over the others, as class_sums_() sums them, whether all its values
// are equal, and the frame of column_frame_(); over all values the smallest
// and the largest, how many are not finite and the first of these in R's
// column-major order (its sample, gene and value).
[[cpp11::register]] cpp11::writable::list working_frame_(SEXP rows, cpp11::integers labels,
                                                         cpp11::list settings, int threads) {
  return glue::translate_errors([&] {
    brevane::FramedRows& held = HeldForFilling(rows);
    const int ngenes = held.ngenes();
    if (labels.size() != held.nsamples())
      throw std::invalid_argument("the labels do not match the data");
    const brevane::RawSummary summary =
        held.summary(glue::one_based_labels(labels).data(), threads);
    cpp11::writable::doubles positive(ngenes), negative(ngenes);
    cpp11::writable::logicals constant(ngenes);
    for (int g = 0; g < ngenes; ++g) {
      positive[g] = summary.positive[static_cast<std::size_t>(g)];
      negative[g] = summary.negative[static_cast<std::size_t>(g)];
      constant[g] = cpp11::r_bool(summary.constant[static_cast<std::size_t>(g)] != 0);
    }
    held.frame(glue::frame_settings_from(settings), threads);
    const brevane::ColumnFrame& frame = held.column_frame();
    return cpp11::writable::list({
        "positive"_nm = positive,
        "negative"_nm = negative,
        "constant"_nm = constant,
        "mean"_nm = cpp11::as_sexp(frame.mean),
        "scale"_nm = cpp11::as_sexp(frame.scale),
        "gamma_scale"_nm = cpp11::as_sexp(frame.gamma_scale),
        "tolerance_floor"_nm = cpp11::as_sexp(frame.tolerance_floor),
        "lowest"_nm = cpp11::as_sexp(summary.lowest),
        "highest"_nm = cpp11::as_sexp(summary.highest),
        "nonfinite"_nm = cpp11::as_sexp(static_cast<double>(summary.nonfinite)),
        "first_nonfinite"_nm = cpp11::as_sexp(std::vector<double>{
            static_cast<double>(summary.first_nonfinite_sample),
            static_cast<double>(summary.first_nonfinite_gene), summary.first_nonfinite_value}),
    });
  });
}

// Frees the working matrix now, before R collects its pointer.
[[cpp11::register]] void working_release_(SEXP rows) {
  glue::translate_errors([&] {
    glue::HeldRows held(rows);
    held.reset();
    R_SetExternalPtrProtected(rows, R_NilValue);  // the input it read, if any
  });
}

// Per gene of x (samples x genes, column-major), read where it lies: the
// sum of its values over the positive samples (labels 1) and over the
// others, and whether all its values are equal. The sums run over the
// samples in ascending order in extended precision, as colSums() sums, so
// that the derived gamma grid keeps its bits; no copy of x is made.
[[cpp11::register]] cpp11::writable::list class_sums_(cpp11::doubles x, int nsamples, int ngenes,
                                                      cpp11::integers labels) {
  return glue::translate_errors([&] {
    if (nsamples < 0 || ngenes < 0 ||
        x.size() != static_cast<R_xlen_t>(nsamples) * static_cast<R_xlen_t>(ngenes) ||
        labels.size() != nsamples)
      throw std::invalid_argument("the data and labels do not have the stated sizes");
    const double* values = REAL(x);
    const int* label = INTEGER(labels);
    cpp11::writable::doubles positive(ngenes), negative(ngenes);
    cpp11::writable::logicals constant(ngenes);
    const std::size_t n = static_cast<std::size_t>(nsamples);
    for (int g = 0; g < ngenes; ++g) {
      const double* column = values + n * static_cast<std::size_t>(g);
      long double in_positive = 0.0L, in_negative = 0.0L;
      bool all_equal = true;
      for (std::size_t s = 0; s < n; ++s) {
        if (label[s] == 1)
          in_positive += column[s];
        else
          in_negative += column[s];
        if (column[s] != column[0]) all_equal = false;
      }
      positive[g] = static_cast<double>(in_positive);
      negative[g] = static_cast<double>(in_negative);
      constant[g] = cpp11::r_bool(all_equal);
    }
    return cpp11::writable::list(
        {"positive"_nm = positive, "negative"_nm = negative, "constant"_nm = constant});
  });
}

// x (samples x genes, column-major) with every value framed as the runs'
// working matrices hold it, for chains that run in other processes; its
// attribute gamma_scale maps a gamma in the data's units into the frame.
[[cpp11::register]] cpp11::writable::doubles framed_columns_(cpp11::doubles x, int nsamples,
                                                             int ngenes, cpp11::integers labels,
                                                             cpp11::list settings) {
  return glue::translate_errors([&] {
    const glue::ProblemView data(x, nsamples, ngenes, labels);
    const brevane::Problem problem = data.problem();
    const brevane::ColumnFrame frame =
        brevane::column_frame(problem, glue::frame_settings_from(settings));
    cpp11::writable::doubles out(static_cast<R_xlen_t>(nsamples) * ngenes);
    double* to = REAL(out);
    const std::size_t n = static_cast<std::size_t>(nsamples);
    for (int g = 1; g <= ngenes; ++g)
      for (int s = 1; s <= nsamples; ++s)
        to[n * static_cast<std::size_t>(g - 1) + (s - 1)] = frame.framed(g, problem.value(s, g));
    out.attr("dim") = cpp11::writable::integers({nsamples, ngenes});
    out.attr("gamma_scale") = cpp11::as_sexp(frame.gamma_scale);
    out.attr("tolerance_floor") = cpp11::as_sexp(frame.tolerance_floor);
    return out;
  });
}

// Decision values sum_g w[g] x[s, g] - bias, summed over the given genes in
// ascending order exactly as the library's validation sums them, so that
// they agree bitwise with the values behind its error counts; with
// covariates (samples x covariates, coded and centred, column-major) their
// terms sum_c covariate_weights[c] z[s, c] come after the genes', as there.
[[cpp11::register]] cpp11::writable::doubles link_values_(cpp11::doubles x, int nsamples,
                                                          int ngenes, cpp11::integers genes,
                                                          cpp11::doubles weights, double bias,
                                                          cpp11::doubles covariates,
                                                          cpp11::doubles covariate_weights) {
  return glue::translate_errors([&] {
    if (x.size() != static_cast<R_xlen_t>(nsamples) * static_cast<R_xlen_t>(ngenes) ||
        genes.size() != weights.size() ||
        covariates.size() != static_cast<R_xlen_t>(nsamples) * covariate_weights.size())
      throw std::invalid_argument("the data and the model do not have the stated sizes");
    const int ncovariates = static_cast<int>(covariate_weights.size());
    const double* z = ncovariates > 0 ? REAL(covariates) : nullptr;
    const double* v = ncovariates > 0 ? REAL(covariate_weights) : nullptr;
    for (R_xlen_t i = 0; i < genes.size(); ++i)
      if (genes[i] < 1 || genes[i] > ngenes || (i > 0 && genes[i] <= genes[i - 1]))
        throw std::invalid_argument("the model's genes are not ascending column numbers");
    const double* values = REAL(x);
    std::vector<double> link(static_cast<std::size_t>(nsamples), 0.0);
    const std::size_t n = static_cast<std::size_t>(nsamples);
    const int* model = INTEGER(genes);
    const double* w = REAL(weights);
    const int nterms = static_cast<int>(genes.size());
    for (int s = 0; s < nsamples; ++s) {
      link[static_cast<std::size_t>(s)] = brevane::decision_value(
          nterms,
          [&](int t) {
            return w[t] *
                   values[static_cast<std::size_t>(s) + n * static_cast<std::size_t>(model[t] - 1)];
          },
          ncovariates,
          [&](int c) {
            return v[c - 1] * z[static_cast<std::size_t>(s) + n * static_cast<std::size_t>(c - 1)];
          },
          bias);
    }
    return cpp11::writable::doubles(cpp11::as_sexp(link));
  });
}
