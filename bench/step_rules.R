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
#   rank50, rank100  rankings of 50 and 100 repetitions, steps of 10;
#   persistence  the default ranking's genes (count above 0) by their
#             persistence: the fold models and grid points, from each
#             repetition's best point to the largest gamma, at which they
#             are active (ties by count);
#   persistence_firstN  the first N genes by persistence, then the others
#             by count (e.g. persistence_first5);
#   decorrelatedR  the default ranking's genes (count above 0) in order,
#             each skipped whose absolute Pearson correlation with one kept
#             before it exceeds R on the training set (e.g. decorrelated0.8);
#   paired    the default ranking, every step scored on the same 10 inner
#             splits (drawn here, seeded per outer fit), so that the steps'
#             fold scores pair.
# Needs what bench/signature.R needs. Reads brevane's internal refit, so it
# follows the package version installed. With BREVANE_STEP_RULES_RUNS set to
# a directory, each set's and variant's outer fits are kept there
# (SET-VARIANT.rds) and read back on the next call, so that new rules are
# measured on the same runs without running them again; remove the files
# after installing another version. BREVANE_SIGNATURE_SEED, comma-separated
# seeds, draws other outer splits as in bench/signature.R (20261226 by
# default; the runs of another seed are kept as SET-VARIANT-sSEED.rds), and
# with several the means over the draws follow.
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
runs_dir <- Sys.getenv("BREVANE_STEP_RULES_RUNS")
if (nzchar(runs_dir)) dir.create(runs_dir, showWarnings = FALSE, recursive = TRUE)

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

# The genes in ranking order, each skipped whose absolute correlation with
# a gene kept before it exceeds the threshold.
decorrelated_order <- function(xtr, genes, threshold) {
  r <- abs(stats::cor(xtr[, genes, drop = FALSE]))
  r[!is.finite(r)] <- 0
  kept <- integer()
  for (g in seq_along(genes)) {
    if (!length(kept) || max(r[g, kept]) <= threshold) kept <- c(kept, g)
  }
  genes[kept]
}

select <- function(variant, xtr, ytr, positive, inner_seed) {
  repetitions <- switch(variant, rank50 = 50L, rank100 = 100L, 30L)
  ranking <- suppressWarnings(findcounts(xtr, ytr, nexperiments = repetitions,
                                         positive = positive, threads = threads,
                                         progress = FALSE))
  if (variant == "tie_t" || startsWith(variant, "persistence") || startsWith(variant, "decorrelated")) {
    table <- as.data.frame(ranking)
    table <- table[table$count > 0, ]
    if (startsWith(variant, "persistence")) {
      persistence <- attr(ranking, "run")$persistence[table$index]
      order <- table$gene[order(-persistence, -table$count)]
      if (variant != "persistence") {
        first <- head(order, as.integer(sub("persistence_first", "", variant)))
        order <- c(first, setdiff(table$gene, first))
      }
    } else if (variant == "tie_t") {
      t <- abs(welch_t(xtr[, table$gene, drop = FALSE], ytr))
      t[!is.finite(t)] <- 0
      order <- table$gene[order(-table$count, -t)]
    } else {
      order <- decorrelated_order(xtr, table$gene, as.numeric(sub("decorrelated", "", variant)))
    }
    # The ranking's grid, which a gene order would derive again.
    grid <- findgenes(xtr, ytr, ranking, maxgenes = 1, threads = threads,
                      progress = FALSE)$parameters
    return(suppressWarnings(findgenes(xtr, ytr, order, maxgenes = min(50L, length(order)),
                                      nexperiments = 10, gamma_min = grid$gamma_min,
                                      gamma_max = grid$gamma_max, threads = threads,
                                      progress = FALSE)))
  }
  if (variant == "paired") {
    set.seed(inner_seed)
    folds <- lapply(seq_len(10), function(e) stratified_folds(ytr, 5L))
    selection <- suppressWarnings(findgenes(xtr, ytr, ranking, foldid = folds,
                                            threads = threads, progress = FALSE))
    selection$fold_sizes <- unlist(lapply(folds, tabulate, nbins = 5L))
    return(selection)
  }
  suppressWarnings(findgenes(xtr, ytr, ranking, nexperiments = if (variant == "steps30") 30 else 10,
                             threads = threads, progress = FALSE))
}

