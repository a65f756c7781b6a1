# ggplot2 versions of the panels of plot(), registered when ggplot2 loads.

utils::globalVariables(c("gamma", "error", "lower", "upper", "gene", "count", "size", "what",
                         "selected", "best", "inner_error", "heldout_error", "frequency",
                         "fpr", "tpr", "curve", "weight", "class", "link", "value", "offset",
                         "score"))

#' ggplot2 plots of brevane results
#'
#' With ggplot2 installed, `autoplot()` draws the panels of [plot()] as
#' ggplots, one ggplot per panel. Without `which`, every panel of `plot()`:
#' combined into one figure when patchwork is installed, else a named list
#' of ggplots (print each, or arrange them yourself). With one panel in
#' `which`, that ggplot; with several, those panels combined or listed.
#' Every line and marker is named in a legend below the panel.
#'
#' The panels, as in [plot()]: for a ranking `"counts"` and `"error"`; for
#' a selection also `"steps"` (only `"steps"` for a selection grown along a
#' given gene order); for a fit `"weights"` and `"link"`; for an assessment
#' `"error"`, `"roc"`, `"sizes"` and `"genes"`.
#'
#' @param object A [findcounts()], [findgenes()], [brevane()],
#'   [brevane_fit()] or [brevane_assess()] result.
#' @param which The panels, in order; by default all of them.
#' @param top Number of genes in the counts, weights or genes panel: a whole
#'   number of at least 1.
#' @param ... Must be empty: an unknown argument is an error naming it.
#' @return A ggplot object for one panel; for several, a patchwork object
#'   when patchwork is installed, else a named list of ggplot objects.
#' @examplesIf requireNamespace("ggplot2", quietly = TRUE)
#' data(golub)
#' ranking <- findcounts(golub$x[, 1:300], golub$y, nexperiments = 3, ngammas = 8)
#' ggplot2::autoplot(ranking, which = "counts")
#' ggplot2::autoplot(ranking, which = "error")
#' ggplot2::autoplot(ranking)
#' @name brevane-autoplot
NULL

#' @rdname brevane-autoplot
#' @exportS3Method ggplot2::autoplot
autoplot.brevane_ranking <- function(object, which = c("counts", "error"), top = 20, ...) {
  call <- sys.call()
  check_method_dots(call, list(...))
  which <- check_choices(which, "which", c("counts", "error"), call)
  top <- check_whole_number(top, "top", 1, call = call)
  gg_panels(which, function(panel) {
    switch(panel,
      counts = gg_counts(object, top),
      error = gg_error(ranking_run(object))
    )
  })
}

#' @rdname brevane-autoplot
#' @exportS3Method ggplot2::autoplot
autoplot.brevane_selection <- function(object, which = c("counts", "error", "steps"), top = 20,
                                       ...) {
  call <- sys.call()
  check_method_dots(call, list(...))
  along_order <- !inherits(object$ranking, "brevane_ranking")
  if (along_order && missing(which)) which <- "steps"
  which <- check_choices(which, "which", c("counts", "error", "steps"), call)
  top <- check_whole_number(top, "top", 1, call = call)
  if (along_order && any(which != "steps")) {
    abort_input(sprintf(paste(
      "`which` = \"%s\" needs a findcounts() ranking; this selection was grown along a",
      "given gene order."), which[which != "steps"][1]), call)
  }
  gg_panels(which, function(panel) {
    switch(panel,
      counts = gg_counts(object$ranking, top, highlight = object$genes),
      error = gg_error(ranking_run(object$ranking)),
      steps = gg_steps(object)
    )
  })
}

#' @rdname brevane-autoplot
#' @exportS3Method ggplot2::autoplot
autoplot.brevane_fit <- function(object, which = c("weights", "link"), top = 20, ...) {
  call <- sys.call()
  check_method_dots(call, list(...))
  which <- check_choices(which, "which", c("weights", "link"), call)
  top <- check_whole_number(top, "top", 1, call = call)
  if ("link" %in% which) check_training_samples(object, call)
  gg_panels(which, function(panel) {
    switch(panel,
      weights = gg_weights(object, top),
      link = gg_link(object)
    )
  })
}

