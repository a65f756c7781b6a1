# Base-graphics plots of rankings, selections, fits and assessments.

# One colour, one meaning, in every panel (base and ggplot2): the genes of
# the selection or model and the best step; other genes; error rates; their
# spread; and the two classes.
plot_colours <- c(model = "firebrick", other = "grey60", error = "grey15",
                  spread = "grey55", positive = "darkorange2", negative = "steelblue")

#' Plot a ranking or a selection
#'
#' Panels: `"counts"`, the selection counts of the top genes, most selected
#' on top (the genes of the best step highlighted for a selection);
#' `"error"`, the cross-validated error of [findcounts()] against gamma, the
#' mean over the experiments with bars of one standard error and a dotted
#' line at the gamma of the smallest mean, gamma on a log axis (when every
#' gamma is positive) and the mean number of genes of the fold models on the
#' top axis, as glmnet's plots show model sizes; `"steps"`, the score that
#' ranked the steps of [findgenes()] against their set size (the held-out
#' deviance per sample in the default mode, the error rate in the exact
#' mode) with bars of one standard error, the selected step marked, under
#' every step rule but `"min"` a dashed line one standard error above the
#' lowest score (and that step circled when it is not the one selected), and the
#' step at which the stop rule fired.
#'
#' The panels are laid out to suit the device: side by side on a wide one
#' (9 x 3.6 inches), in a grid on a square one (7 x 7), and the text scaled
#' to the panels' size. Every bar drawn has its gene's name; when the panel
#' is too short for `top` readable names, it shows the most selected genes
#' that fit and says how many in its title. Legends sit outside the data,
#' above the panel. Draw one panel with `which =` to give it the whole
#' device.
#'
#' @param x A [findcounts()], [findgenes()] or [brevane()] result.
#' @param which The panels to draw, in order. A selection grown along a
#'   given gene order (not a [findcounts()] ranking) has the `"steps"` panel
#'   only.
#' @param top Number of genes in the counts panel: a whole number of at
#'   least 1.
#' @param ... Graphical arguments, by name: `main`, `xlab` and `ylab`
#'   replace the titles of every panel drawn, `col` the colour of the data
#'   (bars or points), and any parameter of [graphics::par()] (`cex`,
#'   `cex.main`, `las`, `family`, ...) applies to every panel.
#' @return `x`, invisibly.
#' @examples
#' data(golub)
#' r <- brevane(golub$x[, 1:300], golub$y, nexperiments = 3, ngammas = 8, maxgenes = 15)
#' plot(r)
#' plot(r$ranking, which = "error")
#' plot(r, which = "counts", top = 10, col = "darkgreen")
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
  draw_panels(which, list(...), call, function(panel, style) {
    switch(panel,
      counts = plot_counts(x$ranking, top, style, highlight = x$genes),
      error = plot_cv_error(ranking_run(x$ranking), style),
      steps = plot_steps(x, style)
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
  draw_panels(which, list(...), call, function(panel, style) {
    switch(panel,
      counts = plot_counts(x, top, style),
      error = plot_cv_error(ranking_run(x), style)
    )
  })
  invisible(x)
}

#' Plot a fitted model
#'
#' Panels: `"weights"`, the model's gene weights as bars (largest magnitude
#' on top, in the colour of the selected genes of the other plots);
#' `"link"`, the decision value of every training sample by its class
#' (orange the positive class, blue the negative one), with the decision
#' boundary at 0 (a model read with [read_signature()] has no training
#' samples: draw its `"weights"` alone). The layout follows the device, as
#' for [plot.brevane_selection()]. Genes with labels (`gene_labels` in
#' [findcounts()]) show them beside their IDs, as `ID (label)`.
#'
#' @param x A [brevane_fit()] result (also the `model` of a selection).
#' @param which The panels to draw, in order.
#' @param top Number of genes in the weights panel: a whole number of at
#'   least 1.
#' @inheritParams plot.brevane_selection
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
  if ("link" %in% which) check_training_samples(x, call)
  draw_panels(which, list(...), call, function(panel, style) {
    switch(panel,
      weights = plot_weights(x, top, style),
      link = plot_link(x, style)
    )
  })
  invisible(x)
}

#' Plot an assessment
#'
#' Panels: `"error"`, each outer fit's inner cross-validated error (the
#' optimistic figure) against its held-out error, with the honest error and
#' the no-information rate as lines; `"roc"`, the ROC curve of the held-out
#' decision values of each repetition, with the AUC; `"sizes"`, how many
#' genes the outer fits selected; `"genes"`, the share of outer fits that
#' selected each of the most frequent genes. The layout follows the device,
#' as for [plot.brevane_selection()].
#'
#' @param x A [brevane_assess()] result.
#' @param which The panels to draw, in order.
#' @param top Number of genes in the genes panel: a whole number of at least
#'   1.
#' @inheritParams plot.brevane_selection
#' @return `x`, invisibly.
#' @examples
#' data(golub)
#' a <- brevane_assess(golub$x[, 1:300], golub$y, folds = 3, repeats = 1,
#'                     nexperiments = 2, ngammas = 5, maxgenes = 10)
#' plot(a)
#' plot(a, which = "roc")
#' @export
plot.brevane_assessment <- function(x, which = c("error", "roc", "sizes", "genes"), top = 20,
                                    ...) {
  call <- sys.call()
  which <- check_choices(which, "which", c("error", "roc", "sizes", "genes"), call)
  top <- check_whole_number(top, "top", 1, call = call)
  draw_panels(which, list(...), call, function(panel, style) {
    switch(panel,
      error = plot_assessment_error(x, style),
      roc = plot_roc(x, style),
      sizes = plot_assessment_sizes(x, style),
      genes = plot_assessment_genes(x, top, style)
    )
  })
  invisible(x)
}

# --- Layout and style -------------------------------------------------------

# The names a panel takes from `...` besides the parameters of par(); the
# parameters that place the panels belong to the layout.
panel_labels <- c("main", "xlab", "ylab")
layout_parameters <- c("mfrow", "mfcol", "mfg", "fig", "fin", "pin", "plt", "new", "usr")

# The user's graphical arguments, checked by name: titles, the data colour
# and parameters of par().
panel_style <- function(dots, call) {
  names <- names(dots)
  if (length(dots) && (is.null(names) || any(names == ""))) {
    abort_input("Give graphical arguments by name (e.g. `col = \"red\"`).", call)
  }
  settable <- setdiff(names(graphics::par(no.readonly = TRUE)), layout_parameters)
  unknown <- setdiff(names, c(panel_labels, "col", settable))
  if (length(unknown)) {
    abort_input(sprintf(paste(
      "Unknown graphical argument%s %s: give `main`, `xlab`, `ylab`, `col` or a parameter",
      "of par()."), if (length(unknown) > 1) "s" else "", paste0("`", unknown, "`",
                                                              collapse = ", ")), call)
  }
  list(labels = dots[intersect(names, panel_labels)], col = dots$col,
       par = dots[intersect(names, settable)])
}

# Rows and columns for `n` panels on a device of `size` inches (width,
# height): the grid whose panels are largest, a panel wanting to be a
# little wider than tall; among equals, the one with taller panels.
panel_grid <- function(n, size) {
  columns <- seq_len(n)
  rows <- ceiling(n / columns)
  width <- size[1] / columns
  height <- size[2] / rows
  score <- pmin(width / 1.2, height)
  best <- order(-round(score, 6), -height)[1]
  c(rows[best], columns[best])
}

# Text size for panels of `size` inches: full size from about 3.5 inches,
# smaller on smaller panels, never below what reads on paper.
panel_cex <- function(size) {
  shortest <- min(size[1] / 1.2, size[2])
  max(0.7, min(1, 0.45 + 0.15 * shortest))
}

# Draws the panels in `which` with `draw(panel, style)`, in the grid that
# suits the device, and leaves the device's settings as they were.
draw_panels <- function(which, dots, call, draw) {
  style <- panel_style(dots, call)
  size <- grDevices::dev.size("in")
  grid <- panel_grid(length(which), size)
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  if (length(which) > 1) {
    cells <- seq_len(prod(grid))
    # The last panel spans what the others leave of the last row.
    graphics::layout(matrix(pmin(cells, length(which)), grid[1], grid[2], byrow = TRUE))
  }
  style$cex <- panel_cex(size / rev(grid))
  graphics::par(cex = style$cex)
  for (panel in which) draw(panel, style)
  invisible()
}

# Starts a panel: a new frame with margins `mar` (in lines), then the user's
# parameters of par(), which win.
start_panel <- function(style, mar) {
  graphics::plot.new()
  graphics::par(mar = mar)
  if (length(style$par)) graphics::par(style$par)
}

label_of <- function(style, name, default) style$labels[[name]] %||% default

panel_title <- function(style, main, xlab, ylab, line = NA) {
  main_title(label_of(style, "main", main), line)
  graphics::title(xlab = label_of(style, "xlab", xlab), ylab = label_of(style, "ylab", ylab),
                  line = 2.4)
}

# A panel's title, smaller when it is wider than the panel.
main_title <- function(text, line = NA) {
  cex <- graphics::par("cex.main")
  width <- graphics::strwidth(text, "inches", cex = cex, font = graphics::par("font.main"))
  # Titles are centred on the plot region, which need not sit in the
  # middle of the panel.
  plot_region <- graphics::par("plt")
  centre <- mean(plot_region[c(1, 2)])
  room <- 2 * min(centre, 1 - centre) * graphics::par("fin")[1] * 0.96
  graphics::title(main = text, line = line, cex.main = cex * min(1, room / width))
}

# Lines of text a legend of `labels` needs above the plot region: one row
# when its entries fit side by side, else one per entry.
legend_columns <- function(labels, cex) {
  entry <- graphics::strwidth(labels, "inches", cex = cex) +
    3.5 * graphics::strwidth("M", "inches", cex = cex)
  room <- graphics::par("fin")[1] * 0.96
  if (sum(entry) <= room) return(length(labels))
  if (2 * max(entry) <= room) return(2)
  1
}

legend_rows <- function(labels, cex) ceiling(length(labels) / legend_columns(labels, cex))

# Top margin (lines) and title line for a panel with a legend of `rows`
# rows between the plot region and its title.
legend_top <- function(rows) c(mar = 2.4 + 0.8 * rows, title = 0.9 + 0.8 * rows)

# A legend just above the plot region, so that it never covers data.
margin_legend <- function(labels, cex, ...) {
  graphics::legend("bottom", legend = labels, ncol = legend_columns(labels, cex),
                   inset = c(0, 1), xpd = TRUE, bty = "n", cex = cex, y.intersp = 0.9,
                   x.intersp = 0.6, ...)
}

# Horizontal bars, the first value on top, every bar with its name. The
# names shrink to fit the panel's height down to a readable size; past
# that, only the first bars that fit are drawn. Returns how many were drawn.
name_bars <- function(values, names, colours, style, xlim, main, xlab, legend = NULL) {
  cex <- style$cex
  start_panel(style, mar = c(3.6, 1, 2.2, 1))
  top <- legend_top(if (is.null(legend)) 0 else legend_rows(legend$labels, 0.8))
  graphics::par(mar = c(3.6, 1, top[["mar"]], 1))
  line_height <- graphics::strheight("Mg", "inches", cex = 1) * 1.25
  # Names no smaller than about 6 points.
  smallest <- min(0.8, 0.5 / cex)
  fits <- max(1, floor(graphics::par("pin")[2] / (line_height * smallest)))
  shown <- seq_len(min(length(values), fits))
  values <- values[shown]
  names <- names[shown]
  colours <- rep_len(colours, length(values))[shown]
  names_cex <- min(0.8, graphics::par("pin")[2] / length(values) / line_height)
  # Room on the left for the longest name.
  left <- max(graphics::strwidth(names, "inches", cex = names_cex)) + 0.12
  mai <- graphics::par("mai")
  graphics::par(mai = c(mai[1], left, mai[3], mai[4]))
  n <- length(values)
  graphics::plot.window(xlim = xlim, ylim = c(0.4, n + 0.6), xaxs = "i", yaxs = "i")
  at <- rev(seq_len(n))
  graphics::rect(pmin(0, values), at - 0.4, pmax(0, values), at + 0.4, col = colours, border = NA)
  graphics::axis(1)
  graphics::mtext(names, side = 2, at = at, line = 0.3, las = 1, adj = 1, cex = names_cex * cex)
  panel_title(style, main(n), xlab, "", line = top[["title"]])
  if (!is.null(legend)) {
    margin_legend(legend$labels, 0.8, fill = legend$fill, border = NA)
  }
  invisible(n)
}

top_title <- function(shown, asked) {
  if (shown < asked) sprintf("Top %d genes (of %d)", shown, asked)
  else sprintf("Top %d genes", shown)
}

# --- Rankings and selections -------------------------------------------------

plot_counts <- function(ranking, top, style, highlight = integer()) {
  run <- ranking_run(ranking)
  table <- as.data.frame(ranking)[seq_len(min(top, nrow(ranking))), , drop = FALSE]
  chosen <- table$index %in% highlight
  colours <- ifelse(chosen, style$col %||% plot_colours[["model"]], plot_colours[["other"]])
  if (!length(highlight)) colours <- style$col %||% plot_colours[["model"]]
  legend <- if (any(chosen)) {
    list(labels = c("selected", "other"),
         fill = c(style$col %||% plot_colours[["model"]], plot_colours[["other"]]))
  }
  asked <- nrow(table)
  name_bars(table$count, labelled_genes(table$gene, table$label), colours, style,
            xlim = c(0, run$parameters$nexperiments * run$parameters$k),
            main = function(n) top_title(n, asked), xlab = "selection count", legend = legend)
}

plot_cv_error <- function(run, style = list(cex = 1)) {
  cv <- cv_error_table(run)
  se <- ifelse(is.na(cv$se), 0, cv$se)
  lower <- pmax(cv$error - se, 0)
  upper <- cv$error + se
  log_axis <- all(cv$gamma > 0) && length(unique(cv$gamma)) > 1
  # Room above for the axis of model sizes.
  start_panel(style, mar = c(3.6, 3.6, 4.6, 1))
  graphics::plot.window(xlim = range(cv$gamma), ylim = range(lower, upper),
                        log = if (log_axis) "x" else "")
  graphics::axis(1)
  graphics::axis(2)
  graphics::box()
  spread <- upper > lower
  if (any(spread)) {
    graphics::arrows(cv$gamma[spread], lower[spread], cv$gamma[spread], upper[spread],
                     angle = 90, code = 3, length = 0.03, col = plot_colours[["spread"]])
  }
  graphics::points(cv$gamma, cv$error, pch = 20, col = style$col %||% plot_colours[["error"]])
  graphics::abline(v = cv$gamma[which.min(cv$error)], lty = 3)
  # At most about six labels on top, spread over the grid in gamma order.
  ordered <- order(cv$gamma)
  shown <- ordered[unique(round(seq(1, length(ordered), length.out = min(6, length(ordered)))))]
  labels <- format(round(cv$genes[shown], 1))
  graphics::axis(3, at = cv$gamma[shown], labels = labels, cex.axis = 0.8, mgp = c(3, 0.5, 0))
  graphics::mtext("genes per fold model (mean)", side = 3, line = 1.7, cex = 0.75 * style$cex)
  main_title(label_of(style, "main", "Error along the gamma grid"), 3)
  graphics::title(xlab = label_of(style, "xlab", "gamma (dotted: lowest error)"),
                  ylab = label_of(style, "ylab", "cross-validated error"), line = 2.4)
  invisible(list(log = log_axis, top_at = cv$gamma[shown], top_labels = labels))
}

# What picked the selected step: the held-out deviance per sample where the
# steps were scored by it (the default mode), else the cross-validated
# error; with each step's standard error and what the step rule compared.
step_scores <- function(selection) {
  steps <- selection$steps
  deviance <- steps$deviance
  scored <- !is.null(deviance) && all(is.finite(deviance))
  value <- if (scored) deviance else steps$error
  se <- steps$se %||% rep(NA_real_, nrow(steps))
  se[!is.finite(se)] <- 0
  lowest <- selection$min_step %||% selection$best_step
  one_se <- isTRUE(selection$step_rule %in% one_se_rules) && length(lowest) == 1 &&
    lowest > 0
  list(value = value, lower = value - se, upper = value + se,
       label = if (scored) "held-out deviance per sample" else "cross-validated error",
       lowest = lowest,
       # The line the rule compares the other steps with.
       bound = if (one_se) value[lowest] + se[lowest])
}

plot_steps <- function(selection, style) {
  steps <- selection$steps
  scores <- step_scores(selection)
  selected <- selection$best_step
  lowest_apart <- selected > 0 && scores$lowest > 0 && scores$lowest != selected
  legend <- c("selected step", if (lowest_apart) "lowest score",
              if (!is.null(scores$bound)) "lowest + 1 SE",
              if (selection$stopped) "stop rule fired")
  start_panel(style, mar = c(3.6, 3.6, 3, 1))
  top <- legend_top(legend_rows(legend, 0.8))
  graphics::par(mar = c(3.6, 3.6, top[["mar"]], 1))
  graphics::plot.window(xlim = range(steps$size), ylim = range(scores$lower, scores$upper))
  graphics::axis(1)
  graphics::axis(2)
  graphics::box()
  spread <- scores$upper > scores$lower
  if (any(spread)) {
    graphics::arrows(steps$size[spread], scores$lower[spread], steps$size[spread],
                     scores$upper[spread], angle = 90, code = 3, length = 0.03,
                     col = plot_colours[["spread"]])
  }
  graphics::lines(steps$size, scores$value, type = "b", pch = 20,
                  col = style$col %||% plot_colours[["error"]])
  if (!is.null(scores$bound)) graphics::abline(h = scores$bound, lty = 2, col = plot_colours[["spread"]])
  if (lowest_apart) {
    graphics::points(scores$lowest, scores$value[scores$lowest], pch = 1, cex = 1.6,
                     col = plot_colours[["model"]])
  }
  if (selected > 0) {
    graphics::abline(v = selected, lty = 3)
    graphics::points(selected, scores$value[selected], pch = 19, col = plot_colours[["model"]],
                     cex = 1.6)
  }
  if (selection$stopped) {
    graphics::points(selection$stop_step, scores$value[selection$stop_step], pch = 4, cex = 1.4)
  }
  main_title(label_of(style, "main", "Forward selection"), top[["title"]])
  graphics::title(xlab = label_of(style, "xlab", "genes in the set"),
                  ylab = label_of(style, "ylab", scores$label), line = 2.4)
  shown <- c(TRUE, lowest_apart, !is.null(scores$bound), selection$stopped)
  margin_legend(legend, 0.8, pch = c(19, 1, NA, 4)[shown], lty = c(0, 0, 2, 0)[shown],
                col = c(plot_colours[["model"]], plot_colours[["model"]], plot_colours[["spread"]],
                        plot_colours[["error"]])[shown],
                pt.cex = c(1.3, 1.3, 1, 1.1)[shown])
}

# --- Fits --------------------------------------------------------------------

plot_weights <- function(fit, top, style) {
  weights <- fit$coefficients
  if (!length(weights)) {
    start_panel(style, mar = c(1, 1, 2.2, 1))
    graphics::title(main = sprintf("No gene in the model at gamma %s", format_number(fit$gamma)))
    return(invisible(0L))
  }
  shown <- weights[order(-abs(weights))][seq_len(min(top, length(weights)))]
  asked <- length(shown)
  name_bars(unname(shown), labelled_genes(names(shown), fit_labels(fit, names(shown))),
            style$col %||% plot_colours[["model"]], style,
            xlim = range(0, shown) + c(-0.04, 0.04) * diff(range(0, shown)),
            main = function(n) {
              if (n < asked) sprintf("Model at gamma %s, top %d of %d", format_number(fit$gamma),
                                     n, asked)
              else sprintf("Model at gamma %s", format_number(fit$gamma))
            }, xlab = "weight")
  graphics::abline(v = 0, col = plot_colours[["other"]])
}

plot_link <- function(fit, style) {
  classes <- fit$classes
  groups <- factor(as.character(fit$y), levels = c(classes$negative, classes$positive))
  link <- unname(fit$link)
  start_panel(style, mar = c(3.6, 3.6, 2.2, 1))
  graphics::plot.window(xlim = c(0.5, 2.5), ylim = range(link, 0))
  graphics::axis(1, at = c(1, 2), labels = levels(groups))
  graphics::axis(2)
  graphics::box()
  # A fixed jitter: the same picture at every call.
  offset <- (seq_along(link) * 0.618034) %% 1 * 0.4 - 0.2
  colours <- style$col %||% c(plot_colours[["negative"]], plot_colours[["positive"]])
  graphics::points(as.integer(groups) + offset, link, pch = 19,
                   col = rep_len(colours, 2)[as.integer(groups)])
  graphics::abline(h = 0, lty = 3)
  main_title(label_of(style, "main", "Training samples"))
  graphics::title(xlab = label_of(style, "xlab", "class"),
                  ylab = label_of(style, "ylab", "decision value (dotted: boundary)"), line = 2.4)
}

# --- Assessments ---------------------------------------------------------------

plot_assessment_error <- function(x, style) {
  fits <- x$fits
  limits <- range(0, fits$inner_error, fits$heldout_error, x$no_information_rate)
  legend <- c("honest error", "no-information", "equal errors")
  start_panel(style, mar = c(3.6, 3.6, 3, 1))
  top <- legend_top(legend_rows(legend, 0.8))
  graphics::par(mar = c(3.6, 3.6, top[["mar"]], 1))
  graphics::plot.window(xlim = limits, ylim = limits)
  graphics::axis(1)
  graphics::axis(2)
  graphics::box()
  graphics::abline(0, 1, lty = 3)
  graphics::abline(h = x$error, col = plot_colours[["model"]])
  graphics::abline(h = x$no_information_rate, lty = 2, col = plot_colours[["spread"]])
  graphics::points(fits$inner_error, fits$heldout_error, pch = 20,
                   col = style$col %||% plot_colours[["error"]])
  main_title(label_of(style, "main", "Inner vs honest error"), top[["title"]])
  graphics::title(xlab = label_of(style, "xlab", "inner CV error (optimistic)"),
                  ylab = label_of(style, "ylab", "held-out error"), line = 2.4)
  margin_legend(legend, 0.8, lty = c(1, 2, 3),
                col = c(plot_colours[["model"]], plot_colours[["spread"]], "black"))
}

# The ROC curve of one repetition's held-out decision values: false and
# true positive rates at every threshold, tied values taking one step.
roc_points <- function(link, positive) {
  thresholds <- sort(unique(link), decreasing = TRUE)
  npos <- sum(positive)
  nneg <- sum(!positive)
  tpr <- vapply(thresholds, function(t) sum(positive & link >= t), numeric(1)) / npos
  fpr <- vapply(thresholds, function(t) sum(!positive & link >= t), numeric(1)) / nneg
  data.frame(fpr = c(0, fpr), tpr = c(0, tpr))
}

roc_table <- function(x) {
  predictions <- x$predictions
  positive <- predictions$actual == x$classes$positive
  curves <- lapply(sort(unique(predictions$repetition)), function(r) {
    rows <- predictions$repetition == r
    if (!any(positive[rows]) || all(positive[rows])) return(NULL)
    cbind(repetition = r, roc_points(predictions$link[rows], positive[rows]))
  })
  do.call(rbind, curves)
}

roc_label <- function(x) {
  sprintf("AUC %s", format(round(x$auc, 3), nsmall = 3))
}

# What each curve of the ROC panel is.
roc_curve_label <- function(x) {
  if (length(x$aucs) > 1) sprintf("%d repetitions", length(x$aucs)) else "held-out"
}

plot_roc <- function(x, style) {
  curves <- roc_table(x)
  legend <- c(roc_curve_label(x), "chance")
  start_panel(style, mar = c(3.6, 3.6, 3, 1))
  top <- legend_top(legend_rows(legend, 0.8))
  graphics::par(mar = c(3.6, 3.6, top[["mar"]], 1))
  graphics::plot.window(xlim = c(0, 1), ylim = c(0, 1))
  graphics::axis(1)
  graphics::axis(2)
  graphics::box()
  graphics::abline(0, 1, lty = 3, col = plot_colours[["spread"]])
  colour <- style$col %||% plot_colours[["model"]]
  for (curve in split(curves, curves$repetition)) {
    graphics::lines(curve$fpr, curve$tpr, type = "s", col = colour, lwd = 1.5)
  }
  main_title(label_of(style, "main", sprintf("Held-out ROC, %s", roc_label(x))),
             top[["title"]])
  graphics::title(xlab = label_of(style, "xlab", "false positive rate"),
                  ylab = label_of(style, "ylab", "true positive rate"), line = 2.4)
  margin_legend(legend, 0.8, lty = c(1, 3), lwd = c(1.5, 1),
                col = c(colour, plot_colours[["spread"]]))
}

plot_assessment_sizes <- function(x, style) {
  sizes <- table(factor(x$fits$size, levels = seq(min(x$fits$size), max(x$fits$size))))
  start_panel(style, mar = c(3.6, 3.6, 2.2, 1))
  graphics::plot.window(xlim = c(0.4, length(sizes) + 0.6), ylim = c(0, max(sizes)),
                        xaxs = "i")
  at <- seq_along(sizes)
  graphics::rect(at - 0.4, 0, at + 0.4, sizes, col = style$col %||% plot_colours[["other"]],
                 border = NA)
  # Every bar drawn named by its size, and whole-number counts of fits.
  drawn <- sizes > 0
  graphics::mtext(names(sizes)[drawn], side = 1, at = at[drawn], line = 0.5,
                  cex = graphics::par("cex.axis") * style$cex)
  graphics::axis(1, at = c(0.4, length(sizes) + 0.6), labels = FALSE, lwd.ticks = 0)
  ticks <- unique(round(pretty(c(0, max(sizes)))))
  graphics::axis(2, at = ticks[ticks <= max(sizes)], las = 1)
  main_title(label_of(style, "main", "Set sizes"))
  graphics::title(xlab = label_of(style, "xlab", "genes selected"),
                  ylab = label_of(style, "ylab", "outer fits"), line = 2.4)
}

plot_assessment_genes <- function(x, top, style) {
  table <- utils::head(x$frequency, top)
  if (!nrow(table)) {
    start_panel(style, mar = c(1, 1, 2.2, 1))
    graphics::title(main = "No gene selected")
    return(invisible(0L))
  }
  asked <- nrow(table)
  name_bars(table$frequency, labelled_genes(table$gene, table$label), style$col %||% plot_colours[["model"]], style,
            xlim = c(0, 1), main = function(n) top_title(n, asked),
            xlab = "share of outer fits")
}
