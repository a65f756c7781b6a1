# glmnet's equivalents of Brevane's jobs, on the splits and grid of a
# Brevane run, and the timer, for the R benchmarks (r_path_bench.R,
# synthetic_grid.R, solver_bench.R).
# Brevane minimises sum_i loss_i + gamma * |w|_1 and glmnet
# (1/ntrain) sum_i loss_i + lambda * |w|_1, so lambda = gamma / ntrain; the
# data go in as they are (standardize = FALSE) with glmnet's default thresh.

`%||%` <- function(a, b) if (is.null(a)) b else a

# Wall-clock seconds of job() (the median of three when it is short) and its value.
timed <- function(job) {
  run <- function() {
    gc(FALSE)
    start <- proc.time()[["elapsed"]]
    value <- job()
    list(seconds = proc.time()[["elapsed"]] - start, value = value)
  }
  first <- run()
  if (first$seconds >= 2) return(first)
  seconds <- c(first$seconds, run()$seconds, run()$seconds)
  list(seconds = stats::median(seconds), value = first$value)
}

# The splits findcounts draws, as list(train, test) per fold, experiment
# after experiment.
job_folds <- function(y, p) {
  labels <- ifelse(y == levels(y)[2], 1L, -1L)
  plan <- brevane:::counts_plan_(labels, brevane:::library_settings(p))
  lapply(plan$folds, function(packed) {
    ntrain <- packed[1]
    list(train = packed[1 + seq_len(ntrain)], test = packed[-seq_len(1 + ntrain)])
  })
}

# The folds glmnet's forward selection takes at each step: brevane()'s steps
# draw their own splits, on fewer repetitions than the ranking's (the
# parameters' step_nexperiments), so glmnet's steps take as many of the
# ranking's, its first ones.
step_folds <- function(folds, p) {
  folds[seq_len((p$step_nexperiments %||% p$nexperiments) * p$k)]
}

# One fold's glmnet path over the grid: misclassified test samples and the
# selected genes, per grid point in ascending gamma order.
glmnet_fold <- function(x, y, fold, grid) {
  lambda <- rev(grid) / length(fold$train)
  fit <- glmnet(x[fold$train, , drop = FALSE], y[fold$train], family = "binomial",
                lambda = lambda, standardize = FALSE)
  link <- predict(fit, newx = x[fold$test, , drop = FALSE], s = lambda, type = "link")
  link <- link[, length(grid):1, drop = FALSE]
  positive <- y[fold$test] == levels(y)[2]
  beta <- coef(fit, s = lambda)[-1, length(grid):1, drop = FALSE]
  list(wrong = colSums((positive & link < 0) | (!positive & link > 0)),
       selected = lapply(seq_along(grid), function(j) which(beta[, j] != 0)))
}

# The counts from the folds' paths, as findcounts makes them.
glmnet_counts <- function(paths, ngenes, n, k) {
  counts <- integer(ngenes)
  for (e in seq_len(length(paths) / k)) {
    folds <- paths[(e - 1) * k + seq_len(k)]
    errors <- Reduce(`+`, lapply(folds, `[[`, "wrong")) / n
    j <- which.min(errors)
    for (fold in folds) counts[fold$selected[[j]]] <- counts[fold$selected[[j]]] + 1L
  }
  counts
}

glmnet_job <- function(x, y, folds, grid, k, workers) {
  paths <- if (workers == 1) {
    lapply(folds, function(fold) glmnet_fold(x, y, fold, grid))
  } else {
    foreach(fold = folds, .packages = "glmnet") %dopar% glmnet_fold(x, y, fold, grid)
  }
  glmnet_counts(paths, ncol(x), nrow(x), k)
}

# glmnet's forward selection on the same work as brevane()'s: for each of
# `nsteps` steps the top m genes of the ranking (a zero column pads a
# single gene, which glmnet refuses), one path per fold of `folds` over the
# grid, the step scored by its misclassified test samples at the best grid
# point; then the best step's genes fitted on all samples at its gamma.
glmnet_forward_selection <- function(x, y, ranking_genes, nsteps, folds, grid) {
  rates <- numeric(nsteps)
  gammas <- numeric(nsteps)
  for (m in seq_len(nsteps)) {
    xm <- x[, sort(ranking_genes[seq_len(m)]), drop = FALSE]
    if (ncol(xm) == 1) xm <- cbind(xm, 0)
    wrong <- Reduce(`+`, lapply(folds, function(fold) glmnet_fold(xm, y, fold, grid)$wrong))
    best <- which.min(wrong)
    rates[m] <- wrong[best]
    gammas[m] <- grid[best]
  }
  best_step <- which.min(rates)
  xm <- x[, sort(ranking_genes[seq_len(best_step)]), drop = FALSE]
  if (ncol(xm) == 1) xm <- cbind(xm, 0)
  glmnet(xm, y, family = "binomial", lambda = gammas[best_step] / nrow(x), standardize = FALSE)
  best_step
}