#' @rdname brevane-autoplot
#' @exportS3Method ggplot2::autoplot
autoplot.brevane_assessment <- function(object, which = c("error", "roc", "sizes", "genes"),
                                        top = 20, ...) {
  call <- sys.call()
  check_method_dots(call, list(...))
  which <- check_choices(which, "which", c("error", "roc", "sizes", "genes"), call)
  top <- check_whole_number(top, "top", 1, call = call)
  gg_panels(which, function(panel) {
    switch(panel,
      error = gg_assessment_error(object),
      roc = gg_roc(object),
      sizes = gg_assessment_sizes(object),
      genes = gg_assessment_genes(object, top)
    )
  })
}

# One ggplot for one panel; several combined by patchwork when it is
# installed, else listed by name.
gg_panels <- function(which, draw) {
  plots <- stats::setNames(lapply(which, draw), which)
  if (length(plots) == 1) return(plots[[1]])
  if (requireNamespace("patchwork", quietly = TRUE)) return(patchwork::wrap_plots(plots))
  plots
}

gg_theme <- function() {
  ggplot2::theme_bw() +
    ggplot2::theme(legend.position = "bottom", legend.box = "vertical",
                   legend.title = ggplot2::element_blank(),
                   legend.spacing.y = ggplot2::unit(0, "pt"),
                   legend.margin = ggplot2::margin(0, 0, 0, 0),
                   plot.title = ggplot2::element_text(face = "bold"))
}

# Gene names small enough for `n` bars on a panel a few inches tall.
gene_text <- function(n) ggplot2::element_text(size = max(5, min(9, 140 / n)))

gg_bars <- function(table, value, fill, title, xlab, colours = NULL, labels = NULL) {
  # A gene's label beside its ID, as `ID (label)`.
  names <- labelled_genes(as.character(table$gene), table$label)
  table$gene <- factor(names, levels = rev(names))
  table$value <- table[[value]]
  table$fill <- fill
  plot <- ggplot2::ggplot(table, ggplot2::aes(x = value, y = gene, fill = fill)) +
    ggplot2::geom_col() +
    ggplot2::labs(x = xlab, y = NULL, title = title) +
    gg_theme() + ggplot2::theme(axis.text.y = gene_text(nrow(table)))
  if (is.null(colours)) {
    plot + ggplot2::scale_fill_identity()
  } else {
    plot + ggplot2::scale_fill_manual(values = colours, labels = labels, breaks = names(colours))
  }
}

gg_counts <- function(ranking, top, highlight = integer()) {
  table <- as.data.frame.brevane_ranking(ranking)[seq_len(min(top, nrow(ranking))), ,
                                                  drop = FALSE]
  title <- sprintf("Top %d genes", nrow(table))
  if (!length(highlight)) {
    return(gg_bars(table, "count", plot_colours[["model"]], title, "selection count"))
  }
  selected <- ifelse(table$index %in% highlight, "selected", "other")
  gg_bars(table, "count", selected, title, "selection count",
          colours = c(selected = plot_colours[["model"]], other = plot_colours[["other"]]),
          labels = c(selected = "selected", other = "other"))
}

gg_error <- function(run) {
  cv <- cv_error_table(run)
  se <- ifelse(is.na(cv$se), 0, cv$se)
  cv$lower <- pmax(cv$error - se, 0)
  cv$upper <- cv$error + se
  best <- data.frame(gamma = cv$gamma[which.min(cv$error)], what = "lowest mean error")
  plot <- ggplot2::ggplot(cv, ggplot2::aes(x = gamma, y = error)) +
    ggplot2::geom_errorbar(ggplot2::aes(ymin = lower, ymax = upper,
                                        colour = "one standard error"), width = 0) +
    ggplot2::geom_point(ggplot2::aes(colour = "mean over experiments")) +
    ggplot2::geom_vline(data = best, ggplot2::aes(xintercept = gamma, linetype = what)) +
    ggplot2::scale_colour_manual(values = c(`mean over experiments` = plot_colours[["error"]],
                                            `one standard error` = plot_colours[["spread"]])) +
    ggplot2::scale_linetype_manual(values = c(`lowest mean error` = 3)) +
    ggplot2::labs(x = "gamma", y = "cross-validated error",
                  title = "Error along the gamma grid") +
    gg_theme() + ggplot2::guides(colour = ggplot2::guide_legend(ncol = 1))
  if (all(cv$gamma > 0)) plot <- plot + ggplot2::scale_x_log10()
  plot
}

