# Runs whose chains go to BiocParallel workers. This process draws every
# split and combines the chains' results in chain order, so a run gives
# bitwise the results it gives in this process; the workers only fit. A
# worker gets one batch of chains per call, with one copy of the data the
# batch reads.

# NULL, or a BiocParallelParam to run on. `package` exists for the test of
# the message a session without BiocParallel gets.
check_bpparam <- function(BPPARAM, call, package = "BiocParallel") {
  if (is.null(BPPARAM)) return(NULL)
  if (!requireNamespace(package, quietly = TRUE)) {
    abort_input(sprintf(paste(
      "`BPPARAM` needs the %s package, which is not installed (it is on Bioconductor:",
      "BiocManager::install(\"%s\")); leave `BPPARAM` NULL to run in this R process."),
      package, package), call)
  }
  if (!inherits(BPPARAM, "BiocParallelParam")) {
    abort_input(sprintf(
      "`BPPARAM` must be NULL or a BiocParallelParam such as BiocParallel::SnowParam(4); got %s.",
      describe_value(BPPARAM)), call)
  }
  BPPARAM
}

# What the teardown of a run's back-end needs: the BiocParallelParam the
# run started (NULL when it was up already), the marker its worker
# processes carry and the connections open before the start. Made before
# the start, so that a teardown registered with on.exit() covers an
# interrupt at any moment of it.
backend_holder <- function() new.env(parent = emptyenv())

# The environment variable that marks the worker processes a run starts;
# they inherit it from this process, which holds it during the start only.
worker_marker_variable <- "BREVANE_WORKERS_OF"

# Starts the back-end unless it is up, noting in `holder` what its teardown
# needs. TRUE when this call started it: the caller then stops it on the
# way out (stop_backend()), so that a run started on a fresh SnowParam pays
# for its workers once, not once per step.
start_backend <- function(BPPARAM, holder = backend_holder()) {
  if (BiocParallel::bpisup(BPPARAM)) return(FALSE)
  holder$connections <- open_connections()
  holder$marker <- sprintf("%d-%s", Sys.getpid(), basename(tempfile("")))
  holder$param <- BPPARAM
  previous <- Sys.getenv(worker_marker_variable, unset = NA)
  on.exit(if (is.na(previous)) Sys.unsetenv(worker_marker_variable) else {
    do.call(Sys.setenv, stats::setNames(list(previous), worker_marker_variable))
  }, add = TRUE)
  do.call(Sys.setenv, stats::setNames(list(holder$marker), worker_marker_variable))
  BiocParallel::bpstart(BPPARAM)
  TRUE
}

# Stops what start_backend() started, whether the start finished or not,
# and leaves no worker process of it alive. Interrupts wait until it is done.
stop_backend <- function(holder) {
  suspendInterrupts({
    param <- holder$param
    holder$param <- NULL
    if (!is.null(param)) {
      take_down_backend(param)
      end_marked_processes(holder$marker)
      close_connections_since(holder$connections)
    }
  })
  invisible()
}

# Stops a back-end that is up. One that lost a worker cannot stop itself
# (BiocParallel fails writing to the dead worker's connection and still
# calls itself up): its connections are closed, which ends the other
# workers at their next read, and it is marked down, so that bpisup() says
# FALSE and bpstop() has nothing left to do.
take_down_backend <- function(BPPARAM) {
  if (!BiocParallel::bpisup(BPPARAM)) return(invisible())
  stopped <- tryCatch({
    BiocParallel::bpstop(BPPARAM)
    TRUE
  }, error = function(e) FALSE)
  if (!stopped && inherits(BPPARAM, "SnowParam") && BiocParallel::bpisup(BPPARAM)) {
    for (node in BiocParallel::bpbackend(BPPARAM)) {
      if (is.list(node) && inherits(node$con, "connection")) {
        try(close(node$con), silent = TRUE)
      }
    }
    BiocParallel::bpbackend(BPPARAM) <- structure(list(), class = c("NULLcluster", "cluster"))
  }
  invisible()
}

