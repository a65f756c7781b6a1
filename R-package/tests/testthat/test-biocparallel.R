# Runs whose chains go to BiocParallel workers: the same results as in this
# process, progress per batch, errors that name the chain, and interrupts
# that leave nothing behind.

skip_if_not_installed("BiocParallel")

backends <- function() {
  list(
    serial = function() BiocParallel::SerialParam(),
    snow = function() BiocParallel::SnowParam(2),
    multicore = if (.Platform$OS.type != "windows") function() BiocParallel::MulticoreParam(2)
  )
}
backends <- Filter(Negate(is.null), backends())

# A run with what it printed.
printed <- function(expr) {
  lines <- utils::capture.output(value <- expr)
  list(value = value, lines = lines)
}

direct_counts <- printed(quick_counts(verbose = "library"))
direct_genes <- printed(quick_genes(direct_counts$value, verbose = "library"))
direct_short <- printed(quick_genes(direct_counts$value, maxgenes = 3, verbose = "library"))
direct_both <- printed(without_grid_warning(brevane(small_x, small_y, nexperiments = 3,
                                                    ngammas = 5, maxgenes = 25, threads = 2,
                                                    verbose = "library")))

for (name in names(backends)) {
  test_that(sprintf("%s workers give bitwise the results and lines of this process", name), {
    param <- backends[[name]]()
    BiocParallel::bpstart(param)
    on.exit(BiocParallel::bpstop(param), add = TRUE)
    counts <- printed(quick_counts(verbose = "library", BPPARAM = param))
    expect_identical(run_content(counts$value), run_content(direct_counts$value))
    expect_identical(counts$value$count, direct_counts$value$count)
    expect_identical(attr(counts$value, "run")$errors, attr(direct_counts$value, "run")$errors)

    genes <- printed(findgenes(small_x, small_y, counts$value, maxgenes = 25, verbose = "library",
                               threads = 2, BPPARAM = param))
    expect_true(genes$value$stopped)
    expect_identical(genes$value$steps$error, direct_genes$value$steps$error)
    expect_identical(genes$value$sets, direct_genes$value$sets)
    expect_identical(coef(genes$value), coef(direct_genes$value))
    expect_identical(genes$value$final$bias, direct_genes$value$final$bias)
    expect_identical(run_content(genes$value), run_content(direct_genes$value))
    # Results keep no run options; the threads per worker are the given ones.
    expect_null(genes$value$parameters$threads)
    expect_identical(brevane:::check_run_options(2, TRUE, FALSE, FALSE, param, NULL)$threads, 2L)
    # The step lines and the final model, exactly as this process prints them.
    expect_identical(genes$lines, direct_genes$lines)
    expect_true(any(grepl("^Final Model at gamma", genes$lines)))

    # No final model: the refit comes from the same best step.
    short <- printed(findgenes(small_x, small_y, counts$value, maxgenes = 3, verbose = "library",
                               BPPARAM = param))
    expect_false(short$value$stopped)
    expect_identical(run_content(short$value), run_content(direct_short$value))
    expect_identical(short$lines, direct_short$lines)
    # Without `threads`, one thread per worker.
    expect_identical(brevane:::check_run_options(default_threads(), FALSE, FALSE, FALSE, param,
                                                 NULL)$threads, 1L)
    # A back-end the caller started stays up for the next run.
    expect_true(BiocParallel::bpisup(param))
    expect_identical(brevane:::live_selections_(), 0L)
  })
}

test_that("brevane() on a back-end it starts gives the same selection and stops it", {
  for (name in names(backends)) {
    param <- backends[[name]]()
    # Only the library draws random numbers: R's stream is left as it was.
    set.seed(1)
    seed <- .Random.seed
    both <- printed(without_grid_warning(brevane(small_x, small_y, nexperiments = 3,
                                                 ngammas = 5, maxgenes = 25,
                                                 verbose = "library", BPPARAM = param)))
    expect_identical(run_content(both$value), run_content(direct_both$value), label = name)
    expect_identical(both$lines, direct_both$lines, label = name)
    expect_false(BiocParallel::bpisup(param), label = name)
    expect_identical(.Random.seed, seed, label = name)
  }
})