# Each rule: the steps table and the step of the lowest score -> the step kept.
within_bound <- function(steps, lowest, share = 1) {
  which(steps$deviance <= steps$deviance[lowest] + share * steps$se[lowest])
}
largest_from <- function(within, lowest, cap = Inf) max(within[within >= lowest & within <= lowest + cap])
rate_se <- function(rate, n) sqrt(rate * (1 - rate) / n)
smallest_near_lowest_error <- function(steps, lowest, fit, share) {
  within <- within_bound(steps, lowest)
  rate <- min(steps$error[within])
  min(within[steps$error[within] <= rate + share * rate_se(rate, fit$ntrain)])
}
# The standard error of step m's score minus the lowest's, from the paired
# fold scores, in the form of a step's own standard error.
paired_se <- function(fit, m, lowest, k = 5L) {
  scores <- fit$fold_scores
  sizes <- fit$fold_sizes
  variances <- vapply(seq_len(length(sizes) / k), function(e) {
    folds <- (e - 1L) * k + seq_len(k)
    difference <- scores[m, folds] - scores[lowest, folds]
    mean <- sum(difference) / sum(sizes[folds])
    sum(sizes[folds] * (difference / sizes[folds] - mean)^2) / (sum(sizes[folds]) * (k - 1L))
  }, numeric(1))
  sqrt(mean(variances))
}
paired_band <- function(steps, lowest, fit, share = 1) {
  which(vapply(seq_len(nrow(steps)), function(m) {
    m == lowest || (!is.na(steps$deviance[m]) &&
                      steps$deviance[m] - steps$deviance[lowest] <= share * paired_se(fit, m, lowest))
  }, logical(1)))
}
weak_signal_switch <- function(steps, lowest, gain) {
  within <- within_bound(steps, lowest)
  if ((steps$deviance[1] - steps$deviance[lowest]) / steps$se[lowest] < gain) return(within[1])
  if (steps$error[lowest] == 0) return(min(within[steps$error[within] == 0]))
  largest_from(within, lowest)
}
capped_by_counts <- function(steps, lowest, fit, share) {
  within <- within_bound(steps, lowest)
  m <- if (steps$error[lowest] == 0) min(within[steps$error[within] == 0]) else
    largest_from(within, lowest)
  cap <- max(1L, sum(fit$counts >= share * fit$ranking_models))
  if (m <= cap) return(m)
  below <- within[within <= cap]
  if (length(below)) max(below) else min(within)
}
rules <- list(
  min = function(steps, lowest, ...) lowest,
  `1se` = function(steps, lowest, ...) within_bound(steps, lowest)[1],
  `1se_largest` = function(steps, lowest, ...) largest_from(within_bound(steps, lowest), lowest),
  `1se_adaptive` = function(steps, lowest, ...) {
    within <- within_bound(steps, lowest)
    if (steps$error[lowest] == 0) return(min(within[steps$error[within] == 0]))
    largest_from(within, lowest)
  },
  # Walking on from the lowest, stop at the first step above the bound.
  `1se_first_above` = function(steps, lowest, ...) {
    within <- within_bound(steps, lowest)
    m <- lowest
    while ((m + 1) %in% within) m <- m + 1
    m
  },
  `1se_largest, at most 1 past the lowest` = function(steps, lowest, ...)
    largest_from(within_bound(steps, lowest), lowest, 1),
  `1se_largest, at most 2 past` = function(steps, lowest, ...)
    largest_from(within_bound(steps, lowest), lowest, 2),
  `1se_largest, at most 3 past` = function(steps, lowest, ...)
    largest_from(within_bound(steps, lowest), lowest, 3),
  `half an SE, largest` = function(steps, lowest, ...)
    largest_from(within_bound(steps, lowest, 0.5), lowest),
  # The curve has levelled at the first step whose successor gains less
  # than the step's standard error; the largest step within one SE, but
  # not past that step (nor short of the lowest).
  `1se_largest, not past the levelling` = function(steps, lowest, ...) {
    d <- steps$deviance
    gains <- d[-length(d)] - d[-1]
    level <- which(gains < steps$se[-length(d)])[1]
    if (is.na(level)) level <- length(d)
    largest_from(within_bound(steps, lowest), lowest, max(level, lowest) - lowest)
  },
  # Misclassification as the tie-break, generalised from 1se_adaptive: among
  # the steps within one SE, the smallest (or largest) whose held-out rate
  # is the band's lowest, or within a binomial standard error of it.
  `band's lowest error, smallest` = function(steps, lowest, ...) {
    within <- within_bound(steps, lowest)
    min(within[steps$error[within] <= min(steps$error[within])])
  },
  `band's lowest error, smallest from the lowest on` = function(steps, lowest, ...) {
    within <- within_bound(steps, lowest)
    within <- within[within >= lowest]
    min(within[steps$error[within] <= min(steps$error[within])])
  },
  `band's lowest error, largest` = function(steps, lowest, ...) {
    within <- within_bound(steps, lowest)
    max(within[steps$error[within] <= min(steps$error[within])])
  },
  `band's lowest error + 1 rate SE, smallest` = function(steps, lowest, fit)
    smallest_near_lowest_error(steps, lowest, fit, 1),
  `band's lowest error + 0.5 rate SE, smallest` = function(steps, lowest, fit)
    smallest_near_lowest_error(steps, lowest, fit, 0.5),
  `band's lowest error + 1 rate SE, largest` = function(steps, lowest, fit) {
    within <- within_bound(steps, lowest)
    rate <- min(steps$error[within])
    max(within[steps$error[within] <= rate + rate_se(rate, fit$ntrain)])
  },
  `the lowest step's error or less, smallest` = function(steps, lowest, ...) {
    within <- within_bound(steps, lowest)
    min(within[steps$error[within] <= steps$error[lowest]])
  },
  `lowest error of all steps, smallest` = function(steps, lowest, ...)
    which(steps$error == min(steps$error, na.rm = TRUE))[1],
  # One SE of each step's paired difference from the lowest (the paired
  # variant only: its steps share their inner splits).
  `paired band, smallest` = function(steps, lowest, fit)
    if (is.null(fit$fold_sizes)) NA else min(paired_band(steps, lowest, fit)),
  `paired band, largest` = function(steps, lowest, fit)
    if (is.null(fit$fold_sizes)) NA else max(paired_band(steps, lowest, fit)),
  `paired band, adaptive` = function(steps, lowest, fit) {
    if (is.null(fit$fold_sizes)) return(NA)
    within <- paired_band(steps, lowest, fit)
    if (steps$error[lowest] == 0) return(min(within[steps$error[within] == 0]))
    max(within[within >= lowest])
  },
  `paired half band, smallest` = function(steps, lowest, fit)
    if (is.null(fit$fold_sizes)) NA else min(paired_band(steps, lowest, fit, 0.5)),
  # Parsimony where the signal is weak: "1se" when the lowest step gains
  # less than T of its SEs over the first step, else 1se_adaptive.
  `gain below 4 SE -> 1se, else 1se_adaptive` = function(steps, lowest, ...)
    weak_signal_switch(steps, lowest, 4),
  `gain below 5 SE -> 1se, else 1se_adaptive` = function(steps, lowest, ...)
    weak_signal_switch(steps, lowest, 5),
  # Midway between the smallest step within one SE and the lowest.
  `midway from the 1se step to the lowest` = function(steps, lowest, ...) {
    within <- within_bound(steps, lowest)
    within[which.min(abs(within - (min(within) + lowest) / 2))]
  },
  `the band's median step` = function(steps, lowest, ...) {
    within <- within_bound(steps, lowest)
    within[ceiling(length(within) / 2)]
  },
  `lowest deviance + SE x steps / lowest` = function(steps, lowest, ...)
    which.min(steps$deviance + steps$se[lowest] * seq_len(nrow(steps)) / lowest),
  # The default, but not past the last gene the ranking's fold models pick
  # in at least that share of them (repetitions x 5 folds).
  `1se_adaptive, genes in at least 50% of the ranking's models` = function(steps, lowest, fit)
    capped_by_counts(steps, lowest, fit, 0.5),
  `1se_adaptive, genes in at least 60% of the ranking's models` = function(steps, lowest, fit)
    capped_by_counts(steps, lowest, fit, 0.6),
  # Not rules but yardsticks: the same size in every outer fit (the last
  # step scored where fewer were), which no curve chooses.
  `fixed: step 4` = function(steps, ...) min(4L, nrow(steps)),
  `fixed: step 5` = function(steps, ...) min(5L, nrow(steps)),
  `fixed: step 6` = function(steps, ...) min(6L, nrow(steps)),
  `fixed: step 8` = function(steps, ...) min(8L, nrow(steps)),
  `fixed: step 10` = function(steps, ...) min(10L, nrow(steps)),
  `fixed: step 15` = function(steps, ...) min(15L, nrow(steps))
)

