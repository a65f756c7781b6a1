# Calling the library: progress bars, interrupts and errors.

#' Default number of worker threads
#'
#' The number of threads the fits of a run use unless `threads` is given:
#' the option `brevane.threads` if set, else the cores this process may use
#' ([available_cores()]: its CPU affinity, cgroup, `mc.cores` and batch
#' scheduler's grant, at most 2 under R CMD check's `_R_CHECK_LIMIT_CORES_`). Results do not depend on it: a
#' run gives bitwise the same answer with any number of threads. More
#' threads than cores are allowed; `verbose = TRUE` says so.
#'
#' @return A whole number of at least 1.
#' @examples
#' default_threads()
#' old <- options(brevane.threads = 2)
#' default_threads()
#' options(old)
#' @export
default_threads <- function() {
  threads <- getOption("brevane.threads")
  if (is.null(threads)) threads <- available_cores()
  if (is.null(threads) || length(threads) != 1 || is.na(threads)) 1L else threads
}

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
       seed_words = seed_words(cv$seed), gammas = as.double(explicit_gammas(cv)))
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

# Runs find_counts on a checked problem and builds the ranking.
# With options$bpparam the chains run on BiocParallel workers (biocparallel.R).
rank_genes <- function(problem, cv, options, call, envir = parent.frame()) {
  cv <- with_seed(cv[names(cv) != "seed"], cv$seed)
  total <- as.double(cv$nexperiments) * cv$k * cv$ngammas  # no integer overflow
  progress <- progress_reporter(options$progress, "Ranking genes", total, envir)
  say_threads(options)
  result <- if (!is.null(options$bpparam)) {
    counts_on_workers(problem, cv, options, progress, total, call)
  } else call_library(run_counts_(
    problem$x, problem$nsamples, problem$ngenes, problem$labels, library_settings(cv),
    library_options(options, progress)
  ), call)
  progress_done(progress)
  ranking <- new_ranking(result, problem, cv, options)
  if (readable_lines(options)) say_ranking(ranking)
  warn_empty_models(ranking, problem, cv, call)
  note <- ranking_grid_note(ranking_run(ranking))
  if (!is.null(note) && any(ranking$count > 0)) warn_brevane("brevane_grid_end", note, call)
  ranking
}

new_ranking <- function(result, problem, cv, options) {
  index <- rev(result$order)
  table <- data.frame(
    gene = problem$genes[index],
    index = index,
    count = result$counts[index],
    stringsAsFactors = FALSE
  )
  experiments <- paste0("experiment", seq_len(cv$nexperiments))
  errors <- matrix(result$errors, nrow = cv$nexperiments, ncol = cv$ngammas, byrow = TRUE,
                   dimnames = list(experiments, NULL))
  best_point <- result$best_grid_point
  best_point[best_point == 0] <- NA_integer_
  attr(table, "run") <- list(
    parameters = cv,
    grid = result$grid,
    errors = errors,
    best_grid_point = stats::setNames(best_point, experiments),
    best_gamma = stats::setNames(result$best_gamma, experiments),
    best_error = stats::setNames(result$best_error, experiments),
    model_sizes = matrix(result$model_sizes, nrow = cv$nexperiments, ncol = cv$ngammas,
                         byrow = TRUE, dimnames = list(experiments, NULL)),
    nsamples = problem$nsamples,
    ngenes = problem$ngenes,
    genes = problem$genes,
    classes = problem$classes
  )
  class(table) <- c("brevane_ranking", "data.frame")
  table
}

ranking_run <- function(ranking) attr(ranking, "run", exact = TRUE)

# Runs find_genes along `ranking` and builds the selection.
select_genes <- function(problem, ranking, cv, maxgenes, options, call,
                         envir = parent.frame()) {
  cv <- with_seed(cv[names(cv) != "seed"], cv$seed)
  steps <- min(maxgenes, problem$ngenes)
  total <- as.double(steps) * cv$nexperiments * cv$k * cv$ngammas  # no integer overflow
  progress <- progress_reporter(options$progress, "Selecting genes", total, envir)
  say_threads(options)
  # A complete ranking: every gene no row of findcounts() names, in ascending
  # gene number with count 0, then the rows findcounts() writes (selected
  # genes, ascending by count).
  unselected <- which(ranking$count == 0)
  unselected <- unselected[order(ranking$index[unselected])]
  rows <- c(unselected, rev(which(ranking$count > 0)))
  result <- if (!is.null(options$bpparam)) {
    genes_on_workers(problem, as.integer(ranking$index[rows]), as.integer(ranking$count[rows]),
                     cv, maxgenes, options, progress, total, call)
  } else call_library(run_genes_(
    problem$x, problem$nsamples, problem$ngenes, problem$labels, library_settings(cv),
    as.integer(maxgenes), as.integer(ranking$index[rows]), as.integer(ranking$count[rows]),
    library_options(options, progress)
  ), call)
  progress_done(progress)
  selection <- new_selection(result, problem, ranking, cv, maxgenes, options, call)
  if (readable_lines(options)) say_selection(selection)
  selection
}

