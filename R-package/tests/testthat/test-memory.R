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

# The peak resident size above the session's, in copies of the dense data:
# brevane() itself holds one working copy of the data, a sparse input one
# more (its dense form). Temporaries of the data that R frees only at its
# next collection once took the peak to three copies and more. Each input
# runs in a fresh process, where no memory freed by an earlier run hides
# what this one takes.
test_that("brevane() peaks within its working copies of the data", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not_installed("callr")
  skip_if_not_installed("Matrix")
  peak <- function(sparse) {
    callr::r(function(sparse) {
      library(brevane)
      # The peak resident size restarts from the current one (Linux 4.0 on).
      restart_peak <- function() {
        tryCatch({
          writeLines("5", "/proc/self/clear_refs")
          TRUE
        }, error = function(e) FALSE, warning = function(w) FALSE)
      }
      kb <- function(field) {
        line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
        as.numeric(gsub("[^0-9]", "", line))
      }
      if (!restart_peak()) return(NULL)
      set.seed(3)
      # 100 samples x 20,000 genes: 16 MB, large beside what a run keeps besides.
      n <- 100
      p <- 20000
      y <- factor(rep(c("a", "b"), each = n / 2))
      x <- matrix(rnorm(n * p), n)
      x[y == "b", 1:5] <- x[y == "b", 1:5] + 2
      x[abs(x) < 1] <- 0
      if (sparse) x <- Matrix::Matrix(x, sparse = TRUE)
      run <- function(input) {
        suppressWarnings(classes = "brevane_grid_end", brevane(
          input, y, nexperiments = 2, ngammas = 5, k = 3, maxgenes = 5, seed = 1, threads = 1,
          progress = FALSE))
      }
      run(x[, 1:50])  # loads what a run uses
      gc(full = TRUE)
      restart_peak()
      base <- kb("VmRSS")
      selection <- run(x)
      list(copies = (kb("VmHWM") - base) * 1024 / (8 * n * p), genes = selection$genes)
    }, list(sparse), libpath = .libPaths())
  }
  dense <- peak(FALSE)
  skip_if(is.null(dense), "the peak resident size cannot be restarted here")
  sparse <- peak(TRUE)
  expect_identical(sparse$genes, dense$genes)
  expect_lt(dense$copies, 1.6)
  expect_lt(sparse$copies, 2.6)
})
