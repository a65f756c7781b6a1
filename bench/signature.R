# The signature against cv.glmnet on the same outer splits: for each data
# set, 5 outer folds x 4 repeats (stratified, each class's remainder spread
# one sample per fold), and on every outer training set
#   - brevane() with its defaults (the largest step within one standard
#     error of the lowest held-out deviance, or the smallest that separates
#     the classes when the lowest does; a ranking of 30 repetitions), with
#     step_rule = "1se_largest" (always the largest), with step_rule = "min"
#     (the step of the lowest), with the ranking of 10 repetitions, both,
#     with step_rule = "1se" (the smallest step within one standard error)
#     and with standardize = FALSE (centred only);
#   - cv.glmnet (binomial, inner 5 folds stratified the same way): the lasso
#     at lambda.min and at lambda.1se, and the elastic net (alpha 0.5) at
#     lambda.1se;
# each scored on its held-out samples. Printed per data set and method: the
# held-out error (pooled over a repeat's folds, averaged over repeats), the
# AUC (likewise), the mean signature size, its stability (mean Jaccard index
# over all pairs of outer fits) and the mean seconds per outer fit.
#
#   Rscript bench/signature.R [threads] [sets]
#
# sets: comma-separated names of golub, all_bcr, all_bt, prostate, colon
# (default all). Needs brevane installed (make r-install) and glmnet; ALL
# from Bioconductor (Debian r-bioc-all) for the ALL questions; the CRAN
# packages sda (Singh et al. 2002 prostate, 102 x 6033) and plsgenomics
# (Alon et al. 1999 colon, 62 x 2000) for the last two; a set whose package
# is missing is skipped with a note.
args <- commandArgs(trailingOnly = TRUE)
threads <- if (length(args) >= 1) as.integer(args[1]) else parallel::detectCores()
wanted <- if (length(args) >= 2) strsplit(args[2], ",")[[1]] else
  c("golub", "all_bcr", "all_bt", "prostate", "colon")
outer_folds <- 5L
outer_repeats <- 4L
options(width = 200)

suppressPackageStartupMessages({
  library(brevane)
  library(glmnet)
})

# Each set: x (samples x genes, named), y (a factor, the positive class last).
load_set <- function(name) {
  has <- function(package) requireNamespace(package, quietly = TRUE)
  all_subset <- function(keep, y) {
    data(ALL, package = "ALL", envir = environment())
    x <- t(Biobase::exprs(ALL))[keep(ALL), , drop = FALSE]
    list(x = x, y = y(ALL)[keep(ALL)])
  }
  switch(name,
    golub = {
      e <- new.env()
      data(golub, package = "brevane", envir = e)
      list(x = e$golub$x, y = e$golub$y)
    },
    all_bcr = if (has("ALL")) {
      bt <- function(a) as.character(a$BT)
      mol <- function(a) as.character(a$mol.biol)
      all_subset(function(a) substr(bt(a), 1, 1) == "B" & mol(a) %in% c("BCR/ABL", "NEG"),
                 function(a) factor(mol(a), levels = c("NEG", "BCR/ABL")))
    },
    all_bt = if (has("ALL")) {
      all_subset(function(a) rep(TRUE, ncol(a)),
                 function(a) factor(ifelse(substr(as.character(a$BT), 1, 1) == "B", "B", "T"),
                                    levels = c("B", "T")))
    },
    prostate = if (has("sda")) {
      e <- new.env()
      data(singh2002, package = "sda", envir = e)
      x <- e$singh2002$x
      colnames(x) <- paste0("g", seq_len(ncol(x)))
      list(x = x, y = factor(e$singh2002$y, levels = c("healthy", "cancer")))
    },
    colon = if (has("plsgenomics")) {
      e <- new.env()
      data(Colon, package = "plsgenomics", envir = e)
      x <- e$Colon$X
      colnames(x) <- if (!is.null(e$Colon$gene.names)) make.unique(as.character(e$Colon$gene.names))
                     else paste0("g", seq_len(ncol(x)))
      list(x = x, y = factor(ifelse(e$Colon$Y == 2, "tumour", "normal"),
                             levels = c("normal", "tumour")))
    },
    stop("unknown set ", name))
}

