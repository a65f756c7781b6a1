# findgenes() against glmnet's forward selection, in paired alternating
# rounds in one R process.
#
#   R_LIBS=R-library taskset -c 6 Rscript bench/forward_selection.R [DIR] [SET] [ROUNDS]
#
# SET (default n1600p5000): NAME reads DIR/NAME.bin (export_data.R), nNpP
# makes a synthetic set (read_set.R's bench_set()). The ranking is
# findcounts() with its defaults; then each round times, in alternating
# order, findgenes() on that ranking with its defaults and glmnet's forward
# selection (glmnet_jobs.R) over as many steps as findgenes() took, each
# step on as many repetitions as findgenes()'s steps, all on one thread.
# Prints the medians and the median of the rounds' ratios. ROUNDS default 5.
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1) args[1] else "build-bench/data"
set <- if (length(args) >= 2) args[2] else "n1600p5000"
rounds <- if (length(args) >= 3) as.integer(args[3]) else 5L

suppressPackageStartupMessages({
  library(brevane)
  library(glmnet)
})
local({
  file <- grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE)
  for (part in c("read_set.R", "glmnet_jobs.R"))
    source(file.path(dirname(sub("^--file=", "", file[1])), part), local = globalenv())
})

data <- bench_set(dir, set)
x <- data$x
y <- data$y
ranking <- suppressWarnings(findcounts(x, y, threads = 1, progress = FALSE))
run <- attr(ranking, "run")
folds <- step_folds(job_folds(y, run$parameters), run$parameters)
select <- function() findgenes(x, y, ranking, threads = 1, progress = FALSE)
nsteps <- nrow(select()$steps)
jobs <- list(
  findgenes = select,
  glmnet = function() glmnet_forward_selection(x, y, ranking$index, nsteps, folds, run$grid)
)
seconds <- function(job) {
  gc(FALSE)
  start <- proc.time()[["elapsed"]]
  job()
  proc.time()[["elapsed"]] - start
}
times <- matrix(NA_real_, rounds, length(jobs), dimnames = list(NULL, names(jobs)))
for (r in seq_len(rounds)) {
  for (j in if (r %% 2 == 1) seq_along(jobs) else rev(seq_along(jobs))) {
    times[r, j] <- seconds(jobs[[j]])
  }
}
cat(sprintf(paste("%s (%d x %d), %s path, 1 thread, %d rounds: findgenes() %.2f s, glmnet's",
                  "forward selection over its %d steps %.2f s, glmnet / findgenes x%.2f\n"),
            set, nrow(x), ncol(x), isa_path(), rounds, stats::median(times[, "findgenes"]),
            nsteps, stats::median(times[, "glmnet"]),
            stats::median(times[, "glmnet"] / times[, "findgenes"])))
