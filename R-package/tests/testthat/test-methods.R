# print(), summary(), plot() and the ranking's table behaviour.

ranking <- quick_counts()
selection <- quick_genes(ranking)
fit <- selection$model

test_that("print() and summary() show the essentials", {
  cases <- list(
    list(ranking, c("<brevane_ranking> 200 genes", "3 x 5-fold", "derived from the data",
                    ranking$gene[1])),
    list(summary(ranking), c("Validation error along the grid", "best_in", ranking$gene[1])),
    list(selection, c("<brevane_selection>", sprintf("fired at step %d", selection$stop_step),
                      sprintf("Selected step: %d gene", selection$best_step),
                      "Step rule: \"1se_adaptive\", the largest step within one standard",
                      "final model of the run", names(fit$coefficients)[1])),
    list(summary(selection), c("Steps", "The stop rule fired", "\\(Intercept\\)")),
    list(fit, c("<brevane_fit>", sprintf("%d gene", length(fit$coefficients)), "intercept")),
    list(summary(fit), c("Training error rate", "predicted"))
  )
  for (case in cases) {
    output <- paste(capture.output(returned <- print(case[[1]])), collapse = "\n")
    expect_identical(returned, case[[1]])
    for (pattern in case[[2]]) expect_match(output, pattern, info = class(case[[1]])[1])
  }
})

test_that("the ranking is a table, and its subsets plain data.frames", {
  expect_s3_class(ranking, "data.frame")
  expect_identical(names(ranking), c("gene", "index", "count"))
  expect_identical(class(ranking[1:5, ]), "data.frame")
  expect_identical(class(head(ranking)), "data.frame")
  expect_null(attr(as.data.frame(ranking), "run"))
  expect_identical(nrow(ranking), 200L)
})

test_that("plots draw on a null device and leave its settings as they were", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  before <- graphics::par(c("mfrow", "mar"))
  expect_no_error(plot(selection))
  expect_no_error(plot(selection, which = "steps"))
  expect_no_error(plot(ranking))
  expect_no_error(plot(ranking, which = "counts", top = 5))
  expect_no_error(plot(quick_counts(nexperiments = 1), which = "error"))
  expect_identical(graphics::par(c("mfrow", "mar")), before)
  expect_error(plot(ranking, which = "steps"), "should be one of")
})

test_that("predict() takes newdata, type = \"prob\" and a single sample as a vector", {
  test <- small_x[30:38, ]
  expect_identical(predict(fit, newdata = test), predict(fit, test))
  expect_length(predict(fit, newdata = test), 9)
  expect_identical(predict(selection, newdata = test, type = "class"),
                   predict(selection, test, type = "class"))
  probabilities <- predict(fit, test, type = "prob")
  expect_identical(class(probabilities), "data.frame")
  expect_identical(names(probabilities), c("ALL", "AML"))
  expect_identical(probabilities$AML, unname(predict(fit, test, type = "response")))
  expect_equal(probabilities$ALL, 1 - probabilities$AML)
  expect_identical(predict(selection, type = "prob"), predict(fit, type = "prob"))
  one <- small_x[31, ]
  expect_identical(unname(predict(fit, one)), unname(predict(fit, small_x[31, , drop = FALSE])))
  expect_identical(unname(predict(fit, one[names(fit$genes)])), unname(fit$link[31]))
  expect_identical(unname(predict(fit, unname(one))), unname(fit$link[31]))
  expect_error(predict(fit, test, newdata = test), "`newx` or as `newdata`, not both",
               class = "brevane_input_error")
})

test_that("the methods refuse unknown arguments and bad values, naming them", {
  cases <- list(
    list(quote(predict(fit, typo = 1)), "Unknown argument `typo`\\. Did you mean `type`\\?"),
    list(quote(predict(selection, small_x, s = 0.1)), "Unknown argument `s`"),
    list(quote(predict(fit, small_x, "link", NULL, 3)), "unnamed argument"),
    list(quote(predict(fit, type = "foo")), "`type` should be one of \"link\", \"response\", \"class\", \"prob\"; got \"foo\""),
    list(quote(predict(selection, type = NA)), "`type` should be one of"),
    list(quote(coef(fit, s = 0.001)), "Unknown argument `s`"),
    list(quote(coef(selection, s = "lambda.min")), "Unknown argument `s`"),
    list(quote(coef(fit, all = "yes")), "`all` must be TRUE or FALSE"),
    list(quote(summary(fit, digits = 3)), "Unknown argument `digits`"),
    list(quote(summary(selection, extra = 1)), "Unknown argument `extra`"),
    list(quote(summary(ranking, m = 3)), "Unknown argument `m`"),
    list(quote(print(ranking, top = 3)), "Unknown argument `top`"),
    list(quote(print(selection, n = 3)), "Unknown argument `n`"),
    list(quote(print(fit, foo = 1)), "Unknown argument `foo`"),
    list(quote(plot(ranking, which = "steps")), "`which` should be one of \"counts\", \"error\", or several of them; got \"steps\""),
    list(quote(plot(selection, which = 2)), "`which` should be one of"),
    list(quote(print(ranking, n = -1)), "`n` must be a whole number of at least 0; got -1"),
    list(quote(summary(ranking, n = "all")), "`n` must be a whole number"),
    list(quote(plot(ranking, top = 0)), "`top` must be a whole number of at least 1; got 0"),
    list(quote(plot(selection, top = NA)), "`top` must be a whole number"),
    list(quote(plot(fit, top = 2.5)), "`top` must be a whole number"),
    list(quote(plot(fit, which = "coef")), "`which` should be one of \"weights\", \"link\""),
    list(quote(fitted(fit, type = "probability")), "`type` should be one of"),
    list(quote(as.data.frame(fit, row.names = rep("a", length(fit$coefficients)))),
         "`row.names` must be NULL or [0-9]+ unique names"),
    list(quote(nobs(ranking, use = "all")), "Unknown argument `use`")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "brevane_input_error",
                 info = deparse(case[[1]]))
  }
  empty <- selection
  empty$model <- NULL
  expect_error(coef(empty), "`object` has no model", class = "brevane_input_error")
})

test_that("results do not depend on the run options, identical() included", {
  one <- quick_counts(threads = 1)
  four <- quick_counts(threads = 4, progress = FALSE)
  expect_identical(one, four)
  expect_null(attr(one, "run")$parameters$threads)
  select <- function(threads) {
    r <- quick_counts(threads = threads)
    findgenes(small_x, small_y, r, maxgenes = 25, threads = threads, progress = FALSE)
  }
  expect_identical(select(1), select(3))
})