# Stratified fold numbers: each class shuffled, then dealt to the folds in
# turn, so every fold gets floor or ceiling of its share of each class.
stratified_folds <- function(y, folds) {
  id <- integer(length(y))
  start <- 0L
  for (members in split(seq_along(y), y)) {
    members <- members[sample.int(length(members))]
    id[members] <- (start + seq_along(members) - 1L) %% folds + 1L
    start <- start + length(members)
  }
  id
}

auc <- function(score, positive) {
  r <- rank(score)
  n1 <- sum(positive)
  n0 <- sum(!positive)
  (sum(r[positive]) - n1 * (n1 + 1) / 2) / (n1 * n0)
}

jaccard <- function(sets) {
  pairs <- utils::combn(length(sets), 2)
  mean(apply(pairs, 2, function(p) {
    a <- sets[[p[1]]]
    b <- sets[[p[2]]]
    if (!length(union(a, b))) return(1)
    length(intersect(a, b)) / length(union(a, b))
  }))
}

# Each method: function(xtr, ytr, xte) -> list(prob of the positive class
# for xte, genes).
methods <- list(
  `brevane()` = function(xtr, ytr, xte) {
    s <- brevane(xtr, ytr, positive = levels(ytr)[2], threads = threads, progress = FALSE)
    list(prob = predict(s, xte, type = "response"), genes = names(s$genes))
  },
  `brevane(step_rule = "1se_largest")` = function(xtr, ytr, xte) {
    s <- brevane(xtr, ytr, positive = levels(ytr)[2], step_rule = "1se_largest",
                 threads = threads, progress = FALSE)
    list(prob = predict(s, xte, type = "response"), genes = names(s$genes))
  },
  `brevane(step_rule = "min")` = function(xtr, ytr, xte) {
    s <- brevane(xtr, ytr, positive = levels(ytr)[2], step_rule = "min", threads = threads,
                 progress = FALSE)
    list(prob = predict(s, xte, type = "response"), genes = names(s$genes))
  },
  `brevane(nexperiments = 10)` = function(xtr, ytr, xte) {
    s <- brevane(xtr, ytr, positive = levels(ytr)[2], nexperiments = 10, threads = threads,
                 progress = FALSE)
    list(prob = predict(s, xte, type = "response"), genes = names(s$genes))
  },
  `brevane(step_rule = "min", nexperiments = 10)` = function(xtr, ytr, xte) {
    s <- brevane(xtr, ytr, positive = levels(ytr)[2], step_rule = "min", nexperiments = 10,
                 threads = threads, progress = FALSE)
    list(prob = predict(s, xte, type = "response"), genes = names(s$genes))
  },
  `brevane(step_rule = "1se")` = function(xtr, ytr, xte) {
    s <- brevane(xtr, ytr, positive = levels(ytr)[2], step_rule = "1se", threads = threads,
                 progress = FALSE)
    list(prob = predict(s, xte, type = "response"), genes = names(s$genes))
  },
  `brevane(standardize = FALSE)` = function(xtr, ytr, xte) {
    s <- brevane(xtr, ytr, positive = levels(ytr)[2], standardize = FALSE, threads = threads,
                 progress = FALSE)
    list(prob = predict(s, xte, type = "response"), genes = names(s$genes))
  }
)
glmnet_method <- function(alpha, rule) {
  force(alpha)
  force(rule)
  function(xtr, ytr, xte) {
    fit <- cv.glmnet(xtr, ytr, family = "binomial", alpha = alpha,
                     foldid = stratified_folds(ytr, 5L))
    beta <- as.matrix(coef(fit, s = rule))[-1, 1]
    list(prob = as.numeric(predict(fit, xte, s = rule, type = "response")),
         genes = names(beta)[beta != 0])
  }
}
methods$`lasso lambda.min` <- glmnet_method(1, "lambda.min")
methods$`lasso lambda.1se` <- glmnet_method(1, "lambda.1se")
methods$`enet 0.5 lambda.1se` <- glmnet_method(0.5, "lambda.1se")
# BREVANE_SIGNATURE_METHODS, a regular expression, keeps the methods whose
# names it matches (all by default).
method_filter <- Sys.getenv("BREVANE_SIGNATURE_METHODS")
if (nzchar(method_filter)) methods <- methods[grepl(method_filter, names(methods))]
# BREVANE_SIGNATURE_SEED, comma-separated seeds, draws other outer splits
# (20261226 by default, the splits of the tables in bench/README.md); with
# several, each draw is printed and then every figure's mean over them.
split_seeds <- as.integer(strsplit(Sys.getenv("BREVANE_SIGNATURE_SEED", "20261226"), ",")[[1]])

