# How much the selected set moves from seed to seed: brevane() on all
# samples with seeds 1..10, for each step rule, with the default ranking
# (30 repetitions) and with one of 10, on Golub and ALL BCR/ABL vs NEG (B
# cells). Prints each seed's set size, their range and the mean Jaccard
# index of the sets over all pairs of seeds.
#
#   Rscript bench/seed_spread.R [threads] [rules]
#
# rules: comma-separated step rules (default
# "1se_adaptive,1se_largest,min,1se"). Needs
# brevane installed (make r-install) and, for the ALL question,
# Bioconductor's ALL.
args <- commandArgs(trailingOnly = TRUE)
threads <- if (length(args) >= 1) as.integer(args[1]) else parallel::detectCores()
rules <- if (length(args) >= 2) strsplit(args[2], ",")[[1]] else
  c("1se_adaptive", "1se_largest", "min", "1se")
seeds <- 1:10
suppressPackageStartupMessages(library(brevane))

sets <- list()
data(golub, package = "brevane", envir = environment())
sets$golub <- list(x = golub$x, y = golub$y)
if (requireNamespace("ALL", quietly = TRUE)) {
  data(ALL, package = "ALL", envir = environment())
  keep <- substr(as.character(ALL$BT), 1, 1) == "B" &
    as.character(ALL$mol.biol) %in% c("BCR/ABL", "NEG")
  sets$all_bcr <- list(x = t(Biobase::exprs(ALL))[keep, , drop = FALSE],
                       y = factor(as.character(ALL$mol.biol)[keep], levels = c("NEG", "BCR/ABL")))
}

jaccard <- function(sets) {
  pairs <- utils::combn(length(sets), 2)
  mean(apply(pairs, 2, function(p) {
    a <- sets[[p[1]]]
    b <- sets[[p[2]]]
    length(intersect(a, b)) / max(1L, length(union(a, b)))
  }))
}

for (name in names(sets)) {
  for (rule in rules) for (repetitions in list(NULL, 10)) {
    genes <- lapply(seeds, function(s) {
      fit <- suppressWarnings(brevane(sets[[name]]$x, sets[[name]]$y, seed = s, step_rule = rule,
                                      nexperiments = repetitions,
                                      positive = levels(sets[[name]]$y)[2], threads = threads,
                                      progress = FALSE))
      names(fit$genes)
    })
    sizes <- lengths(genes)
    cat(sprintf("%s, step_rule = \"%s\", nexperiments = %s: sizes %s; range %d; mean %.1f; Jaccard %.2f\n",
                name, rule, if (is.null(repetitions)) "NULL" else repetitions,
                paste(sizes, collapse = " "), diff(range(sizes)), mean(sizes), jaccard(genes)))
  }
}