open_connections <- function() as.integer(rownames(showConnections(all = TRUE)))

# Sockets a start cut short opened and nothing references any more.
close_connections_since <- function(before) {
  for (number in setdiff(open_connections(), before)) {
    connection <- tryCatch(getConnection(number), error = function(e) NULL)
    if (!is.null(connection) && summary(connection)$class %in% c("sockconn", "servsockconn")) {
      try(close(connection), silent = TRUE)
    }
  }
}

# The processes that carry `marker` in their environment (Linux's
# /proc/<pid>/environ); none where the system does not say.
marked_processes <- function(marker, proc = "/proc") {
  if (is.null(marker) || !dir.exists(proc)) return(integer())
  pattern <- charToRaw(paste0(worker_marker_variable, "=", marker))
  pids <- setdiff(as.integer(dir(proc, pattern = "^[0-9]+$")), Sys.getpid())
  carries <- vapply(pids, function(pid) {
    environ <- tryCatch(suppressWarnings(readBin(file.path(proc, pid, "environ"), "raw", 1e6)),
                        error = function(e) raw())
    length(environ) > 0 && length(grepRaw(pattern, environ, fixed = TRUE)) > 0
  }, logical(1))
  pids[carries]
}

# Whether a process still runs (a zombie has ended).
process_alive <- function(pid, proc = "/proc") {
  stat <- read_lines_quietly(file.path(proc, pid, "stat"), n = 1L)
  length(stat) == 1 && !grepl("^[0-9]+ \\(.*\\) [ZX]", stat)
}

# Ends the worker processes that carry `marker`: asked first (SIGTERM),
# then told (SIGKILL) if they have not gone within seconds.
end_marked_processes <- function(marker) {
  pids <- marked_processes(marker)
  if (!length(pids)) return(invisible())
  tools::pskill(pids, tools::SIGTERM)
  for (attempt in seq_len(100)) {
    pids <- pids[vapply(pids, process_alive, logical(1))]
    if (!length(pids)) break
    if (attempt == 50) tools::pskill(pids, tools::SIGKILL)
    Sys.sleep(0.05)
  }
  invisible()
}

# find_counts with its chains on the workers; the same list as run_counts_().
counts_on_workers <- function(problem, cv, options, progress, total, call) {
  BPPARAM <- options$bpparam
  backend <- backend_holder()
  on.exit(stop_backend(backend), add = TRUE)
  start_backend(BPPARAM, backend)
  plan <- call_library(counts_plan_(problem$labels, library_settings(cv)), call)
  values <- worker_columns(problem, cv, call)
  shared <- worker_settings(problem, values, plan$grid, cv, options, record_active = TRUE)
  chains <- chains_on_workers(BPPARAM, plan$folds, shared, progress, 0, total, call)
  call_library(counts_combine_(plan$grid, problem$nsamples, problem$ngenes, cv$k,
                               length(plan$folds), chains$misclassified, chains$active_sizes,
                               chains$active), call)
}

# find_genes with each step's chains on the workers; the same list as
# run_genes_(). The selection lives in this process between the steps.
genes_on_workers <- function(problem, ranking_genes, ranking_counts, cv, maxgenes, options,
                             progress, total, call) {
  BPPARAM <- options$bpparam
  selection <- call_library(selection_start_(
    problem$x, problem$nsamples, problem$ngenes, problem$labels, library_settings(cv),
    as.integer(maxgenes), ranking_genes, ranking_counts
  ), call)
  on.exit(selection_release_(selection), add = TRUE)
  backend <- backend_holder()
  on.exit(stop_backend(backend), add = TRUE)
  start_backend(BPPARAM, backend)
  facts <- call_library(selection_facts_(selection), call)
  values <- worker_columns(problem, cv, call)
  repeat {
    plan <- call_library(selection_step_(selection), call)
    if (is.null(plan)) break
    # The workers get the step's own columns only; layout places them (and
    # the zero columns) where the working matrix has them.
    columns <- plan$columns
    used <- columns > 0
    layout <- integer(length(columns))
    layout[used] <- seq_len(sum(used))
    shared <- worker_settings(problem, values, facts$grid, cv, options, record_active = FALSE,
                              step = plan$step, x = values[, columns[used], drop = FALSE],
                              layout = layout)
    chains <- chains_on_workers(BPPARAM, plan$folds, shared, progress,
                                (plan$step - 1) * facts$fits_per_step, total, call)
    call_library(selection_finish_step_(selection, chains$misclassified, chains$deviance,
                                        length(plan$folds),
                                        library_lines(options)), call)
  }
  call_library(selection_finish_(selection, library_lines(options)), call)
}

