# The default mode's answer at any scale: brevane() on x * s for s = 1e-6 ...
# 1e12 and on x +- 1e3, on Golub and on ALL (B-cell, BCR/ABL vs NEG), each
# compared with the run on x (same selected genes, same errors) and timed.
#
#   R_LIBS=R-library Rscript bench/scale_sweep.R [nexperiments] [ngammas] [threads]
suppressPackageStartupMessages(library(brevane))

args <- commandArgs(trailingOnly = TRUE)
nexperiments <- if (length(args) >= 1) as.integer(args[1]) else 5L
ngammas <- if (length(args) >= 2) as.integer(args[2]) else 10L
threads <- if (length(args) >= 3) as.integer(args[3]) else default_threads()

datasets <- list()
data(golub, package = "brevane")
datasets$golub <- list(x = golub$x, y = golub$y)
if (requireNamespace("ALL", quietly = TRUE)) {
  data(ALL, package = "ALL")
  keep <- grepl("^B", as.character(ALL$BT)) & ALL$mol.biol %in% c("BCR/ABL", "NEG")
  all_b <- ALL[, keep]
  datasets$all_bcr_abl <- list(x = t(Biobase::exprs(all_b)), y = droplevels(all_b$mol.biol))
}

run <- function(x, y) {
  time <- system.time(fit <- suppressWarnings(
    brevane(x, y, nexperiments = nexperiments, ngammas = ngammas, threads = threads,
            progress = FALSE)))[["elapsed"]]
  ranking <- fit$ranking
  list(time = time, count = ranking$count, index = ranking$index,
       ranking_errors = attr(ranking, "run")$errors, sets = fit$sets,
       cv_errors = fit$cv_errors, genes = names(fit$model$coefficients),
       best_error = fit$best_error)
}

cases <- c(lapply(10^(-6:12), function(s) list(name = sprintf("x * 1e%d", round(log10(s))),
                                                change = function(x) x * s)),
           list(list(name = "x + 1e3", change = function(x) x + 1e3),
                list(name = "x - 1e3", change = function(x) x - 1e3)))

for (name in names(datasets)) {
  d <- datasets[[name]]
  cat(sprintf("\n%s: %d samples x %d genes, %d experiments, %d grid points, %d threads\n",
              name, nrow(d$x), ncol(d$x), nexperiments, ngammas, threads))
  reference <- run(d$x, d$y)
  cat(sprintf("%-10s %8s %6s %7s  %s\n", "case", "seconds", "genes", "error", "same as x"))
  cat(sprintf("%-10s %8.2f %6d %7.4f\n", "x", reference$time, length(reference$genes),
              reference$best_error))
  for (case in cases) {
    r <- run(case$change(d$x), d$y)
    same <- c(
      counts = identical(r$count, reference$count) && identical(r$index, reference$index),
      ranking_errors = identical(r$ranking_errors, reference$ranking_errors),
      steps = identical(r$sets, reference$sets) && identical(r$cv_errors, reference$cv_errors),
      genes = identical(r$genes, reference$genes))
    cat(sprintf("%-10s %8.2f %6d %7.4f  %s\n", case$name, r$time, length(r$genes),
                r$best_error,
                if (all(same)) "identical" else paste("differs:", names(same)[!same],
                                                      collapse = " ")))
  }
}
