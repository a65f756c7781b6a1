# Ctrl-C in each stage, through the internal stages and the exported
# functions: the run ends with an interrupt condition, and the same session
# then gives the very results of a session that was never interrupted.

# A small run whose result is compared across processes; self-contained, so
# that it can be sent to the child session as it is.
small_run <- function() {
  data(golub, package = "brevane", envir = environment())
  suppressWarnings(brevane::brevane(golub$x[, 1:200], golub$y, nexperiments = 2, ngammas = 4,
                                    maxgenes = 20, threads = 2, progress = FALSE),
                   classes = "brevane_grid_end")
}

# CPU seconds the process has used so far (all its threads).
cpu_seconds <- function(pid) {
  fields <- strsplit(sub("^.*\\) ", "", readLines(sprintf("/proc/%d/stat", pid))), " ")[[1]]
  sum(as.numeric(fields[12:13])) / 100
}

# Long runs (tens of seconds on the full Golub data) that report through
# `started` once their fits are under way, or, for the exported functions,
# show it only by the CPU time they use.
long_runs <- list(
  list(
    name = "ranking stage, interrupted by $interrupt()",
    run = function(started) {
      problem <- brevane:::prepare_problem(golub$x, golub$y, NULL, NULL, NULL)
      cv <- brevane:::check_cross_validation(problem, 5000, NULL, NULL, 20, 5, 1e-3, NULL)
      report <- function(done, total) {
        if (!file.exists(started)) file.create(started)
        TRUE
      }
      brevane:::rank_genes(problem, cv, list(threads = 2L, verbose = FALSE, progress = report),
                           NULL)
    },
    signal = function(session) session$interrupt()
  ),
  list(
    name = "selection stage, interrupted by SIGINT",
    run = function(started) {
      problem <- brevane:::prepare_problem(golub$x, golub$y, NULL, NULL, NULL)
      ranking <- brevane::findcounts(golub$x, golub$y, nexperiments = 2, ngammas = 4,
                                     threads = 2, progress = FALSE)
      cv <- brevane:::check_cross_validation(problem, 2000, NULL, NULL, 20, 5, 1e-3, NULL)
      report <- function(done, total) {
        if (!file.exists(started)) file.create(started)
        TRUE
      }
      brevane:::select_genes(problem, ranking, cv, 50,
                             list(threads = 2L, verbose = FALSE, progress = report), NULL)
    },
    signal = function(session) tools::pskill(session$get_pid(), tools::SIGINT)
  ),
  list(
    name = "brevane(), interrupted by SIGINT",
    run = function(started) {
      brevane::brevane(golub$x, golub$y, nexperiments = 3000, threads = 2, progress = FALSE)
    },
    signal = function(session) tools::pskill(session$get_pid(), tools::SIGINT)
  ),
  list(
    name = "findgenes(), interrupted by $interrupt()",
    run = function(started) {
      ranking <- brevane::findcounts(golub$x, golub$y, nexperiments = 2, ngammas = 4,
                                     threads = 1, progress = FALSE)
      brevane::findgenes(golub$x, golub$y, ranking, nexperiments = 2000, ngammas = 20,
                         threads = 1, progress = FALSE)
    },
    signal = function(session) session$interrupt()
  )
)

test_that("an interrupted run leaves a session that answers and repeats results exactly", {
  skip_if_not_installed("callr")
  skip_on_os(c("windows", "mac", "solaris"))
  reference <- run_content(small_run())
  session <- callr::r_session$new(
    options = callr::r_session_options(libpath = .libPaths()), wait = TRUE
  )
  on.exit(session$kill(), add = TRUE)
  session$run(function() {
    library(brevane)
    data(golub, package = "brevane", envir = globalenv())
  })
  expect_identical(run_content(session$run(small_run)), reference)

  for (case in long_runs) {
    started <- tempfile()
    cpu_before <- cpu_seconds(session$get_pid())
    session$call(function(run, started) {
      tryCatch(run(started), interrupt = function(e) class(e))
    }, list(case$run, started))
    # Under way: the run's progress says so, or it has used a second of CPU
    # (the R code before the fits takes milliseconds).
    for (i in 1:3000) {
      if (file.exists(started) || cpu_seconds(session$get_pid()) - cpu_before > 1) break
      Sys.sleep(0.02)
    }
    case$signal(session)
    expect_identical(session$poll_process(60000), "ready", label = case$name)
    answer <- session$read()
    expect_null(answer$error, label = case$name)
    expect_identical(answer$result, c("brevane_interrupted", "interrupt", "error", "condition"),
                     label = case$name)
    expect_identical(session$run(function() 1 + 1), 2, label = case$name)
    expect_identical(run_content(session$run(small_run)), reference, label = case$name)
  }

  # The library's failures leave it whole too.
  skip_without_test_hooks()
  failures <- session$run(function() {
    c(tryCatch(brevane:::simulate_allocation_failure(), error = function(e) class(e)[1]),
      tryCatch(brevane:::simulate_fatal_error(), error = function(e) class(e)[1]))
  })
  expect_identical(failures, c("brevane_library_error", "brevane_library_error"))
  expect_identical(run_content(session$run(small_run)), reference)
})

test_that("Ctrl-C stops brevane_fit() on data it cannot converge on", {
  skip_if_not_installed("callr")
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not(known_faults_enabled(), paste(
    "the fit on data scaled by 1e50 now ends on its own within a moment, so there is no",
    "long run left to interrupt (BREVANE_KNOWN_FAULTS=true still runs this)"))
  session <- callr::r_session$new(
    options = callr::r_session_options(libpath = .libPaths()), wait = TRUE
  )
  on.exit(session$kill(), add = TRUE)
  session$run(function() data(golub, package = "brevane", envir = globalenv()))
  cpu_before <- cpu_seconds(session$get_pid())
  session$call(function() {
    x <- golub$x[c(1:12, 28:38), 1:40] * 1e50
    tryCatch(brevane::brevane_fit(x, droplevels(golub$y[c(1:12, 28:38)]), gamma = 2e50),
             interrupt = function(e) class(e))
  })
  for (i in 1:500) {
    if (cpu_seconds(session$get_pid()) - cpu_before > 1) break
    Sys.sleep(0.02)
  }
  session$interrupt()
  expect_identical(session$poll_process(10000), "ready")
})