# The data the workers' chains read: x in the run's frame, framed here by
# the library exactly as a run in this process frames its working copy; its
# gamma_scale attribute maps the grid into the frame (fit_grid()).
worker_columns <- function(problem, cv, call) {
  if (is_exact_frame(cv)) return(problem$x)
  call_library(framed_columns_(problem$x, problem$nsamples, problem$ngenes, problem$labels,
                               run_frame(cv)), call)
}

# What every batch of a run shares (read by batch_settings() and
# run_worker_batch()): the values the chains read (`x`, by default all of
# `values`, placed by `layout`), the grid and tolerance as the fits on
# `values` see them, and the run's options and test hooks.
worker_settings <- function(problem, values, grid, cv, options, record_active, step = 0L,
                            x = values, layout = seq_len(problem$ngenes)) {
  hooks <- run_hooks(options)
  shared <- list(
    x = x, nsamples = problem$nsamples, layout = layout, labels = problem$labels,
    grid = fit_grid(grid, values), tolerance = fit_tolerance(cv$tolerance, values),
    record_active = record_active, framed = !is_exact_frame(cv),
    solver = cv$solver %||% "cyclic", threads = options$threads,
    k = cv$k, step = step, running = "", interrupt_after = hooks$interrupt_after,
    fail_chain = hooks$fail_chain, caller = Sys.getpid(),
    version = as.character(getNamespaceVersion("brevane"))
  )
  # The covariates, coded and centred here, go with the data.
  if (!is.null(cv$covariates)) shared$covariates <- cv$covariates$matrix
  shared
}

# The grid as the fits on the workers' values see it.
fit_grid <- function(grid, values) {
  scale <- attr(values, "gamma_scale", exact = TRUE)
  if (is.null(scale)) grid else grid / scale
}

# The tolerance as the fits on the workers' values take it: a tolerance
# below the frame's floor acts as the floor.
fit_tolerance <- function(tolerance, values) {
  floor <- attr(values, "tolerance_floor", exact = TRUE)
  if (is.null(floor) || !(tolerance < floor)) tolerance else floor
}

