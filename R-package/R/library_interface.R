# Calling the library: the settings and options a run hands it, progress
# bars, interrupts and errors.

# An R function(done, total) for the library's progress reports, or NULL.
# The bar belongs to `envir` (the exported function's frame), so it goes
# away with it however the run ends.
progress_reporter <- function(show, label, total, envir) {
  if (is.function(show)) return(show)
  if (!isTRUE(show)) return(NULL)
  bar <- cli::cli_progress_bar(label, total = total, clear = TRUE, .envir = envir)
  structure(function(done, total) {
    tryCatch({
      cli::cli_progress_update(id = bar, set = done, .envir = envir)
      TRUE
    }, error = function(e) FALSE)
  }, bar = bar, envir = envir)
}

# Ends a run's progress bar (the next run of brevane() shows its own).
progress_done <- function(reporter) {
  bar <- attr(reporter, "bar")
  if (!is.null(bar)) cli::cli_progress_done(id = bar, .envir = attr(reporter, "envir"))
}

# The message of the error that stands for an interrupted run, as the glue
# raises it (kInterruptedMessage in glue.cpp).
interrupted_message <- function() "interrupted"

# Evaluates a call into the library. An interrupted run comes back from the
# glue as an R error "interrupted" and is raised again with the classes
# "brevane_interrupted" and "interrupt" (so handlers for either see it) and
# "error" (so that code guarding a run with error handlers, test harnesses
# included, sees it as the failed call it is). Other failures keep their
# message and get the user's call.
call_library <- function(expr, call) {
  tryCatch(expr, error = function(e) {
    message <- conditionMessage(e)
    condition <- if (identical(message, interrupted_message())) {
      structure(
        class = c("brevane_interrupted", "interrupt", "error", "condition"),
        list(message = message, call = call)
      )
    } else {
      structure(
        class = c("brevane_library_error", "error", "condition"),
        list(message = message, call = call)
      )
    }
    stop(condition)
  })
}

# Collects R's garbage before a library call that makes its working copy of
# the data. The checks leave vectors the size of the gene count behind (a
# hundredth of the data each on a hundred samples); R cannot see the
# memory the library allocates outside its heap, so it would keep them
# through the whole run, on top of the copy. A minor collection takes well
# under a millisecond.
collect_before_copy <- function() invisible(gc(full = FALSE))

# Collects R's garbage between the checks that run beside the working
# matrix: each leaves a few vectors the size of the gene count, and
# collected at once, the next check's vectors take their memory instead of
# piling up on top of the copy. A minor collection takes well under a
# millisecond.
collect_between_checks <- function() invisible(gc(full = FALSE))

# Evaluates a run, turning an interrupt anywhere in it (in R code, in a
# back-end's start) into the package's "brevane_interrupted" error; one the
# library raised passes as it is.
as_brevane_interrupt <- function(expr, call) {
  tryCatch(expr, interrupt = function(e) {
    if (inherits(e, "brevane_interrupted")) stop(e)
    call_library(stop(interrupted_message()), call)
  })
}

# The checked settings of a run as the library takes them, one named list
# (read by cross_validation_from() in glue.cpp).
library_settings <- function(cv) {
  list(nexperiments = as.integer(cv$nexperiments), gamma_min = as.double(cv$gamma_min),
       gamma_max = as.double(cv$gamma_max), ngammas = as.integer(cv$ngammas),
       k = as.integer(cv$k), tolerance = as.double(cv$tolerance),
       frame = run_frame(cv),
       # Balanced folds in the default mode; an explicit setting (the tests')
       # takes precedence.
       balanced_folds = cv$balanced_folds %||% !is_exact_frame(cv),
       score_deviance = cv$score_deviance %||% !is_exact_frame(cv),
       worse_steps_to_stop = as.integer(cv$worse_steps_to_stop %||% 4L),
       step_rule = cv$step_rule %||% "min",
       seed_words = seed_words(cv$seed), gammas = as.double(explicit_gammas(cv)),
       fold_ids = lapply(cv$foldid, as.integer))
}

# The frame settings of a run's parameters (or of a frame), as the library
# reads them (frame_settings_from() in glue.cpp), with the coded covariates
# the parameters carry (CovariateView in glue.cpp).
run_frame <- function(cv) {
  frame <- list(center = isTRUE(cv$center), standardize = isTRUE(cv$standardize))
  # The solver of the fits in a frame, named only when a run (a test or a
  # benchmark) asks for one other than the library's default.
  if (!is.null(cv$solver)) frame$solver <- cv$solver
  # The coded covariates, or their matrix when `cv` is such a frame already.
  covariates <- cv$covariates
  if (!is.null(covariates)) {
    frame$covariates <- if (is.matrix(covariates)) covariates else covariates$matrix
  }
  frame
}

# The options of a run in this process (read by run_options_from() in
# glue.cpp).
library_options <- function(options, progress) {
  list(threads = as.integer(options$threads), verbose = library_lines(options),
       progress = progress, interrupt_after = run_hooks(options)$interrupt_after)
}

# The test hooks of a run, which only the tests set, as options$hooks:
# interrupt_after (the run reports an interrupt once that many fits have
# finished; -1 for never) and fail_chain (that chain fails on its worker, a
# negative one ends the worker's process; 0 for none).
run_hooks <- function(options) {
  hooks <- options$hooks
  list(interrupt_after = as.integer(hooks$interrupt_after %||% -1L),
       fail_chain = as.integer(hooks$fail_chain %||% 0L))
}

# Test hooks: failures raised inside the glue that take the same error
# translation as a run.
simulate_allocation_failure <- function() {
  call_library(alloc_failure_hook_(2^62), sys.call())
}

simulate_fatal_error <- function() call_library(fatal_error_hook_(), sys.call())

# f (findcounts, findgenes, brevane, brevane_fit) with the fits in a frame
# taking the given solver, for the tests and benchmarks that compare the
# two: "cyclic" (the default) or "max_violator" (the exact mode's steps,
# which a frame's run then takes on the framed values).
with_solver <- function(f, solver) {
  ns <- asNamespace("brevane")
  env <- new.env(parent = ns)
  env$rank_genes <- function(problem, cv, ...) ns$rank_genes(problem, c(cv, solver = solver), ...)
  env$select_genes <- function(problem, ranking, cv, ...) {
    ns$select_genes(problem, ranking, c(cv, solver = solver), ...)
  }
  env$check_frame <- function(...) c(ns$check_frame(...), solver = solver)
  environment(f) <- env
  f
}