gg_steps <- function(selection) {
  steps <- as.data.frame.brevane_selection(selection)
  scores <- step_scores(selection)
  steps$score <- scores$value
  steps$lower <- scores$lower
  steps$upper <- scores$upper
  marks <- data.frame(size = integer(), score = numeric(), what = character())
  mark <- function(step, what) {
    data.frame(size = steps$size[step], score = steps$score[step], what = what)
  }
  if (selection$best_step > 0) marks <- rbind(marks, mark(selection$best_step, "selected step"))
  if (scores$lowest > 0 && scores$lowest != selection$best_step) {
    marks <- rbind(marks, mark(scores$lowest, "lowest score"))
  }
  if (selection$stopped) marks <- rbind(marks, mark(selection$stop_step, "stop rule fired"))
  plot <- ggplot2::ggplot(steps, ggplot2::aes(x = size, y = score)) +
    ggplot2::geom_errorbar(ggplot2::aes(ymin = lower, ymax = upper),
                           colour = plot_colours[["spread"]], width = 0.2) +
    ggplot2::geom_line(colour = plot_colours[["error"]]) +
    ggplot2::geom_point(colour = plot_colours[["error"]], size = 1.5) +
    ggplot2::geom_point(data = marks, ggplot2::aes(colour = what, shape = what), size = 3) +
    ggplot2::scale_colour_manual(values = c(`selected step` = plot_colours[["model"]],
                                            `lowest score` = plot_colours[["model"]],
                                            `stop rule fired` = plot_colours[["error"]])) +
    ggplot2::scale_shape_manual(values = c(`selected step` = 19, `lowest score` = 1,
                                           `stop rule fired` = 4)) +
    ggplot2::labs(x = "genes in the set", y = scores$label, title = "Forward selection",
                  colour = NULL, shape = NULL) +
    gg_theme()
  if (!is.null(scores$bound)) {
    bound <- data.frame(score = scores$bound, what = "lowest + 1 SE")
    plot <- plot +
      ggplot2::geom_hline(data = bound, ggplot2::aes(yintercept = score, linetype = what),
                          colour = plot_colours[["spread"]]) +
      ggplot2::scale_linetype_manual(values = c(`lowest + 1 SE` = 2), name = NULL)
  }
  plot
}

gg_weights <- function(fit, top) {
  weights <- fit$coefficients
  title <- sprintf("Model at gamma %s", format_number(fit$gamma))
  if (!length(weights)) {
    return(ggplot2::ggplot() + ggplot2::labs(title = paste("No gene in the", title)) +
             gg_theme())
  }
  shown <- weights[order(-abs(weights))][seq_len(min(top, length(weights)))]
  table <- data.frame(gene = names(shown), weight = unname(shown))
  table$label <- fit_labels(fit, names(shown))
  gg_bars(table, "weight", plot_colours[["model"]], title, "weight") +
    ggplot2::geom_vline(xintercept = 0, colour = plot_colours[["other"]])
}

gg_link <- function(fit) {
  classes <- fit$classes
  table <- data.frame(
    class = factor(as.character(fit$y), levels = c(classes$negative, classes$positive)),
    link = unname(fit$link)
  )
  # A fixed jitter: the same picture at every call.
  table$offset <- (seq_len(nrow(table)) * 0.618034) %% 1 * 0.4 - 0.2
  boundary <- data.frame(link = 0, what = "decision boundary")
  colours <- stats::setNames(c(plot_colours[["negative"]], plot_colours[["positive"]]),
                             levels(table$class))
  ggplot2::ggplot(table, ggplot2::aes(x = as.integer(class) + offset, y = link)) +
    ggplot2::geom_hline(data = boundary, ggplot2::aes(yintercept = link, linetype = what)) +
    ggplot2::geom_point(ggplot2::aes(colour = class)) +
    ggplot2::scale_colour_manual(values = colours) +
    ggplot2::scale_linetype_manual(values = c(`decision boundary` = 3)) +
    ggplot2::scale_x_continuous(breaks = c(1, 2), labels = levels(table$class)) +
    ggplot2::labs(x = "class", y = "decision value", title = "Training samples") +
    gg_theme()
}