# Runs the chains of `folds` in batches, one per worker, and returns their
# results concatenated in chain order. Progress moves as each batch comes
# back; a failed batch ends the run with an error naming its chain.
chains_on_workers <- function(BPPARAM, folds, shared, progress, done_before, total, call) {
  nchains <- length(folds)
  nbatches <- max(1L, min(BiocParallel::bpnworkers(BPPARAM), nchains))
  pieces <- parallel::splitIndices(nchains, nbatches)
  batches <- lapply(seq_along(pieces), function(b) {
    list(index = b, chains = pieces[[b]], folds = folds[pieces[[b]]])
  })
  nbatches <- length(batches)
  fits_per_chain <- length(shared$grid)
  # What the batches have sent back, filled in by the handlers below.
  received <- new.env(parent = emptyenv())
  received$results <- vector("list", nbatches)
  received$done <- done_before
  received$interrupted <- FALSE
  receive <- function(value) {
    if (is.list(value) && is_single_number(value$index) && value$index %in% seq_len(nbatches)) {
      received$results[[value$index]] <- value
      received$done <- received$done + length(batches[[value$index]]$chains) * fits_per_chain
      if (is.function(progress)) progress(received$done, total)
    }
  }
  # The batches run while this file exists: a worker that can see it stops
  # its batch once it is gone, which is at once when this process is
  # interrupted and at the latest when this call ends.
  running <- tempfile("brevane-run-")
  file.create(running)
  on.exit(unlink(running), add = TRUE)
  shared$running <- running
  # As a run in this process does, report the start (the bar shows at once).
  if (is.function(progress)) progress(done_before, total)
  outcome <- tryCatch(
    withCallingHandlers(
      dispatch_batches(BPPARAM, batches, shared, receive),
      interrupt = function(e) {
        received$interrupted <- TRUE
        unlink(running)
      }
    ),
    interrupt = function(e) e,
    error = function(e) e
  )
  results <- received$results
  interrupted <- received$interrupted
  # Results of batches cut short may still be on their way; a back-end left
  # up would hand them to its next job.
  if (interrupted || inherits(outcome, "condition")) take_down_backend(BPPARAM)
  if (interrupted || inherits(outcome, "interrupt")) {
    call_library(stop(interrupted_message()), call)
  }
  failure <- if (inherits(outcome, "error")) {
    outcome
  } else if (length(attr(outcome, "errors"))) {
    attr(outcome, "errors")[[1]]
  }
  errors <- vapply(results, function(value) {
    if (is.null(value)) NA_character_ else if (is.null(value$error)) "" else value$error
  }, character(1))
  if (any(errors == interrupted_message(), na.rm = TRUE)) {
    call_library(stop(interrupted_message()), call)
  }
  missing <- which(is.na(errors))
  if (length(missing) && worker_stopped(failure)) {
    abort_worker_stopped(describe_chain_sets(lapply(batches[missing], `[[`, "chains")),
                         failure, call)
  }
  for (b in seq_len(nbatches)) {
    if (is.na(errors[b])) {
      chains <- describe_chains(batches[[b]]$chains)
      call_library(stop(sprintf(
        "%s: no result from the BiocParallel worker (%s)", chains,
        if (is.null(failure)) "it returned nothing" else failure_text(failure))), call)
    }
    if (nzchar(errors[b])) call_library(stop(errors[b]), call)
  }
  gather <- function(field) unlist(lapply(results, function(value) value$result[[field]]),
                                    use.names = FALSE)
  list(misclassified = as.double(gather("misclassified")),
       deviance = as.double(gather("deviance")),
       active_sizes = as.integer(gather("active_sizes")),
       active = as.integer(gather("active")))
}

failure_text <- function(failure) {
  if (inherits(failure, "condition")) conditionMessage(failure)
  else paste(format(failure), collapse = " ")
}

# Whether a back-end failure means a worker process ended under the run
# (killed, out of memory, crashed). BiocParallel does not say so itself: a
# worker that dies while it holds a batch surfaces as an error of its task
# manager ("wrong args for environment subassignment", from a result that
# names no worker), one that died before as a failed read or write on its
# socket.
worker_stopped <- function(failure) {
  if (is.null(failure)) return(FALSE)
  grepl(paste(c(
    "wrong args for environment subassignment",
    "error (reading from|writing to) connection",
    "unserialize error",
    "connection (closed|reset)",
    "ignoring SIGPIPE signal"
  ), collapse = "|"), failure_text(failure), ignore.case = TRUE)
}

abort_worker_stopped <- function(chains, failure, call) {
  message <- sprintf(paste(
    "%s: worker stopped: a BiocParallel worker process ended before returning its",
    "result (killed, out of memory or crashed; BiocParallel said: %s). The back-end is",
    "stopped; run again (on the same BPPARAM, which starts afresh, or a new one)."),
    chains, failure_text(failure))
  condition <- structure(
    class = c("brevane_worker_stopped", "brevane_library_error", "error", "condition"),
    list(message = message, call = call, failure = failure)
  )
  stop(condition)
}

