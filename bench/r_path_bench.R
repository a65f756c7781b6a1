# The R path as a user runs it, beside glmnet's equivalent findcounts job.
#
# For every data set in the directory (argument 1; further arguments pick
# data sets by name) it reads NAME.bin (export_data.R and `brevane_bench
# synthetic-data` write them) and times, in one R process:
#   - findcounts() with its defaults (centred frame) on 1 and on all threads,
#   - brevane() with its defaults on 1 and on all threads,
#   - the exact mode (center = FALSE): findcounts() on 1 and on all threads,
#     brevane() on all threads,
#   - glmnet's findcounts job on the same splits and grid (lambda =
#     gamma / ntrain, standardize = FALSE, its default thresh) on one
#     thread, and spread over the same number of workers with doParallel
#     over the folds, as a glmnet user would.
# "All threads" is BREVANE_BENCH_THREADS if set, else parallel::detectCores().
# Runs shorter than 2 s are timed three times (the median counts). Prints a
# table and writes NAME.result.rpath.csv.
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1) args[1] else "build-bench/data"
names <- if (length(args) >= 2) args[-1] else c("golub", "all_bt", "all_bcr", "synthetic")
titles <- c(golub = "Golub ALL/AML", all_bt = "ALL B/T-cell", all_bcr = "ALL BCR/ABL-NEG",
            synthetic = "synthetic")

suppressPackageStartupMessages({
  library(brevane)
  library(glmnet)
  library(doParallel)
})
threads <- as.integer(Sys.getenv("BREVANE_BENCH_THREADS", parallel::detectCores()))

# read_set(): the data set files; glmnet_job(): glmnet's findcounts job.
local({
  file <- grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE)
  here <- dirname(sub("^--file=", "", file[1]))
  source(file.path(here, "read_set.R"), local = globalenv())
  source(file.path(here, "glmnet_jobs.R"), local = globalenv())
})

# A data set as the R functions take it: named genes, the labels a factor.
read_named_set <- function(path) {
  data <- read_set(path)
  colnames(data$x) <- sprintf("g%05d", seq_len(ncol(data$x)))
  list(x = data$x, y = factor(data$labels, levels = c(0, 1)))
}

by_index <- function(ranking) {
  counts <- integer(nrow(ranking))
  counts[ranking$index] <- ranking$count
  counts
}

count_gap <- function(a, b) {
  either <- a > 0 | b > 0
  sprintf("%d/%d genes, %d by both, %d counts differ (by <= %d)", sum(a > 0), sum(b > 0),
          sum(a > 0 & b > 0), sum(a[either] != b[either]),
          if (any(either)) max(abs(a - b)) else 0L)
}

registerDoParallel(cores = threads)
on.exit(stopImplicitCluster(), add = TRUE)
cat(sprintf(paste("R path: brevane %s, glmnet %s; all threads = %d; defaults: 10 experiments,",
                  "20 grid points, k = 5, tolerance 1e-3\n"),
            as.character(packageVersion("brevane")), as.character(packageVersion("glmnet")),
            threads))
rows <- list()
for (name in names) {
  path <- file.path(dir, paste0(name, ".bin"))
  if (!file.exists(path)) {
    cat(sprintf("  %s: %s missing, skipped\n", name, path))
    next
  }
  data <- read_named_set(path)
  x <- data$x
  y <- data$y
  run <- function(f, ...) f(x, y, ..., progress = FALSE)
  fc1 <- timed(function() run(findcounts, threads = 1))
  fcn <- timed(function() run(findcounts, threads = threads))
  bv1 <- timed(function() run(brevane, threads = 1))
  bvn <- timed(function() run(brevane, threads = threads))
  ex1 <- timed(function() run(findcounts, center = FALSE, threads = 1))
  exn <- timed(function() run(findcounts, center = FALSE, threads = threads))
  bxn <- timed(function() run(brevane, center = FALSE, threads = threads))
  stopifnot(identical(as.data.frame(fc1$value), as.data.frame(fcn$value)),
            identical(as.data.frame(ex1$value), as.data.frame(exn$value)),
            identical(bv1$value$genes, bvn$value$genes))
  p <- attr(fc1$value, "run")$parameters
  folds <- job_folds(y, p)
  grid <- attr(fc1$value, "run")$grid
  gl1 <- timed(function() glmnet_job(x, y, folds, grid, p$k, 1))
  gln <- timed(function() glmnet_job(x, y, folds, grid, p$k, threads))
  stopifnot(identical(gl1$value, gln$value))
  default_counts <- by_index(fc1$value)
  exact_counts <- by_index(ex1$value)
  row <- data.frame(
    data = titles[[name]], fc_1 = fc1$seconds, fc_n = fcn$seconds, brevane_1 = bv1$seconds,
    brevane_n = bvn$seconds, exact_fc_1 = ex1$seconds, exact_fc_n = exn$seconds,
    exact_brevane_n = bxn$seconds, glmnet_1 = gl1$seconds, glmnet_n = gln$seconds,
    steps = nrow(bvn$value$steps), exact_steps = nrow(bxn$value$steps),
    genes = paste(names(bvn$value$genes), collapse = " "),
    exact_genes = paste(names(bxn$value$genes), collapse = " "),
    stringsAsFactors = FALSE
  )
  rows[[name]] <- row
  write.csv(row, file.path(dir, paste0(name, ".result.rpath.csv")), row.names = FALSE)
  cat(sprintf("  %-16s default vs exact counts: %s; default vs glmnet: %s\n", titles[[name]],
              count_gap(default_counts, exact_counts),
              count_gap(default_counts, gl1$value)))
  cat(sprintf("  %-16s brevane() default: %d steps, genes %s; exact: %d steps, genes %s\n", "",
              row$steps, row$genes, row$exact_steps, row$exact_genes))
}

if (length(rows)) {
  table <- do.call(rbind, rows)
  cat(sprintf("\n%-16s %8s %8s %8s %8s | %8s %8s %8s | %8s %8s | %9s %9s\n", "data set",
              "fc 1", "fc N", "bv 1", "bv N", "ex fc 1", "ex fc N", "ex bv N", "glm 1",
              "glm N", "glm1/fc1", "glm1/bvN"))
  for (i in seq_len(nrow(table))) {
    r <- table[i, ]
    cat(sprintf("%-16s %8.3f %8.3f %8.2f %8.2f | %8.2f %8.3f %8.2f | %8.2f %8.2f | %8.1fx %8.1fx\n",
                r$data, r$fc_1, r$fc_n, r$brevane_1, r$brevane_n, r$exact_fc_1, r$exact_fc_n,
                r$exact_brevane_n, r$glmnet_1, r$glmnet_n, r$glmnet_1 / r$fc_1,
                r$glmnet_1 / r$brevane_n))
  }
  cat("(seconds; fc findcounts(), bv brevane(), ex the exact mode, N =", threads, "threads or workers)\n")
}
