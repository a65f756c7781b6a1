# Brevane against glmnet's equivalent jobs on a grid of synthetic sizes.
#
#   R_LIBS=R-library Rscript bench/synthetic_grid.R [n,n,...] [p,p,...] [threads] [shift]
#
# For each n samples (half positive) x p genes, values N(0, 1) with the
# first 10 genes shifted by `shift` sd (default 1) in the positive class, it
# times in one R process:
#   - findcounts() and brevane() with their defaults on 1 thread and on
#     `threads` (default 7; 1 times the one-thread runs alone, so that
#     cells can run side by side, one pinned core each),
#   - glmnet's findcounts job on the same splits and grid, and its forward
#     selection over the same number of steps as brevane()'s, each step on
#     as many repetitions as brevane()'s steps take, on 1 thread.
# Runs shorter than 2 s are timed three times (the median counts). The ISA
# path is what the processor offers unless BREVANE_ISA caps it; the output
# names it. Writes build-bench/synthetic_grid.csv, or the file
# BREVANE_GRID_CSV names.
args <- commandArgs(trailingOnly = TRUE)
sizes <- function(i, default) {
  if (length(args) >= i) as.integer(strsplit(args[i], ",")[[1]]) else default
}
ns <- sizes(1, c(100L, 400L, 1600L))
ps <- sizes(2, c(5000L, 20000L, 60000L))
threads <- if (length(args) >= 3) as.integer(args[3]) else 7L
shift <- if (length(args) >= 4) as.numeric(args[4]) else 1

suppressPackageStartupMessages({
  library(brevane)
  library(glmnet)
})
local({
  file <- grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE)
  for (part in c("read_set.R", "glmnet_jobs.R"))
    source(file.path(dirname(sub("^--file=", "", file[1])), part), local = globalenv())
})

synthetic_set <- function(n, p, shift, seed = 1) {
  set.seed(seed)
  y <- factor(rep(c("neg", "pos"), length.out = n), levels = c("neg", "pos"))
  x <- matrix(stats::rnorm(n * p), n, p, dimnames = list(NULL, sprintf("g%05d", seq_len(p))))
  x[y == "pos", 1:10] <- x[y == "pos", 1:10] + shift
  list(x = x, y = y)
}

isa <- isa_path()
cat(sprintf("synthetic grid: brevane %s, glmnet %s, threads 1 and %d, shift %g sd, ISA: %s\n",
            as.character(packageVersion("brevane")), as.character(packageVersion("glmnet")),
            threads, shift, isa))
rows <- list()
for (n in ns) for (p in ps) {
  data <- synthetic_set(n, p, shift)
  x <- data$x
  y <- data$y
  fc1 <- timed(function() findcounts(x, y, threads = 1, progress = FALSE))
  bv1 <- timed(function() brevane(x, y, threads = 1, progress = FALSE))
  if (threads > 1) {
    fcn <- timed(function() findcounts(x, y, threads = threads, progress = FALSE))
    bvn <- timed(function() brevane(x, y, threads = threads, progress = FALSE))
    stopifnot(identical(as.data.frame(fc1$value), as.data.frame(fcn$value)),
              identical(bv1$value$genes, bvn$value$genes))
  } else {
    fcn <- fc1
    bvn <- bv1
  }
  run <- attr(fc1$value, "run")
  folds <- job_folds(y, run$parameters)
  grid <- run$grid
  gl <- timed(function() glmnet_job(x, y, folds, grid, run$parameters$k, 1))
  nsteps <- nrow(bv1$value$steps)
  ranking_genes <- fc1$value$index
  gfs <- timed(function() {
    glmnet_forward_selection(x, y, ranking_genes, nsteps, step_folds(folds, run$parameters), grid)
  })
  row <- data.frame(n = n, p = p, fc_1 = fc1$seconds, fc_n = fcn$seconds,
                    brevane_1 = bv1$seconds, brevane_n = bvn$seconds,
                    glmnet_fc_1 = gl$seconds, glmnet_fs_1 = gfs$seconds, steps = nsteps,
                    genes = length(bv1$value$genes))
  rows[[length(rows) + 1]] <- row
  cat(sprintf(paste("  n %4d p %6d: findcounts %7.2f s (%d threads %6.2f s, %.1fx), glmnet job",
                    "%7.2f s (%.1fx); brevane() %7.2f s against glmnet's job + %d-step forward",
                    "selection %7.2f s (%.1fx)\n"),
              n, p, fc1$seconds, threads, fcn$seconds, fc1$seconds / fcn$seconds, gl$seconds,
              gl$seconds / fc1$seconds, bv1$seconds, nsteps, gl$seconds + gfs$seconds,
              (gl$seconds + gfs$seconds) / bv1$seconds))
  rm(data, x, fc1, fcn, bv1, bvn, gl, gfs)
  gc(FALSE)
}
table <- do.call(rbind, rows)
table$isa <- isa
file <- Sys.getenv("BREVANE_GRID_CSV", "build-bench/synthetic_grid.csv")
dir.create(dirname(file), showWarnings = FALSE, recursive = TRUE)
utils::write.csv(table, file, row.names = FALSE)
