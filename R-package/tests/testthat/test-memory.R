# Runs, failed runs and interrupted runs, repeated, leave the process's
# memory where it was.

test_that("200 rounds of runs and failures leave the resident memory flat", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not_installed("callr")
  memory <- callr::r(function() {
    library(brevane)
    data(golub, package = "brevane")
    # 38 x 400 doubles: a copy of the data that one call failed to release
    # would add 120 kB a round, 20 MB over the rounds measured.
    x <- golub$x[, 1:400]
    y <- golub$y
    bad <- x
    bad[3, 7] <- NA
    problem <- brevane:::prepare_problem(x, y, NULL, NULL, NULL)
    # Enough chains that the interrupts usually come while fits are under way
    # (the hook counts finished fits, so it fires whatever the timing).
    cv <- brevane:::check_cross_validation(problem, 20, NULL, NULL, 3, 3, 1e-3, NULL)
    options <- list(threads = 2L, verbose = FALSE, progress = FALSE)
    ranking <- findcounts(x, y, nexperiments = 1, ngammas = 2, k = 3, threads = 2)
    failed <- function(expr) tryCatch({ expr; "no error" }, error = function(e) class(e)[1])
    with_hooks <- function(options, ...) utils::modifyList(options, list(hooks = list(...)))

    one_round <- function() {
      s <- brevane(x, y, nexperiments = 1, ngammas = 2, k = 3, maxgenes = 8, threads = 2,
                   progress = FALSE)
      stopifnot(all(is.finite(predict(s, x))))
      brevane_fit(x, y, gamma = 5)
      c(
        failed(brevane(bad, y, nexperiments = 1, ngammas = 2)),
        failed(findcounts(x, y, k = 1)),
        failed(findgenes(x, y, ranking, maxgenes = 0)),
        if (brevane:::has_test_hooks_()) failed(brevane:::simulate_allocation_failure()),
        if (brevane:::has_test_hooks_()) failed(brevane:::simulate_fatal_error()),
        # Interrupted at the first progress report, after 3 finished fits
        # of the ranking and after 5 of the selection.
        failed(brevane:::rank_genes(problem, cv, with_hooks(options, interrupt_after = 0), NULL)),
        failed(brevane:::rank_genes(problem, cv, with_hooks(options, interrupt_after = 3), NULL)),
        failed(brevane:::select_genes(problem, ranking, cv, 8,
                                      with_hooks(options, interrupt_after = 5), NULL))
      )
    }
    resident_mb <- function() {
      status <- readLines("/proc/self/status")
      line <- grep("^VmRSS:", status, value = TRUE)
      as.numeric(gsub("[^0-9]", "", line)) / 1024
    }

    # A collection after every round keeps R's own heap from growing towards
    # its next trigger, so that what grows is what the calls kept.
    rounds <- vector("list", 200)
    for (i in 1:20) {
      rounds[[i]] <- one_round()
      gc(full = FALSE)
    }
    before <- resident_mb()
    for (i in 21:200) {
      rounds[[i]] <- one_round()
      gc(full = FALSE)
    }
    list(rounds = rounds, before = before, after = resident_mb())
  }, libpath = .libPaths())

  # Every failure really happened in every round, each as its own kind of error.
  expected <- c(
    "brevane_input_error", "brevane_input_error", "brevane_input_error",
    if (brevane:::has_test_hooks_()) c("brevane_library_error", "brevane_library_error"),
    "brevane_interrupted", "brevane_interrupted", "brevane_interrupted"
  )
  for (outcome in unique(memory$rounds)) expect_identical(outcome, expected)
  expect_lt(memory$after - memory$before, 3)
})
