# Threads, progress reports and interrupts.

test_that("results are bitwise the same for 1, 2 and 5 threads", {
  runs <- lapply(c(1, 2, 5), function(threads) {
    ranking <- quick_counts(threads = threads)
    selection <- findgenes(small_x, small_y, ranking, maxgenes = 25, threads = threads)
    list(ranking = run_content(ranking), selection = run_content(selection))
  })
  expect_identical(runs[[2]], runs[[1]])
  expect_identical(runs[[3]], runs[[1]])
  expect_true(runs[[1]]$selection$stopped)
})

test_that("a gene's persistence counts its best-point fits and those at larger penalties", {
  ranking <- quick_counts()
  run <- attr(ranking, "run")
  persistence <- run$persistence[ranking$index]
  expect_length(run$persistence, run$ngenes)
  expect_true(all(persistence >= ranking$count))
  # With the best point at the grid's end there are no larger penalties.
  last <- quick_counts(gammas = max(run$grid))
  expect_identical(attr(last, "run")$persistence[last$index], last$count)
})

test_that("forked BiocParallel workers give the same results", {
  skip_if_not_installed("BiocParallel")
  skip_if_not_installed("callr")
  skip_on_os("windows")
  direct <- run_content(quick_counts())
  # The forks come from a process of their own: once callr has started a
  # process here, processx's SIGCHLD handler leaves the forks that end
  # unreaped, and R would report them at exit.
  forked <- callr::r(function(x, y) {
    BiocParallel::bplapply(1:2, function(i) {
      suppressWarnings(brevane::findcounts(x, y, nexperiments = 3, ngammas = 5, threads = 2),
                       classes = "brevane_grid_end")
    }, BPPARAM = BiocParallel::MulticoreParam(2))
  }, args = list(small_x, small_y), libpath = .libPaths())
  expect_identical(run_content(forked[[1]]), direct)
  expect_identical(run_content(forked[[2]]), direct)
})

test_that("progress reports count up to the run's fits", {
  counts <- recorder()
  ranking <- without_grid_warning(brevane:::rank_genes(
    problem, cv, list(threads = 2L, verbose = FALSE, progress = counts$report), NULL))
  calls <- counts$calls()
  expect_true(all(diff(calls[, 1]) >= 0))
  expect_identical(calls[nrow(calls), ], c(3 * 5 * 5, 3 * 5 * 5))
  expect_identical(run_content(ranking), run_content(quick_counts()))

  genes <- recorder()
  selection <- brevane:::select_genes(problem, ranking, cv, 25, list(
    threads = 2L, verbose = FALSE, progress = genes$report), NULL)
  calls <- genes$calls()
  expect_true(all(diff(calls[, 1]) >= 0))
  expect_true(all(calls[, 2] == 25 * 3 * 5 * 5))
  # The run ends at its stop step, before the total it announced.
  expect_identical(calls[nrow(calls), 1], selection$stop_step * 3 * 5 * 5)
})

test_that("the cli progress bar leaves the results as they are", {
  withr::local_options(cli.progress_show_after = 0, cli.dynamic = FALSE)
  shown <- quick_counts(progress = TRUE)
  expect_identical(run_content(shown), run_content(quick_counts(progress = FALSE)))
})

test_that("an interrupt stops the run with an interrupt condition", {
  options <- list(threads = 1L, verbose = FALSE, progress = FALSE)
  full <- brevane:::prepare_problem(golub$x, golub$y, NULL, NULL, NULL)
  settings <- brevane:::check_cross_validation(full, 5, NULL, NULL, 5, 5, 1e-3, NULL)
  condition <- tryCatch(
    brevane:::rank_genes(full, settings,
                         with_hooks(options, interrupt_after = 0), quote(findcounts())),
    interrupt = function(e) e
  )
  expect_identical(class(condition), c("brevane_interrupted", "interrupt", "error", "condition"))
  expect_identical(conditionMessage(condition), "interrupted")
  ranking <- quick_counts()
  expect_condition(
    brevane:::select_genes(full, without_grid_warning(brevane:::rank_genes(full, settings,
                                                                           options, NULL)),
                           settings, 50, with_hooks(options, interrupt_after = 0), NULL),
    class = "brevane_interrupted"
  )
  # The next run is whole again.
  expect_identical(run_content(quick_counts()), run_content(ranking))
})

test_that("the interrupt hook counts finished fits, whatever the timing", {
  # The small runs end within milliseconds, before a poll of the session
  # would come: a hook that counted polls would let them finish.
  total <- 3 * 5 * 5
  interrupted <- function(expr) tryCatch({ expr; FALSE }, brevane_interrupted = function(e) TRUE)
  for (threads in 1:2) {
    options <- list(threads = threads, verbose = FALSE, progress = FALSE)
    expect_true(interrupted(brevane:::rank_genes(problem, cv,
                                                 with_hooks(options, interrupt_after = total),
                                                 NULL)), label = threads)
    ranking <- without_grid_warning(brevane:::rank_genes(
      problem, cv, with_hooks(options, interrupt_after = total + 1), NULL))
    expect_identical(run_content(ranking), run_content(quick_counts()), label = threads)
    # The selection's count runs on from step to step.
    expect_true(interrupted(brevane:::select_genes(problem, ranking, cv, 25,
                                                   with_hooks(options, interrupt_after = 2 * total),
                                                   NULL)))
    expect_false(interrupted(brevane:::select_genes(problem, ranking, cv, 1,
                                                    with_hooks(options, interrupt_after = total + 1),
                                                    NULL)))
  }
})

test_that("Ctrl-C (SIGINT) stops a long run and the session answers again", {
  skip_if_not_installed("callr")
  skip_on_os("windows")
  session <- callr::r_session$new(
    options = callr::r_session_options(libpath = .libPaths()), wait = TRUE
  )
  on.exit(session$kill(), add = TRUE)
  started <- tempfile()
  session$call(function(started) {
    data(golub, package = "brevane")
    problem <- brevane:::prepare_problem(golub$x, golub$y, NULL, NULL, NULL)
    # Seconds of work: the interrupt comes long before its end.
    cv <- brevane:::check_cross_validation(problem, 2000, NULL, NULL, 20, 5, 1e-3, NULL)
    report <- function(done, total) {
      if (!file.exists(started)) file.create(started)
      TRUE
    }
    tryCatch(
      brevane:::rank_genes(problem, cv, list(threads = 2L, verbose = FALSE, progress = report),
                           NULL),
      interrupt = function(e) class(e)
    )
  }, list(started = started))
  for (i in 1:3000) if (!file.exists(started)) Sys.sleep(0.02)
  expect_true(file.exists(started))
  session$interrupt()
  expect_identical(session$poll_process(60000), "ready")
  answer <- session$read()
  expect_null(answer$error)
  expect_true("brevane_interrupted" %in% answer$result)
  expect_identical(session$run(function() 1 + 1), 2)
  expect_identical(session$run(function() {
    data(golub, package = "brevane")
    nrow(brevane::findcounts(golub$x[, 1:40], golub$y, nexperiments = 1, ngammas = 2))
  }), 40L)
})