describe_chains <- function(chains) {
  if (length(chains) == 1) return(sprintf("chain %d", chains))
  sprintf("chains %d to %d", min(chains), max(chains))
}

# The chains of several batches, each a run of consecutive chains.
describe_chain_sets <- function(sets) {
  if (length(sets) == 1) return(describe_chains(sets[[1]]))
  parts <- vapply(sets, function(chains) {
    if (length(chains) == 1) as.character(chains) else sprintf("%d to %d", min(chains), max(chains))
  }, character(1))
  sprintf("chains %s and %s", paste(utils::head(parts, -1), collapse = ", "),
          utils::tail(parts, 1))
}

# Hands each batch's result to `receive`. bpiterate() reduces in this
# process as each batch returns, which is what moves the progress bar;
# DoparParam has no bpiterate(), so there the results come all at once.
dispatch_batches <- function(BPPARAM, batches, shared, receive) {
  if (inherits(BPPARAM, "BatchtoolsParam")) empty_registry(BPPARAM)
  if (inherits(BPPARAM, "DoparParam")) {
    results <- BiocParallel::bplapply(batches, run_worker_batch, shared = shared,
                                      BPPARAM = BPPARAM)
    for (value in results) receive(value)
    return(results)
  }
  BiocParallel::bpiterate(
    BiocParallel::bpiterateAlong(batches), run_worker_batch, shared = shared,
    REDUCE = function(count, value) {
      receive(value)
      count + 1L
    },
    init = 0L, reduce.in.order = FALSE, BPPARAM = BPPARAM
  )
}

# The registry bpstart() makes for a BatchtoolsParam takes the jobs of one
# call only: a second call in it fails ("Registry must be empty"). Emptying
# it keeps the back-end up from step to step (a restart would cost the 5 s
# batchtools waits before it removes a registry).
empty_registry <- function(BPPARAM) {
  if (!BiocParallel::bpisup(BPPARAM)) return(invisible())
  registry <- BPPARAM$registry
  if (nrow(registry$status) > 0) suppressMessages(batchtools::clearRegistry(reg = registry))
  invisible()
}

# What run_batch_() reads of the settings the batches share (see run_batch_
# in workers.cpp).
batch_settings <- function(shared) {
  list(x = shared$x, nsamples = shared$nsamples, layout = shared$layout, labels = shared$labels,
       grid = shared$grid, tolerance = shared$tolerance, record_active = shared$record_active,
       framed = isTRUE(shared$framed), solver = shared$solver %||% "cyclic",
       threads = shared$threads, k = shared$k,
       step = shared$step, running = shared$running,
       interrupt_after = shared$interrupt_after, fail_chain = max(shared$fail_chain, 0L),
       covariates = shared$covariates)
}

# One batch on a worker: any R process with brevane installed, this one
# included (SerialParam). A failure comes back as a value, so that the other
# batches finish and this process names the chain.
run_worker_batch <- function(batch, shared, ...) {
  tryCatch({
    # Test hook: a negative fail_chain ends the worker's process at that
    # chain, as the kernel's out-of-memory killer would; never this process.
    if (isTRUE(shared$fail_chain < 0) && -shared$fail_chain %in% batch$chains &&
        !identical(Sys.getpid(), shared$caller)) {
      tools::pskill(Sys.getpid(), tools::SIGKILL)
      Sys.sleep(60)
    }
    version <- as.character(getNamespaceVersion("brevane"))
    if (!identical(version, shared$version)) {
      stop(sprintf("%s: the worker has brevane %s, the calling process %s; ",
                   describe_chains(batch$chains), version, shared$version),
           "install the same version everywhere.")
    }
    list(index = batch$index,
         result = run_batch_(batch_settings(shared), batch$folds, batch$chains))
  }, error = function(e) list(index = batch$index, error = conditionMessage(e)))
}
