# The memory a run needs, estimated before anything is allocated, and the
# memory this process may still take. A run whose estimate exceeds what is
# available is refused: the kernel's out-of-memory killer would otherwise
# end the whole R session part-way through.

#' Memory of a run
#'
#' Before a run allocates anything, [findcounts()], [findgenes()],
#' [brevane()] and [brevane_assess()] estimate the memory it needs and refuse it (an error of
#' class `brevane_memory_error`, also a `brevane_input_error`, giving the
#' estimate) when that exceeds the memory available to the process.
#' Settings such as `ngammas = 1e9` or `nexperiments = 1e7` are refused at
#' once instead of ending the R session when the system runs out of memory.
#'
#' The estimate is a lower bound: it counts only what a run must hold at
#' once, in bytes, with `n` samples, `p` genes, `E = nexperiments`, `G`
#' grid points, `k` folds, `T` threads and `M` forward-selection steps:
#' \itemize{
#'   \item the library's copy of the data, `8 n p`, and per thread a fit's
#'     working vectors, `5 p + 16 n` (a flag and the inactive-gene screen's
#'     two bounds per gene, and the samples' values);
#'   \item the folds of every experiment, `E k (4 (n + 2) + 48)` (each
#'     fold's training and test samples);
#'   \item per fold model, its error at every grid point and the list of
#'     its genes there, `32 E k G` for a ranking (`8 E k G` per step of a
#'     selection, which keeps no gene lists), and the grid, `8 G`;
#'   \item the results and their copies in R, `36 E G` for a ranking and
#'     `24 M G` plus the working matrix `8 n p` for a selection.
#' }
#' [brevane_assess()] needs one inner run's memory (on all samples) and
#' its own copy of the data, `8 n p`, plus per repetition its outer folds,
#' each outer fit's samples and decision values and the rows of its
#' predictions, `n (48 + 4 folds)`; `repeats = 1e9` is refused so.
#'
#' The genes each fold model holds come on top, so a run needs more than
#' this; a run refused by it could not have finished.
#'
#' The memory available is the smallest of: the system's available memory
#' (`MemAvailable` in Linux's `/proc/meminfo`), the room left under the
#' process's cgroup memory limit (v2 `memory.max` less `memory.current`,
#' or v1 `memory.limit_in_bytes` less `memory.usage_in_bytes`) and under
#' its address-space limit (`ulimit -v`, less the process's current size).
#' Where the system says none of these (not Linux), 4 GiB is assumed. The
#' option `brevane.memory` (bytes) replaces that figure, to allow a larger
#' run or to keep runs smaller.
#'
#' @return `available_memory()`: the number of bytes (a double).
#' @examples
#' available_memory() / 2^30  # GiB
#' @seealso [findcounts()], [findgenes()].
#' @export
available_memory <- function() {
  option <- getOption("brevane.memory")
  if (!is.null(option)) {
    if (!is_single_number(option) || option <= 0) {
      abort_input(sprintf("The option `brevane.memory` must be a positive number of bytes; got %s.",
                          describe_value(option)), NULL)
    }
    return(as.double(option))
  }
  known <- c(meminfo_available(), cgroup_memory_left(), address_space_left())
  known <- known[!is.na(known)]
  if (length(known)) max(0, min(known)) else fallback_memory
}

# Assumed where the system says nothing of its memory.
fallback_memory <- 4 * 2^30

read_lines_quietly <- function(path, n = -1L) {
  tryCatch(suppressWarnings(readLines(path, n = n)), error = function(e) character())
}

# MemAvailable of /proc/meminfo, in bytes; NA where there is none.
meminfo_available <- function(path = "/proc/meminfo") {
  pattern <- "^MemAvailable:[[:space:]]*([0-9]+).*$"
  line <- grep(pattern, read_lines_quietly(path), value = TRUE)
  if (length(line) != 1) return(NA_real_)
  as.numeric(sub(pattern, "\\1", line)) * 1024
}

# The room left under the cgroup's memory limit, in bytes; NA without a
# limit. `self` is /proc/self/cgroup, whose lines name the process's cgroup
# (v2: "0::/path"; v1: "N:memory:/path"); the limit is looked up there and,
# as in containers that mount their own cgroup at the root, at the root.
cgroup_memory_left <- function(root = "/sys/fs/cgroup", self = "/proc/self/cgroup") {
  number <- function(path) {
    text <- trimws(read_lines_quietly(path, n = 1L))
    if (length(text) != 1 || !grepl("^[0-9]+$", text)) return(NA_real_)
    as.numeric(text)
  }
  left <- function(limit, usage) {
    # v1 reports "no limit" as a value near 2^63.
    if (is.na(limit) || limit >= 2^60) return(NA_real_)
    max(0, limit - if (is.na(usage)) 0 else usage)
  }
  lines <- read_lines_quietly(self)
  v2 <- sub("^0::", "", grep("^0::", lines, value = TRUE))
  v1 <- sub("^[0-9]+:[^:]*memory[^:]*:", "", grep("^[0-9]+:[^:]*memory[^:]*:", lines, value = TRUE))
  # A limit on any ancestor of the cgroup applies too.
  ancestors <- function(base, paths) {
    dirs <- base
    for (path in paths) {
      parts <- strsplit(path, "/", fixed = TRUE)[[1]]
      parts <- parts[nzchar(parts)]
      for (depth in seq_along(parts)) {
        dirs <- c(dirs, do.call(file.path, as.list(c(base, parts[seq_len(depth)]))))
      }
    }
    unique(dirs)
  }
  found <- c(
    vapply(ancestors(root, v2), function(dir) {
      left(number(file.path(dir, "memory.max")), number(file.path(dir, "memory.current")))
    }, numeric(1)),
    vapply(ancestors(file.path(root, "memory"), v1), function(dir) {
      left(number(file.path(dir, "memory.limit_in_bytes")),
           number(file.path(dir, "memory.usage_in_bytes")))
    }, numeric(1))
  )
  found <- found[!is.na(found)]
  if (length(found)) min(found) else NA_real_
}