gg_assessment_error <- function(object) {
  fits <- object$fits
  limits <- range(0, fits$inner_error, fits$heldout_error, object$no_information_rate)
  lines <- data.frame(what = c("honest error", "no-information rate"),
                      error = c(object$error, object$no_information_rate))
  ggplot2::ggplot(fits, ggplot2::aes(x = inner_error, y = heldout_error)) +
    ggplot2::geom_abline(ggplot2::aes(slope = 1, intercept = 0, linetype = "equal errors",
                                      colour = "equal errors")) +
    ggplot2::geom_hline(data = lines, ggplot2::aes(yintercept = error, linetype = what,
                                                   colour = what)) +
    ggplot2::geom_point(colour = plot_colours[["error"]]) +
    # One name for both scales, so that their legends merge into one.
    ggplot2::scale_linetype_manual(name = "lines",
                                   values = c(`honest error` = 1, `no-information rate` = 2,
                                              `equal errors` = 3)) +
    ggplot2::scale_colour_manual(name = "lines",
                                 values = c(`honest error` = plot_colours[["model"]],
                                            `no-information rate` = plot_colours[["spread"]],
                                            `equal errors` = "black")) +
    ggplot2::coord_equal(xlim = limits, ylim = limits) +
    ggplot2::labs(x = "inner CV error (optimistic)", y = "held-out error",
                  title = "Inner vs honest error") +
    gg_theme() + ggplot2::guides(colour = ggplot2::guide_legend(ncol = 1),
                                 linetype = ggplot2::guide_legend(ncol = 1))
}

gg_roc <- function(object) {
  curves <- roc_table(object)
  curves$curve <- if (length(object$aucs) > 1) {
    sprintf("repetition %d, AUC %s", curves$repetition,
            format(round(object$aucs[curves$repetition], 3), nsmall = 3))
  } else {
    "held-out samples"
  }
  chance <- data.frame(what = "chance")
  ggplot2::ggplot(curves, ggplot2::aes(x = fpr, y = tpr)) +
    ggplot2::geom_abline(data = chance, ggplot2::aes(slope = 1, intercept = 0, linetype = what),
                         colour = plot_colours[["spread"]]) +
    ggplot2::geom_step(ggplot2::aes(colour = curve), direction = "vh") +
    ggplot2::scale_linetype_manual(values = c(chance = 3)) +
    ggplot2::scale_colour_manual(values = stats::setNames(
      grDevices::colorRampPalette(c(plot_colours[["model"]], "darkorange3"))(
        length(unique(curves$curve))), sort(unique(curves$curve)))) +
    ggplot2::coord_equal(xlim = c(0, 1), ylim = c(0, 1)) +
    ggplot2::labs(x = "false positive rate", y = "true positive rate",
                  title = "Held-out ROC", subtitle = roc_label(object)) +
    gg_theme() + ggplot2::guides(colour = ggplot2::guide_legend(ncol = 1))
}

gg_assessment_sizes <- function(object) {
  ggplot2::ggplot(object$fits, ggplot2::aes(x = factor(size))) +
    ggplot2::geom_bar(fill = plot_colours[["other"]]) +
    ggplot2::scale_y_continuous(breaks = function(limits) unique(round(pretty(limits)))) +
    ggplot2::labs(x = "genes selected", y = "outer fits", title = "Set sizes") +
    gg_theme()
}

gg_assessment_genes <- function(object, top) {
  table <- utils::head(object$frequency, top)
  if (!nrow(table)) {
    return(ggplot2::ggplot() + ggplot2::labs(title = "No gene selected") + gg_theme())
  }
  gg_bars(table, "frequency", plot_colours[["model"]], sprintf("Top %d genes", nrow(table)),
          "share of outer fits") +
    ggplot2::scale_x_continuous(limits = c(0, 1))
}
