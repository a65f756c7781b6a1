# findcounts on BiocParallel workers against threads in one process: a
# synthetic 128 x 12625 problem (the first 50 genes informative), 10
# experiments, 20 grid points, k = 5. Prints one line. Needs brevane
# installed (make r-install) and BiocParallel.
suppressPackageStartupMessages({
  library(brevane)
  library(BiocParallel)
})

set.seed(20240501)
nsamples <- 128
ngenes <- 12625
y <- rep(c(0L, 1L), each = nsamples / 2)
x <- matrix(rnorm(nsamples * ngenes), nsamples, ngenes)
x[, 1:50] <- x[, 1:50] + 0.8 * y

# The median of three runs: each takes about a second.
seconds <- function(run) {
  median(replicate(3, {
    gc()
    unname(system.time(run())[["elapsed"]])
  }))
}
settings <- list(x = x, y = y, nexperiments = 10, ngammas = 20, k = 5, progress = FALSE)
counts <- function(...) do.call(findcounts, c(settings, list(...)))

cores <- parallel::detectCores()
direct <- counts(threads = cores)
all_cores <- seconds(function() counts(threads = cores))
four <- seconds(function() counts(threads = 4))
param <- SnowParam(4)
start <- unname(system.time(bpstart(param))[["elapsed"]])
workers <- counts(threads = 1, BPPARAM = param)
snow <- seconds(function() counts(threads = 1, BPPARAM = param))
bpstop(param)
same <- identical(as.data.frame(workers), as.data.frame(direct)) &&
  identical(attr(workers, "run")$errors, attr(direct, "run")$errors)

cat(sprintf(paste(
  "findcounts %d x %d, 10 experiments, 20 grid points, k = 5: SnowParam(4), 1 thread each,",
  "%.2f s (+%.2f s to start the workers); in process %d threads (all cores) %.2f s,",
  "4 threads %.2f s; results %s\n"),
  nsamples, ngenes, snow, start, cores, all_cores, four,
  if (same) "bitwise identical" else "DIFFER"))
