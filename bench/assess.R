# brevane_assess() on ALL BCR/ABL vs NEG (the 79 B-cell samples, 12625
# genes, BCR/ABL positive) with the default settings:
#  1. its honest error beside the mean held-out error of repeated random
#     2/3 : 1/3 splits (stratified by class), each split's selection made by
#     brevane() on the 2/3 and scored on the 1/3;
#  2. its time beside that of the brevane() calls it consists of, run one
#     after another;
#  3. on the same matrix with permuted labels (no signal): the inner error of
#     brevane() and the assessment's error.
# Arguments: threads (default all cores), number of hold-out splits
# (default 10). Needs brevane installed (make r-install) and the Bioconductor
# package ALL (Debian r-bioc-all). Takes tens of minutes on a few threads.
args <- commandArgs(trailingOnly = TRUE)
threads <- if (length(args) >= 1) as.integer(args[1]) else parallel::detectCores()
nsplits <- if (length(args) >= 2) as.integer(args[2]) else 10L

suppressPackageStartupMessages({
  library(brevane)
  library(Biobase)
  library(ALL)
})
data(ALL, package = "ALL")
bt <- as.character(pData(ALL)$BT)
mol <- as.character(pData(ALL)$mol.biol)
keep <- substr(bt, 1, 1) == "B" & mol %in% c("BCR/ABL", "NEG")
x <- t(exprs(ALL))[keep, , drop = FALSE]
y <- factor(mol[keep], levels = c("NEG", "BCR/ABL"))
cat(sprintf("ALL BCR/ABL vs NEG: %d samples (%d BCR/ABL) x %d genes; %d threads\n",
            nrow(x), sum(y == "BCR/ABL"), ncol(x), threads))

elapsed <- function(expr) {
  start <- proc.time()[["elapsed"]]
  value <- expr
  list(value = value, seconds = proc.time()[["elapsed"]] - start)
}
run <- function(x, y, ...) brevane(x, y, positive = "BCR/ABL", threads = threads,
                                   progress = FALSE, ...)

# 1 and 2: the assessment, then its brevane() calls one after another.
assessment <- elapsed(brevane_assess(x, y, positive = "BCR/ABL", threads = threads,
                                     progress = FALSE))
a <- assessment$value
cat(sprintf("brevane_assess(): %.1f s for %d outer fits\n", assessment$seconds, nrow(a$fits)))
print(a)

p <- a$predictions
calls <- elapsed(lapply(seq_len(nrow(a$fits)), function(j) {
  fit <- a$fits[j, ]
  held_out <- p$index[p$repetition == fit$repetition & p$fold == fit$fold]
  train <- setdiff(seq_len(nrow(x)), held_out)
  run(x[train, , drop = FALSE], y[train], seed = fit$seed)
}))
same <- identical(lapply(calls$value, function(s) names(s$genes)), a$genes)
cat(sprintf("the same %d brevane() calls one after another: %.1f s (same selections: %s)\n",
            length(calls$value), calls$seconds, same))
cat(sprintf("assessment / calls: %.3f\n", assessment$seconds / calls$seconds))

# 1: repeated random 2/3 : 1/3 splits, stratified by class.
set.seed(20241224)
holdout <- elapsed(vapply(seq_len(nsplits), function(i) {
  train <- unlist(lapply(split(seq_along(y), y), function(s) {
    s[sample.int(length(s), round(2 * length(s) / 3))]
  }))
  test <- setdiff(seq_along(y), train)
  selection <- run(x[train, , drop = FALSE], y[train])
  predicted <- predict(selection, x[test, , drop = FALSE], type = "class")
  c(inner = selection$best_error, heldout = mean(as.character(predicted) != as.character(y[test])))
}, numeric(2)))
h <- holdout$value
cat(sprintf(paste0("%d random 2/3 : 1/3 splits (%.1f s): mean held-out error %.4f (sd %.4f),",
                   " mean inner error %.4f\n"), nsplits, holdout$seconds, mean(h["heldout", ]),
            stats::sd(h["heldout", ]), mean(h["inner", ])))
difference <- abs(a$error - mean(h["heldout", ]))
cat(sprintf("honest error %.4f vs hold-out %.4f: difference %.4f (within 0.05: %s)\n", a$error,
            mean(h["heldout", ]), difference, difference <= 0.05))

# 3: no signal.
set.seed(7)
noise <- sample(y)
selection <- elapsed(run(x, noise))
noise_assessment <- elapsed(brevane_assess(x, noise, positive = "BCR/ABL", threads = threads,
                                           progress = FALSE))
n <- noise_assessment$value
cat(sprintf(paste0("permuted labels: brevane() inner error %.4f (%.1f s); assessment error %.4f",
                   " (inner %.4f, no-information rate %.4f, AUC %.3f; %.1f s)\n"),
            selection$value$best_error, selection$seconds, n$error, n$inner_error,
            n$no_information_rate, n$auc, noise_assessment$seconds))
cat(sprintf("assessment error >= 0.35: %s; inner error below 0.35: %s\n", n$error >= 0.35,
            selection$value$best_error < 0.35))
