# The findcounts job done with glmnet, for the benchmark's comparison table.
#
# For every data set in the directory (argument 1) it reads NAME.bin (as
# export_data.R and the C++ benchmark write it), the splits the C++ benchmark
# drew (NAME.splits.csv) and its gamma grid (NAME.grid.csv, ascending), and
# fits one glmnet path per fold over the whole grid. Brevane minimises
#   sum_i log(1 + exp(-y_i (w.x_i - b))) + gamma * |w|_1,
# glmnet  (1/ntrain) * sum_i loss_i + lambda * |w|_1,  so lambda = gamma / ntrain.
# Misclassification is counted on the test fold per grid point (a decision
# value of exactly 0 is no error, as in Brevane), the best grid point of an
# experiment is the first with the smallest error in ascending gamma order,
# and every fold's nonzero coefficients at that point add to the counts.
# Writes NAME.result.glmnet.csv, NAME.counts.glmnet.csv, NAME.best.glmnet.csv;
# then the forward selection (below) writes NAME.fg.glmnet.csv.
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1) args[1] else "build-bench/data"
names <- c("golub", "all_bt", "all_bcr", "synthetic")

suppressPackageStartupMessages(library(glmnet))
# glmnet's own defaults throughout (thresh 1e-7 is its default). Those
# defaults may end a path early once the deviance barely moves; the job needs
# every grid point, so a path that ends short is counted and reported.
thresh <- 1e-7

# read_set(): the data set files.
local({
  file <- grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE)
  source(file.path(dirname(sub("^--file=", "", file[1])), "read_set.R"), local = globalenv())
})

run_job <- function(x, labels, splits, grid) {
  n <- nrow(x)
  ngammas <- length(grid)
  nexperiments <- max(splits$experiment)
  k <- max(splits$fold)
  counts <- integer(ncol(x))
  best <- integer(nexperiments)
  best_error <- numeric(nexperiments)
  short_paths <- 0L
  for (e in seq_len(nexperiments)) {
    wrong <- numeric(ngammas)
    selected <- vector("list", k)
    for (f in seq_len(k)) {
      rows <- splits[splits$experiment == e & splits$fold == f, ]
      train <- rows$sample[rows$role == "train"]
      test <- rows$sample[rows$role == "test"]
      lambda <- rev(grid) / length(train)  # decreasing, as glmnet wants it
      fit <- glmnet(x[train, , drop = FALSE], factor(labels[train], levels = c(0, 1)),
                    family = "binomial", lambda = lambda, standardize = FALSE,
                    thresh = thresh)
      if (length(fit$lambda) != ngammas) short_paths <- short_paths + 1L
      # Column j of the path is grid point ngammas + 1 - j.
      link <- predict(fit, newx = x[test, , drop = FALSE], s = lambda, type = "link")
      link <- link[, ngammas:1, drop = FALSE]
      positive <- labels[test] == 1
      wrong <- wrong + colSums((positive & link < 0) | (!positive & link > 0))
      selected[[f]] <- coef(fit, s = lambda)[-1, ngammas:1, drop = FALSE]
    }
    errors <- wrong / n
    j <- which.min(errors)  # the first smallest
    best[e] <- j
    best_error[e] <- errors[j]
    for (f in seq_len(k)) {
      genes <- which(selected[[f]][, j] != 0)
      counts[genes] <- counts[genes] + 1L
    }
  }
  list(counts = counts, best = best, best_error = best_error, short_paths = short_paths,
       fits = nexperiments * k)
}

