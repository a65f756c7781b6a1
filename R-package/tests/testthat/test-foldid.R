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

# The folds a default run of the small problem draws, as fold numbers per
# sample, one vector per experiment.
drawn_fold_ids <- function() {
  plan <- brevane:::counts_plan_(problem$labels, brevane:::library_settings(c(cv, list(seed = NULL))))
  lapply(seq_len(cv$nexperiments), function(e) {
    ids <- integer(problem$nsamples)
    for (f in seq_len(cv$k)) {
      packed <- plan$folds[[(e - 1) * cv$k + f]]
      ids[packed[-seq_len(packed[1] + 1)]] <- f
    }
    ids
  })
}

ranking_facts <- function(ranking) {
  run <- attr(ranking, "run")
  list(table = as.data.frame(ranking), errors = run$errors, best = run$best_gamma,
       sizes = run$model_sizes)
}

selection_facts <- function(selection) {
  list(steps = selection$steps, cv_errors = selection$cv_errors, genes = selection$genes,
       model = selection$model$weights)
}

test_that("a run given the folds it would draw gives the same ranking", {
  ids <- drawn_fold_ids()
  given <- without_grid_warning(findcounts(small_x, small_y, ngammas = 5, foldid = ids,
                                           threads = 2, progress = FALSE))
  expect_identical(ranking_facts(given), ranking_facts(quick_counts()))
  expect_identical(attr(given, "run")$parameters$foldid, ids)
  # The seed draws nothing once the folds are given.
  seeded <- without_grid_warning(findcounts(small_x, small_y, ngammas = 5, foldid = ids,
                                            seed = 9, threads = 2, progress = FALSE))
  expect_identical(ranking_facts(seeded), ranking_facts(given))
})

test_that("every forward-selection step runs on the given folds, in this process and on workers", {
  ids <- list(rep_len(1:3, nrow(small_x)), rep_len(c(2L, 3L, 1L, 1L), nrow(small_x)))
  run <- function(...) {
    without_grid_warning(brevane(small_x, small_y, ngammas = 5, maxgenes = 12, foldid = ids,
                                 threads = 2, progress = FALSE, ...))
  }
  one <- run(seed = 1)
  expect_identical(one$parameters$k, 3L)
  expect_identical(one$parameters$nexperiments, 2L)
  # Drawn splits would differ from step to step and seed to seed.
  expect_identical(selection_facts(run(seed = 2)), selection_facts(one))
  # findgenes() takes the ranking's folds unless told otherwise.
  again <- without_grid_warning(findgenes(small_x, small_y, one$ranking, maxgenes = 12,
                                          threads = 2, progress = FALSE))
  expect_identical(selection_facts(again), selection_facts(one))
  skip_if_not_installed("BiocParallel")
  expect_identical(selection_facts(run(seed = 1, BPPARAM = BiocParallel::SerialParam())),
                   selection_facts(one))
})

test_that("bad inner folds are input errors naming `foldid`", {
  n <- nrow(small_x)
  good <- rep_len(1:3, n)
  many <- integer(n)
  many[small_y == "AML"] <- 1:11
  many[small_y == "ALL"] <- rep_len(1:12, sum(small_y == "ALL"))
  cases <- list(
    list(foldid = good, k = 4, regexp = "`k` \\(4\\) contradicts `foldid`, which has 3 folds"),
    list(foldid = list(good, good), nexperiments = 3,
         regexp = "`nexperiments` \\(3\\) contradicts `foldid`, which has 2 experiments"),
    list(foldid = many, regexp = "`foldid` has 12 folds, more than the 11 samples"),
    list(foldid = good[-1], regexp = "one per experiment"),
    list(foldid = list(good, rep_len(1:2, n)), regexp = "same number of folds in every experiment")
  )
  for (case in cases) {
    args <- c(list(small_x, small_y, ngammas = 5, progress = FALSE), case[names(case) != "regexp"])
    expect_error(do.call(findcounts, args), class = "brevane_input_error", regexp = case$regexp)
    expect_error(do.call(brevane, args), class = "brevane_input_error", regexp = case$regexp)
  }
})
