# brevane_stability() against stabs::stabsel() with the glmnet lasso
# (binomial, standardized, each fit at most q variables: stabs' conservative
# glmnet.lasso), both with 50 complementary pairs and the unimodal bound, the
# same q and PFER, on ALL BCR/ABL vs NEG (B cells) and Golub. Printed per set
# and setting: each method's cutoff, bound, stable set and seconds, and how
# many of the top 5, 10 and 20 genes by selection probability they share.
#
#   Rscript bench/stability.R [threads]
#
# Needs brevane installed (make r-install), stabs and glmnet, and ALL from
# Bioconductor (Debian r-bioc-all) for the ALL question. stabsel() draws its
# halves from R's generator (seeded here); brevane from its own stream.
args <- commandArgs(trailingOnly = TRUE)
threads <- if (length(args) >= 1) as.integer(args[1]) else 4L
options(width = 160)
suppressPackageStartupMessages({
  library(brevane)
  library(stabs)
  library(glmnet)
})

sets <- list(golub = function() {
  e <- new.env()
  data(golub, package = "brevane", envir = e)
  list(x = e$golub$x, y = e$golub$y)
})
if (requireNamespace("ALL", quietly = TRUE)) {
  sets$all_bcr <- function() {
    data(ALL, package = "ALL", envir = environment())
    keep <- substr(as.character(ALL$BT), 1, 1) == "B" & ALL$mol.biol %in% c("BCR/ABL", "NEG")
    list(x = t(Biobase::exprs(ALL))[keep, ],
         y = factor(as.character(ALL$mol.biol[keep]), levels = c("NEG", "BCR/ABL")))
  }
}

settings <- list(list(q = 10, pfer = 1), list(q = 20, pfer = 1), list(q = 20, cutoff = 0.6))
for (name in names(sets)) {
  data <- sets[[name]]()
  for (s in settings) {
    started <- proc.time()[["elapsed"]]
    ours <- do.call(brevane_stability, c(list(data$x, data$y, threads = threads,
                                              progress = FALSE), s))
    ours_seconds <- proc.time()[["elapsed"]] - started
    set.seed(1)
    started <- proc.time()[["elapsed"]]
    # stabsel() takes two of q, PFER and cutoff; a NULL counts as given.
    control <- Filter(Negate(is.null), list(q = s$q, PFER = s$pfer, cutoff = s$cutoff))
    theirs <- do.call(stabsel, c(list(data$x, data$y, fitfun = glmnet.lasso,
                                      args.fitfun = list(family = "binomial"), B = 50,
                                      sampling.type = "SS", assumption = "unimodal",
                                      papply = lapply), control))
    theirs_seconds <- proc.time()[["elapsed"]] - started
    ours_top <- ours$probabilities$gene
    theirs_top <- names(sort(theirs$max, decreasing = TRUE))
    shared <- vapply(c(5, 10, 20), function(n) length(intersect(head(ours_top, n),
                                                               head(theirs_top, n))), integer(1))
    cat(sprintf("\n%s, q = %d, %s\n", name, s$q,
                if (is.null(s$pfer)) sprintf("cutoff %g", s$cutoff) else sprintf("PFER %g", s$pfer)))
    cat(sprintf("  brevane: cutoff %.3f, bound %.3g, %4.1f s, stable: %s\n", ours$cutoff, ours$pfer,
                ours_seconds, paste(ours$selected$gene, collapse = " ")))
    cat(sprintf("  stabsel: cutoff %.3f, bound %.3g, %4.1f s, stable: %s\n", theirs$cutoff,
                theirs$PFER, theirs_seconds, paste(names(theirs$selected), collapse = " ")))
    cat(sprintf("  top 5 / 10 / 20 shared: %d / %d / %d; top 10 brevane: %s\n", shared[1],
                shared[2], shared[3], paste(sprintf("%s (%.2f|%.2f)", head(ours_top, 10),
                head(ours$probabilities$probability, 10), theirs$max[head(ours_top, 10)]),
                collapse = " ")))
  }
}
