# findcounts() on one thread and on many, in paired alternating rounds, and
# the run's serial set-up.
#
#   R_LIBS=R-library taskset -c 0-6 Rscript bench/thread_scaling.R [DIR] [THREADS] [SETS]
#
# SETS (comma-separated; default golub,all_bt,n400p20000,n1600p60000): NAME
# reads DIR/NAME.bin (export_data.R), nNpP makes a synthetic set of N
# samples x P genes (N(0, 1) values, 10 genes shifted 1 sd, as
# synthetic_grid.R makes them). Per set and round, in alternating order:
# findcounts() with its defaults on 1 thread and on THREADS (default 7),
# and the set-up alone on THREADS: findcounts() on one gamma at which no
# gene enters, so that every chain is a single screened sweep and the rest
# is what a run does before and after its chains. Prints the medians and
# the median of the rounds' ratios; BREVANE_BENCH_ROUNDS rounds (default 5,
# 3 for sets of more than 10^7 values). Pin the process (taskset) to
# THREADS cores for figures that mean something on a shared machine.
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1) args[1] else "build-bench/data"
threads <- if (length(args) >= 2) as.integer(args[2]) else 7L
sets <- if (length(args) >= 3) strsplit(args[3], ",")[[1]] else {
  c("golub", "all_bt", "n400p20000", "n1600p60000")
}

`%||%` <- function(a, b) if (is.null(a)) b else a
suppressPackageStartupMessages(library(brevane))
local({
  file <- grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE)
  source(file.path(dirname(sub("^--file=", "", file[1])), "read_set.R"), local = globalenv())
})

seconds <- function(job) {
  gc(FALSE)
  start <- proc.time()[["elapsed"]]
  value <- job()
  list(seconds = proc.time()[["elapsed"]] - start, value = value)
}

cat(sprintf("brevane %s, %d threads against 1, ISA cap %s, cores %s\n",
            as.character(packageVersion("brevane")), threads, Sys.getenv("BREVANE_ISA", "(none)"),
            paste(range((parallel::mcaffinity() %||% NA) - 1L), collapse = "-")))
for (name in sets) {
  data <- bench_set(dir, name)
  x <- data$x
  y <- data$y
  rounds <- as.integer(Sys.getenv("BREVANE_BENCH_ROUNDS", if (length(x) > 1e7) "3" else "5"))
  counts <- function(n, ...) suppressWarnings(findcounts(x, y, threads = n, progress = FALSE, ...))
  reference <- counts(threads)
  # A gamma well above the entry gamma: every fit is one sweep that
  # admits no gene.
  above <- 4 * max(attr(reference, "run")$grid)
  jobs <- list(one = function() counts(1L), many = function() counts(threads),
               setup = function() counts(threads, gammas = above))
  times <- matrix(NA_real_, rounds, length(jobs), dimnames = list(NULL, names(jobs)))
  for (r in seq_len(rounds)) {
    for (j in if (r %% 2 == 1) seq_along(jobs) else rev(seq_along(jobs))) {
      run <- seconds(jobs[[j]])
      times[r, j] <- run$seconds
      if (j < 3) stopifnot(identical(as.data.frame(run$value), as.data.frame(reference)))
    }
  }
  median_of <- function(job) stats::median(times[, job])
  cat(sprintf(paste("%-12s %5d x %6d: 1 thread %.3f s, %d threads %.3f s, x%.2f;",
                    "set-up on %d threads %.3f s\n"),
              name, nrow(x), ncol(x), median_of("one"), threads, median_of("many"),
              stats::median(times[, "one"] / times[, "many"]), threads, median_of("setup")))
}
