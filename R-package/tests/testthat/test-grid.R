# The gamma grid: the default equal steps, an explicit grid, a log grid,
# and the word when the best gamma sits at an end of the grid.

test_that("an explicit grid equal to the default one gives the same run", {
  ranking <- quick_counts()
  run <- attr(ranking, "run")
  given <- quick_counts(gammas = run$grid)
  expect_identical(as.data.frame(given), as.data.frame(ranking))
  expect_identical(attr(given, "run")$errors, run$errors)
  expect_identical(attr(given, "run")$grid, run$grid)
  expect_identical(attr(given, "run")$parameters$grid, "explicit")
  # findgenes() takes the ranking's explicit grid, and gives the same selection.
  selection <- quick_genes(ranking)
  again <- quick_genes(given)
  expect_identical(again$cv_errors, selection$cv_errors)
  expect_identical(again$grid, selection$grid)
  expect_identical(coef(again), coef(selection))
})

test_that("an explicit grid is tried in the order given, and the same on workers", {
  gammas <- c(5, 0.6, 2, 1.2)
  ranking <- quick_counts(gammas = gammas)
  run <- attr(ranking, "run")
  expect_identical(run$grid, gammas)
  expect_identical(dim(run$errors), c(3L, 4L))
  expect_identical(unname(run$best_gamma), gammas[run$best_grid_point])
  expect_identical(run$parameters[c("gamma_min", "gamma_max", "ngammas")],
                   list(gamma_min = 0.6, gamma_max = 5, ngammas = 4L))
  expect_match(paste(capture.output(print(ranking)), collapse = "\n"), "given as `gammas`")
  selection <- quick_genes(ranking)
  expect_identical(selection$grid, gammas)
  expect_identical(quick_genes(ranking, gammas = c(1, 3))$grid, c(1, 3))
  skip_if_not_installed("BiocParallel")
  param <- BiocParallel::SerialParam()
  expect_identical(run_content(quick_counts(gammas = gammas, BPPARAM = param)),
                   run_content(ranking))
  expect_identical(run_content(quick_genes(ranking, BPPARAM = param)),
                   run_content(selection))
})

test_that("grid = \"log\" spaces the points evenly on a log scale between the same ends", {
  equal <- attr(quick_counts(), "run")
  ranking <- quick_counts(grid = "log")
  run <- attr(ranking, "run")
  expect_identical(range(run$grid), range(equal$grid))
  expect_equal(diff(log(run$grid)), rep(log(20) / 4, 4))
  expect_identical(run$parameters$grid, "log")
  expect_match(paste(capture.output(print(ranking)), collapse = "\n"), "log-spaced")
  # findgenes() keeps the ranking's kind of grid.
  expect_identical(quick_genes(ranking)$grid, run$grid)
  expect_identical(quick_genes(ranking, grid = "equal")$grid, equal$grid)
})

test_that("bad grid settings are errors naming the argument", {
  ranking <- quick_counts()
  cases <- list(
    list(quote(findcounts(small_x, small_y, gammas = c(1, NA))), "`gammas` must be a numeric vector.*NA at position 2"),
    list(quote(findcounts(small_x, small_y, gammas = c(1, -2))), "`gammas` must be.*-2 at position 2"),
    list(quote(findcounts(small_x, small_y, gammas = c(1, Inf))), "`gammas` must be.*Inf at position 2"),
    list(quote(findcounts(small_x, small_y, gammas = numeric())), "`gammas` must be a numeric vector"),
    list(quote(findcounts(small_x, small_y, gammas = "1")), "`gammas` must be a numeric vector"),
    list(quote(findcounts(small_x, small_y, gammas = 1:3, gamma_min = 1)), "leave out `gamma_min`"),
    list(quote(findcounts(small_x, small_y, gammas = 1:3, ngammas = 3)), "leave out `ngammas`"),
    list(quote(brevane(small_x, small_y, gammas = 1:3, grid = "log")), "leave out `grid`"),
    list(quote(findgenes(small_x, small_y, ranking, gammas = 1:3, gamma_max = 4)), "leave out `gamma_max`"),
    list(quote(findcounts(small_x, small_y, grid = "logarithmic")), "`grid` should be one of \"equal\", \"log\""),
    list(quote(findgenes(small_x, small_y, ranking, grid = NA)), "`grid` should be one of"),
    list(quote(findcounts(small_x, small_y, grid = "log", gamma_min = 0)), "`grid = \"log\"` needs a positive `gamma_min`")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "brevane_input_error",
                 info = deparse(case[[1]]))
  }
})

