# Which scored step makes the selection, and the standard errors the
# one-standard-error rules compare.

# With this seed the deviance is lowest at step 6 and step 4 is within one
# standard error of it.
ranking <- quick_counts(seed = 2)
by_minimum <- quick_genes(ranking, step_rule = "min")
by_one_se <- quick_genes(ranking, step_rule = "1se")
by_largest <- quick_genes(ranking, step_rule = "1se_largest")

test_that("the rules score the same steps; each keeps the step it documents", {
  for (field in c("steps", "sets", "cv_errors", "fold_scores", "stopped", "stop_step",
                  "min_step")) {
    expect_identical(by_one_se[[field]], by_minimum[[field]], info = field)
    expect_identical(by_largest[[field]], by_minimum[[field]], info = field)
  }
  steps <- by_minimum$steps
  lowest <- which.min(steps$deviance)
  expect_identical(by_minimum$min_step, lowest)
  expect_identical(by_minimum$best_step, lowest)
  expect_identical(by_minimum$step_rule, "min")
  expect_identical(by_one_se$step_rule, "1se")
  within <- which(steps$deviance <= steps$deviance[lowest] + steps$se[lowest])
  chosen <- within[1]
  # This fixture has a smaller step within one standard error of the lowest.
  expect_lt(chosen, lowest)
  expect_identical(by_one_se$best_step, chosen)
  expect_identical(by_one_se$best_gamma, steps$gamma[chosen])
  expect_identical(by_one_se$best_error, steps$error[chosen])
  expect_identical(by_one_se$genes, by_one_se$sets[[chosen]])
  expect_identical(unname(sort(by_one_se$final$genes)), unname(sort(by_one_se$sets[[chosen]])))
  expect_identical(by_one_se$final$gamma, steps$gamma[chosen])
  # The final model is the chosen step's genes fitted as a run without a
  # stop fits them.
  cut <- quick_genes(ranking, step_rule = "1se", maxgenes = by_one_se$stop_step - 1)
  expect_null(cut$final)
  expect_identical(cut$best_step, chosen)
  model <- cut$model
  final <- by_one_se$final
  model$call <- final$call <- NULL
  expect_identical(model, final)
})

test_that("\"1se_largest\" keeps the largest step within one standard error of the lowest", {
  # With this seed the deviance is lowest at step 4; steps 3, 5 and 7 are
  # within one standard error of it, step 6 is not.
  ranking <- quick_counts(seed = 9)
  by_minimum <- quick_genes(ranking, step_rule = "min")
  by_largest <- quick_genes(ranking, step_rule = "1se_largest")
  steps <- by_minimum$steps
  lowest <- by_minimum$min_step
  expect_identical(by_largest$step_rule, "1se_largest")
  expect_identical(by_largest$steps, steps)
  within <- which(steps$deviance <= steps$deviance[lowest] + steps$se[lowest])
  chosen <- max(within[within >= lowest])
  # This fixture has a larger step within one standard error of the lowest,
  # and a step between them that is not.
  expect_gt(chosen, lowest)
  expect_false(all((lowest:chosen) %in% within))
  expect_identical(by_largest$best_step, chosen)
  expect_identical(by_largest$best_gamma, steps$gamma[chosen])
  expect_identical(by_largest$genes, by_largest$sets[[chosen]])
  expect_identical(unname(sort(by_largest$final$genes)), unname(sort(by_largest$sets[[chosen]])))
  expect_identical(by_largest$final$gamma, steps$gamma[chosen])
  # A step earlier than the lowest never counts, even within the bound.
  expect_true(any(within < lowest))
  # Without a stop the kept step's genes are refitted, as the final model.
  cut <- quick_genes(ranking, step_rule = "1se_largest", maxgenes = by_largest$stop_step - 1)
  expect_null(cut$final)
  expect_identical(cut$best_step, max(within[within >= lowest & within < by_largest$stop_step]))
  # The lowest step misclassifies some held-out samples here, so the
  # default mode's rule keeps the same step.
  expect_gt(steps$error[lowest], 0)
  by_default <- quick_genes(ranking)
  expect_identical(by_default$step_rule, "1se_adaptive")
  expect_identical(by_default$best_step, chosen)
  expect_identical(coef(by_default), coef(by_largest))
})

