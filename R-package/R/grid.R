# The gamma grid beyond the default equal steps: an explicit grid
# (`gammas`), a log-spaced one (`grid = "log"`), and the warning when the
# best gamma sits at an end of the grid.

grid_kinds <- c("equal", "log")

# An explicit grid: finite, non-negative numbers in the order to try them.
check_gammas <- function(gammas, call) {
  if (is.null(gammas)) return(NULL)
  if (!is.numeric(gammas) || !length(gammas) || !is.null(dim(gammas)) ||
      anyNA(gammas) || any(!is.finite(gammas)) || any(gammas < 0)) {
    abort_input(sprintf(paste(
      "`gammas` must be a numeric vector of finite, non-negative penalties (the grid, in",
      "the order to try them); got %s."),
      if (is.numeric(gammas) && length(gammas) > 1) {
        bad <- which(is.na(gammas) | !is.finite(gammas) | gammas < 0)
        if (length(bad)) sprintf("%s at position %d", format(gammas[bad[1]]), bad[1])
        else describe_value(gammas)
      } else describe_value(gammas)), call)
  }
  as.double(unname(gammas))
}

# An explicit grid replaces the other grid settings; giving both is a
# contradiction, not a preference.
check_grid_conflict <- function(gammas, gamma_min, gamma_max, ngammas_given, grid_given, call) {
  if (is.null(gammas)) return(invisible())
  others <- c("gamma_min", "gamma_max", "ngammas", "grid")[
    c(!is.null(gamma_min), !is.null(gamma_max), ngammas_given, grid_given)]
  if (length(others)) {
    abort_input(sprintf(
      "`gammas` gives the whole grid; leave out %s, or leave out `gammas`.",
      paste0("`", others, "`", collapse = " and ")), call)
  }
}

# The settings of an explicit or log grid on top of check_cross_validation()'s.
resolve_grid <- function(cv, gammas, grid, call) {
  if (!is.null(gammas)) {
    cv$ngammas <- length(gammas)
    cv$gamma_min <- min(gammas)
    cv$gamma_max <- max(gammas)
    cv$grid_derived <- FALSE
    cv$gamma_min_derived <- FALSE
    cv$grid <- "explicit"
    cv$gammas <- gammas
    return(cv)
  }
  cv$grid <- grid
  cv$gammas <- NULL
  if (identical(grid, "log") && cv$ngammas > 1 && !(cv$gamma_min > 0)) {
    abort_input(sprintf(
      "`grid = \"log\"` needs a positive `gamma_min`; got %s.", format(cv$gamma_min)), call)
  }
  cv
}

# What the library is given as CrossValidation::gammas: empty for its own
# equal-step grid (so the default runs are those of the C entry points).
explicit_gammas <- function(cv) {
  grid <- cv$grid %||% "equal"
  if (identical(grid, "explicit")) return(cv$gammas)
  if (identical(grid, "log") && cv$ngammas > 1) {
    values <- exp(seq(log(cv$gamma_min), log(cv$gamma_max), length.out = cv$ngammas))
    values[c(1, cv$ngammas)] <- c(cv$gamma_min, cv$gamma_max)
    return(values)
  }
  numeric()
}

# Which end of the grid (by value) holds the smallest of `errors` (one per
# grid point), strictly below every other point's: "smallest", "largest" or
# NA. A tie with an inner point says nothing about the grid's reach (the
# first of tied points wins, which would favour the first end tried).
grid_end <- function(errors, grid) {
  ok <- !is.na(errors)
  if (length(grid) < 2 || sum(ok) < 2 || min(grid) == max(grid)) return(NA_character_)
  best <- min(errors[ok])
  at <- which(ok & errors == best)
  if (length(at) != 1) return(NA_character_)
  if (grid[at] == min(grid) && sum(grid == min(grid)) == 1) return("smallest")
  if (grid[at] == max(grid) && sum(grid == max(grid)) == 1) return("largest")
  NA_character_
}

# The advice for a best gamma at an end of the grid.
grid_end_advice <- function(end, parameters) {
  explicit <- identical(parameters$grid, "explicit")
  if (end == "smallest") {
    sprintf("the smallest of the grid (%s): a smaller gamma may do better; %s.",
            format_number(parameters$gamma_min),
            if (explicit) "add smaller values to `gammas`" else "lower `gamma_min`")
  } else {
    sprintf("the largest of the grid (%s): a larger gamma may do better; %s.",
            format_number(parameters$gamma_max),
            if (explicit) "add larger values to `gammas`" else "raise `gamma_max`")
  }
}

# Whether the best gamma sits at the smallest end of a grid whose gamma_min
# took its default, a twentieth of gamma_max. On expression data a run's
# ranking and steps mostly do best there, and a grid reaching 2.5 or 5 times
# lower did not select better: brevane()'s held-out error in nested
# cross-validation on five public sets was the same or higher on four of
# them (bench/README.md, "The grid's smallest gamma"). So the selection and
# brevane() do not advise it; findcounts() alone, whose counts are taken
# there, still does.
routine_grid_end <- function(errors, grid, parameters) {
  isTRUE(parameters$gamma_min_derived) && identical(grid_end(errors, grid), "smallest")
}

grid_end_note <- function(what, errors, grid, parameters) {
  end <- grid_end(errors, grid)
  if (is.na(end)) return(NULL)
  sprintf("%s %s", what, grid_end_advice(end, parameters))
}

# For print(), summary() and the run's warning: where the mean validation
# error over the experiments is smallest.
ranking_grid_note <- function(run) {
  grid_end_note("The gamma with the smallest mean validation error is", colMeans(run$errors),
                run$grid, run$parameters)
}

selection_grid_note <- function(selection) {
  if (selection$best_step < 1) return(NULL)
  errors <- selection$cv_errors[selection$best_step, ]
  if (routine_grid_end(errors, selection$grid, selection$parameters)) return(NULL)
  grid_end_note("The best step's gamma is", errors, selection$grid, selection$parameters)
}
