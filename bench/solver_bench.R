# The default mode's two solvers side by side with glmnet's equivalent jobs,
# in paired alternating rounds in one R process.
#
# For every data set named (arguments 2...; argument 1 the directory of the
# NAME.bin files export_data.R writes), each round times, in turn:
#   - findcounts() with its defaults, its fits by the cyclic solver (the
#     default) and by the maximal-violator steps;
#   - glmnet's findcounts job on the same splits and grid (glmnet_jobs.R);
#   - brevane() with its defaults, by either solver;
#   - glmnet's findcounts job plus its forward selection along its ranking
#     (glmnet_jobs.R), as many steps as brevane() took, each on as many
#     repetitions as brevane()'s steps, the ranking's first ones.
# The order of the jobs alternates from round to round. Prints per job the
# median seconds and the median over rounds of each ratio to the cyclic
# solver's time. Threads: BREVANE_BENCH_THREADS (default 1); pin the process
# (taskset) for figures that mean something on a shared machine.
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1) args[1] else "build-bench/data"
names <- if (length(args) >= 2) args[-1] else c("golub", "all_bt", "all_bcr")
rounds <- as.integer(Sys.getenv("BREVANE_BENCH_ROUNDS", "3"))
threads <- as.integer(Sys.getenv("BREVANE_BENCH_THREADS", "1"))
# BREVANE_BENCH_SCALING=N: only the thread scaling below.
scaling <- as.integer(Sys.getenv("BREVANE_BENCH_SCALING", "0"))

suppressPackageStartupMessages({
  library(brevane)
  library(glmnet)
})
local({
  file <- grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE)
  for (part in c("read_set.R", "glmnet_jobs.R"))
    source(file.path(dirname(sub("^--file=", "", file[1])), part), local = globalenv())
})

# f with the fits in a frame taking the given solver.
using_solver <- function(f, solver) brevane:::with_solver(f, solver)

seconds <- function(job) {
  gc(FALSE)
  start <- proc.time()[["elapsed"]]
  value <- job()
  list(seconds = proc.time()[["elapsed"]] - start, value = value)
}

cat(sprintf("brevane %s, glmnet %s, %d thread(s), %d rounds, ISA cap %s\n",
            as.character(packageVersion("brevane")), as.character(packageVersion("glmnet")),
            threads, rounds, Sys.getenv("BREVANE_ISA", "(none)")))
for (name in if (scaling > 1) character() else names) {
  data <- read_set(file.path(dir, paste0(name, ".bin")))
  x <- data$x
  colnames(x) <- sprintf("g%05d", seq_len(ncol(x)))
  y <- factor(data$labels, levels = c(0, 1))
  quiet <- function(f, ...) suppressWarnings(f(x, y, threads = threads, progress = FALSE, ...))
  reference <- quiet(findcounts)
  p <- attr(reference, "run")$parameters
  folds <- job_folds(y, p)
  grid <- attr(reference, "run")$grid
  nsteps <- nrow(quiet(brevane)$steps)
  jobs <- list(
    fc_cyclic = function() quiet(using_solver(findcounts, "cyclic")),
    fc_max_violator = function() quiet(using_solver(findcounts, "max_violator")),
    fc_glmnet = function() glmnet_job(x, y, folds, grid, p$k, 1),
    bv_cyclic = function() quiet(using_solver(brevane, "cyclic")),
    bv_max_violator = function() quiet(using_solver(brevane, "max_violator")),
    bv_glmnet = function() {
      counts <- glmnet_job(x, y, folds, grid, p$k, 1)
      glmnet_forward_selection(x, y, order(-counts), nsteps, step_folds(folds, p), grid)
    })
  times <- matrix(NA_real_, rounds, length(jobs), dimnames = list(NULL, names(jobs)))
  values <- list()
  for (r in seq_len(rounds)) {
    order <- if (r %% 2 == 1) seq_along(jobs) else rev(seq_along(jobs))
    for (j in order) {
      run <- seconds(jobs[[j]])
      times[r, j] <- run$seconds
      values[[names(jobs)[j]]] <- run$value
    }
  }
  ratio <- function(job, base) stats::median(times[, job] / times[, base])
  cat(sprintf("\n%s (%d x %d); brevane() took %d steps\n", name, nrow(x), ncol(x), nsteps))
  for (job in names(jobs)) {
    base <- if (startsWith(job, "fc")) "fc_cyclic" else "bv_cyclic"
    cat(sprintf("  %-16s %7.3f s  x%.2f of %s\n", job, stats::median(times[, job]),
                ratio(job, base), base))
  }
  top <- function(ranking) head(as.data.frame(ranking)$gene, 20)
  cat(sprintf("  top 20 genes shared by the solvers' rankings: %d; brevane() genes: %s | %s\n",
              length(intersect(top(values$fc_cyclic), top(values$fc_max_violator))),
              paste(names(values$bv_cyclic$genes), collapse = " "),
              paste(names(values$bv_max_violator$genes), collapse = " ")))
}

# With BREVANE_BENCH_SCALING=N: findcounts() with its defaults on 1 and on N
# threads, alternating, per data set: the median of the rounds' ratios.
if (scaling > 1) {
  for (name in names) {
    data <- read_set(file.path(dir, paste0(name, ".bin")))
    x <- data$x
    colnames(x) <- sprintf("g%05d", seq_len(ncol(x)))
    y <- factor(data$labels, levels = c(0, 1))
    counts <- function(n) suppressWarnings(findcounts(x, y, threads = n, progress = FALSE))
    times <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, c("one", "many")))
    for (r in seq_len(rounds)) {
      for (j in if (r %% 2 == 1) 1:2 else 2:1)
        times[r, j] <- seconds(function() counts(c(1L, scaling)[j]))$seconds
    }
    cat(sprintf("%s findcounts(): 1 thread %.3f s, %d threads %.3f s, speed-up x%.2f\n", name,
                stats::median(times[, "one"]), scaling, stats::median(times[, "many"]),
                stats::median(times[, "one"] / times[, "many"])))
  }
}
