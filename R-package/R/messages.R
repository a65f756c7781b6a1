# What a run learns from the machine (the cores it may use) and what it
# tells the user beyond its results: readable progress lines under
# `verbose = TRUE` and warnings about results that say nothing.

# --- cores -----------------------------------------------------------------

#' Cores this process may use
#'
#' The number of CPUs the fits of a run can keep busy, as
#' [parallelly::availableCores()] counts them: the smallest of the machine's
#' cores, this process's CPU affinity (`taskset`, a batch scheduler's CPU
#' set), its cgroup's CPU set and quota (containers), the option `mc.cores`
#' (environment variable `MC_CORES`), the CPUs a batch scheduler granted the
#' job (`SLURM_CPUS_PER_TASK`, `PBS_NUM_PPN`, `NSLOTS`, `LSB_DJOB_NUMPROC`,
#' ...), and at most 2 when R CMD check limits the cores (the environment
#' variable `_R_CHECK_LIMIT_CORES_`). 1 where nothing is known.
#'
#' @return A whole number of at least 1.
#' @seealso [default_threads()], which uses it.
#' @examples
#' available_cores()
#' @export
available_cores <- function() {
  cores <- parallelly::availableCores()
  cores <- as.integer(cores[[1]])
  if (is.na(cores) || cores < 1L) 1L else cores
}

# --- verbose ---------------------------------------------------------------

# Whether the library's own console lines are wanted.
library_lines <- function(options) identical(options$verbose, "library")

# Whether the package's readable lines are wanted.
readable_lines <- function(options) isTRUE(options$verbose)

# One readable line as a message, so that suppressMessages() silences it.
say <- function(format, ...) message(sprintf(format, ...))

# Under verbose = TRUE, the thread count when it exceeds the cores this
# process may use (allowed: the results are the same, only slower).
say_threads <- function(options) {
  if (!readable_lines(options) || !is.null(options$bpparam)) return(invisible())
  cores <- available_cores()
  if (options$threads > cores) {
    say("threads: %d, more than the %d core%s this process may use", options$threads, cores,
        if (cores == 1) "" else "s")
  }
  invisible()
}

# One line per experiment of a ranking run, then the ranking's gist.
say_ranking <- function(ranking) {
  run <- ranking_run(ranking)
  ngammas <- length(run$grid)
  for (e in seq_along(run$best_gamma)) {
    point <- run$best_grid_point[[e]]
    if (is.na(point)) {
      say("experiment %d: no grid point", e)
    } else {
      say("experiment %d: error %s at gamma %s (grid point %d of %d)", e,
          format_number(run$best_error[[e]]), format_number(run$best_gamma[[e]]), point, ngammas)
    }
  }
  selected <- sum(ranking$count > 0)
  say("ranking: %d of %d genes selected at least once%s", selected, nrow(ranking),
      if (selected) sprintf("; top %s (count %d)", ranking$gene[1], ranking$count[1]) else "")
}

# One line per forward-selection step, then the outcome.
say_selection <- function(selection) {
  steps <- selection$steps
  best <- Inf
  for (m in seq_len(nrow(steps))) {
    rate <- steps$error[m]
    note <- if (is.na(rate)) "" else if (rate < best) ", best so far" else if (rate > best) ", worse" else ""
    if (!is.na(rate) && rate < best) best <- rate
    if (is.na(rate)) {
      say("step %d: %d gene%s (+ %s), no grid point", m, m, if (m == 1) "" else "s",
          steps$gene[m])
    } else {
      say("step %d: %d gene%s (+ %s), error %s at gamma %s%s", m, m, if (m == 1) "" else "s",
          steps$gene[m], format_number(rate), format_number(steps$gamma[m]), note)
    }
  }
  if (selection$stopped) {
    say("stop rule fired at step %d; best step %d", selection$stop_step, selection$best_step)
  } else {
    say("stop rule did not fire within %d steps; best step %d", selection$maxgenes,
        selection$best_step)
  }
  if (!is.null(selection$model)) {
    say("model: %d gene%s at gamma %s (%s)", length(selection$model$coefficients),
        if (length(selection$model$coefficients) == 1) "" else "s",
        format_number(selection$model$gamma),
        if (selection$model_source == "final") "final model" else "refit of the best step")
  }
}

# --- warnings --------------------------------------------------------------

warn_brevane <- function(class, message, call) {
  condition <- structure(
    class = c(class, "brevane_warning", "warning", "condition"),
    list(message = message, call = call)
  )
  warning(condition)
}

# Selection counts all 0: no fold model at any experiment's best gamma holds
# a gene, so the ranking orders nothing. When the fold models at every grid
# point are empty too, no fit left the empty model at all.
warn_empty_models <- function(ranking, problem, cv, call) {
  if (any(ranking$count > 0)) return(invisible())
  run <- ranking_run(ranking)
  flat <- all(run$model_sizes == 0)
  derived_max <- derive_gamma_max(problem, cv$k)
  warn_brevane("brevane_empty_models", sprintf(paste(
    "%s, so the error rates and the selection counts of 0 say nothing about the genes.",
    "Likely causes: `tolerance` too large (%s); a gamma grid above the data's gamma_max",
    "(the grid runs from %s to %s; the data's gamma_max is %s: lower `gamma_min` and",
    "`gamma_max`, or leave them to be derived); or values of `x` too small (largest",
    "magnitude %s: rescale `x`)."),
    if (flat) "Every fold model at every grid point is empty (no gene entered any fit)"
    else "Every fold model at each experiment's best gamma is empty",
    format_number(cv$tolerance), format_number(min(run$grid)), format_number(max(run$grid)),
    format_number(derived_max), format_number(max(abs(problem$x)))), call)
}

# The selection's model holds no gene: its step's error is that of the bias
# alone, and says nothing about the genes.
warn_empty_selection <- function(model, problem, cv, grid, call) {
  warn_brevane("brevane_empty_models", sprintf(paste(
    "The selected model is empty (no gene entered it at gamma %s), so the selection's",
    "error rate says nothing about the genes. Likely causes: `tolerance` too large (%s); a",
    "gamma grid above the data's gamma_max (the grid runs from %s to %s; the data's",
    "gamma_max is %s: lower `gamma_min` and `gamma_max`, or rank these data with",
    "findcounts() and leave the grid to be derived); or `x` without information about `y`."),
    format_number(model$gamma), format_number(cv$tolerance), format_number(min(grid)),
    format_number(max(grid)), format_number(derive_gamma_max(problem, cv$k, run_frame(cv)))),
    call)
}

# --- values ----------------------------------------------------------------

# Values whose magnitude makes the fits' sums overflow: the gradient and the
# curvature of a coordinate step sum up to nsamples terms of x and x^2, and
# the decision values sum weights times x. Below this bound the sums of
# squares stay finite.
largest_safe_value <- function(nsamples) sqrt(.Machine$double.xmax / max(1, nsamples))

check_magnitude <- function(values, arg, call) {
  # The extremes give the largest magnitude without a copy of the data.
  largest <- max(-min(values), max(values))
  bound <- largest_safe_value(nrow(values))
  if (largest > bound) {
    abort_input(sprintf(paste(
      "`%s` has values up to %s in magnitude, beyond %s: the fits' sums and decision",
      "values would overflow. Rescale `%s` (divide it by a constant or take logarithms)."),
      arg, format_number(largest), format_number(bound, 3), arg), call)
  }
}
