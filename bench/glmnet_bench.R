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
# Writes NAME.result.glmnet.csv, NAME.counts.glmnet.csv, NAME.best.glmnet.csv.
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1) args[1] else "build-bench/data"
names <- c("golub", "all_bt", "all_bcr", "synthetic")

suppressPackageStartupMessages(library(glmnet))
# glmnet's own defaults throughout (thresh 1e-7 is its default). Those
# defaults may end a path early once the deviance barely moves; the job needs
# every grid point, so a path that ends short is counted and reported.
thresh <- 1e-7

read_set <- function(path) {
  con <- file(path, "rb")
  on.exit(close(con))
  dims <- readBin(con, "integer", 2, size = 4, endian = "little")
  labels <- readBin(con, "integer", dims[1], size = 4, endian = "little")
  x <- readBin(con, "double", dims[1] * dims[2], size = 8, endian = "little")
  list(x = matrix(x, nrow = dims[1], ncol = dims[2], byrow = TRUE), labels = labels)
}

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
