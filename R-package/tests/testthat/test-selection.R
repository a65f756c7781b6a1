# The selection record, the stop rule and the model a user always gets.

ranking <- quick_counts()
selection <- quick_genes(ranking)

test_that("step m holds the m most selected genes", {
  expect_true(length(selection$sets) >= 1)
  for (m in seq_along(selection$sets)) {
    set <- selection$sets[[m]]
    expect_identical(unname(set), ranking$index[seq_len(m)])
    expect_identical(names(set), ranking$gene[seq_len(m)])
  }
  expect_identical(selection$steps$gene, ranking$gene[seq_len(nrow(selection$steps))])
})

# The exact mode scores each step by its misclassified count along the grid;
# the default mode by its held-out deviance, reporting the error at the
# gamma that deviance picks.
exact_selection <- quick_genes(quick_counts(exact = TRUE))
scored <- list(exact = list(run = exact_selection, score = exact_selection$steps$error),
               default = list(run = selection, score = selection$steps$deviance))

test_that("each step's gamma is its best score along the grid, and the best step the best score", {
  expect_identical(exact_selection$steps$error, unname(apply(exact_selection$cv_errors, 1, min)))
  expect_identical(exact_selection$steps$gamma,
                   exact_selection$grid[apply(exact_selection$cv_errors, 1, which.min)])
  for (mode in names(scored)) {
    run <- scored[[mode]]$run
    score <- scored[[mode]]$score
    points <- match(run$steps$gamma, run$grid)
    expect_false(anyNA(points), info = mode)
    expect_identical(run$steps$error, run$cv_errors[cbind(seq_along(points), points)],
                     info = mode)
    expect_identical(run$min_step, which.min(score), info = mode)
    # The exact mode keeps the lowest; the default mode the largest step
    # within one standard error of it (test-step-rule.R).
    if (mode == "exact") expect_identical(run$best_step, which.min(score), info = mode)
    expect_identical(run$best_error, run$steps$error[run$best_step], info = mode)
    expect_identical(run$best_gamma, run$steps$gamma[run$best_step], info = mode)
    expect_identical(run$genes, run$sets[[run$best_step]], info = mode)
  }
})

test_that("the run stops after four worse steps in a row", {
  for (mode in names(scored)) {
    run <- scored[[mode]]$run
    rates <- scored[[mode]]$score
    worse <- vapply(seq_along(rates), function(m) {
      (m >= 2 && rates[m] > rates[m - 1]) || rates[m] > min(rates[seq_len(m)])
    }, logical(1))
    run_lengths <- Reduce(function(run, w) if (w) run + 1 else 0, worse, accumulate = TRUE)
    expect_true(run$stopped, info = mode)
    expect_identical(run$stop_step, which(run_lengths == 4)[1], info = mode)
    expect_identical(nrow(run$steps), run$stop_step, info = mode)
    expect_identical(run$model_source, "final", info = mode)
    expect_identical(run$model, run$final, info = mode)
    expect_identical(sort(unname(run$final$genes)), unname(run$final$genes), info = mode)
    expect_true(all(run$final$genes %in% run$genes), info = mode)
  }
})

test_that("without a final model the best step is refitted as the final model would be", {
  cut <- quick_genes(ranking, maxgenes = selection$stop_step - 1)
  expect_false(cut$stopped)
  expect_identical(cut$stop_step, NA_integer_)
  expect_null(cut$final)
  expect_identical(cut$model_source, "refit")
  expect_identical(cut$best_step, selection$best_step)
  expect_identical(cut$steps, selection$steps[seq_len(nrow(cut$steps)), ])
  model <- cut$model
  final <- selection$final
  model$call <- final$call <- NULL
  expect_identical(model, final)
  expect_identical(coef(cut), coef(selection))
  expect_identical(predict(cut, small_x, type = "class"),
                   predict(selection, small_x, type = "class"))
  expect_output(print(cut), "did not fire within")
})

test_that("findgenes() takes its settings from the ranking unless given", {
  p <- attr(ranking, "run")$parameters
  expect_identical(selection$grid, attr(ranking, "run")$grid)
  expect_identical(selection$parameters$nexperiments, p$nexperiments)
  other <- quick_genes(ranking, maxgenes = 5, ngammas = 3, nexperiments = 2)
  expect_identical(other$grid, seq(p$gamma_min, p$gamma_max, length.out = 3))
  expect_identical(dim(other$cv_errors), c(5L, 3L))
  # The ranking's positive class carries over.
  flipped <- quick_counts(positive = "ALL")
  expect_identical(quick_genes(flipped, maxgenes = 3)$classes$positive, "ALL")
})

test_that("brevane() is findcounts() followed by findgenes()", {
  both <- without_grid_warning(brevane(small_x, small_y, nexperiments = 3, ngammas = 5,
                                       maxgenes = 25, threads = 2))
  expect_identical(run_content(both), run_content(selection))
  expect_s3_class(both$model, "brevane_fit")
})