new_selection <- function(result, problem, ranking, cv, maxgenes, options, call) {
  nsteps <- length(result$step_sizes)
  ends <- cumsum(result$step_sizes)
  # The library lists a step's genes by ascending count; most selected first here.
  sets <- lapply(seq_len(nsteps), function(m) {
    genes <- rev(result$step_genes[seq_len(result$step_sizes[m]) + ends[m] - result$step_sizes[m]])
    stats::setNames(genes, problem$genes[genes])
  })
  added <- vapply(sets, function(set) set[[length(set)]], integer(1))
  best_point <- result$best_grid_point
  best_point[best_point == 0] <- NA_integer_
  cv_errors <- matrix(result$error_sums, nrow = nsteps, ncol = cv$ngammas, byrow = TRUE,
                      dimnames = list(paste0("step", seq_len(nsteps)), NULL)) /
    (problem$nsamples * cv$nexperiments)
  steps <- data.frame(
    size = seq_len(nsteps),
    gene = problem$genes[added],
    index = added,
    error = result$step_rates,
    gamma = result$grid[best_point],
    stringsAsFactors = FALSE
  )
  # Steps scored by their held-out deviance (the default mode): the mean
  # deviance per held-out sample at the step's gamma.
  if (length(result$step_deviance) == nsteps && nsteps > 0) {
    steps$deviance <- result$step_deviance
  }
  best_step <- result$best_step
  final <- NULL
  if (!is.null(result$final_model)) {
    final <- new_fit(result$final_model, problem, cv$tolerance, call, run_frame(cv))
  }
  model <- final
  if (is.null(model) && best_step > 0) {
    model <- refit_genes(problem, sets[[best_step]], result$best_gamma, cv$tolerance, call,
                         run_frame(cv))
  }
  if (!is.null(model) && length(model$coefficients) == 0) {
    warn_empty_selection(model, problem, cv, result$grid, call)
  }
  structure(list(
    steps = steps,
    sets = sets,
    cv_errors = cv_errors,
    grid = result$grid,
    best_step = best_step,
    best_error = result$best_rate,
    best_gamma = result$best_gamma,
    genes = if (best_step > 0) sets[[best_step]] else integer(),
    stopped = result$stopped,
    stop_step = if (result$stopped) result$stop_step else NA_integer_,
    final = final,
    model = model,
    model_source = if (!is.null(final)) "final" else if (!is.null(model)) "refit" else "none",
    maxgenes = as.integer(maxgenes),
    parameters = cv,
    classes = problem$classes,
    nsamples = problem$nsamples,
    ngenes = problem$ngenes,
    gene_names = problem$genes,
    ranking = ranking,
    call = stored_call(call)
  ), class = "brevane_selection")
}

# The final model the run would have fitted, had its stop rule fired: the
# genes fitted on all samples at `gamma` from a cold start, in the run's
# frame, exactly as the library fits a selection's final model.
refit_genes <- function(problem, genes, gamma, tolerance, call, frame = exact_frame()) {
  fit <- call_library(fit_gene_set_(problem$x, problem$nsamples, problem$ngenes,
                                    problem$labels, as.integer(unname(genes)), gamma, tolerance,
                                    run_frame(frame)), call)
  # As fits of all genes report them: the model's active genes, ascending.
  fit$genes <- which(fit$active != 0L)
  new_fit(fit, problem, tolerance, call, frame)
}

# The frame settings of a run's parameters (or of a frame), as the library
# reads them (frame_settings_from() in glue.cpp).
run_frame <- function(cv) {
  list(center = isTRUE(cv$center), standardize = isTRUE(cv$standardize))
}

# A brevane_fit from the library's model (genes, weights over every gene,
# active flags, bias, gamma) and the problem it was fitted on; the model is
# on the original scale whatever `frame` it was fitted in.
new_fit <- function(model, problem, tolerance, call, frame = exact_frame()) {
  active <- which(model$active != 0)
  weights <- stats::setNames(model$weights, problem$genes)
  link <- call_library(link_values_(problem$x, problem$nsamples, problem$ngenes,
                                    as.integer(active), model$weights[active], model$bias),
                       call)
  names(link) <- problem$samples
  structure(list(
    coefficients = weights[active],
    intercept = -model$bias,
    bias = model$bias,
    gamma = model$gamma,
    tolerance = tolerance,
    center = isTRUE(frame$center),
    standardize = isTRUE(frame$standardize),
    genes = stats::setNames(active, problem$genes[active]),
    weights = weights,
    link = link,
    y = factor(ifelse(problem$labels == 1L, problem$classes$positive, problem$classes$negative),
               levels = problem$classes$levels),
    classes = problem$classes,
    nsamples = problem$nsamples,
    ngenes = problem$ngenes,
    gene_names = problem$genes,
    call = stored_call(call)
  ), class = "brevane_fit")
}

# Test hooks: failures raised inside the glue that take the same error
# translation as a run.
simulate_allocation_failure <- function() {
  call_library(alloc_failure_hook_(2^62), sys.call())
}

simulate_fatal_error <- function() call_library(fatal_error_hook_(), sys.call())

# The call a result keeps, without the options that only say how the run
# ran (threads, console output, progress, back-end): a result is the same
# object whichever of them produced it.
run_option_names <- c("threads", "verbose", "progress", "BPPARAM")

stored_call <- function(call) {
  if (!is.call(call)) return(call)
  parts <- as.list(call)
  names <- names(parts)
  if (is.null(names)) return(call)
  as.call(parts[!names %in% run_option_names])
}
