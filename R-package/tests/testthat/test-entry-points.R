# The R functions against the library's C entry points, called directly on
# arrays the library allocates itself (dmatrix, imatrix): same numbers, same
# printed lines.

entry_findcounts <- function(x, y, p) {
  ranking <- brevane:::entry_findcounts_(x, nrow(x), ncol(x), c_labels(y), p$nexperiments,
                                         p$gamma_min, p$gamma_max, p$ngammas, p$k,
                                         p$tolerance)
  matrix(ranking, ncol = 2)
}

entry_findgenes <- function(x, y, p, maxgenes, ranking) {
  selected <- brevane:::entry_findgenes_(x, nrow(x), ncol(x), c_labels(y), p$nexperiments,
                                         p$gamma_min, p$gamma_max, p$ngammas, p$k,
                                         p$tolerance, as.integer(maxgenes), as.integer(ranking))
  matrix(selected, nrow = maxgenes + 1)
}

# The exact mode, asked for by name (exact = TRUE) or by its frame
# (center = FALSE).
settings_cases <- list(
  list(name = "default grid", genes = 1:200,
       args = list(nexperiments = 3, ngammas = 5, exact = TRUE)),
  list(name = "given grid, k = 3", genes = 101:400,
       args = list(nexperiments = 2, ngammas = 4, k = 3, gamma_min = 0.5, gamma_max = 6,
                   center = FALSE)),
  list(name = "one grid point, loose tolerance", genes = 1:120,
       args = list(nexperiments = 2, ngammas = 1, gamma_min = 1, tolerance = 0.05,
                   exact = TRUE))
)

test_that("findcounts() writes the ranking the C entry point writes", {
  skip_without_test_hooks()
  for (case in settings_cases) {
    x <- golub$x[, case$genes]
    ranking <- without_grid_warning(
      do.call(findcounts, c(list(x, golub$y, threads = 2), case$args)))
    p <- attr(ranking, "run")$parameters
    c_ranking <- entry_findcounts(x, golub$y, p)

    # The entry point fills the last rows, ascending by count.
    selected <- as.data.frame(ranking)[ranking$count > 0, ]
    written <- c_ranking[c_ranking[, 1] > 0, , drop = FALSE]
    expect_identical(written, cbind(rev(selected$index), rev(selected$count)), info = case$name)
    expect_identical(c_ranking[seq_len(ncol(x) - nrow(written)), ],
                     matrix(0L, ncol(x) - nrow(written), 2), info = case$name)
  }
})

test_that("findgenes() selects and prints exactly what the C entry point does", {
  skip_without_test_hooks()
  for (case in settings_cases) {
    x <- golub$x[, case$genes]
    maxgenes <- 20
    ranking <- without_grid_warning(
      do.call(findcounts, c(list(x, golub$y, threads = 2), case$args)))
    p <- attr(ranking, "run")$parameters
    c_ranking <- entry_findcounts(x, golub$y, p)

    c_printed <- capture.output(selected <- entry_findgenes(x, golub$y, p, maxgenes, c_ranking))
    r_printed <- capture.output(
      selection <- findgenes(x, golub$y, ranking, maxgenes = maxgenes, verbose = "library",
                             threads = 2)
    )
    expect_identical(r_printed, c_printed, info = case$name)
    expect_true(length(c_printed) > 0, info = case$name)

    # Row m - 1 holds step m's genes in count order (least selected first).
    for (m in seq_along(selection$sets)) {
      expect_identical(selected[m, seq_len(m)], rev(unname(selection$sets[[m]])),
                       info = paste(case$name, "step", m))
    }
    if (selection$stopped) {
      expect_identical(selected[selection$stop_step + 1, seq_len(selection$best_step)],
                       rev(unname(selection$genes)), info = case$name)
    }
  }
})

test_that("the final model prints as the C entry point prints it", {
  x <- small_x
  ranking <- quick_counts(x)
  printed <- capture.output(selection <- quick_genes(ranking, x, verbose = "library"))
  expect_true(selection$stopped)
  model <- selection$final
  # Gene weights by column number, then the bias as the library prints it.
  expected <- c(
    sprintf("Final Model at gamma = %s", sprintf("%g", model$gamma)),
    sprintf("%d %s", unname(model$genes), sprintf("%g", unname(model$coefficients))),
    sprintf("Bias %s", sprintf("%g", -model$bias))
  )
  at <- which(printed == expected[1])
  expect_length(at, 1)
  expect_identical(printed[at:length(printed)], expected)
})

test_that("verbose = FALSE prints nothing and findcounts() has no library lines to print", {
  expect_silent(quick_genes(quick_counts()))
  expect_identical(capture.output(ranking <- quick_counts(verbose = "library")), character())
})

test_that("the shared object exports the library's C interface", {
  nm <- Sys.which("nm")
  skip_if(nm == "", "nm is not available")
  so <- getLoadedDLLs()[["brevane"]][["path"]]
  symbols <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  exported <- sub("^.* [A-Za-z] ", "", symbols)
  interface <- c("vector", "dvector", "ivector", "lvector", "cvector", "free_vector",
                 "free_dvector", "free_ivector", "free_lvector", "free_cvector", "matrix",
                 "dmatrix", "imatrix", "cmatrix", "free_matrix", "free_dmatrix",
                 "free_imatrix", "free_cmatrix", "submatrix", "free_submatrix",
                 "convert_matrix", "free_convert_matrix", "nrerror", "ran1", "gasdev",
                 "indexx", "InitializeVariables", "UpdateXi", "ComputeFAndDelta",
                 "ComputePrimal", "FindMaxViolator", "OptimizeForAlpha", "BrevaneTrain",
                 "LogregValidate", "findcounts", "findgenes")
  expect_true(all(c(interface, "R_init_brevane") %in% exported))
  # As in the library's own build: no C++ names (template instances) leak out.
  expect_identical(grep("^_Z", exported, value = TRUE), character())
})
