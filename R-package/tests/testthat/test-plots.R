# plot() and autoplot(): the layout the device gets, the bars and their
# names, the ROC curve, the graphical arguments, and the pictures
# themselves (vdiffr snapshots at the sizes the documentation uses).

ranking <- quick_counts()
selection <- quick_genes(ranking)
fit <- selection$model
assessment <- without_grid_warning(brevane_assess(small_x, small_y, folds = 3, repeats = 2,
                                                  nexperiments = 2, ngammas = 4, maxgenes = 8,
                                                  threads = 2, progress = FALSE))
device_sizes <- list(c(7, 7), c(9, 3.6), c(12, 4.9), c(5, 4))

test_that("the panels' grid follows the device's size and shape", {
  cases <- list(
    list(panels = 3, size = c(7, 7), grid = c(2, 2)),
    list(panels = 3, size = c(9, 3.6), grid = c(1, 3)),
    list(panels = 3, size = c(12, 4.9), grid = c(1, 3)),
    list(panels = 3, size = c(5, 4), grid = c(2, 2)),
    list(panels = 2, size = c(9, 3.6), grid = c(1, 2)),
    list(panels = 2, size = c(4, 8), grid = c(2, 1)),
    list(panels = 4, size = c(12, 4.9), grid = c(1, 4)),
    list(panels = 4, size = c(7, 7), grid = c(2, 2)),
    list(panels = 1, size = c(5, 4), grid = c(1, 1))
  )
  for (case in cases) {
    expect_identical(brevane:::panel_grid(case$panels, case$size), case$grid,
                     info = paste(case$panels, "panels on", paste(case$size, collapse = " x ")))
  }
  # Text shrinks on small panels, never below 0.7.
  expect_identical(brevane:::panel_cex(c(7, 7)), 1)
  expect_lt(brevane:::panel_cex(c(2.5, 2)), brevane:::panel_cex(c(4.5, 3.6)))
  expect_identical(brevane:::panel_cex(c(0.5, 0.5)), 0.7)
})

test_that("the bars drawn all have their names, the most selected first, as many as fit", {
  style <- list(cex = 1, labels = list(), par = list(), col = NULL)
  drawn <- function(width, height, top) {
    grDevices::pdf(NULL, width = width, height = height)
    on.exit(grDevices::dev.off())
    brevane:::plot_counts(ranking, top, style)
  }
  expect_identical(drawn(7, 7, 20), 20L)
  expect_identical(drawn(7, 7, 5), 5L)
  # A panel too short for 40 readable names shows the top ones that fit.
  few <- drawn(4, 2.5, 40)
  expect_gt(few, 3)
  expect_lt(few, 40)
})

test_that("the ROC curve steps through every threshold and encloses the AUC", {
  roc <- brevane:::roc_points(c(3, 2, 1, 0), c(TRUE, FALSE, TRUE, FALSE))
  expect_identical(roc$fpr, c(0, 0, 0.5, 0.5, 1))
  expect_identical(roc$tpr, c(0, 0.5, 0.5, 1, 1))
  # Tied values take one diagonal step.
  tied <- brevane:::roc_points(c(1, 1, 0), c(TRUE, FALSE, FALSE))
  expect_identical(tied$fpr, c(0, 0.5, 1))
  expect_identical(tied$tpr, c(0, 1, 1))
  curves <- brevane:::roc_table(assessment)
  expect_setequal(unique(curves$repetition), 1:2)
  for (r in 1:2) {
    curve <- curves[curves$repetition == r, ]
    area <- sum(diff(curve$fpr) * (utils::head(curve$tpr, -1) + curve$tpr[-1]) / 2)
    expect_equal(area, unname(assessment$aucs[r]))
  }
})

test_that("plots take graphical arguments by name and check which and top by name", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  before <- graphics::par(no.readonly = TRUE)
  expect_identical(plot(ranking, col = "red"), ranking)
  expect_no_error(plot(selection, main = "Golub", xlab = "x", cex = 0.8, las = 1))
  expect_no_error(plot(fit, col = "black", family = "serif"))
  expect_no_error(plot(assessment, col = "navy", cex.main = 0.9))
  expect_identical(graphics::par(no.readonly = TRUE), before)
  cases <- list(
    list(quote(plot(assessment, which = "nope")),
         "`which` should be one of \"error\", \"roc\", \"sizes\", \"genes\""),
    list(quote(plot(assessment, top = NA)), "`top` must be a whole number of at least 1; got NA"),
    list(quote(plot(ranking, colour = "red")), "Unknown graphical argument `colour`"),
    list(quote(plot(selection, mfrow = c(1, 3))), "Unknown graphical argument `mfrow`"),
    list(quote(plot(fit, "weights", 5, "red")), "Give graphical arguments by name")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "brevane_input_error",
                 info = deparse(case[[1]]))
  }
})