split_seeds <- as.integer(strsplit(Sys.getenv("BREVANE_SIGNATURE_SEED", "20261226"), ",")[[1]])
every_draw <- list()
for (name in wanted) for (split_seed in split_seeds) {
  set <- load_set(name)
  if (is.null(set)) {
    cat(sprintf("%s: skipped (its data package is not installed)\n", name))
    break
  }
  x <- set$x
  y <- set$y
  positive <- y == levels(y)[2]
  set.seed(split_seed)
  splits <- replicate(outer_repeats, stratified_folds(y, outer_folds), simplify = FALSE)
  runs <- list()
  for (variant in variants) {
    suffix <- if (split_seed == 20261226L) "" else sprintf("-s%d", split_seed)
    kept <- if (nzchar(runs_dir)) file.path(runs_dir, sprintf("%s-%s%s.rds", name, variant, suffix)) else ""
    if (nzchar(kept) && file.exists(kept)) {
      runs[[variant]] <- readRDS(kept)
      next
    }
    fits <- list()
    for (r in seq_len(outer_repeats)) for (f in seq_len(outer_folds)) {
      test <- which(splits[[r]] == f)
      train <- which(splits[[r]] != f)
      ytr <- droplevels(y[train])
      started <- proc.time()[["elapsed"]]
      selection <- select(variant, x[train, , drop = FALSE], ytr, levels(ytr)[2],
                          inner_seed = 100L * r + f)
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
                                        fold_scores = selection$fold_scores,
                                        fold_sizes = selection$fold_sizes,
                                        counts = head(selection$ranking$count, 100),
                                        seconds = seconds)
    }
    if (nzchar(kept)) saveRDS(fits, kept)
    runs[[variant]] <- fits
  }
  # One row of figures from each outer fit's kept step: picks[[i]] is
  # list(fit, step).
  score_picks <- function(variant, rule, picks, seconds) {
    probability <- matrix(NA_real_, length(y), outer_repeats)
    for (pick in picks) probability[pick$fit$test, pick$fit$repeat_of] <- pick$fit$models[[pick$step]]$prob
    errors <- vapply(seq_len(outer_repeats), function(r) mean((probability[, r] > 0.5) != positive),
                     numeric(1))
    aucs <- vapply(seq_len(outer_repeats), function(r) auc(probability[, r], positive), numeric(1))
    sets <- lapply(picks, function(pick) pick$fit$sets[[pick$step]])
    sizes <- lengths(sets)
    data.frame(set = name, variant = variant, rule = rule, error = mean(errors), auc = mean(aucs),
               genes = mean(sizes), genes_min = min(sizes), genes_max = max(sizes),
               jaccard = jaccard(sets), seconds = seconds)
  }
  prepared <- lapply(stats::setNames(variants, variants), function(variant) {
    lapply(runs[[variant]], function(fit) {
      fit$ntrain <- length(y) - length(fit$test)
      fit$ranking_models <- 5L * switch(variant, rank50 = 50L, rank100 = 100L, 30L)
      fit
    })
  })
  seconds_of <- function(variant) mean(vapply(runs[[variant]], `[[`, numeric(1), "seconds"))
  rows <- list()
  for (variant in variants) for (rule in names(rules)) {
    picks <- lapply(prepared[[variant]], function(fit)
      list(fit = fit, step = rules[[rule]](fit$steps, fit$lowest, fit)))
    if (any(vapply(picks, function(pick) is.na(pick$step), logical(1)))) next
    rows[[length(rows) + 1L]] <- score_picks(variant, rule, picks, seconds_of(variant))
  }
  # Where the signal is weak, the persistence order: an outer fit whose
  # count-order curve gains less than A of its SEs over step 1 and whose
  # persistence-order curve gains less than B keeps the persistence order's
  # midway step, every other fit the default's 1se_adaptive step.
  if (all(c("default", "persistence") %in% variants)) {
    gain <- function(fit) (fit$steps$deviance[1] - fit$steps$deviance[fit$lowest]) /
      fit$steps$se[fit$lowest]
    for (bounds in list(c(Inf, 4), c(6, 4))) {
      picks <- Map(function(counted, persisted) {
        if (gain(counted) < bounds[1] && gain(persisted) < bounds[2]) {
          list(fit = persisted, step = rules[["midway from the 1se step to the lowest"]](
            persisted$steps, persisted$lowest, persisted))
        } else {
          list(fit = counted, step = rules[["1se_adaptive"]](counted$steps, counted$lowest, counted))
        }
      }, prepared$default, prepared$persistence)
      rows[[length(rows) + 1L]] <- score_picks(
        "default/persistence", sprintf("persistence midway where the gains are below %g and %g SE",
                                       bounds[1], bounds[2]),
        picks, seconds_of("default") + seconds_of("persistence"))
    }
  }
  rows <- cbind(do.call(rbind, rows), seed = split_seed)
  print(format(rows, digits = 3), row.names = FALSE)
  every_draw[[length(every_draw) + 1L]] <- rows
}
if (length(split_seeds) > 1 && length(every_draw)) {
  cat(sprintf("\nMeans over the %d draws of outer splits (seeds %s):\n", length(split_seeds),
              paste(split_seeds, collapse = ", ")))
  every_draw <- do.call(rbind, every_draw)
  means <- stats::aggregate(cbind(error, auc, genes, jaccard, seconds) ~ set + variant + rule,
                            every_draw, mean)
  means <- means[order(match(means$set, wanted), match(means$variant, unique(every_draw$variant)),
                       match(means$rule, unique(every_draw$rule))), ]
  print(format(means, digits = 3), row.names = FALSE)
}
