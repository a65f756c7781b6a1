# The glue's entry points under gctorture: every allocation runs the garbage
# collector, so an R object the glue holds without protection is collected
# under it and the results differ (or the session crashes).
test_that("the glue's entry points give the same results under gctorture", {
  rows <- c(1:6, 30:35)
  x <- golub$x[rows, 1:6]
  y <- golub$y[rows]
  run <- function() {
    ranking <- findcounts(x, y, nexperiments = 1, ngammas = 2, k = 2, threads = 1,
                          progress = FALSE)
    selection <- findgenes(x, y, ranking, maxgenes = 2, threads = 1, progress = FALSE)
    fit <- brevane_fit(x, y, gamma = 0.5)
    list(ranking = run_content(ranking), selection = run_content(selection),
         fit = unclass(fit)[c("coefficients", "bias", "link")],
         link = predict(fit, x), response = predict(fit, x, type = "response"))
  }
  plain <- run()
  gctorture(TRUE)
  tortured <- tryCatch(run(), finally = gctorture(FALSE))
  expect_identical(tortured, plain)
})