test_that("a best gamma at an end of the grid is warned of and printed, with the fix", {
  # The small problem does best at the smallest gamma of its default grid.
  expect_warning(ranking <- findcounts(small_x, small_y, nexperiments = 3, ngammas = 5,
                                       threads = 2),
                 "smallest mean validation error is the smallest of the grid.*lower `gamma_min`",
                 class = "brevane_grid_end")
  run <- attr(ranking, "run")
  expect_identical(which.min(colMeans(run$errors)), 1L)
  expect_match(paste(capture.output(print(ranking)), collapse = " "),
               "Note: The gamma with the smallest mean validation error is the smallest")
  expect_match(paste(capture.output(print(summary(ranking))), collapse = " "),
               "lower +`gamma_min`")
  # Tried from the largest down, the same end by value.
  expect_warning(findcounts(small_x, small_y, nexperiments = 3, gammas = rev(run$grid),
                            threads = 2),
                 "smallest of the grid.*add smaller values to `gammas`",
                 class = "brevane_grid_end")
  # Small penalties only: more is better (on the raw data, the exact mode).
  expect_warning(findcounts(small_x, small_y, nexperiments = 3, gammas = c(1e-4, 1e-3),
                            center = FALSE, threads = 2),
                 "the largest of the grid.*add larger values to `gammas`",
                 class = "brevane_grid_end")
  # A best gamma inside the grid says nothing.
  inside <- c(0.05, 0.1, 0.2, 0.3383)
  expect_no_warning(ranked <- findcounts(small_x, small_y, nexperiments = 3, gammas = inside,
                                         threads = 2))
  expect_false(any(grepl("Note:", capture.output(print(ranked)))))
  # The selection says it of its best step, in print() and summary(), where
  # the grid was chosen; the smallest end of the default grid is where
  # selections mostly do best, so brevane() and the selection say nothing of
  # it, and the ranking's print() still does.
  explicit <- without_grid_warning(findcounts(small_x, small_y, nexperiments = 3,
                                              gammas = run$grid, threads = 2))
  for (case in list(list(ranking, FALSE), list(explicit, TRUE))) {
    selection <- quick_genes(case[[1]])
    expect_identical(which.min(selection$cv_errors[selection$best_step, ]), 1L)
    for (text in list(capture.output(print(selection)), capture.output(print(summary(selection))))) {
      expect_identical(grepl("best step's gamma is the smallest of the grid",
                             paste(text, collapse = " ")), case[[2]])
    }
  }
  expect_no_warning(whole <- brevane(small_x, small_y, nexperiments = 3, ngammas = 5,
                                     maxgenes = 25, threads = 2))
  expect_match(paste(capture.output(print(whole$ranking)), collapse = " "),
               "Note: The gamma with the smallest mean validation error is the smallest")
  expect_false(any(grepl("smallest of the grid", capture.output(print(whole)))))
})

test_that("ties with an inner grid point are no end", {
  expect_identical(brevane:::grid_end(c(0.1, 0.1, 0.2), 1:3), NA_character_)
  expect_identical(brevane:::grid_end(c(0.1, 0.15, 0.2), 1:3), "smallest")
  expect_identical(brevane:::grid_end(c(0.3, 0.15, 0.1), 1:3), "largest")
  expect_identical(brevane:::grid_end(c(0.3, 0.1, 0.2), c(3, 1, 2)), "smallest")
  expect_identical(brevane:::grid_end(0.1, 1), NA_character_)
})