assess_set <- function(name, set, split_seed) {
  x <- set$x
  y <- set$y
  positive <- y == levels(y)[2]
  set.seed(split_seed)
  splits <- replicate(outer_repeats, stratified_folds(y, outer_folds), simplify = FALSE)
  rows <- lapply(names(methods), function(m) {
    errors <- aucs <- numeric(outer_repeats)
    sets <- list()
    seconds <- 0
    for (r in seq_len(outer_repeats)) {
      prob <- numeric(length(y))
      for (f in seq_len(outer_folds)) {
        test <- which(splits[[r]] == f)
        train <- which(splits[[r]] != f)
        start <- proc.time()[["elapsed"]]
        # The grid-end advice is for a user tuning one run; here it would
        # only repeat itself.
        out <- suppressWarnings(methods[[m]](x[train, , drop = FALSE], droplevels(y[train]),
                                             x[test, , drop = FALSE]))
        seconds <- seconds + proc.time()[["elapsed"]] - start
        prob[test] <- out$prob
        sets[[length(sets) + 1L]] <- out$genes
      }
      errors[r] <- mean((prob > 0.5) != positive)
      aucs[r] <- auc(prob, positive)
    }
    sizes <- lengths(sets)
    data.frame(set = name, method = m, error = mean(errors), auc = mean(aucs),
               genes = mean(sizes), genes_min = min(sizes), genes_max = max(sizes),
               jaccard = jaccard(sets), seconds = seconds / length(sets))
  })
  do.call(rbind, rows)
}

results <- list()
for (name in wanted) {
  set <- load_set(name)
  if (is.null(set)) {
    cat(sprintf("%s: skipped (its data package is not installed)\n", name))
    next
  }
  for (split_seed in split_seeds) {
    cat(sprintf("%s: %d samples (%d %s) x %d genes, %d x %d outer folds (seed %d), %d threads\n",
                name, nrow(set$x), sum(set$y == levels(set$y)[2]), levels(set$y)[2], ncol(set$x),
                outer_repeats, outer_folds, split_seed, threads))
    table <- cbind(assess_set(name, set, split_seed), seed = split_seed)
    print(format(table, digits = 3), row.names = FALSE)
    results[[length(results) + 1L]] <- table
  }
}
if (length(results)) {
  results <- do.call(rbind, results)
  if (length(split_seeds) > 1) {
    cat(sprintf("\nMeans over the %d draws of outer splits (seeds %s):\n", length(split_seeds),
                paste(split_seeds, collapse = ", ")))
    means <- stats::aggregate(cbind(error, auc, genes, jaccard, seconds) ~ set + method, results,
                              mean)
    means <- means[order(match(means$set, wanted), match(means$method, names(methods))), ]
    print(format(means, digits = 3), row.names = FALSE)
  }
  out <- Sys.getenv("BREVANE_SIGNATURE_CSV")
  if (nzchar(out)) utils::write.csv(results, out, row.names = FALSE)
}
