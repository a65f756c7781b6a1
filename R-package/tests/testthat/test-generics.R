# as.data.frame(), fitted(), nobs(), plot() of a fit, and the broom and
# ggplot2 methods.

ranking <- quick_counts()
selection <- quick_genes(ranking)
fit <- selection$model

test_that("as.data.frame(), fitted() and nobs() give the tables and values they name", {
  steps <- as.data.frame(selection)
  expect_identical(class(steps), "data.frame")
  expect_identical(steps[names(selection$steps)], selection$steps)
  expect_identical(which(steps$best), selection$best_step)
  genes <- as.data.frame(fit)
  expect_identical(genes$gene, names(fit$coefficients))
  expect_identical(genes$index, unname(fit$genes))
  expect_identical(genes$weight, unname(fit$coefficients))
  expect_identical(fitted(fit), predict(fit, type = "response"))
  expect_identical(fitted(selection, type = "class"), predict(selection, type = "class"))
  expect_identical(fitted(fit, type = "prob"), fitted(fit))
  expect_identical(nobs(fit), 38L)
  expect_identical(nobs(selection), 38L)
  expect_identical(nobs(ranking), 38L)
  cases <- list(
    list(quote(as.data.frame(selection, extra = 1)), "Unknown argument `extra`"),
    list(quote(as.data.frame(fit, row.names = 1:3)), "`row.names` must be NULL"),
    list(quote(fitted(fit, type = "foo")), "`type` should be one of"),
    list(quote(nobs(fit, use.fallback = TRUE)), "Unknown argument `use.fallback`")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "brevane_input_error",
                 info = deparse(case[[1]]))
  }
})

test_that("plot() of a fit draws its panels and leaves the device as it was", {
  grDevices::pdf(NULL, width = 7, height = 7)
  on.exit(grDevices::dev.off())
  before <- graphics::par(c("mfrow", "mar"))
  expect_identical(plot(fit), fit)
  expect_no_error(plot(fit, which = "link"))
  expect_no_error(plot(brevane_fit(small_x, small_y, gamma = 1e6)))
  expect_no_error(plot(selection))
  expect_no_error(plot(quick_counts(gammas = c(0, 1, 2)), which = "error"))
  expect_identical(graphics::par(c("mfrow", "mar")), before)
  expect_error(plot(fit, which = "steps"), "`which` should be one of \"weights\", \"link\"",
               class = "brevane_input_error")
})

test_that("the error panel puts gamma on a log axis and the model sizes on top", {
  run <- attr(ranking, "run")
  table <- brevane:::cv_error_table(run)
  expect_identical(table$genes, colSums(run$model_sizes) / (3 * 5))
  # The fold models at each experiment's best point hold the counts.
  at_best <- run$model_sizes[cbind(1:3, run$best_grid_point)]
  expect_identical(sum(at_best), sum(ranking$count))
  # Fewer genes at larger penalties.
  expect_true(table$genes[1] > table$genes[5])
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  plot(ranking, which = "error")
  drawn <- brevane:::plot_cv_error(run)
  expect_identical(graphics::par("xlog"), TRUE)
  expect_true(drawn$log)
  expect_identical(drawn$top_at, table$gamma)
  expect_identical(drawn$top_labels, format(round(table$genes, 1)))
  # A grid with 0 keeps a linear axis.
  expect_false(brevane:::plot_cv_error(attr(quick_counts(gammas = c(0, 1, 2)), "run"))$log)
})

test_that("broom's tidy() and glance() work when broom is installed", {
  skip_if_not_installed("broom")
  terms <- broom::tidy(fit)
  expect_s3_class(terms, "tbl_df")
  expect_identical(terms$term, names(coef(fit)))
  expect_identical(terms$estimate, unname(coef(fit)))
  facts <- broom::glance(fit)
  expect_identical(nrow(facts), 1L)
  expect_identical(facts$genes, length(fit$coefficients))
  expect_identical(facts$nobs, 38L)
  expect_identical(as.data.frame(broom::tidy(selection)), as.data.frame(selection))
  expect_identical(broom::glance(selection)$best_step, selection$best_step)
  expect_identical(nrow(broom::tidy(ranking)), 200L)
  expect_identical(broom::glance(ranking)$selected, sum(ranking$count > 0))
  expect_error(broom::tidy(fit, conf.int = TRUE), "Unknown argument `conf.int`",
               class = "brevane_input_error")
})

test_that("autoplot() draws rankings and selections when ggplot2 is installed", {
  skip_if_not_installed("ggplot2")
  for (plot in list(ggplot2::autoplot(ranking, which = "counts"),
                    ggplot2::autoplot(ranking, which = "error"),
                    ggplot2::autoplot(selection, which = "steps"),
                    ggplot2::autoplot(selection, which = "counts"),
                    ggplot2::autoplot(selection, which = "error"))) {
    expect_s3_class(plot, "ggplot")
    expect_no_error(ggplot2::ggplot_build(plot))
  }
  counts <- ggplot2::ggplot_build(ggplot2::autoplot(selection, which = "counts"))
  # The best step's genes are drawn in the selection's colour.
  expect_identical(sum(counts$data[[1]]$fill == "firebrick"),
                   sum(utils::head(ranking$index, 20) %in% selection$genes))
  expect_error(ggplot2::autoplot(ranking, which = "steps"), "`which` should be one of",
               class = "brevane_input_error")
  expect_error(ggplot2::autoplot(selection, top = -3), "`top` must be a whole number",
               class = "brevane_input_error")
  along <- quick_genes(1:30, maxgenes = 5)
  expect_s3_class(ggplot2::autoplot(along), "ggplot")
  expect_error(ggplot2::autoplot(along, which = "counts"), "needs a findcounts\\(\\) ranking",
               class = "brevane_input_error")
})

test_that("autoplot() draws an assessment's three panels", {
  skip_if_not_installed("ggplot2")
  a <- without_grid_warning(brevane_assess(small_x, small_y, folds = 3, repeats = 1,
                                           nexperiments = 2, ngammas = 4, maxgenes = 8,
                                           threads = 2, progress = FALSE))
  for (which in c("error", "sizes", "genes")) {
    built <- ggplot2::ggplot_build(ggplot2::autoplot(a, which = which))
    expect_gt(nrow(built$data[[length(built$data)]]), 0)
  }
  # One point per outer fit, at its inner and held-out errors.
  points <- ggplot2::ggplot_build(ggplot2::autoplot(a, which = "error"))$data[[3]]
  expect_equal(sort(points$x), sort(a$fits$inner_error))
  expect_error(ggplot2::autoplot(a, which = "counts"), "`which` should be one of",
               class = "brevane_input_error")
})