# The room left under the address-space limit (ulimit -v), in bytes; NA
# without one.
address_space_left <- function(limits = "/proc/self/limits", status = "/proc/self/status") {
  line <- grep("^Max address space", read_lines_quietly(limits), value = TRUE)
  if (length(line) != 1) return(NA_real_)
  soft <- strsplit(trimws(sub("^Max address space", "", line)), "[[:space:]]+")[[1]][1]
  if (is.na(soft) || !grepl("^[0-9]+$", soft)) return(NA_real_)
  size <- grep("^VmSize:", read_lines_quietly(status), value = TRUE)
  used <- if (length(size) == 1) {
    as.numeric(gsub("[^0-9]", "", size)) * 1024  # NA, without a warning, where none
  } else 0
  max(0, as.numeric(soft) - if (is.na(used)) 0 else used)
}

# The lower bound of the memory a run needs, in bytes (see
# ?available_memory for the terms). `steps` is the number of forward
# selection steps (0 for a ranking only); doubles, so that nothing overflows.
run_memory_estimate <- function(nsamples, ngenes, cv, threads, ranking = TRUE, steps = 0) {
  n <- as.double(nsamples)
  p <- as.double(ngenes)
  E <- as.double(cv$nexperiments)
  G <- as.double(cv$ngammas)
  k <- as.double(cv$k)
  data <- 8 * n * p + as.double(threads) * thread_memory(n, p) + 8 * G
  folds <- E * k * (4 * (n + 2) + 48)
  counts <- if (ranking) folds + 32 * E * k * G + 36 * E * G else 0
  selection <- if (steps > 0) folds + 8 * E * k * G + 24 * as.double(steps) * G + 8 * n * p else 0
  data + max(counts, selection)
}

# What each thread holds per run, in bytes: per gene its model's flag
# (1) and the screen's two 16-bit bounds (4); per sample xi and the
# decision values (16). The model's weights are held for its genes alone.
thread_memory <- function(nsamples, ngenes) {
  5 * as.double(ngenes) + 16 * as.double(nsamples)
}

format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB", "EB")
  power <- if (bytes < 1) 0 else min(length(units) - 1, floor(log(bytes, 1000)))
  if (power == 0) return(sprintf("%.0f bytes", bytes))
  sprintf("%.3g %s", bytes / 1000^power, units[power + 1])
}

# Refuses a run that would take more memory than the process has.
check_run_memory <- function(problem, cv, options, call, ranking = TRUE, steps = 0) {
  needed <- run_memory_estimate(problem$nsamples, problem$ngenes, cv, options$threads,
                                ranking, steps)
  available <- available_memory()
  if (needed > available) {
    # The threads' working vectors are named when they are most of it.
    per_thread <- thread_memory(problem$nsamples, problem$ngenes)
    threads <- as.double(options$threads) * per_thread > needed / 2
    abort_input(sprintf(paste(
      "This run needs at least %s of memory (%d samples, %d genes, nexperiments = %s,",
      "k = %d, ngammas = %s%s%s); the process has %s available. Lower %s; see",
      "?available_memory."),
      format_bytes(needed), problem$nsamples, problem$ngenes, format(cv$nexperiments),
      cv$k, format(cv$ngammas), if (steps > 0) sprintf(", %d selection steps", steps) else "",
      if (threads) sprintf(", threads = %d", options$threads) else "",
      format_bytes(available),
      paste_or(c(if (threads) "`threads`", "`nexperiments`", "`ngammas`",
                 if (steps > 0) "`maxgenes`"))), call,
      class = "brevane_memory_error", needed = needed, available = available)
  }
  invisible(needed)
}

paste_or <- function(words) {
  if (length(words) < 2) return(words)
  paste(paste(utils::head(words, -1), collapse = ", "), "or", utils::tail(words, 1))
}

# The lower bound of the memory brevane_assess() needs beyond that of one
# inner run (`inner`, in bytes): its copy of the data, 8 n p, and per
# repetition the outer folds, each outer fit's training and test samples
# and decision values, and the rows of the predictions table,
# n (48 + 4 folds).
assessment_memory_estimate <- function(nsamples, ngenes, folds, repeats, inner) {
  n <- as.double(nsamples)
  inner + 8 * n * as.double(ngenes) + as.double(repeats) * n * (48 + 4 * as.double(folds))
}

# Refuses an assessment that would take more memory than the process has.
check_assessment_memory <- function(problem, folds, repeats, inner, call) {
  needed <- assessment_memory_estimate(problem$nsamples, problem$ngenes, folds, repeats, inner)
  available <- available_memory()
  if (needed > available) {
    abort_input(sprintf(paste(
      "This assessment needs at least %s of memory (%d samples, %d genes, folds = %d,",
      "repeats = %d, and %s for each inner brevane() run); the process has %s available.",
      "Lower `repeats` or `folds`; see ?available_memory."),
      format_bytes(needed), problem$nsamples, problem$ngenes, folds, repeats,
      format_bytes(inner), format_bytes(available)), call,
      class = "brevane_memory_error", needed = needed, available = available)
  }
  invisible(needed)
}
