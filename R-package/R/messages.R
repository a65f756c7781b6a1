# What a run tells the user beyond its results: the library's console lines
# or the package's readable lines under `verbose`.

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
  kept <- sprintf("selected step %d (step rule \"%s\"; lowest score at step %d)",
                  selection$best_step, selection$step_rule, selection$min_step)
  if (selection$stopped) {
    say("stop rule fired at step %d; %s", selection$stop_step, kept)
  } else {
    say("stop rule did not fire within %d steps; %s", selection$maxgenes, kept)
  }
  if (!is.null(selection$model)) {
    say("model: %d gene%s at gamma %s (%s)", length(selection$model$coefficients),
        if (length(selection$model$coefficients) == 1) "" else "s",
        format_number(selection$model$gamma),
        if (selection$model_source == "final") "final model" else "refit of the best step")
  }
}