test_that("foreach workers (DoparParam, without bpiterate) give the same results", {
  skip_if_not_installed("doParallel")
  cluster <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cluster), add = TRUE)
  doParallel::registerDoParallel(cluster)
  on.exit(foreach::registerDoSEQ(), add = TRUE)
  param <- BiocParallel::DoparParam()
  counts <- quick_counts(BPPARAM = param)
  expect_identical(run_content(counts), run_content(direct_counts$value))
  genes <- findgenes(small_x, small_y, counts, maxgenes = 25, BPPARAM = param)
  expect_identical(run_content(genes), run_content(direct_genes$value))
})

worker_options <- function(param, progress = FALSE) {
  list(threads = 1L, verbose = FALSE, progress = progress, bpparam = param)
}

test_that("progress moves as each worker's batch comes back", {
  param <- BiocParallel::SnowParam(2)
  BiocParallel::bpstart(param)
  on.exit(BiocParallel::bpstop(param), add = TRUE)
  counts <- recorder()
  ranking <- without_grid_warning(
    brevane:::rank_genes(problem, cv, worker_options(param, counts$report), NULL))
  calls <- counts$calls()
  total <- 3 * 5 * 5
  expect_true(all(calls[, 2] == total))
  # The start, then one report per batch: 15 chains in batches of 8 and 7,
  # 5 fits each, in whichever order they finish.
  expect_identical(calls[1, 1], 0)
  expect_identical(sort(diff(calls[, 1])), c(35, 40))
  expect_identical(calls[nrow(calls), 1], total)
  expect_identical(run_content(ranking), run_content(direct_counts$value))

  genes <- recorder()
  selection <- brevane:::select_genes(problem, ranking, cv, 25,
                                      worker_options(param, genes$report), NULL)
  calls <- genes$calls()
  expect_true(all(calls[, 2] == 25 * total))
  expect_true(all(diff(calls[, 1]) >= 0))
  # Three reports per step: its start and its two batches.
  expect_identical(nrow(calls), 3L * selection$stop_step)
  expect_identical(calls[nrow(calls), 1], selection$stop_step * total)
})

test_that("the cli progress bar leaves the results of a run on workers as they are", {
  withr::local_options(cli.progress_show_after = 0, cli.dynamic = FALSE)
  shown <- quick_counts(progress = TRUE, BPPARAM = BiocParallel::SerialParam())
  expect_identical(run_content(shown), run_content(direct_counts$value))
})

test_that("a chain that fails on a worker is an R error naming the chain", {
  for (name in names(backends)) {
    param <- backends[[name]]()
    BiocParallel::bpstart(param)
    withr::defer(if (BiocParallel::bpisup(param)) BiocParallel::bpstop(param))
    condition <- tryCatch(
      brevane:::rank_genes(problem, cv,
                           with_hooks(worker_options(param), fail_chain = 7L),
                           quote(findcounts(x, y))),
      error = function(e) e
    )
    expect_s3_class(condition, "brevane_library_error")
    expect_identical(conditionMessage(condition), paste(
      "chain 7 (experiment 2, fold 2): brevane: out of memory (a memory allocation failed)"),
      label = name)
    expect_identical(conditionCall(condition), quote(findcounts(x, y)))

    expect_error(
      brevane:::select_genes(problem, direct_counts$value, cv, 25,
                             with_hooks(worker_options(param), fail_chain = 12L), NULL),
      "chain 12 (step 1, experiment 3, fold 2): brevane: out of memory", fixed = TRUE,
      class = "brevane_library_error"
    )
    expect_identical(brevane:::live_selections_(), 0L)
    # Every batch came back, so the back-end is whole for the next run.
    expect_true(BiocParallel::bpisup(param), label = name)
    expect_identical(run_content(quick_counts(BPPARAM = param)),
                     run_content(direct_counts$value), label = name)
  }
})

# The process ids of a started back-end's workers.
worker_pids <- function(param) {
  n <- BiocParallel::bpnworkers(param)
  pids <- integer()
  # One call may not reach every worker; a few reach them all.
  for (i in 1:20) {
    pids <- unique(c(pids, unlist(BiocParallel::bplapply(seq_len(4 * n), function(i) {
      Sys.sleep(0.05)
      Sys.getpid()
    }, BPPARAM = param))))
    if (length(pids) == n) break
  }
  pids
}

# Whether a process still runs (a zombie has ended).
process_running <- function(pid) brevane:::process_alive(pid)