test_that("the default mode keeps the smallest separating step when the lowest separates", {
  # With this seed the deviance is lowest at step 6, which misclassifies no
  # held-out sample; of the steps within one standard error of it, step 3
  # misclassifies some and step 4 none.
  ranking <- quick_counts(seed = 38)
  by_default <- quick_genes(ranking)
  by_largest <- quick_genes(ranking, step_rule = "1se_largest")
  steps <- by_default$steps
  lowest <- by_default$min_step
  expect_identical(steps, by_largest$steps)
  expect_identical(steps$error[lowest], 0)
  within <- which(steps$deviance <= steps$deviance[lowest] + steps$se[lowest])
  separating <- within[steps$error[within] == 0]
  chosen <- separating[1]
  # This fixture has a smaller step within the bound that does not separate.
  expect_true(any(within < chosen))
  expect_lt(chosen, lowest)
  expect_identical(by_default$best_step, chosen)
  expect_identical(by_default$best_gamma, steps$gamma[chosen])
  expect_identical(by_default$genes, by_default$sets[[chosen]])
  expect_identical(by_default$final$gamma, steps$gamma[chosen])
  expect_identical(unname(sort(by_default$final$genes)), unname(sort(by_default$sets[[chosen]])))
  # "1se_largest" climbs on from the lowest instead.
  expect_gte(by_largest$best_step, lowest)
  # The printout's words, whatever the line breaks.
  words <- function(object) gsub("\\s+", " ", paste(capture.output(print(object)), collapse = " "))
  printed <- words(by_default)
  expect_match(printed, paste("Step rule: \"1se_adaptive\", the smallest step within one standard",
                              "error of the lowest deviance \\(step 6: .*\\) that misclassifies no",
                              "held-out sample, as the lowest does"))
  expect_match(paste(capture.output(print(by_largest)), collapse = "\n"),
               "Step rule: \"1se_largest\", the largest step within one")
  not_separated <- words(quick_genes(quick_counts(seed = 9)))
  expect_match(not_separated, "Step rule: \"1se_adaptive\", the largest step within one")
  expect_no_match(not_separated, "misclassifies no held-out sample")
  # Where every smaller step within the bound misclassifies some held-out
  # sample (the first fixture), the rule keeps the lowest.
  steps <- by_minimum$steps
  lowest <- by_minimum$min_step
  expect_identical(steps$error[lowest], 0)
  expect_true(all(steps$error[steps$deviance <= steps$deviance[lowest] + steps$se[lowest] &
                                seq_along(steps$error) < lowest] > 0))
  expect_identical(quick_genes(quick_counts(seed = 2))$best_step, lowest)
  # The same rule on workers.
  skip_if_not_installed("BiocParallel")
  on_workers <- quick_genes(ranking, BPPARAM = BiocParallel::SerialParam())
  expect_identical(run_content(on_workers), run_content(by_default))
})

test_that("each step's standard error is the spread of its folds' scores", {
  # Given folds of unequal sizes: 38 samples in 4 folds, two repetitions.
  folds <- list(rep_len(1:4, 38), rep_len(c(2, 4, 1, 3, 3), 38))
  run <- findgenes(small_x, small_y, ranking, maxgenes = 8, foldid = folds, threads = 2)
  n <- length(small_y)
  k <- 4L
  scores <- run$fold_scores
  expect_identical(dim(scores), c(nrow(run$steps), length(folds) * k))
  expect_equal(unname(rowSums(scores)) / (n * length(folds)), run$steps$deviance,
               tolerance = 1e-12)
  variances <- sapply(seq_along(folds), function(e) {
    sizes <- tabulate(folds[[e]], k)
    sums <- scores[, (e - 1) * k + seq_len(k), drop = FALSE]
    means <- sweep(sums, 2, sizes, "/")
    centre <- rowSums(sums) / n
    rowSums(sweep((means - centre)^2, 2, sizes, "*")) / (n * (k - 1))
  })
  expect_equal(run$steps$se, unname(sqrt(rowMeans(variances))), tolerance = 1e-12)
  expect_true(all(run$steps$se > 0))
  # The exact mode reports the standard error of its misclassification rate.
  exact <- quick_genes(quick_counts(exact = TRUE))
  counts <- exact$fold_scores
  expect_equal(unname(rowSums(counts)) / (n * 3), exact$steps$error, tolerance = 1e-12)
  expect_true(all(counts == round(counts)))
  expect_true(all(is.finite(exact$steps$se)))
})

