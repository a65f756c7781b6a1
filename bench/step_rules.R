# Step rules and ranking variants compared on the signature bench's outer
# splits (bench/signature.R: 5 outer folds x 4 repeats, the same splits),
# without a run per rule: on every outer training set the ranking and the
# forward selection run once per variant, every scored step is refitted on
# the training set as the library fits a final model (the kept step's refit
# is checked to be the final model itself), and each step's predictions of
# the held-out samples are kept; each rule then picks a step from the
# steps' scores alone. Printed per set, variant and rule: held-out error,
# AUC, mean signature size (the kept step's genes), Jaccard stability of the
# 20 outer fits' sets, and the seconds per outer fit of the variant's runs.
#
#   Rscript bench/step_rules.R [threads] [sets] [variants]
#
# variants: comma-separated names of
#   default   the ranking of 30 repetitions, steps of 10 (brevane()'s runs);
#   tie_t     the same ranking, ties of its counts broken by the absolute
#             Welch t statistic on the training set;
#   steps30   steps of 30 repetitions;
#   rank50, rank100  rankings of 50 and 100 repetitions, steps of 10.
# Needs what bench/signature.R needs. Reads brevane's internal refit, so it
# follows the package version installed.
args <- commandArgs(trailingOnly = TRUE)
threads <- if (length(args) >= 1) as.integer(args[1]) else 4L
wanted <- if (length(args) >= 2) strsplit(args[2], ",")[[1]] else
  c("golub", "all_bcr", "all_bt", "prostate", "colon")
variants <- if (length(args) >= 3) strsplit(args[3], ",")[[1]] else c("default", "tie_t", "steps30")
options(width = 200)
suppressPackageStartupMessages(library(brevane))
# The data sets, the outer splits and the scores of bench/signature.R.
bench_dir <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
  if (length(file)) dirname(file) else "bench"
})
signature_lines <- readLines(file.path(bench_dir, "signature.R"))
eval(parse(text = signature_lines[grep("^load_set <- function", signature_lines):
                                    (grep("^# Each method:", signature_lines) - 1)]))
outer_folds <- 5L
outer_repeats <- 4L

# Every scored step's model on the training set, as the library fits a
# selection's final model, and its probabilities for the held-out samples.
refit_steps <- function(xtr, ytr, positive, selection, xte) {
  call <- quote(step_rules())
  settings <- selection$parameters
  frame <- list(center = isTRUE(settings$center), standardize = isTRUE(settings$standardize))
  problem <- brevane:::prepare_problem(xtr, ytr, positive, NULL, call, hold = frame)
  on.exit(brevane:::release_problem(problem))
  lapply(seq_len(nrow(selection$steps)), function(m) {
    gamma <- selection$steps$gamma[m]
    if (is.na(gamma)) return(NULL)
    fit <- brevane:::refit_genes(problem, selection$sets[[m]], gamma, settings$tolerance, call,
                                 settings)
    list(prob = as.numeric(predict(fit, xte, type = "response")), weights = fit$coefficients)
  })
}

welch_t <- function(x, y) {
  a <- y == levels(y)[2]
  (colMeans(x[a, , drop = FALSE]) - colMeans(x[!a, , drop = FALSE])) /
    sqrt(apply(x[a, , drop = FALSE], 2, stats::var) / sum(a) +
           apply(x[!a, , drop = FALSE], 2, stats::var) / sum(!a))
}

select <- function(variant, xtr, ytr, positive) {
  repetitions <- switch(variant, rank50 = 50L, rank100 = 100L, 30L)
  ranking <- suppressWarnings(findcounts(xtr, ytr, nexperiments = repetitions,
                                         positive = positive, threads = threads,
                                         progress = FALSE))
  if (variant == "tie_t") {
    table <- as.data.frame(ranking)
    table <- table[table$count > 0, ]
    t <- abs(welch_t(xtr[, table$gene, drop = FALSE], ytr))
    t[!is.finite(t)] <- 0
    order <- table$gene[order(-table$count, -t)]
    # The ranking's grid, which a gene order would derive again.
    grid <- findgenes(xtr, ytr, ranking, maxgenes = 1, threads = threads,
                      progress = FALSE)$parameters
    return(suppressWarnings(findgenes(xtr, ytr, order, maxgenes = min(50L, length(order)),
                                      nexperiments = 10, gamma_min = grid$gamma_min,
                                      gamma_max = grid$gamma_max, threads = threads,
                                      progress = FALSE)))
  }
  suppressWarnings(findgenes(xtr, ytr, ranking, nexperiments = if (variant == "steps30") 30 else 10,
                             threads = threads, progress = FALSE))
}

