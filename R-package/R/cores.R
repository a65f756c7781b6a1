# The cores a run may use and the threads it takes by default.

#' Cores this process may use
#'
#' The number of CPUs the fits of a run can keep busy, as
#' [parallelly::availableCores()] counts them: the smallest of the machine's
#' cores, this process's CPU affinity (`taskset`, a batch scheduler's CPU
#' set), its cgroup's CPU set and quota (containers), the option `mc.cores`
#' (environment variable `MC_CORES`), the CPUs a batch scheduler granted the
#' job (`SLURM_CPUS_PER_TASK`, `PBS_NUM_PPN`, `NSLOTS`, `LSB_DJOB_NUMPROC`,
#' ...), and at most 2 when R CMD check limits the cores (the environment
#' variable `_R_CHECK_LIMIT_CORES_`). 1 where nothing is known.
#'
#' @return A whole number of at least 1.
#' @seealso [default_threads()], which uses it.
#' @examples
#' available_cores()
#' @export
available_cores <- function() {
  cores <- parallelly::availableCores()
  cores <- as.integer(cores[[1]])
  if (is.na(cores) || cores < 1L) 1L else cores
}

#' Default number of worker threads
#'
#' The number of threads the fits of a run use unless `threads` is given:
#' the option `brevane.threads` if set, else the cores this process may use
#' ([available_cores()]: its CPU affinity, cgroup, `mc.cores` and batch
#' scheduler's grant, at most 2 under R CMD check's `_R_CHECK_LIMIT_CORES_`). Results do not depend on it: a
#' run gives bitwise the same answer with any number of threads. More
#' threads than cores are allowed; `verbose = TRUE` says so.
#'
#' @return A whole number of at least 1.
#' @examples
#' default_threads()
#' old <- options(brevane.threads = 2)
#' default_threads()
#' options(old)
#' @export
default_threads <- function() {
  threads <- getOption("brevane.threads")
  if (is.null(threads)) threads <- available_cores()
  if (is.null(threads) || length(threads) != 1 || is.na(threads)) 1L else threads
}