# A back-end that lost a worker under a run is stopped by it: bpisup() says
# so, bpstop() has nothing to do and says nothing, and its workers end
# (the surviving ones at their next read of the closed connection).
expect_stopped_cleanly <- function(param, pids) {
  expect_false(BiocParallel::bpisup(param))
  expect_silent(BiocParallel::bpstop(param))
  for (i in 1:1200) {
    if (!any(vapply(pids, process_running, logical(1)))) break
    Sys.sleep(0.05)
  }
  expect_false(any(vapply(pids, process_running, logical(1))), label = paste(pids, collapse = ","))
  # Nothing left for the garbage collector to fail on.
  expect_silent(invisible(gc()))
}

test_that("a worker that dies ends the run with an error naming its chains", {
  skip_on_os("windows")
  param <- BiocParallel::SnowParam(2)
  BiocParallel::bpstart(param)
  pids <- worker_pids(param)
  tools::pskill(pids[1])
  for (i in 1:500) if (isTRUE(tools::pskill(pids[1], 0L))) Sys.sleep(0.01)
  expect_error(
    brevane:::select_genes(problem, direct_counts$value, cv, 25, worker_options(param), NULL),
    "^chains [0-9]+ to [0-9]+( and [0-9]+ to [0-9]+)?: worker stopped: .+\\(.*BiocParallel said: .+\\)",
    class = "brevane_worker_stopped"
  )
  expect_identical(brevane:::live_selections_(), 0L)
  expect_stopped_cleanly(param, pids)
})

test_that("a worker killed while it holds a batch is reported as a stopped worker", {
  skip_on_os("windows")
  for (name in c("snow", "multicore")) {
    param <- backends[[name]]()
    BiocParallel::bpstart(param)
    pids <- worker_pids(param)
    # The hook's worker sends itself SIGKILL on reaching chain 2, as the
    # kernel's out-of-memory killer would; BiocParallel's manager then fails
    # with "wrong args for environment subassignment".
    condition <- tryCatch(
      brevane:::rank_genes(problem, cv,
                           with_hooks(worker_options(param), fail_chain = -2L),
                           quote(findcounts(x, y))),
      error = function(e) e
    )
    expect_s3_class(condition, "brevane_worker_stopped")
    expect_s3_class(condition, "brevane_library_error")
    expect_match(conditionMessage(condition), "^chains 1 to [0-9]+.*: worker stopped: ",
                 label = name)
    expect_no_match(conditionMessage(condition), "^wrong args")
    expect_identical(conditionCall(condition), quote(findcounts(x, y)))
    expect_true(brevane:::worker_stopped(condition$failure), label = name)
    if (name == "snow") expect_stopped_cleanly(param, pids)
    expect_false(BiocParallel::bpisup(param), label = name)
  }
  # This process is never the one the hook ends.
  expect_s3_class(without_grid_warning(
    brevane:::rank_genes(problem, cv,
                         with_hooks(worker_options(BiocParallel::SerialParam()), fail_chain = -2L),
                         NULL)
  ), "brevane_ranking")
})

test_that("back-end failures that mean a dead worker are told from other failures", {
  stopped <- list(
    simpleError("wrong args for environment subassignment",
                quote(manager$availability[[as.character(result$node)]] <- TRUE)),
    simpleError("error writing to connection", quote(serialize(data, node$con))),
    simpleError("error reading from connection", quote(unserialize(node$con))),
    simpleError("unserialize error")
  )
  other <- list(NULL, simpleError("object 'x' not found"),
                simpleError("BiocParallel errors\n1 remote errors"), "worker timed out")
  for (failure in stopped) expect_true(brevane:::worker_stopped(failure), info = deparse(failure))
  for (failure in other) expect_false(brevane:::worker_stopped(failure), info = deparse(failure))
  condition <- tryCatch(brevane:::abort_worker_stopped("chains 4 to 6", stopped[[1]],
                                                       quote(findgenes(x, y, r))),
                        error = function(e) e)
  expect_s3_class(condition, c("brevane_worker_stopped", "brevane_library_error", "error",
                              "condition"),
                  exact = TRUE)
  expect_identical(condition$failure, stopped[[1]])
  expect_identical(brevane:::describe_chain_sets(list(1:3, 7:9, 10)),
                   "chains 1 to 3, 7 to 9 and 10")
})

