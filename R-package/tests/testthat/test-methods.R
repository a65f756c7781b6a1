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
                      sprintf("Best step: %d gene", selection$best_step),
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