test_that("the default maxgenes is the number of genes the ranking selected, 1 to 50", {
  few <- without_grid_warning(brevane(small_x[, 1:30], small_y, nexperiments = 1, ngammas = 2,
                                      threads = 2))
  selected <- sum(few$ranking$count > 0)
  expect_true(selected > 0 && selected < 30)
  expect_identical(few$maxgenes, as.integer(selected))
  expect_identical(quick_genes(few$ranking, x = small_x[, 1:30], maxgenes = NULL)$maxgenes,
                   as.integer(selected))
  # A maxgenes given is used as given.
  expect_identical(without_grid_warning(brevane(small_x[, 1:30], small_y, nexperiments = 1,
                                                ngammas = 2, maxgenes = 30, threads = 2))$maxgenes,
                   30L)
  # No gene selected: one step still runs.
  expect_warning(none <- quick_counts(gamma_min = 1e6, gamma_max = 1e6),
                 class = "brevane_empty_models")
  expect_true(all(none$count == 0))
  expect_warning(empty <- quick_genes(none, maxgenes = NULL), "selected model is empty",
                 class = "brevane_empty_models")
  expect_identical(empty$maxgenes, 1L)
  many <- quick_counts()
  many$count <- rev(seq_len(nrow(many)))  # every gene selected, in the ranking's order
  expect_s3_class(many, "brevane_ranking")
  expect_identical(quick_genes(many, maxgenes = NULL, nexperiments = 1, ngammas = 1)$maxgenes,
                   50L)
})

test_that("findgenes() grows sets along any gene order", {
  ranking <- quick_counts()
  # A t-test ranking, as a limma user would bring it.
  t_stat <- apply(small_x, 2, function(g) {
    stats::t.test(g[small_y == "AML"], g[small_y == "ALL"])$statistic
  })
  by_t <- order(-abs(t_stat))
  by_columns <- quick_genes(by_t, maxgenes = 12)
  expect_s3_class(by_columns, "brevane_selection")
  expect_identical(unname(by_columns$sets[[length(by_columns$sets)]]),
                   by_t[seq_along(by_columns$sets)])
  by_names <- quick_genes(colnames(small_x)[by_t], maxgenes = 12)
  by_table <- quick_genes(data.frame(gene = factor(colnames(small_x)[by_t]),
                                     t = t_stat[by_t]), maxgenes = 12)
  expect_identical(run_content(by_names), run_content(by_columns))
  expect_identical(run_content(by_table), run_content(by_columns))
  expect_identical(by_columns$ranking$index, by_t)
  expect_true(all(by_columns$ranking$listed))
  expect_identical(by_columns$parameters$nexperiments, 10L)

  # The ranking's own order, given as names, gives the ranking's selection.
  top <- ranking$gene[ranking$count > 0]
  along <- quick_genes(top, maxgenes = length(top), nexperiments = 3, ngammas = 5)
  direct <- quick_genes(ranking, maxgenes = length(top))
  expect_identical(along$sets, direct$sets)
  expect_identical(along$cv_errors, direct$cv_errors)
  expect_identical(coef(along), coef(direct))

  # A few names, the rest completed as a ranking's unselected genes are.
  few <- quick_genes(c(12L, 40L, 7L), maxgenes = 6)
  expect_identical(unname(few$sets[[3]]), c(12L, 40L, 7L))
  expect_length(few$sets, 6)
  expect_identical(few$ranking$index[1:6], unname(few$sets[[6]]))
  expect_identical(few$ranking$listed[1:4], c(TRUE, TRUE, TRUE, FALSE))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_no_error(plot(few))
  expect_error(plot(few, which = "counts"), "`which` should be one of \"steps\"",
               class = "brevane_input_error")
})

test_that("the default mode ranks from 30 repetitions and scores each step with 10", {
  repetitions <- function(result) {
    c(ranking = nrow(ranking_run(result$ranking %||% result)$errors),
      steps = if (!is.null(result$fold_scores)) ncol(result$fold_scores) / 5L)
  }
  ranking_run <- function(ranking) attr(ranking, "run")
  `%||%` <- function(a, b) if (is.null(a)) b else a
  run <- function(...) {
    without_grid_warning(brevane(small_x, small_y, ngammas = 4, maxgenes = 3, threads = 2, ...))
  }
  cases <- list(
    list(args = list(), expected = c(ranking = 30, steps = 10)),
    list(args = list(nexperiments = 2), expected = c(ranking = 2, steps = 2)),
    list(args = list(exact = TRUE), expected = c(ranking = 10, steps = 10))
  )
  for (case in cases) {
    expect_identical(repetitions(do.call(run, case$args)), case$expected,
                     info = deparse(case$args))
  }
  # findcounts() alone ranks the same way; findgenes() then scores its steps
  # with 10 repetitions, or with those the ranking was given.
  ranking <- without_grid_warning(findcounts(small_x, small_y, ngammas = 4, threads = 2))
  expect_identical(nrow(ranking_run(ranking)$errors), 30L)
  expect_identical(run_content(quick_genes(ranking, maxgenes = 3)), run_content(run()))
  given <- without_grid_warning(findcounts(small_x, small_y, nexperiments = 2, ngammas = 4,
                                           threads = 2))
  expect_identical(ncol(quick_genes(given, maxgenes = 3)$fold_scores), 2L * 5L)
  expect_identical(ncol(quick_genes(ranking, maxgenes = 3, nexperiments = 4)$fold_scores),
                   4L * 5L)
})