test_that("an interrupt on a worker stops the run with an interrupt condition", {
  for (name in names(backends)) {
    param <- backends[[name]]()
    condition <- tryCatch(
      brevane:::rank_genes(problem, cv,
                           with_hooks(worker_options(param), interrupt_after = 0L),
                           quote(findcounts())),
      interrupt = function(e) e
    )
    expect_identical(class(condition),
                     c("brevane_interrupted", "interrupt", "error", "condition"), label = name)
    expect_identical(conditionMessage(condition), "interrupted")
    expect_condition(
      brevane:::select_genes(problem, direct_counts$value, cv, 25,
                             with_hooks(worker_options(param), interrupt_after = 0L), NULL),
      class = "brevane_interrupted"
    )
    expect_identical(brevane:::live_selections_(), 0L)
    expect_false(BiocParallel::bpisup(param), label = name)
    expect_length(dir(tempdir(), "^brevane-run-"), 0)
  }
  expect_identical(run_content(quick_counts(BPPARAM = BiocParallel::SerialParam())),
                   run_content(direct_counts$value))
})

test_that("Ctrl-C (SIGINT) stops a run on workers and releases what it held", {
  skip_if_not_installed("callr")
  skip_on_os("windows")
  session <- callr::r_session$new(
    options = callr::r_session_options(libpath = .libPaths()), wait = TRUE
  )
  on.exit(session$kill(), add = TRUE)
  session$run(function() {
    data(golub, package = "brevane", envir = globalenv())
    param <<- BiocParallel::SnowParam(2)
    BiocParallel::bpstart(param)
    NULL
  })
  interrupt_run <- function(run) {
    started <- tempfile()
    session$call(function(run, started) {
      report <- function(done, total) {
        if (!file.exists(started)) file.create(started)
        TRUE
      }
      problem <- brevane:::prepare_problem(golub$x, golub$y, NULL, NULL, NULL)
      # Far more work than the interrupt leaves it time for.
      cv <- brevane:::check_cross_validation(problem, 2000, NULL, NULL, 20, 5, 1e-3, NULL)
      options <- list(threads = 1L, verbose = FALSE, progress = report, bpparam = param)
      tryCatch(
        if (run == "counts") {
          brevane:::rank_genes(problem, cv, options, NULL)
        } else {
          ranking <- brevane::findcounts(golub$x, golub$y, nexperiments = 2, ngammas = 4)
          brevane:::select_genes(problem, ranking, cv, 50, options, NULL)
        },
        interrupt = function(e) class(e)
      )
    }, list(run = run, started = started))
    for (i in 1:3000) if (!file.exists(started)) Sys.sleep(0.02)
    expect_true(file.exists(started))
    # Let the batches reach the workers.
    Sys.sleep(0.5)
    session$interrupt()
    expect_identical(session$poll_process(60000), "ready")
    answer <- session$read()
    expect_null(answer$error)
    expect_true("interrupt" %in% answer$result)
  }
  interrupt_run("counts")
  interrupt_run("genes")
  state <- session$run(function() {
    list(
      live = brevane:::live_selections_(),
      files = dir(tempdir(), "^brevane-run-"),
      up = BiocParallel::bpisup(param),
      # The back-end works again, with nothing of the cut-short batches.
      ranking = brevane::findcounts(golub$x[, 1:200], golub$y, nexperiments = 3, ngammas = 5,
                                    BPPARAM = param)
    )
  })
  expect_identical(state$live, 0L)
  expect_identical(state$files, character())
  expect_false(state$up)
  expect_identical(run_content(state$ranking),
                   run_content(quick_counts(x = golub$x[, 1:200])))
})

