# brevane inside caret's train() and stabs' stabsel().

test_that("the caret model definition has what caret reads, and its pieces work", {
  model <- brevane_caret_model()
  expect_true(all(c("library", "type", "parameters", "grid", "fit", "predict", "prob", "sort",
                    "levels") %in% names(model)))
  expect_identical(model$parameters$parameter, "gamma")
  grid <- model$grid(small_x, small_y, len = 4)
  entry <- brevane:::entry_gamma(problem)
  expect_equal(grid$gamma, exp(seq(log(0.5 * entry), log(0.01 * entry), length.out = 4)))
  random <- withr::with_seed(1, model$grid(small_x, small_y, len = 5, search = "random"))
  expect_true(all(random$gamma <= 0.5 * entry & random$gamma >= 0.01 * entry))
  expect_identical(model$sort(data.frame(gamma = c(1, 3, 2)))$gamma, c(3, 2, 1))
  fit <- model$fit(small_x[1:30, ], small_y[1:30], wts = NULL, param = grid[2, , drop = FALSE],
                   lev = levels(small_y), last = TRUE, classProbs = TRUE, center = FALSE)
  expect_identical(fit$gamma, grid$gamma[2])
  expect_false(fit$center)
  expect_identical(model$levels(fit), levels(small_y))
  expect_identical(model$predict(fit, small_x[31:38, ]),
                   as.character(predict(fit, small_x[31:38, ], type = "class")))
  expect_identical(model$prob(fit, small_x[31:38, ]), predict(fit, small_x[31:38, ], type = "prob"))
  expect_identical(model$predictors(fit), names(fit$coefficients))
  expect_identical(rownames(model$varImp(fit)), colnames(small_x))
  expect_error(model$fit(small_x, small_y, wts = rep(1, 38), param = grid[1, , drop = FALSE]),
               "do not take case weights", class = "brevane_input_error")
  # The grid's largest gamma selects a gene, its smallest more.
  sizes <- vapply(grid$gamma, function(gamma) length(brevane_fit(small_x, small_y, gamma)$genes),
                  integer(1))
  expect_true(sizes[1] >= 1 && sizes[4] > sizes[1])
})

test_that("caret::train() tunes gamma with the model definition", {
  # A fixed time zone spares loading caret a system query that warns on
  # machines without one.
  withr::local_envvar(TZ = "UTC")
  skip_if_not_installed("caret")
  control <- caret::trainControl(method = "cv", number = 3, classProbs = TRUE,
                                 summaryFunction = caret::twoClassSummary)
  tuned <- withr::with_seed(2, suppressWarnings(caret::train(
    small_x, small_y, method = brevane_caret_model(), tuneLength = 3, metric = "ROC",
    trControl = control)))
  expect_s3_class(tuned, "train")
  expect_identical(nrow(tuned$results), 3L)
  expect_true(all(tuned$results$ROC > 0.5))
  expect_true(tuned$bestTune$gamma %in% tuned$results$gamma)
  final <- tuned$finalModel
  expect_s3_class(final, "brevane_fit")
  expect_identical(final$gamma, tuned$bestTune$gamma)
  probabilities <- predict(tuned, small_x[1:6, ], type = "prob")
  expect_identical(names(probabilities), levels(small_y))
  expect_equal(probabilities$AML, unname(predict(final, small_x[1:6, ], type = "response")))
  expect_identical(as.character(predict(tuned, small_x[1:6, ])),
                   as.character(predict(final, small_x[1:6, ], type = "class")))
  expect_identical(caret::predictors(tuned), names(final$coefficients))
})

test_that("the stabs fit function selects at most q genes along its path", {
  chosen <- brevane_stabs_fitfun(small_x, small_y, q = 4, ngammas = 30)
  expect_type(chosen$selected, "logical")
  expect_identical(names(chosen$selected), colnames(small_x))
  expect_lte(sum(chosen$selected), 4)
  expect_gte(sum(chosen$selected), 1)
  path <- chosen$path
  expect_identical(rownames(path), colnames(small_x))
  expect_true(all(colSums(path) <= 4))
  expect_identical(path[, ncol(path)], chosen$selected)
  # The path goes down the gamma grid; one step further has more than q genes.
  gammas <- as.numeric(colnames(path))
  expect_true(all(diff(gammas) < 0))
  entry <- brevane:::entry_gamma(brevane:::prepare_problem(small_x, small_y, NULL, NULL, NULL),
                                 brevane:::check_frame(TRUE, TRUE, NULL))
  next_gamma <- entry * exp(seq(0, log(0.01), length.out = 30))[ncol(path) + 1]
  expect_gt(length(brevane_fit(small_x, small_y, next_gamma)$genes), 4)
  # The last model of the path is brevane_fit()'s at that gamma.
  last <- brevane_fit(small_x, small_y, entry * exp(seq(0, log(0.01), length.out = 30))[ncol(path)])
  expect_identical(names(which(chosen$selected)), names(last$genes))
  cases <- list(
    list(quote(brevane_stabs_fitfun(small_x, small_y)), "`q` is missing"),
    list(quote(brevane_stabs_fitfun(small_x, small_y, q = 0)), "`q` must be a whole number of at least 1"),
    list(quote(brevane_stabs_fitfun(small_x, small_y, q = 3, gamma_min_ratio = 2)),
         "`gamma_min_ratio` must be a number between 0 and 1"),
    list(quote(brevane_stabs_fitfun(small_x, small_y, q = 3, lambda = 1)), "lambda")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "brevane_input_error",
                 info = deparse(case[[1]]))
  }
})

test_that("stabs::stabsel() runs with the fit function", {
  skip_if_not_installed("stabs")
  # In this process (stabsel() forks by default), so that no child is left.
  stable <- withr::with_seed(3, stabs::stabsel(small_x, small_y, fitfun = brevane_stabs_fitfun,
                                               args.fitfun = list(ngammas = 20), q = 4,
                                               PFER = 1, B = 8, sampling.type = "MB",
                                               papply = lapply))
  expect_s3_class(stable, "stabsel")
  expect_identical(names(stable$max), colnames(small_x))
  expect_true(all(stable$max >= 0 & stable$max <= 1))
  expect_true(any(stable$max > 0))
  expect_true(all(stable$max[stable$selected] >= stable$cutoff))
})
