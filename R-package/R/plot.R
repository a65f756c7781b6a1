# Base-graphics plots of rankings and selections.

#' Plot a ranking or a selection
#'
#' Panels, side by side: `"counts"`, the selection counts of the top genes
#' (the genes of the best step highlighted for a selection); `"error"`, the
#' cross-validated error of [findcounts()] against gamma, the mean over the
#' experiments with bars of one standard error and a dotted line at the
#' gamma of the smallest mean; `"steps"`, the error rate of each step of
#' [findgenes()] against its set size, with the best step marked and the
#' step at which the stop rule fired.
#'
#' @param x A [findcounts()], [findgenes()] or [brevane()] result.
#' @param which The panels to draw, in order. A selection grown along a
#'   given gene order (not a [findcounts()] ranking) has the `"steps"` panel
#'   only.
#' @param top Number of genes in the counts panel.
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
  which <- check_choices(which, "which", c("counts", "error"), sys.call())
  with_panels(length(which), for (panel in which) {
    switch(panel,
      counts = plot_counts(x, top, ...),
      error = plot_cv_error(ranking_run(x), ...)
    )
  })
  invisible(x)
}

# Draws `panels` side by side, leaving the device's settings as they were.
with_panels <- function(panels, draw) {
  if (panels > 1) {
    old <- graphics::par(mfrow = c(1, panels))
    on.exit(graphics::par(old))
  }
  draw
}

plot_counts <- function(ranking, top, highlight = integer(), ...) {
  run <- ranking_run(ranking)
  table <- as.data.frame(ranking)[seq_len(min(top, nrow(ranking))), , drop = FALSE]
  chosen <- table$index %in% highlight
  colours <- ifelse(chosen, "firebrick", "grey60")
  # Horizontal bars, most selected on top, with room for the gene names.
  old <- graphics::par(mar = c(4.5, 1 + 0.45 * max(nchar(table$gene)), 3, 1))
  on.exit(graphics::par(old))
  graphics::barplot(rev(table$count), names.arg = rev(table$gene), horiz = TRUE, las = 1,
                    cex.names = 0.7, col = rev(colours), border = NA,
                    xlim = c(0, run$parameters$nexperiments * run$parameters$k),
                    xlab = "selection count", main = sprintf("Top %d genes", nrow(table)), ...)
  if (any(chosen)) {
    graphics::legend("bottomright", legend = "selected", fill = "firebrick", border = NA,
                     bty = "n", cex = 0.8)
  }
}

plot_cv_error <- function(run, ...) {
  cv <- cv_error_table(run)
  se <- ifelse(is.na(cv$se), 0, cv$se)
  lower <- pmax(cv$error - se, 0)
  upper <- cv$error + se
  graphics::plot(cv$gamma, cv$error, type = "n", ylim = range(lower, upper),
                 xlab = "gamma", ylab = "cross-validated error rate",
                 main = "Error along the gamma grid", ...)
  spread <- upper > lower
  if (any(spread)) {
    graphics::arrows(cv$gamma[spread], lower[spread], cv$gamma[spread], upper[spread],
                     angle = 90, code = 3, length = 0.03, col = "darkgrey")
  }
  graphics::points(cv$gamma, cv$error, pch = 20, col = "red")
  graphics::abline(v = cv$gamma[which.min(cv$error)], lty = 3)
}

plot_steps <- function(selection, ...) {
  steps <- selection$steps
  graphics::plot(steps$size, steps$error, type = "b", pch = 20, xlab = "genes in the set",
                 ylab = "cross-validated error rate", main = "Forward selection", ...)
  if (selection$best_step > 0) {
    best <- steps[selection$best_step, ]
    graphics::abline(v = best$size, lty = 3)
    graphics::points(best$size, best$error, pch = 19, col = "firebrick", cex = 1.6)
  }
  if (selection$stopped) {
    stop_row <- steps[selection$stop_step, ]
    graphics::points(stop_row$size, stop_row$error, pch = 4, cex = 1.4)
  }
  graphics::legend("topright", bty = "n", cex = 0.8,
                   legend = c("best step", if (selection$stopped) "stop rule fired"),
                   pch = c(19, if (selection$stopped) 4), col = c("firebrick", "black"))
}
