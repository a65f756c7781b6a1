# Argument checks. Every argument is checked here, in R, before any compiled
# code runs; a failed check is an error of class "brevane_input_error" whose
# message names the argument and says what was expected.

# `class` adds a more specific class in front; `...` adds fields.
abort_input <- function(message, call, class = NULL, ...) {
  condition <- structure(
    class = c(class, "brevane_input_error", "error", "condition"),
    list(message = message, call = call, ...)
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

# The tolerance against the data, in every stage. In the default mode the
# fits run on data of unit spread (see ?findcounts, "Tolerance"), and a
# tolerance above 1 lets fits end where they start; in the exact mode the
# tolerance is absolute, so the data's scale can put it beyond every
# gradient or below the fits' rounding error, which is warned of. Data on
# which no gene has a gradient carry no information about the classes.
check_tolerance_for_data <- function(tolerance, problem, frame, call) {
  exact <- is_exact_frame(frame)
  if (!exact && tolerance > 1) {
    abort_input(sprintf(paste(
      "`tolerance` must be at most 1 when the fits run centred or standardized: it is",
      "relative to the spread of `x` there, and at 1 a fit may stop where it starts",
      "(the default is 1e-3); got %s."), format_number(tolerance)), call)
  }
  gradient <- bias_only_gradient(problem, frame)
  gamma_scale <- if (exact || isTRUE(frame$standardize)) 1 else {
    problem_frame(problem, list(center = TRUE, standardize = FALSE))$gamma_scale
  }
  steepest <- max(abs(gradient)) / gamma_scale
  if (!(steepest > 0)) {
    warn_brevane("brevane_uninformative", paste(
      "`x` gives no gene a gradient at the bias-only model (no gene differs between the",
      "classes): every model is the bias alone, and its errors say nothing about the genes."
    ), call)
    return(invisible(tolerance))
  }
  if (!exact) return(invisible(tolerance))
  largest <- largest_magnitude(problem)
  n <- problem$nsamples
  rounding <- 16 * n^2 * .Machine$double.eps * max(1, largest)
  if (tolerance >= steepest) {
    warn_brevane("brevane_tolerance", sprintf(paste(
      "`tolerance` (%s) is at least the steepest gradient of any gene on these data (%s):",
      "in the exact mode the tolerance is absolute, so no gene can enter any model. Lower",
      "`tolerance`, or let the fits run centred (`center = TRUE`), where it is relative to",
      "the spread of `x`."), format_number(tolerance), format_number(steepest)), call)
  } else if (tolerance < rounding) {
    warn_brevane("brevane_tolerance", sprintf(paste(
      "`tolerance` (%s) is below the rounding error of the fits' sums on values up to %s",
      "in magnitude (about %s): in the exact mode the tolerance is absolute, so the fits",
      "may stop anywhere rounding leaves them. Raise `tolerance`, or let the fits run",
      "centred (`center = TRUE`), where it is relative to the spread of `x`."),
      format_number(tolerance), format_number(largest), format_number(rounding)), call)
  }
  invisible(tolerance)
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
    known <- called_arguments(call)
    sprintf("Unknown argument%s %s.%s", if (length(named) > 1) "s" else "",
            paste0("`", named, "`", collapse = ", "), suggest_arguments(named, known))
  } else {
    sprintf("Unexpected unnamed argument%s: settings after `y` must be given by name.",
            if (...length() > 1) "s" else "")
  }
  abort_input(message, call)
}

# The named arguments of the package function `call` calls (`fun()`,
# `brevane::fun()`, an S3 method as dispatch records it, or a function
# do.call() put in the call), for the hint.
called_arguments <- function(call) {
  callee <- if (is.call(call)) call[[1]]
  if (is.call(callee) && length(callee) == 3 && as.character(callee[[1]]) %in% c("::", ":::")) {
    callee <- callee[[3]]
  }
  fun <- if (is.function(callee)) {
    callee
  } else if (is.symbol(callee)) {
    get0(as.character(callee), envir = asNamespace("brevane"), mode = "function")
  }
  setdiff(names(formals(fun)), "...")
}

# A hint for mistyped or differently cased argument names (`PFER` for
# `pfer`, as stabs spells it; `nfold` for `nfolds`): the caller's own
# arguments within one edit (two for names over five letters), ignoring case.
suggest_arguments <- function(named, known) {
  known <- unique(known)
  if (!length(known)) return("")
  hints <- vapply(named, function(name) {
    distance <- drop(utils::adist(tolower(name), tolower(known)))
    if (min(distance) > if (nchar(name) <= 5) min(1, nchar(name) - 1) else 2) return(NA_character_)
    known[which.min(distance)]
  }, character(1))
  if (length(named) == 1 && !is.na(hints)) return(sprintf(" Did you mean `%s`?", hints))
  hints <- hints[!is.na(hints)]
  if (!length(hints)) return("")
  sprintf(" Did you mean %s?", paste0("`", hints, "` for `", names(hints), "`", collapse = ", "))
}

# The cross-validation settings, with the gamma grid resolved against the
# data (see derive_gamma_max()).
check_cross_validation <- function(problem, nexperiments, gamma_min, gamma_max, ngammas, k,
                                   tolerance, call, frame = exact_frame(), gammas = NULL,
                                   grid = "equal") {
  gammas <- check_gammas(gammas, call)
  if (!is.null(gammas)) ngammas <- length(gammas)
  nexperiments <- check_whole_number(nexperiments, "nexperiments", 1, call = call)
  ngammas <- check_whole_number(ngammas, "ngammas", 1, call = call)
  k <- check_whole_number(k, "k", 2, call = call, what = "(the number of folds)")
  # With more folds than samples of a class, the stratified split gives the
  # last fold every sample of that class to test and none to train on.
  smaller <- min(problem$classes$sizes)
  if (smaller < 2) {
    abort_input(sprintf(paste(
      "`y` has a single sample of class '%s': cross-validation needs at least 2 samples",
      "of each class (as many as `k`, the number of folds)."),
      names(which.min(problem$classes$sizes))), call)
  }
  if (k > smaller) {
    abort_input(sprintf(paste(
      "`k` must not exceed the size of the smaller class ('%s', %d samples): with more",
      "folds, one fold would train on no sample of that class. The largest allowed `k`",
      "is %d; got %d."), names(which.min(problem$classes$sizes)), smaller, smaller, k), call)
  }
  tolerance <- check_tolerance(tolerance, call)
  if (!is.null(gammas)) {
    check_tolerance_for_data(tolerance, problem, frame, call)
    return(resolve_grid(c(list(nexperiments = nexperiments, gamma_min = 0, gamma_max = 0,
                               ngammas = ngammas, k = k, tolerance = tolerance,
                               grid_derived = FALSE), frame), gammas, grid, call))
  }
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
  gamma_min_derived <- is.null(gamma_min)
  if (gamma_min_derived) gamma_min <- gamma_max / 20
  if (gamma_min > gamma_max) {
    abort_input(sprintf(
      "`gamma_min` (%s) must not exceed `gamma_max` (%s%s).", format(gamma_min),
      format(gamma_max), if (derived) ", derived from the data" else ""
    ), call)
  }
  check_tolerance_for_data(tolerance, problem, frame, call)
  resolve_grid(c(list(nexperiments = nexperiments, gamma_min = gamma_min, gamma_max = gamma_max,
                      ngammas = ngammas, k = k, tolerance = tolerance, grid_derived = derived,
                      gamma_min_derived = gamma_min_derived),
                 frame), NULL, grid, call)
}

# The frame the fits run in (see ?findcounts, "Centring and scaling"): both
# FALSE is the exact mode, which `exact = TRUE` asks for by name (then
# `center` or `standardize` given as TRUE contradict it; `given` says which
# the caller gave).
check_frame <- function(center, standardize, call, exact = FALSE,
                        given = c(center = FALSE, standardize = FALSE)) {
  frame <- list(center = check_flag(center, "center", call),
                standardize = check_flag(standardize, "standardize", call))
  if (!check_flag(exact, "exact", call)) return(frame)
  clash <- c("center", "standardize")[c(given[["center"]] && frame$center,
                                         given[["standardize"]] && frame$standardize)]
  if (length(clash)) {
    abort_input(sprintf(paste(
      "`exact = TRUE` runs on the data as given, as the library's C entry points do; leave",
      "out %s."), paste0("`", clash, " = TRUE`", collapse = " and ")), call)
  }
  exact_frame()
}

# Which of `names` the caller gave: `args` is the calling function's frame,
# or an environment of settings whose "given" attribute names them (the
# inner runs of brevane_assess()).
given_arguments <- function(args, names) {
  listed <- attr(args, "given", exact = TRUE)
  if (!is.null(listed)) return(stats::setNames(names %in% listed, names))
  vapply(names, function(name) !eval(call("missing", as.name(name)), args), logical(1))
}

exact_frame <- function() list(center = FALSE, standardize = FALSE)

# The repetitions of a run's ranking and of its selection's steps: those
# given, for both; by default 30 for the ranking in the default mode (its
# counts then tell the genes apart more finely and move less with the
# seed) and 10 in the exact mode, as the C entry points run, and 10 for the
# steps, whose scores already pool every repetition's folds.
run_repetitions <- function(nexperiments, frame) {
  if (!is.null(nexperiments)) return(list(ranking = nexperiments, steps = nexperiments))
  list(ranking = if (is_exact_frame(frame)) 10L else 30L, steps = 10L)
}

# The rules that choose a selection's step, the default mode's default first.
step_rules <- c("1se_adaptive", "1se_largest", "min", "1se")

# The step rule of a run in `frame`: the one given, else the default of its
# mode ("1se_adaptive"; "min" in the exact mode, which keeps its steps as the
# library's C entry points do and refuses the others).
check_step_rule <- function(step_rule, frame, call) {
  exact <- is_exact_frame(frame)
  if (is.null(step_rule)) return(if (exact) "min" else step_rules[[1]])
  rule <- check_choice(step_rule, "step_rule", step_rules, call)
  if (exact && rule != "min") {
    abort_input(sprintf(paste(
      "`step_rule = \"%s\"` needs the default mode: the exact mode keeps the step of the",
      "lowest error, as the library's C entry points do; use `step_rule = \"min\"` or",
      "`center = TRUE`."), rule), call)
  }
  rule
}

is_exact_frame <- function(frame) !isTRUE(frame$center) && !isTRUE(frame$standardize)

# With BPPARAM, `threads` counts threads per worker and defaults to one
# (BiocParallel's one core per worker) unless the caller gave it.
check_run_options <- function(threads, threads_given, verbose, progress, BPPARAM, call) {
  BPPARAM <- check_bpparam(BPPARAM, call)
  if (!is.null(BPPARAM) && !threads_given) threads <- 1L
  list(
    threads = check_threads(threads, call),
    verbose = check_verbose(verbose, call),
    progress = check_flag(progress, "progress", call),
    bpparam = BPPARAM
  )
}

# Each thread is a thread of this process, with its own working vectors;
# past this many, a run would only spend the system's resources on them.
max_threads <- 1024L

check_threads <- function(threads, call) {
  if (is_single_number(threads) && threads == round(threads) && threads > max_threads) {
    abort_input(sprintf(paste(
      "`threads` must be a whole number from 1 to %d; got %s. This process may use %d",
      "core%s: more threads than cores only slow a run (its results are the same for any",
      "number of threads)."), max_threads, describe_value(threads), available_cores(),
      if (available_cores() == 1) "" else "s"), call)
  }
  check_whole_number(threads, "threads", 1, max_threads, call = call)
}

# One of `choices` (the first when the argument was left at its default
# vector of choices), or an input error naming the argument.
check_choice <- function(value, arg, choices, call, aliases = character()) {
  if (identical(value, choices)) return(choices[1])
  if (is.character(value) && length(value) == 1 && !is.na(value)) {
    if (value %in% names(aliases)) return(aliases[[value]])
    if (value %in% choices) return(value)
  }
  abort_input(sprintf("`%s` should be one of %s; got %s.", arg,
                      paste0("\"", c(choices, names(aliases)), "\"", collapse = ", "),
                      describe_value(value)), call)
}

# The `...` of a method: only the names in `allowed` may be given (by name);
# anything else is an input error naming it, so that a misspelt argument
# does not pass silently.
check_method_dots <- function(call, dots, allowed = character()) {
  if (!length(dots)) return(invisible())
  names <- names(dots)
  if (is.null(names)) names <- rep("", length(dots))
  unknown <- names[names != "" & !names %in% allowed]
  if (length(unknown)) {
    known <- c(called_arguments(call), allowed)
    abort_input(sprintf("Unknown argument%s %s.%s", if (length(unknown) > 1) "s" else "",
                        paste0("`", unknown, "`", collapse = ", "),
                        suggest_arguments(unknown, known)), call)
  }
  if (any(names == "")) {
    abort_input(sprintf("Unexpected unnamed argument%s: give further arguments by name.",
                        if (sum(names == "") > 1) "s" else ""), call)
  }
  invisible()
}

# Several of `choices` (all of them when left at the default).
check_choices <- function(value, arg, choices, call) {
  if (identical(value, choices)) return(choices)
  if (!is.character(value) || !length(value) || anyNA(value) || !all(value %in% choices)) {
    abort_input(sprintf("`%s` should be one of %s, or several of them; got %s.", arg,
                        paste0("\"", choices, "\"", collapse = ", "),
                        if (is.character(value) && length(value) && !anyNA(value)) {
                          paste0("\"", setdiff(value, choices), "\"", collapse = ", ")
                        } else describe_value(value)), call)
  }
  unique(value)
}

# TRUE (the package's readable lines), FALSE, or "library" (the library's
# own console lines).
check_verbose <- function(value, call) {
  if (identical(value, "library")) return(value)
  if (!is.logical(value) || length(value) != 1 || is.na(value)) {
    abort_input(sprintf("`verbose` must be TRUE, FALSE or \"library\"; got %s.",
                        describe_value(value)), call)
  }
  value
}

# A ranking must be a findcounts() result.
check_ranking <- function(ranking, call) {
  run <- if (inherits(ranking, "brevane_ranking")) ranking_run(ranking)
  if (is.null(run) || !all(c("gene", "index", "count") %in% names(ranking))) {
    abort_input(sprintf("`ranking` must be the result of findcounts(); got %s.",
                        describe_value(ranking)), call)
  }
  run
}

# A ranking belongs to x when it ranks the same genes under the same names.
check_ranking_fits <- function(ranking, run, problem, call) {
  if (run$ngenes != problem$ngenes || nrow(ranking) != problem$ngenes) {
    abort_input(sprintf(
      "`ranking` does not belong to `x`: it ranks %d genes, `x` has %d.",
      run$ngenes, problem$ngenes), call)
  }
  index <- ranking$index
  if (!is.numeric(index) || anyNA(index) ||
      !identical(sort(as.integer(index)), seq_len(problem$ngenes))) {
    abort_input("`ranking` must list every column of `x` once in `index`.", call)
  }
  names <- character(problem$ngenes)
  names[index] <- as.character(ranking$gene)
  if (!identical(names, problem$genes)) {
    differ <- which(names != problem$genes)
    abort_input(sprintf(
      "`ranking` does not belong to `x`: its gene names differ from those of `x` (first at column %d: '%s' in `ranking`, '%s' in `x`).",
      differ[1], names[differ[1]], problem$genes[differ[1]]), call)
  }
  # Counts of fold models: whole numbers the library takes as integers.
  counts <- ranking$count
  bad <- if (!is.numeric(counts)) seq_along(counts) else {
    which(is.na(counts) | !is.finite(counts) | counts < 0 | counts > .Machine$integer.max |
            counts != round(counts))
  }
  if (length(bad)) {
    abort_input(sprintf(paste(
      "`ranking` must have selection counts in `count`: whole numbers from 0 to %d;",
      "got %s (gene '%s')."), .Machine$integer.max, describe_value(counts[[bad[1]]]),
      ranking$gene[bad[1]]), call)
  }
}

# Values whose magnitude makes the fits' sums overflow: the gradient and the
# curvature of a coordinate step sum up to nsamples terms of x and x^2, and
# the decision values sum weights times x. Below this bound the sums of
# squares stay finite.
largest_safe_value <- function(nsamples) sqrt(.Machine$double.xmax / max(1, nsamples))

check_magnitude <- function(values, arg, call) {
  # The extremes give the largest magnitude without a copy of the data.
  check_magnitude_of(max(-min(values), max(values)), nrow(values), arg, call)
}

check_magnitude_of <- function(largest, nsamples, arg, call) {
  bound <- largest_safe_value(nsamples)
  if (largest > bound) {
    abort_input(sprintf(paste(
      "`%s` has values up to %s in magnitude, beyond %s: the fits' sums and decision",
      "values would overflow. Rescale `%s` (divide it by a constant or take logarithms)."),
      arg, format_number(largest), format_number(bound, 3), arg), call)
  }
}
