# Outer splits the user gives brevane_assess(): the same assessment as on
# drawn splits when they are the same splits, and checks that name `foldid`.

inner_settings <- list(nexperiments = 3, ngammas = 5, maxgenes = 20)

assess_on <- function(..., x = small_x, y = small_y) {
  without_grid_warning(do.call(brevane_assess, c(list(x, y), inner_settings, list(...),
                                                 list(threads = 2, progress = FALSE))))
}

# The fold of every sample in each repetition of an assessment.
folds_of <- function(assessment) {
  p <- assessment$predictions
  lapply(split(p, p$repetition), function(rows) rows$fold[order(rows$index)])
}

without_origin <- function(a) {
  a$call <- NULL
  a$parameters$foldid <- NULL
  a
}

test_that("given outer folds reproduce the assessment on the same drawn folds", {
  drawn <- assess_on(folds = 3, repeats = 2, seed = 5)
  given <- assess_on(foldid = unname(folds_of(drawn)), seed = 5)
  expect_identical(without_origin(given), without_origin(drawn))
  expect_true(given$parameters$foldid)
  expect_false(drawn$parameters$foldid)
  # One vector is one repetition; the folds follow it.
  ids <- folds_of(drawn)[[2]]
  single <- assess_on(foldid = ids, seed = 5)
  expect_identical(single$parameters$folds, 3L)
  expect_identical(single$parameters$repeats, 1L)
  expect_identical(folds_of(single)[[1]], ids)
})

test_that("a published design with unequal folds runs as given", {
  # Four folds, the first all of one class's odd samples: an unbalanced design.
  ids <- rep(c(2L, 3L, 4L), length.out = nrow(small_x))
  ids[which(small_y == "ALL")[1:5]] <- 1L
  a <- assess_on(foldid = ids, folds = 4, repeats = 1)
  expect_identical(folds_of(a)[[1]], ids)
  expect_identical(a$fits$ntest, as.integer(table(ids)))
})

test_that("bad outer folds are input errors naming `foldid`", {
  n <- nrow(small_x)
  good <- rep_len(1:3, n)
  whole_class <- ifelse(small_y == "AML", 1L, rep_len(2:3, n))
  cases <- list(
    list(foldid = good[-1], regexp = "one per sample \\(38\\)"),
    list(foldid = replace(good, 1, NA), regexp = "`foldid` must be a vector of fold numbers"),
    list(foldid = replace(good, 1, 0), regexp = "`foldid` must be a vector of fold numbers"),
    list(foldid = replace(good, 1, 1.5), regexp = "`foldid` must be a vector of fold numbers"),
    list(foldid = factor(good), regexp = "`foldid` must be a vector of fold numbers"),
    list(foldid = ifelse(good == 2, 4L, good), regexp = "fold 2 is empty"),
    list(foldid = rep(1L, n), regexp = "at least 2"),
    list(foldid = whole_class, regexp = "fold 1 holds every sample of 'AML'"),
    list(foldid = list(good, rep_len(1:4, n)), regexp = "same number of folds"),
    list(foldid = list(good, good[-1]), regexp = "\\(repetition 2\\)"),
    list(foldid = list(), regexp = "at least one repetition"),
    list(foldid = good, folds = 4, regexp = "`folds` \\(4\\) contradicts `foldid`"),
    list(foldid = list(good, good), repeats = 3, regexp = "`repeats` \\(3\\) contradicts")
  )
  for (case in cases) {
    args <- case[names(case) != "regexp"]
    expect_error(do.call(assess_on, args), class = "brevane_input_error", regexp = case$regexp)
  }
  # The inner runs' k must fit every given training set; the refusal says which.
  small_fold <- rep_len(2:3, n)
  small_fold[which(small_y == "AML")[1:8]] <- 1L
  expect_error(assess_on(foldid = small_fold, k = 5), class = "brevane_input_error",
               regexp = "repetition 1, fold 1")
})
