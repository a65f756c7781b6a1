# Base-graphics plots of rankings, selections and fits.

# One colour, one meaning, in every panel (base and ggplot2): the genes of
# the selection or model and the best step; other genes; error rates; their
# spread; and the two classes.
plot_colours <- c(model = "firebrick", other = "grey60", error = "grey15",
                  spread = "grey55", positive = "darkorange2", negative = "steelblue")

#' Plot a ranking or a selection
#'
#' Panels: `"counts"`, the selection counts of the top genes (the genes of
#' the best step highlighted for a selection); `"error"`, the
#' cross-validated error of [findcounts()] against gamma, the mean over the
#' experiments with bars of one standard error and a dotted line at the
#' gamma of the smallest mean, gamma on a log axis (when every gamma is
#' positive) and the mean number of genes of the fold models on the top
#' axis, as glmnet's plots show model sizes; `"steps"`, the error rate of
#' each step of [findgenes()] against its set size, with the best step
#' marked and the step at which the stop rule fired. Two panels sit side by
#' side, three in a 2 x 2 layout, so that a 7-inch square device shows them
#' readably. One colour means one thing in every panel: dark red the
#' selected genes and the best step, grey the other genes, near-black the
#' error rates.
#'
#' @param x A [findcounts()], [findgenes()] or [brevane()] result.
#' @param which The panels to draw, in order. A selection grown along a
#'   given gene order (not a [findcounts()] ranking) has the `"steps"` panel
#'   only.
#' @param top Number of genes in the counts panel: a whole number of at
#'   least 1.
#' @param ... Further graphical parameters for the panels (e.g. `cex`).
#' @return `x`, invisibly.
#' @examples
#' data(golub)
#' r <- brevane(golub$x[, 1:300], golub$y, nexperiments = 3, ngammas = 8, maxgenes = 15)
#' plot(r)
#' plot(r$ranking, which = "error")
#' @export
plot.brevane_selection <- function(x, which = c("counts", "error", "steps"), top = 20, ...) {
  call <- sys.call()
  if (!inherits(x$ranking, "brevane_ranking")) {
    # Grown along a given gene order: no counts and no ranking run to show.
    if (missing(which)) which <- "steps"
    which <- check_choices(which, "which", "steps", call)
  }
  which <- check_choices(which, "which", c("counts", "error", "steps"), call)
  top <- check_whole_number(top, "top", 1, call = call)
  with_panels(length(which), for (panel in which) {
    switch(panel,
      counts = plot_counts(x$ranking, top, highlight = x$genes, ...),
      error = plot_cv_error(ranking_run(x$ranking), ...),
      steps = plot_steps(x, ...)
    )
  })
  invisible(x)
}

#' @rdname plot.brevane_selection
#' @export
plot.brevane_ranking <- function(x, which = c("counts", "error"), top = 20, ...) {
  call <- sys.call()
  which <- check_choices(which, "which", c("counts", "error"), call)
  top <- check_whole_number(top, "top", 1, call = call)
  with_panels(length(which), for (panel in which) {
    switch(panel,
      counts = plot_counts(x, top, ...),
      error = plot_cv_error(ranking_run(x), ...)
    )
  })
  invisible(x)
}

# Draws `panels` side by side (three in a 2 x 2 layout), leaving the
# device's settings as they were.
with_panels <- function(panels, draw) {
  if (panels > 1) {
    old <- graphics::par(mfrow = if (panels > 2) c(2, 2) else c(1, panels))
    on.exit(graphics::par(old))
  }
  draw
}

plot_counts <- function(ranking, top, highlight = integer(), ...) {
  run <- ranking_run(ranking)
  table <- as.data.frame(ranking)[seq_len(min(top, nrow(ranking))), , drop = FALSE]
  chosen <- table$index %in% highlight
  colours <- ifelse(chosen, plot_colours[["model"]], plot_colours[["other"]])
  # Horizontal bars, most selected on top, with room for the gene names.
  old <- graphics::par(mar = c(4.5, 1 + 0.45 * max(nchar(table$gene)), 3, 1))
  on.exit(graphics::par(old))
  graphics::barplot(rev(table$count), names.arg = rev(table$gene), horiz = TRUE, las = 1,
                    cex.names = 0.7, col = rev(colours), border = NA,
                    xlim = c(0, run$parameters$nexperiments * run$parameters$k),
                    xlab = "selection count", main = sprintf("Top %d genes", nrow(table)), ...)
  if (any(chosen)) {
    graphics::legend("bottomright", legend = "selected", fill = plot_colours[["model"]],
                     border = NA, bty = "n", cex = 0.8)
  }
}