# The findgenes job done with glmnet: the steps find_genes plans (NAME.fg_steps.csv,
# the genes of step m in ranking order), each step's own splits
# (NAME.fg_splits.csv), the same grid, and the same scoring and stop rule: a
# step's error sums over all its experiments and folds per grid point, its
# rate at the first smallest sum divided by nsamples * nexperiments, and the
# run stops after four consecutive steps whose rate is above the best so far;
# the final model is one fit on all samples at the best step's gamma.
forward_selection <- function(x, labels, steps, splits, grid) {
  n <- nrow(x)
  ngammas <- length(grid)
  lambda_of <- function(ntrain) rev(grid) / ntrain
  # glmnet needs two columns; a zero column has no slope and never enters.
  columns <- function(genes) {
    xm <- x[, sort(genes), drop = FALSE]
    if (ncol(xm) == 1) xm <- cbind(xm, 0)
    xm
  }
  rates <- numeric(0)
  best_rate <- .Machine$double.xmax
  best_gamma <- NA_real_
  best_step <- 0L
  worse <- 0L
  stop_step <- 0L
  short_paths <- 0L
  for (m in sort(unique(steps$step))) {
    xm <- columns(steps$gene[steps$step == m])
    step_splits <- splits[splits$step == m, ]
    nexperiments <- max(step_splits$experiment)
    sums <- numeric(ngammas)
    for (chain in split(step_splits, list(step_splits$experiment, step_splits$fold), drop = TRUE)) {
      train <- chain$sample[chain$role == "train"]
      test <- chain$sample[chain$role == "test"]
      lambda <- lambda_of(length(train))
      fit <- glmnet(xm[train, , drop = FALSE], factor(labels[train], levels = c(0, 1)),
                    family = "binomial", lambda = lambda, standardize = FALSE, thresh = thresh)
      if (length(fit$lambda) != ngammas) short_paths <- short_paths + 1L
      link <- predict(fit, newx = xm[test, , drop = FALSE], s = lambda, type = "link")
      link <- link[, ngammas:1, drop = FALSE]
      positive <- labels[test] == 1
      sums <- sums + colSums((positive & link < 0) | (!positive & link > 0))
    }
    best <- which.min(sums)  # the first smallest
    rate <- sums[best] / (n * nexperiments)
    if (rate < best_rate) {
      best_rate <- rate
      best_gamma <- grid[best]
      best_step <- m
    }
    is_worse <- (m >= 2 && rate > rates[m - 1]) || rate > best_rate
    rates[m] <- rate
    worse <- if (is_worse) worse + 1L else 0L
    if (worse == 4L) {
      stop_step <- m
      break
    }
  }
  if (stop_step > 0) {
    final <- glmnet(columns(steps$gene[steps$step == best_step]),
                    factor(labels, levels = c(0, 1)), family = "binomial",
                    lambda = best_gamma / n, standardize = FALSE, thresh = thresh)
  }
  list(steps = length(rates), stop_step = stop_step, best_step = best_step,
       best_rate = best_rate, short_paths = short_paths)
}

cat(sprintf("glmnet %s, single-threaded, thresh %g (its default)\n",
            as.character(packageVersion("glmnet")), thresh))
for (name in names) {
  stem <- file.path(dir, name)
  if (!file.exists(paste0(stem, ".splits.csv"))) next
  data <- read_set(paste0(stem, ".bin"))
  splits <- read.csv(paste0(stem, ".splits.csv"), stringsAsFactors = FALSE)
  grid <- read.csv(paste0(stem, ".grid.csv"))$gamma
  seconds <- system.time(result <- run_job(data$x, data$labels, splits, grid))[["elapsed"]]
  cat(sprintf("  %-10s %8.2f s  (%d paths of %d lambdas%s), genes selected %d\n", name, seconds,
              result$fits, length(grid),
              if (result$short_paths > 0) sprintf(", %d cut short", result$short_paths) else "",
              sum(result$counts > 0)))
  write.csv(data.frame(key = c("seconds", "thresh", "paths", "short_paths", "glmnet"),
                       value = c(format(seconds, digits = 9), thresh, result$fits,
                                 result$short_paths, as.character(packageVersion("glmnet")))),
            paste0(stem, ".result.glmnet.csv"), row.names = FALSE, quote = FALSE)
  write.csv(data.frame(gene = seq_along(result$counts), count = result$counts),
            paste0(stem, ".counts.glmnet.csv"), row.names = FALSE, quote = FALSE)
  write.csv(data.frame(experiment = seq_along(result$best), grid_point = result$best,
                       error = result$best_error),
            paste0(stem, ".best.glmnet.csv"), row.names = FALSE, quote = FALSE)
}

for (name in names) {
  stem <- file.path(dir, name)
  if (!file.exists(paste0(stem, ".fg_steps.csv"))) next
  data <- read_set(paste0(stem, ".bin"))
  steps <- read.csv(paste0(stem, ".fg_steps.csv"))
  splits <- read.csv(paste0(stem, ".fg_splits.csv"), stringsAsFactors = FALSE)
  grid <- read.csv(paste0(stem, ".grid.csv"))$gamma
  seconds <- system.time(
    result <- forward_selection(data$x, data$labels, steps, splits, grid))[["elapsed"]]
  cat(sprintf("  %-10s %8.2f s  forward selection: %d steps, stop at %d, best %d genes (rate %.4g)%s\n",
              name, seconds, result$steps, result$stop_step, result$best_step, result$best_rate,
              if (result$short_paths > 0) sprintf(", %d paths cut short", result$short_paths) else ""))
  write.csv(data.frame(key = c("seconds", "steps", "stop_step", "best_step", "best_rate",
                               "short_paths"),
                       value = c(format(seconds, digits = 9), result$steps, result$stop_step,
                                 result$best_step, format(result$best_rate, digits = 9),
                                 result$short_paths)),
            paste0(stem, ".fg.glmnet.csv"), row.names = FALSE, quote = FALSE)
}