test_that("an interrupt at any moment of a run leaves no worker process of it alive", {
  skip_if_not_installed("callr")
  skip_on_os(c("windows", "mac", "solaris"))
  # Every process the session starts inherits this mark, which finds them
  # by process id whatever their parent.
  mark <- paste0("BREVANE_TEST_MARK=", basename(tempfile("run-")))
  marked <- function(except) {
    pids <- setdiff(as.integer(dir("/proc", pattern = "^[0-9]+$")), except)
    pids[vapply(pids, function(pid) {
      environ <- tryCatch(suppressWarnings(readBin(sprintf("/proc/%d/environ", pid), "raw", 1e6)),
                          error = function(e) raw())
      length(grepRaw(mark, environ, fixed = TRUE)) > 0
    }, logical(1))]
  }
  new_session <- function() {
    session <- callr::r_session$new(options = callr::r_session_options(
      libpath = .libPaths(), env = c(BREVANE_TEST_MARK = sub("^[^=]*=", "", mark))), wait = TRUE)
    session$run(function() {
      library(BiocParallel)
      data(golub, package = "brevane", envir = globalenv())
      # A port of this session's own: BiocParallel draws the same one for
      # sessions that start at the same moment (other suites on the machine).
      assign("SnowParam", envir = globalenv(), function(workers) {
        BiocParallel::SnowParam(workers, manager.port = 11000L + (Sys.getpid() * 7L) %% 1000L)
      })
      ranking <- brevane::findcounts(golub$x, golub$y, nexperiments = 2, ngammas = 4,
                                     progress = FALSE)
      # Runs of minutes, far longer than the interrupt leaves them.
      runs <<- list(
        findgenes = function() {
          brevane::findgenes(golub$x, golub$y, ranking, nexperiments = 3000, progress = FALSE,
                             BPPARAM = SnowParam(2))
        },
        findcounts = function() {
          brevane::findcounts(golub$x, golub$y, nexperiments = 5000, progress = FALSE,
                              BPPARAM = SnowParam(2))
        },
        brevane = function() {
          brevane::brevane(golub$x, golub$y, nexperiments = 3000, progress = FALSE,
                           BPPARAM = SnowParam(2))
        },
        assess = function() {
          brevane::brevane_assess(golub$x, golub$y, nexperiments = 1000, progress = FALSE,
                                  BPPARAM = SnowParam(2))
        }
      )
      NULL
    })
    session
  }
  # The moment the interrupt lands does not matter: the start of the
  # workers, a step, the gap between two; whichever it is, the run ends
  # interrupted (or, had it finished first, with its result) and no worker
  # of it is left. Each case in a session of its own, its delay counted
  # from the start of the run.
  cases <- list(list("findgenes", 0.1), list("findgenes", 0.3), list("findgenes", 1),
                list("findgenes", 2), list("findcounts", 0.3), list("brevane", 1),
                list("assess", 0.5))
  session <- NULL
  on.exit(if (!is.null(session)) session$kill(), add = TRUE)
  for (case in cases) {
    label <- sprintf("%s interrupted after %s s", case[[1]], case[[2]])
    session <- new_session()
    started <- tempfile()
    session$call(function(name, started) {
      result <- tryCatch({
        file.create(started)
        runs[[name]]()
        "completed"
      }, interrupt = function(e) class(e))
      list(result = result,
           sockets = sum(showConnections(all = TRUE)[, "class"] %in% c("sockconn",
                                                                      "servsockconn")),
           variable = Sys.getenv("BREVANE_WORKERS_OF", unset = NA))
    }, list(case[[1]], started))
    for (i in 1:6000) if (!file.exists(started)) Sys.sleep(0.01)
    expect_true(file.exists(started), label = label)
    Sys.sleep(case[[2]])
    session$interrupt()
    # R's system() ignores SIGINT while it launches a worker process (a few
    # milliseconds, longer on a loaded machine), so an interrupt landing
    # there is lost, as a user's Ctrl-C would be; the user presses again.
    polled <- session$poll_process(30000)
    if (polled == "timeout") {
      session$interrupt()
      polled <- session$poll_process(120000)
    }
    expect_identical(polled, "ready", label = paste(label, if (polled != "ready") {
      paste("; its processes:", paste(vapply(c(session$get_pid(), marked(session$get_pid())),
                                             function(pid) paste(brevane:::read_lines_quietly(
                                               sprintf("/proc/%d/stat", pid)), collapse = ""),
                                             character(1)), collapse = " | "))
    }))
    answer <- session$read()
    expect_null(answer$error, label = paste(label, if (!is.null(answer$error)) {
      paste(conditionMessage(answer$error), conditionMessage(answer$error$parent %||% answer$error))
    }))
    expect_true(identical(answer$result$result, "completed") ||
                  identical(answer$result$result, c("brevane_interrupted", "interrupt", "error",
                                                    "condition")), label = label)
    expect_identical(marked(session$get_pid()), integer(), label = label)
    expect_identical(answer$result$sockets, 0L, label = label)
    expect_identical(answer$result$variable, NA_character_, label = label)
    session$kill()
  }

  # A worker that dies under a run on a back-end the run started: the run
  # ends every other worker it started before it returns.
  session <- new_session()
  died <- session$run(function() {
    problem <- brevane:::prepare_problem(golub$x, golub$y, NULL, NULL, NULL)
    cv <- brevane:::check_cross_validation(problem, 3, NULL, NULL, 5, 5, 1e-3, NULL)
    param <- SnowParam(2)
    options <- list(threads = 1L, verbose = FALSE, progress = FALSE, bpparam = param,
                    hooks = list(fail_chain = -2L))
    condition <- tryCatch(brevane:::rank_genes(problem, cv, options, NULL),
                          error = function(e) e)
    list(class = class(condition), up = bpisup(param))
  })
  expect_identical(died$class[1], "brevane_worker_stopped")
  expect_false(died$up)
  expect_identical(marked(session$get_pid()), integer())
})