plot_cv_error <- function(run, ...) {
  cv <- cv_error_table(run)
  se <- ifelse(is.na(cv$se), 0, cv$se)
  lower <- pmax(cv$error - se, 0)
  upper <- cv$error + se
  log_axis <- all(cv$gamma > 0) && length(unique(cv$gamma)) > 1
  # Room above for the axis of model sizes.
  old <- graphics::par(mar = c(4.5, 4.5, 5, 1))
  on.exit(graphics::par(old))
  graphics::plot(cv$gamma, cv$error, type = "n", ylim = range(lower, upper),
                 log = if (log_axis) "x" else "", xlab = "gamma",
                 ylab = "cross-validated error rate", ...)
  graphics::title(main = "Error along the gamma grid", line = 3.6)
  spread <- upper > lower
  if (any(spread)) {
    graphics::arrows(cv$gamma[spread], lower[spread], cv$gamma[spread], upper[spread],
                     angle = 90, code = 3, length = 0.03, col = plot_colours[["spread"]])
  }
  graphics::points(cv$gamma, cv$error, pch = 20, col = plot_colours[["error"]])
  graphics::abline(v = cv$gamma[which.min(cv$error)], lty = 3)
  # At most about six labels on top, spread over the grid in gamma order.
  ordered <- order(cv$gamma)
  shown <- ordered[unique(round(seq(1, length(ordered), length.out = min(6, length(ordered)))))]
  labels <- format(round(cv$genes[shown], 1))
  graphics::axis(3, at = cv$gamma[shown], labels = labels, cex.axis = 0.8)
  graphics::mtext("genes per fold model (mean)", side = 3, line = 2, cex = 0.75)
  invisible(list(log = log_axis, top_at = cv$gamma[shown], top_labels = labels))
}

plot_steps <- function(selection, ...) {
  steps <- selection$steps
  graphics::plot(steps$size, steps$error, type = "b", pch = 20, col = plot_colours[["error"]],
                 xlab = "genes in the set",
                 ylab = "cross-validated error rate", main = "Forward selection", ...)
  if (selection$best_step > 0) {
    best <- steps[selection$best_step, ]
    graphics::abline(v = best$size, lty = 3)
    graphics::points(best$size, best$error, pch = 19, col = plot_colours[["model"]], cex = 1.6)
  }
  if (selection$stopped) {
    stop_row <- steps[selection$stop_step, ]
    graphics::points(stop_row$size, stop_row$error, pch = 4, cex = 1.4)
  }
  graphics::legend("topright", bty = "n", cex = 0.8,
                   legend = c("best step", if (selection$stopped) "stop rule fired"),
                   pch = c(19, if (selection$stopped) 4),
                   col = c(plot_colours[["model"]], plot_colours[["error"]]))
}

#' Plot a fitted model
#'
#' Panels: `"weights"`, the model's gene weights as bars (largest magnitude
#' on top, in the colour of the selected genes of the other plots);
#' `"link"`, the decision value of every training sample by its class
#' (orange the positive class, blue the negative one), with the decision
#' boundary at 0.
#'
#' @param x A [brevane_fit()] result (also the `model` of a selection).
#' @param which The panels to draw, in order.
#' @param top Number of genes in the weights panel: a whole number of at
#'   least 1.
#' @param ... Further graphical parameters for the panels (e.g. `cex`).
#' @return `x`, invisibly.
#' @examples
#' data(golub)
#' fit <- brevane_fit(golub$x, golub$y, gamma = 5)
#' plot(fit)
#' @export
plot.brevane_fit <- function(x, which = c("weights", "link"), top = 20, ...) {
  call <- sys.call()
  which <- check_choices(which, "which", c("weights", "link"), call)
  top <- check_whole_number(top, "top", 1, call = call)
  with_panels(length(which), for (panel in which) {
    switch(panel,
      weights = plot_weights(x, top, ...),
      link = plot_link(x, ...)
    )
  })
  invisible(x)
}

plot_weights <- function(fit, top, ...) {
  weights <- fit$coefficients
  if (!length(weights)) {
    graphics::plot.new()
    graphics::title(main = sprintf("No gene in the model at gamma %s", format_number(fit$gamma)))
    return(invisible())
  }
  shown <- weights[order(-abs(weights))][seq_len(min(top, length(weights)))]
  old <- graphics::par(mar = c(4.5, 1 + 0.45 * max(nchar(names(shown))), 3, 1))
  on.exit(graphics::par(old))
  graphics::barplot(rev(unname(shown)), names.arg = rev(names(shown)), horiz = TRUE, las = 1,
                    cex.names = 0.7, col = plot_colours[["model"]], border = NA,
                    xlab = "weight", main = sprintf("Model at gamma %s", format_number(fit$gamma)),
                    ...)
  graphics::abline(v = 0, col = plot_colours[["other"]])
}

plot_link <- function(fit, ...) {
  classes <- fit$classes
  y <- as.character(fit$y)
  groups <- factor(y, levels = c(classes$negative, classes$positive))
  graphics::stripchart(unname(fit$link) ~ groups, method = "jitter", vertical = TRUE,
                       pch = 19, col = c(plot_colours[["negative"]], plot_colours[["positive"]]),
                       xlab = "class", ylab = "decision value",
                       main = "Training samples", ...)
  graphics::abline(h = 0, lty = 3)
}
