# Argument checks. Every argument is checked here, in R, before any compiled
# code runs; a failed check is an error of class "brevane_input_error" whose
# message names the argument and says what was expected.

abort_input <- function(message, call) {
  condition <- structure(
    class = c("brevane_input_error", "error", "condition"),
    list(message = message, call = call)
  )
  stop(condition)
}

# A short description of a value for error messages.
describe_value <- function(value) {
  if (is.null(value)) return("NULL")
  if (is.function(value)) return("a function")
  if (!is.atomic(value)) return(paste0("an object of class ", class(value)[1]))
  if (length(value) != 1) {
    return(sprintf("a %s vector of length %d", typeof(value), length(value)))
  }
  if (is.na(value)) return("NA")
  if (is.character(value)) return(sprintf("\"%s\"", value))
  format(value, digits = 15)
}

quote_names <- function(names, max = 5) {
  shown <- sprintf("'%s'", utils::head(names, max))
  if (length(names) > max) shown <- c(shown, sprintf("... (%d in all)", length(names)))
  paste(shown, collapse = ", ")
}

is_single_number <- function(value) {
  is.numeric(value) && length(value) == 1 && !is.na(value) && is.finite(value)
}

check_whole_number <- function(value, arg, min, max = .Machine$integer.max,
                               call, what = NULL) {
  ok <- is_single_number(value) && value == round(value) && value >= min && value <= max
  if (!ok) {
    too_large <- is_single_number(value) && value > max
    range <- if (max == .Machine$integer.max && !too_large) {
      sprintf("of at least %d", as.integer(min))
    } else {
      sprintf("from %d to %d", as.integer(min), as.integer(max))
    }
    abort_input(sprintf("`%s` must be a whole number %s%s; got %s.",
                        arg, range, if (is.null(what)) "" else paste0(" ", what),
                        describe_value(value)), call)
  }
  as.integer(value)
}

check_gamma <- function(value, arg, call, allow_null = TRUE) {
  if (is.null(value) && allow_null) return(NULL)
  if (!is_single_number(value) || value < 0) {
    abort_input(sprintf("`%s` must be a single non-negative finite number; got %s.",
                        arg, describe_value(value)), call)
  }
  as.double(value)
}

check_tolerance <- function(value, call) {
  if (!is_single_number(value) || value <= 0) {
    abort_input(sprintf("`tolerance` must be a single positive finite number; got %s.",
                        describe_value(value)), call)
  }
  as.double(value)
}

check_flag <- function(value, arg, call) {
  if (!is.logical(value) || length(value) != 1 || is.na(value)) {
    abort_input(sprintf("`%s` must be TRUE or FALSE; got %s.", arg, describe_value(value)),
                call)
  }
  value
}

check_dots_empty <- function(call, ...) {
  if (...length() == 0) return(invisible())
  names <- ...names()
  if (is.null(names)) names <- rep("", ...length())
  named <- names[names != ""]
  message <- if (length(named)) {
    sprintf("Unknown argument%s %s.", if (length(named) > 1) "s" else "",
            paste0("`", named, "`", collapse = ", "))
  } else {
    sprintf("Unexpected unnamed argument%s: settings after `y` must be given by name.",
            if (...length() > 1) "s" else "")
  }
  abort_input(message, call)
}

# The cross-validation settings, with the gamma grid resolved against the
# data (see derive_gamma_max()).
check_cross_validation <- function(problem, nexperiments, gamma_min, gamma_max, ngammas, k,
                                   tolerance, call, frame = exact_frame()) {
  nexperiments <- check_whole_number(nexperiments, "nexperiments", 1, call = call)
  ngammas <- check_whole_number(ngammas, "ngammas", 1, call = call)
  k <- check_whole_number(k, "k", 2, call = call, what = "(the number of folds)")
  # More folds than samples leave folds with nothing to test, and the run's
  # work and memory grow with k.
  if (k > problem$nsamples) {
    abort_input(sprintf(
      "`k` must not exceed the number of samples (%d); got %d folds.", problem$nsamples, k),
      call)
  }
  tolerance <- check_tolerance(tolerance, call)
  gamma_min <- check_gamma(gamma_min, "gamma_min", call)
  gamma_max <- check_gamma(gamma_max, "gamma_max", call)
  derived <- is.null(gamma_max)
  if (derived) {
    gamma_max <- derive_gamma_max(problem, k, frame)
    if (!(gamma_max > 0)) {
      abort_input(paste(
        "`x` gives no gene a gradient at the bias-only model (no gene differs between",
        "the classes), so no gamma grid can be derived; give `gamma_min` and `gamma_max`."
      ), call)
    }
  }
  if (is.null(gamma_min)) gamma_min <- gamma_max / 20
  if (gamma_min > gamma_max) {
    abort_input(sprintf(
      "`gamma_min` (%s) must not exceed `gamma_max` (%s%s).", format(gamma_min),
      format(gamma_max), if (derived) ", derived from the data" else ""
    ), call)
  }
  c(list(nexperiments = nexperiments, gamma_min = gamma_min, gamma_max = gamma_max,
         ngammas = ngammas, k = k, tolerance = tolerance, grid_derived = derived), frame)
}

# The frame the fits run in (see ?findcounts, "Centring and scaling"): both
# FALSE is the exact mode.
check_frame <- function(center, standardize, call) {
  list(center = check_flag(center, "center", call),
       standardize = check_flag(standardize, "standardize", call))
}

exact_frame <- function() list(center = FALSE, standardize = FALSE)

is_exact_frame <- function(frame) !isTRUE(frame$center) && !isTRUE(frame$standardize)

# With BPPARAM, `threads` counts threads per worker and defaults to one
# (BiocParallel's one core per worker) unless the caller gave it.
check_run_options <- function(threads, threads_given, verbose, progress, BPPARAM, call) {
  BPPARAM <- check_bpparam(BPPARAM, call)
  if (!is.null(BPPARAM) && !threads_given) threads <- 1L
  list(
    threads = check_whole_number(threads, "threads", 1, call = call),
    verbose = check_flag(verbose, "verbose", call),
    progress = check_flag(progress, "progress", call),
    bpparam = BPPARAM
  )
}
