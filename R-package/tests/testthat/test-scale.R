# The default mode's fits do not depend on the units of x; tolerances and
# data that cannot give a meaningful model say so.

sweep_x <- small_x[, 1:60]

# What a ranking and a selection say about the genes, without the grid
# (which follows the data's units).
selection_outcome <- function(selection) {
  list(sets = selection$sets, cv_errors = selection$cv_errors,
       best_step = selection$best_step, genes = selection$model$genes)
}

test_that("rescaled and shifted data give the same genes, errors and predictions", {
  # Standardized, every gene has unit spread and a gamma means the same for
  # x and x * s; centred alone, gammas are in the units of x.
  for (standardize in c(TRUE, FALSE)) {
    counts <- function(x) quick_counts(x = x, standardize = standardize)
    fit_at <- function(x, gamma) brevane_fit(x, small_y, gamma = gamma, standardize = standardize)
    reference <- counts(sweep_x)
    reference_selection <- quick_genes(reference, x = sweep_x, maxgenes = 10)
    reference_fit <- fit_at(sweep_x, 2)
    cases <- list(
      list(name = "times 1e-6", x = sweep_x * 1e-6, gamma = 2e-6),
      list(name = "times 1e12", x = sweep_x * 1e12, gamma = 2e12),
      list(name = "times 2^-30", x = sweep_x * 2^-30, gamma = 2 * 2^-30, bitwise = TRUE),
      list(name = "plus 1e3", x = sweep_x + 1e3, gamma = 2),
      list(name = "minus 1e3", x = sweep_x - 1e3, gamma = 2)
    )
    for (case in cases) {
      info <- paste(case$name, if (standardize) "standardized" else "centred")
      ranking <- counts(case$x)
      expect_identical(ranking$count, reference$count, info = info)
      expect_identical(ranking$index, reference$index, info = info)
      expect_identical(attr(ranking, "run")$errors, attr(reference, "run")$errors, info = info)
      selection <- quick_genes(ranking, x = case$x, maxgenes = 10)
      expect_identical(selection_outcome(selection), selection_outcome(reference_selection),
                       info = info)
      fit <- fit_at(case$x, if (standardize) 2 else case$gamma)
      expect_identical(fit$genes, reference_fit$genes, info = info)
      expect_equal(unname(fit$link), unname(reference_fit$link), tolerance = 1e-9, info = info)
      if (isTRUE(case$bitwise)) {
        expect_identical(fit$link, reference_fit$link, info = info)
        expect_identical(fit$weights, reference_fit$weights * 2^30, info = info)
      }
    }
  }
})

test_that("a tolerance below the fits' rounding error ends at a finite model", {
  # Once drove the bias to DBL_MAX / 2, every sample in one class.
  x <- golub$x[, 1:100]
  tiny <- brevane_fit(x, golub$y, gamma = 0.5, tolerance = 1e-16)
  usual <- brevane_fit(x, golub$y, gamma = 0.5, tolerance = 1e-9)
  expect_true(is.finite(tiny$bias))
  expect_identical(tiny$genes, usual$genes)
  expect_equal(tiny$weights, usual$weights, tolerance = 1e-6)
  expect_equal(tiny$bias, usual$bias, tolerance = 1e-6)
  expect_identical(predict(tiny, x, type = "class"), predict(usual, x, type = "class"))
  ranking <- quick_counts(x = sweep_x, tolerance = 1e-16)
  expect_identical(ranking$count, quick_counts(x = sweep_x, tolerance = 1e-9)$count)
})

test_that("a tolerance no fit can work with is refused or warned of in every stage", {
  ranking <- quick_counts(x = sweep_x)
  stages <- list(
    findcounts = function(...) quick_counts(x = sweep_x, ...),
    findgenes = function(...) quick_genes(ranking, x = sweep_x, ...),
    brevane = function(...) without_grid_warning(
      brevane(sweep_x, small_y, nexperiments = 1, ngammas = 3, maxgenes = 5, ...)),
    brevane_fit = function(...) brevane_fit(sweep_x, small_y, gamma = 2, ...)
  )
  for (stage in names(stages)) {
    for (tolerance in c(10, 1e9, 1e300)) {
      expect_error(stages[[stage]](tolerance = tolerance), "`tolerance` must be at most 1",
                   class = "brevane_input_error", info = stage)
      # The exact mode takes the tolerance as given, and says it is useless.
      expect_warning(
        withCallingHandlers(stages[[stage]](tolerance = tolerance, center = FALSE),
                            brevane_empty_models = function(w) invokeRestart("muffleWarning")),
        "`tolerance` .* is at least the steepest gradient", class = "brevane_tolerance",
        info = stage)
    }
    # Values whose scale puts the default tolerance below the rounding error.
    if (stage %in% c("findcounts", "brevane_fit")) {
      expect_warning(
        withCallingHandlers(stages[[stage]](tolerance = 1e-16, center = FALSE),
                            brevane_empty_models = function(w) invokeRestart("muffleWarning")),
        "below the rounding error", class = "brevane_tolerance", info = stage)
    }
  }
  expect_no_warning(quick_counts(x = sweep_x, tolerance = 1e-3, center = FALSE))
})

test_that("data without information about the classes are said to be so in every stage", {
  ranking <- quick_counts(x = sweep_x)
  constant <- sweep_x
  constant[] <- rep(seq_len(ncol(sweep_x)), each = nrow(sweep_x))
  for (x in list(sweep_x * 0, constant)) {
    expect_warning(
      withCallingHandlers(
        quick_genes(ranking, x = x),
        brevane_empty_models = function(w) invokeRestart("muffleWarning")),
      "no gene a gradient", class = "brevane_uninformative")
    expect_warning(brevane_fit(x, small_y, gamma = 1), "no gene a gradient",
                   class = "brevane_uninformative")
    # findcounts cannot derive a grid from them, and says so.
    expect_error(quick_counts(x = x), "no gene a gradient", class = "brevane_input_error")
  }
  # A ranking's grid far above the gradients of these data (centred alone,
  # gammas are in the units of x): the empty selection is warned of.
  expect_warning(quick_genes(quick_counts(x = sweep_x, standardize = FALSE),
                             x = sweep_x * 1e-10, maxgenes = 3),
                 "selected model is empty", class = "brevane_empty_models")
})