test_that("BPPARAM must be a BiocParallel back-end, and needs BiocParallel", {
  expect_error(quick_counts(BPPARAM = "snow"), class = "brevane_input_error",
               "`BPPARAM` must be NULL or a BiocParallelParam")
  expect_error(findgenes(small_x, small_y, direct_counts$value, BPPARAM = 2),
               class = "brevane_input_error", "`BPPARAM` must be NULL")
  expect_error(brevane:::check_bpparam(BiocParallel::SerialParam(), quote(findcounts()),
                                       package = "brevaneNoSuchPackage"),
               class = "brevane_input_error",
               "`BPPARAM` needs the brevaneNoSuchPackage package, which is not installed")
  expect_null(brevane:::check_bpparam(NULL, NULL))
})

test_that("a worker with another brevane version refuses its batch", {
  plan <- brevane:::counts_plan_(problem$labels, brevane:::library_settings(
    list(nexperiments = 1L, gamma_min = cv$gamma_min, gamma_max = cv$gamma_max, ngammas = 5L,
         k = 5L, tolerance = 1e-3)))
  batch <- list(index = 1L, chains = 1:2, folds = plan$folds[1:2])
  shared <- list(x = problem$x, nsamples = problem$nsamples, layout = seq_len(problem$ngenes),
                 labels = problem$labels, grid = plan$grid, tolerance = 1e-3,
                 record_active = TRUE, threads = 1L, k = 5L, step = 0L, running = "",
                 interrupt_after = -1L, fail_chain = 0L, version = "0.0.0.9999")
  value <- brevane:::run_worker_batch(batch, shared)
  expect_match(value$error,
               "^chains 1 to 2: the worker has brevane .*, the calling process 0\\.0\\.0\\.9999")
  shared$version <- as.character(packageVersion("brevane"))
  value <- brevane:::run_worker_batch(batch, shared)
  expect_null(value$error)
  expect_length(value$result$misclassified, 2 * 5)
})

test_that("the glue refuses chain results and folds that do not fit the run", {
  plan <- brevane:::counts_plan_(problem$labels, brevane:::library_settings(
    list(nexperiments = 1L, gamma_min = cv$gamma_min, gamma_max = cv$gamma_max, ngammas = 5L,
         k = 5L, tolerance = 1e-3)))
  fold <- plan$folds[[1]]
  batch <- list(x = problem$x, nsamples = problem$nsamples, layout = seq_len(problem$ngenes),
                labels = problem$labels, grid = plan$grid, tolerance = 1e-3,
                record_active = FALSE, framed = FALSE, threads = 1L, k = 5L, step = 0L,
                running = "", interrupt_after = -1L, fail_chain = 0L)
  run <- function(folds) brevane:::run_batch_(batch, folds, seq_along(folds))
  expect_length(run(list(fold))$misclassified, 5)
  repeated <- fold
  repeated[3] <- repeated[2]
  expect_error(run(list(repeated)), "a fold does not split the samples")
  expect_error(run(list(fold[-2])), "a fold does not split the samples")
  outside <- fold
  outside[2] <- problem$nsamples + 1L
  expect_error(run(list(outside)), "a fold does not split the samples")
  # A gene outside the data would count out of bounds.
  expect_error(brevane:::counts_combine_(plan$grid, problem$nsamples, problem$ngenes, 5L, 5L,
                                         numeric(25), c(1L, integer(24)), problem$ngenes + 1L),
               "a chain reports a gene the data do not have")
  expect_error(brevane:::counts_combine_(plan$grid, problem$nsamples, problem$ngenes, 5L, 5L,
                                         numeric(24), integer(25), integer()),
               "the chains' results do not fit the run")
  expect_error(brevane:::run_batch_(modifyList(batch, list(layout = problem$ngenes + 1L)),
                                    list(fold), 1L),
               "names a column the data do not have")
})