# Each rule: the steps table and the step of the lowest score -> the step kept.
within_bound <- function(steps, lowest, share = 1) {
  which(steps$deviance <= steps$deviance[lowest] + share * steps$se[lowest])
}
largest_from <- function(within, lowest, cap = Inf) max(within[within >= lowest & within <= lowest + cap])
rules <- list(
  min = function(steps, lowest) lowest,
  `1se` = function(steps, lowest) within_bound(steps, lowest)[1],
  `1se_largest` = function(steps, lowest) largest_from(within_bound(steps, lowest), lowest),
  `1se_adaptive` = function(steps, lowest) {
    within <- within_bound(steps, lowest)
    if (steps$error[lowest] == 0) return(min(within[steps$error[within] == 0]))
    largest_from(within, lowest)
  },
  # Walking on from the lowest, stop at the first step above the bound.
  `1se_first_above` = function(steps, lowest) {
    within <- within_bound(steps, lowest)
    m <- lowest
    while ((m + 1) %in% within) m <- m + 1
    m
  },
  `1se_largest, at most 1 past the lowest` = function(steps, lowest)
    largest_from(within_bound(steps, lowest), lowest, 1),
  `1se_largest, at most 2 past` = function(steps, lowest)
    largest_from(within_bound(steps, lowest), lowest, 2),
  `1se_largest, at most 3 past` = function(steps, lowest)
    largest_from(within_bound(steps, lowest), lowest, 3),
  `half an SE, largest` = function(steps, lowest)
    largest_from(within_bound(steps, lowest, 0.5), lowest),
  # The curve has levelled at the first step whose successor gains less
  # than the step's standard error; the largest step within one SE, but
  # not past that step (nor short of the lowest).
  `1se_largest, not past the levelling` = function(steps, lowest) {
    d <- steps$deviance
    gains <- d[-length(d)] - d[-1]
    level <- which(gains < steps$se[-length(d)])[1]
    if (is.na(level)) level <- length(d)
    largest_from(within_bound(steps, lowest), lowest, max(level, lowest) - lowest)
  }
)

jaccard_of <- function(sets) {
  pairs <- utils::combn(length(sets), 2)
  mean(apply(pairs, 2, function(p) {
    a <- sets[[p[1]]]
    b <- sets[[p[2]]]
    if (!length(union(a, b))) return(1)
    length(intersect(a, b)) / length(union(a, b))
  }))
}

for (name in wanted) {
  set <- load_set(name)
  if (is.null(set)) {
    cat(sprintf("%s: skipped (its data package is not installed)\n", name))
    next
  }
  x <- set$x
  y <- set$y
  positive <- y == levels(y)[2]
  set.seed(20261226)
  splits <- replicate(outer_repeats, stratified_folds(y, outer_folds), simplify = FALSE)
  runs <- list()
  for (variant in variants) {
    fits <- list()
    for (r in seq_len(outer_repeats)) for (f in seq_len(outer_folds)) {
      test <- which(splits[[r]] == f)
      train <- which(splits[[r]] != f)
      ytr <- droplevels(y[train])
      started <- proc.time()[["elapsed"]]
      selection <- select(variant, x[train, , drop = FALSE], ytr, levels(ytr)[2])
      seconds <- proc.time()[["elapsed"]] - started
      models <- refit_steps(x[train, , drop = FALSE], ytr, levels(ytr)[2], selection,
                            x[test, , drop = FALSE])
      if (!is.null(selection$final) &&
          !identical(unname(models[[selection$best_step]]$weights),
                     unname(selection$final$coefficients))) {
        stop("the refit of the kept step is not the final model (", name, ", ", variant, ")")
      }
      fits[[length(fits) + 1L]] <- list(repeat_of = r, test = test, steps = selection$steps,
                                        lowest = selection$min_step,
                                        sets = lapply(selection$sets, names), models = models,
                                        seconds = seconds)
    }
    runs[[variant]] <- fits
  }
  rows <- list()
  for (variant in variants) for (rule in names(rules)) {
    errors <- aucs <- numeric(outer_repeats)
    probability <- matrix(NA_real_, length(y), outer_repeats)
    sets <- list()
    for (fit in runs[[variant]]) {
      m <- rules[[rule]](fit$steps, fit$lowest)
      probability[fit$test, fit$repeat_of] <- fit$models[[m]]$prob
      sets[[length(sets) + 1L]] <- fit$sets[[m]]
    }
    for (r in seq_len(outer_repeats)) {
      errors[r] <- mean((probability[, r] > 0.5) != positive)
      aucs[r] <- auc(probability[, r], positive)
    }
    sizes <- lengths(sets)
    rows[[length(rows) + 1L]] <- data.frame(
      set = name, variant = variant, rule = rule, error = mean(errors), auc = mean(aucs),
      genes = mean(sizes), genes_min = min(sizes), genes_max = max(sizes),
      jaccard = jaccard_of(sets),
      seconds = mean(vapply(runs[[variant]], `[[`, numeric(1), "seconds")))
  }
  print(format(do.call(rbind, rows), digits = 3), row.names = FALSE)
}