test_that("autoplot() returns one ggplot per panel of plot(), combined or listed", {
  skip_if_not_installed("ggplot2")
  panels <- list(
    list(object = ranking, which = c("counts", "error")),
    list(object = selection, which = c("counts", "error", "steps")),
    list(object = fit, which = c("weights", "link")),
    list(object = assessment, which = c("error", "roc", "sizes", "genes"))
  )
  for (case in panels) {
    for (panel in case$which) {
      plot <- ggplot2::autoplot(case$object, which = panel)
      expect_s3_class(plot, "ggplot")
      expect_no_error(ggplot2::ggplot_build(plot))
    }
    all <- ggplot2::autoplot(case$object)
    if (requireNamespace("patchwork", quietly = TRUE)) {
      expect_s3_class(all, "patchwork")
      expect_length(all$patches$plots, length(case$which) - 1)
    } else {
      expect_identical(names(all), case$which)
    }
  }
  # Every line has a legend: the ROC panel names each repetition and chance.
  roc <- ggplot2::ggplot_build(ggplot2::autoplot(assessment, which = "roc"))
  expect_setequal(unique(roc$plot$data$curve),
                  sprintf("repetition %d, AUC %s", 1:2,
                          format(round(assessment$aucs, 3), nsmall = 3)))
  expect_error(ggplot2::autoplot(assessment, which = "nope"), "`which` should be one of",
               class = "brevane_input_error")
  expect_error(ggplot2::autoplot(fit, top = 0), "`top` must be a whole number",
               class = "brevane_input_error")
})

# The pictures, at each size: a change in what a plot shows fails here.
# Snapshots are SVG files from vdiffr's own device, the same on every machine.
snapshot_writer <- function(size) {
  function(plot, file, title = "") {
    vdiffr_svg <- utils::getFromNamespace("svglite", "vdiffr")
    vdiffr_svg(file, width = size[1], height = size[2])
    on.exit(grDevices::dev.off())
    if (is.function(plot)) plot() else print(plot)
  }
}

test_that("plot() draws the same pictures at every device size", {
  skip_if_not_installed("vdiffr")
  objects <- list(ranking = ranking, selection = selection, fit = fit, assessment = assessment)
  for (name in names(objects)) {
    for (size in device_sizes) {
      vdiffr::expect_doppelganger(sprintf("%s %gx%g", name, size[1], size[2]),
                                  function() plot(objects[[name]]),
                                  writer = snapshot_writer(size), cran = TRUE)
    }
  }
  # The one-standard-error rule: its line, and the lowest step apart from
  # the selected one.
  one_se <- quick_genes(quick_counts(seed = 2), step_rule = "1se")
  vdiffr::expect_doppelganger("steps with the one-standard-error rule",
                              function() plot(one_se, which = "steps"),
                              writer = snapshot_writer(c(5, 4)), cran = TRUE)
  vdiffr::expect_doppelganger("counts with graphical arguments",
                              function() plot(ranking, which = "counts", top = 8, col = "darkgreen",
                                              main = "Golub, top 8"),
                              writer = snapshot_writer(c(5, 4)), cran = TRUE)
})

test_that("autoplot() draws the same pictures", {
  skip_if_not_installed("vdiffr")
  skip_if_not_installed("ggplot2")
  skip_if_not_installed("patchwork")
  objects <- list(ranking = ranking, selection = selection, fit = fit, assessment = assessment)
  for (name in names(objects)) {
    vdiffr::expect_doppelganger(sprintf("autoplot %s", name), ggplot2::autoplot(objects[[name]]),
                                writer = snapshot_writer(c(12, 7)), cran = TRUE)
  }
  one_se <- quick_genes(quick_counts(seed = 2), step_rule = "1se")
  vdiffr::expect_doppelganger("autoplot steps with the one-standard-error rule",
                              ggplot2::autoplot(one_se, which = "steps"),
                              writer = snapshot_writer(c(6, 4)), cran = TRUE)
})
