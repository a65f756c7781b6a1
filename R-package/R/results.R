# The runs and the results they build: rankings, selections and fits.

# Runs find_counts on a checked problem and builds the ranking.
# With options$bpparam the chains run on BiocParallel workers (biocparallel.R).
rank_genes <- function(problem, cv, options, call, envir = parent.frame()) {
  cv <- with_seed(cv[names(cv) != "seed"], cv$seed)
  total <- as.double(cv$nexperiments) * cv$k * cv$ngammas  # no integer overflow
  progress <- progress_reporter(options$progress, "Ranking genes", total, envir)
  say_threads(options)
  result <- if (!is.null(options$bpparam)) {
    counts_on_workers(problem, cv, options, progress, total, call)
  } else {
    if (!isTRUE(problem$held)) collect_before_copy()
    call_library(run_counts_(
      problem$x, problem$nsamples, problem$ngenes, problem$labels, library_settings(cv),
      library_options(options, progress)
    ), call)
  }
  progress_done(progress)
  ranking <- new_ranking(result, problem, cv, options)
  if (readable_lines(options)) say_ranking(ranking)
  warn_empty_models(ranking, problem, cv, call)
  run <- ranking_run(ranking)
  note <- ranking_grid_note(run)
  routine <- isTRUE(options$whole_run) && routine_grid_end(colMeans(run$errors), run$grid,
                                                           run$parameters)
  if (!is.null(note) && !routine && any(ranking$count > 0)) {
    warn_brevane("brevane_grid_end", note, call)
  }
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
    persistence = result$persistence,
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
  } else {
    collect_before_copy()
    call_library(run_genes_(
      problem$x, problem$nsamples, problem$ngenes, problem$labels, library_settings(cv),
      as.integer(maxgenes), as.integer(ranking$index[rows]), as.integer(ranking$count[rows]),
      library_options(options, progress)
    ), call)
  }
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
  # The standard error of the score that ranked the steps (the deviance, or
  # the error where the steps were scored by it).
  steps$se <- result$step_se
  best_step <- result$chosen_step
  best_gamma <- result$chosen_gamma
  final <- NULL
  if (!is.null(result$final_model)) {
    final <- new_fit(result$final_model, problem, cv$tolerance, call, cv)
  }
  model <- final
  if (is.null(model) && best_step > 0) {
    model <- refit_genes(problem, sets[[best_step]], best_gamma, cv$tolerance, call, cv)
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
    best_error = if (best_step > 0) result$step_rates[[best_step]] else NA_real_,
    best_gamma = best_gamma,
    step_rule = cv$step_rule %||% "min",
    min_step = result$best_step,
    fold_scores = step_fold_scores(result, nsteps, best_point, cv),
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

# Each step's held-out score in each experiment's folds at the step's best
# gamma (summed over the fold's samples), a row per step; NA for a step
# without a grid point, for which the library lists none.
step_fold_scores <- function(result, nsteps, best_point, cv) {
  nfolds <- cv$nexperiments * cv$k
  scores <- matrix(NA_real_, nrow = nsteps, ncol = nfolds,
                   dimnames = list(paste0("step", seq_len(nsteps)),
                                   paste0("experiment", rep(seq_len(cv$nexperiments),
                                                            each = cv$k),
                                          ".fold", rep(seq_len(cv$k), cv$nexperiments))))
  scored <- which(!is.na(best_point))
  if (length(scored) && nfolds > 0) {
    scores[scored, ] <- matrix(result$fold_scores, nrow = length(scored), byrow = TRUE)
  }
  scores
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

# A brevane_fit from the library's model (genes, weights over every gene,
# active flags, bias, gamma) and the problem it was fitted on; the model is
# on the original scale whatever `frame` it was fitted in. The covariates
# `frame` carries (a run's parameters do) were in the fit beside the genes.
new_fit <- function(model, problem, tolerance, call, frame = exact_frame()) {
  active <- which(model$active != 0)
  weights <- stats::setNames(model$weights, problem$genes)
  covariates <- frame$covariates
  # The decision values read the model's genes alone.
  link <- call_library(link_values_(problem_columns(problem, active), problem$nsamples,
                                    length(active), seq_along(active), model$weights[active],
                                    model$bias, covariates$matrix %||% double(),
                                    as.double(model$covariate_weights %||% double())),
                       call)
  names(link) <- problem$samples
  fit <- structure(list(
    coefficients = weights[active],
    intercept = -model$bias,
    bias = model$bias,
    gamma = model$gamma,
    tolerance = tolerance,
    center = isTRUE(frame$center),
    standardize = isTRUE(frame$standardize),
    frame = model_frame(problem, active, frame),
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
  if (!is.null(covariates)) {
    fit$covariates <- c(covariates$coding, list(weights = covariate_weights(model, covariates)))
  }
  fit
}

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
