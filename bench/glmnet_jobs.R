# glmnet's equivalent of findcounts on the splits and grid of a findcounts
# run (lambda = gamma / ntrain, standardize = FALSE, glmnet's default
# thresh): one path per fold, the counts of the genes selected at each
# experiment's best grid point. Shared by r_path_bench.R and
# solver_bench.R; glmnet_job() with workers > 1 needs a registered foreach
# back-end.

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

