# The portable kernels against the best path this processor offers, in
# paired alternating rounds.
#
#   R_LIBS=R-library taskset -c 5 Rscript bench/isa_paths.R [DIR] [SETS] [ROUNDS]
#
# SETS (comma-separated; default golub,all_bt,all_bcr): NAME reads
# DIR/NAME.bin (export_data.R, DIR default build-bench/data), nNpP makes a
# synthetic set (read_set.R's bench_set()). The path is chosen once per
# process, so each round runs two R processes, one capped by
# BREVANE_ISA=portable and one not, in alternating order; each times
# findcounts() and brevane() with their defaults on one thread (the median
# of three runs when a run is shorter than 2 s). Prints per set the medians,
# the median of the rounds' portable / best ratios, and stops unless both
# paths give identical results. ROUNDS default 3. Pin the process (taskset)
# to one core for figures that mean something on a shared machine.
args <- commandArgs(trailingOnly = TRUE)
script <- sub("^--file=", "", grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE)[1])
for (part in c("read_set.R", "glmnet_jobs.R")) {
  source(file.path(dirname(script), part), local = globalenv())
}

if (length(args) >= 1 && args[1] == "--child") {
  # One process's timings: --child DIR SET RESULT.rds
  suppressPackageStartupMessages(library(brevane))
  data <- bench_set(args[2], args[3])
  quiet <- function(f) suppressWarnings(f(data$x, data$y, threads = 1, progress = FALSE))
  counts <- timed(function() quiet(findcounts))
  selection <- timed(function() quiet(brevane))
  saveRDS(list(path = isa_path(), findcounts = counts$seconds, brevane = selection$seconds,
               counts = as.data.frame(counts$value),
               selection = selection$value[c("genes", "steps", "cv_errors", "best_step")]),
          args[4])
  quit(save = "no")
}

dir <- if (length(args) >= 1) args[1] else "build-bench/data"
sets <- if (length(args) >= 2) strsplit(args[2], ",")[[1]] else c("golub", "all_bt", "all_bcr")
rounds <- if (length(args) >= 3) as.integer(args[3]) else 3L

best <- isa_path()
child <- function(set, portable) {
  result <- tempfile(fileext = ".rds")
  on.exit(unlink(result))
  env <- if (portable) "BREVANE_ISA=portable" else character()
  status <- system2(file.path(R.home("bin"), "Rscript"), c(script, "--child", dir, set, result),
                    env = env)
  if (status != 0) stop(sprintf("the %s run on %s failed", if (portable) "portable" else best, set))
  readRDS(result)
}

cat(sprintf("portable against %s, 1 thread, %d rounds, cores %s\n", best, rounds,
            paste(unique(range(parallel::mcaffinity()) - 1L), collapse = "-")))
for (set in sets) {
  times <- array(NA_real_, c(rounds, 2, 2),
                 dimnames = list(NULL, c(best, "portable"), c("findcounts", "brevane")))
  for (r in seq_len(rounds)) {
    order <- if (r %% 2 == 1) c(FALSE, TRUE) else c(TRUE, FALSE)
    runs <- lapply(order, function(portable) child(set, portable))
    names(runs) <- ifelse(order, "portable", best)
    stopifnot(runs$portable$path == "portable",
              identical(runs$portable$counts, runs[[best]]$counts),
              identical(runs$portable$selection, runs[[best]]$selection))
    for (path in names(runs)) {
      times[r, path, ] <- c(runs[[path]]$findcounts, runs[[path]]$brevane)
    }
  }
  for (job in c("findcounts", "brevane")) {
    cat(sprintf("%-12s %-10s %s %8.3f s, portable %8.3f s, portable / %s x%.2f (rounds %s)\n",
                set, job, best, stats::median(times[, best, job]),
                stats::median(times[, "portable", job]), best,
                stats::median(times[, "portable", job] / times[, best, job]),
                paste(sprintf("%.2f", times[, "portable", job] / times[, best, job]),
                      collapse = " ")))
  }
}