test_that("step_rule is checked, and the exact mode keeps its own rule", {
  bad <- list("max", NA_character_, c("1se", "min", "median"), 1, TRUE)
  for (value in bad) {
    expect_error(quick_genes(ranking, maxgenes = 3, step_rule = value),
                 "`step_rule` should be one of \"1se_adaptive\", \"1se_largest\", \"min\", \"1se\"",
                 class = "brevane_input_error",
                 info = deparse(value))
  }
  expect_error(brevane(small_x, small_y, nexperiments = 2, step_rule = "mean"), "`step_rule`",
               class = "brevane_input_error")
  exact_ranking <- quick_counts(exact = TRUE)
  for (run in list(
    function(rule) quick_genes(exact_ranking, maxgenes = 3, step_rule = rule),
    function(rule) brevane(small_x, small_y, nexperiments = 2, exact = TRUE, step_rule = rule),
    function(rule) brevane(small_x, small_y, nexperiments = 2, center = FALSE, step_rule = rule)
  )) {
    for (rule in c("1se", "1se_largest", "1se_adaptive")) {
      expect_error(run(rule), sprintf("`step_rule = \"%s\"` needs the default mode", rule),
                   class = "brevane_input_error")
    }
  }
  exact <- quick_genes(exact_ranking, maxgenes = 6)
  expect_identical(run_content(quick_genes(exact_ranking, maxgenes = 6, step_rule = "min")),
                   run_content(exact))
  expect_identical(exact$step_rule, "min")
})

test_that("print(), summary(), the tables and glance() report the rule and the errors", {
  printed <- paste(capture.output(print(by_one_se)), collapse = "\n")
  expect_match(printed, "Step rule: \"1se\", the smallest step within one standard error")
  expect_match(printed, sprintf("Selected step: %d gene", by_one_se$best_step))
  expect_match(paste(capture.output(print(by_minimum)), collapse = "\n"),
               "Step rule: \"min\", the step of the lowest deviance")
  expect_match(paste(capture.output(print(by_largest)), collapse = "\n"),
               "Step rule: \"1se_largest\", the largest step within one standard error")
  summarised <- paste(capture.output(print(summary(by_one_se))), collapse = "\n")
  expect_match(summarised, "se: the standard error of the step's score")
  expect_match(summarised, "min")
  table <- as.data.frame(by_one_se)
  expect_identical(table$se, by_one_se$steps$se)
  expect_identical(which(table$best), by_one_se$best_step)
  expect_identical(which(table$lowest), by_one_se$min_step)
  expect_identical(broom::tidy(by_one_se)$se, table$se)
  glanced <- broom::glance(by_one_se)
  expect_identical(glanced$step_rule, "1se")
  expect_identical(glanced$min_step, by_one_se$min_step)
  expect_identical(glanced$best_step, by_one_se$best_step)
})

test_that("brevane(), brevane_assess() and workers pass the rule to the selection", {
  both <- without_grid_warning(brevane(small_x, small_y, nexperiments = 3, ngammas = 5,
                                       maxgenes = 25, threads = 2, seed = 2, step_rule = "1se"))
  expect_identical(run_content(both), run_content(by_one_se))
  skip_if_not_installed("BiocParallel")
  on_workers <- quick_genes(ranking, step_rule = "1se", BPPARAM = BiocParallel::SerialParam())
  expect_identical(run_content(on_workers), run_content(by_one_se))
  by_default_on_workers <- quick_genes(ranking, BPPARAM = BiocParallel::SerialParam())
  expect_identical(run_content(by_default_on_workers), run_content(quick_genes(ranking)))

  assess <- function(...) {
    without_grid_warning(brevane_assess(small_x, small_y, folds = 3, repeats = 1,
                                        nexperiments = 2, ngammas = 5, maxgenes = 10,
                                        ..., threads = 2, seed = 4))
  }
  one_se <- assess(step_rule = "1se")
  minimum <- assess(step_rule = "min")
  largest <- assess(step_rule = "1se_largest")
  expect_identical(one_se$parameters$settings$step_rule, "1se")
  # The same inner runs: each rule keeps a step no later, or no earlier,
  # than the lowest.
  expect_true(all(one_se$fits$size <= minimum$fits$size))
  expect_true(all(largest$fits$size >= minimum$fits$size))
  expect_identical(one_se$fits$ntest, minimum$fits$ntest)
  expect_error(brevane_assess(small_x, small_y, folds = 3, repeats = 1, step_rule = "max"),
               "`step_rule`", class = "brevane_input_error")
})
