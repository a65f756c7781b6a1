# Everyday generics for selections and fits: as.data.frame(), fitted(),
# nobs(), and broom's tidy()/glance() and ggplot2's autoplot() when those
# packages are installed (registered when their generics' packages load).

#' @importFrom stats fitted nobs
NULL

utils::globalVariables(c("gamma", "error", "lower", "upper", "gene", "count", "size",
                         "selected", "best", "inner_error", "heldout_error", "frequency"))

#' Tables, fitted values and sample counts of brevane results
#'
#' `as.data.frame()` of a selection is its `steps` table with a logical
#' column `best` (the best step); of a fit, its model's genes with their
#' column `index` and `weight`. `fitted()` gives the model's predictions of
#' its training samples (`type` as in [predict.brevane_fit()], by default
#' the probability of the positive class, as [stats::glm()]'s); `nobs()`
#' the number of samples a result was fitted on.
#'
#' @param x,object A [findgenes()] or [brevane()] selection, a
#'   [brevane_fit()] fit, or (for `nobs()`) a [findcounts()] ranking.
#' @param row.names,optional As in [as.data.frame()]; `row.names` must be
#'   `NULL`.
#' @param type For `fitted()`: `"response"` (the default), `"link"` or
#'   `"class"`.
#' @param ... Must be empty: an unknown argument is an error naming it.
#' @return A data.frame; a numeric vector or factor; a whole number.
#' @examples
#' data(golub)
#' fit <- brevane_fit(golub$x, golub$y, gamma = 5)
#' as.data.frame(fit)
#' head(fitted(fit))
#' nobs(fit)
#' @name brevane-tables
NULL

#' @rdname brevane-tables
#' @export
as.data.frame.brevane_selection <- function(x, row.names = NULL, optional = FALSE, ...) {
  check_table_arguments(sys.call(), row.names, list(...))
  steps <- x$steps
  steps$best <- steps$size == x$best_step
  steps
}

#' @rdname brevane-tables
#' @export
as.data.frame.brevane_fit <- function(x, row.names = NULL, optional = FALSE, ...) {
  check_table_arguments(sys.call(), row.names, list(...))
  data.frame(gene = names(x$genes), index = unname(x$genes),
             weight = unname(x$coefficients), stringsAsFactors = FALSE)
}

check_table_arguments <- function(call, row.names, dots) {
  check_method_dots(call, dots)
  if (!is.null(row.names)) abort_input("`row.names` must be NULL.", call)
}

#' @rdname brevane-tables
#' @export
fitted.brevane_fit <- function(object, type = c("response", "link", "class"), ...) {
  call <- sys.call()
  check_method_dots(call, list(...))
  type <- check_choice(type, "type", c("response", "link", "class"), call,
                       aliases = c(prob = "response"))
  predict.brevane_fit(object, type = type)
}

#' @rdname brevane-tables
#' @export
fitted.brevane_selection <- function(object, type = c("response", "link", "class"), ...) {
  call <- sys.call()
  check_method_dots(call, list(...))
  type <- check_choice(type, "type", c("response", "link", "class"), call,
                       aliases = c(prob = "response"))
  predict.brevane_fit(selection_model(object, call), type = type)
}

#' @rdname brevane-tables
#' @export
nobs.brevane_fit <- function(object, ...) {
  check_method_dots(sys.call(), list(...))
  object$nsamples
}

#' @rdname brevane-tables
#' @export
nobs.brevane_selection <- function(object, ...) {
  check_method_dots(sys.call(), list(...))
  object$nsamples
}

#' @rdname brevane-tables
#' @export
nobs.brevane_ranking <- function(object, ...) {
  check_method_dots(sys.call(), list(...))
  ranking_run(object)$nsamples
}

# --- broom ---------------------------------------------------------------

# broom's tables are tibbles; tibble comes with broom.
as_broom_table <- function(table) {
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(table) else table
}

#' broom-style summaries of brevane results
#'
#' With broom (or its generics) installed, `tidy()` and `glance()` work on
#' brevane results: `tidy()` of a fit gives one row per term (`term`,
#' `estimate`: the intercept and the model's gene weights), of a selection
#' one row per step (as [as.data.frame.brevane_selection()]), of a ranking
#' one row per gene; `glance()` gives one row of the result's facts. They
#' return tibbles.
#'
#' @param x A [brevane_fit()], [findgenes()] or [findcounts()] result.
#' @param ... Must be empty: an unknown argument is an error naming it.
#' @return A tibble (a data.frame without the tibble package).
#' @examplesIf requireNamespace("broom", quietly = TRUE)
#' data(golub)
#' fit <- brevane_fit(golub$x, golub$y, gamma = 5)
#' broom::tidy(fit)
#' broom::glance(fit)
#' @name brevane-broom
NULL

#' @rdname brevane-broom
#' @exportS3Method generics::tidy
tidy.brevane_fit <- function(x, ...) {
  check_method_dots(sys.call(), list(...))
  weights <- coef.brevane_fit(x)
  as_broom_table(data.frame(term = names(weights), estimate = unname(weights),
                            stringsAsFactors = FALSE))
}

#' @rdname brevane-broom
#' @exportS3Method generics::glance
glance.brevane_fit <- function(x, ...) {
  check_method_dots(sys.call(), list(...))
  as_broom_table(data.frame(
    gamma = x$gamma, genes = length(x$coefficients), nobs = x$nsamples,
    training_error = mean(as.character(predict.brevane_fit(x, type = "class")) !=
                            as.character(x$y)),
    tolerance = x$tolerance
  ))
}

#' @rdname brevane-broom
#' @exportS3Method generics::tidy
tidy.brevane_selection <- function(x, ...) {
  check_method_dots(sys.call(), list(...))
  as_broom_table(as.data.frame.brevane_selection(x))
}

#' @rdname brevane-broom
#' @exportS3Method generics::glance
glance.brevane_selection <- function(x, ...) {
  check_method_dots(sys.call(), list(...))
  as_broom_table(data.frame(
    best_step = x$best_step, best_error = x$best_error, best_gamma = x$best_gamma,
    steps = nrow(x$steps), stopped = x$stopped, stop_step = x$stop_step,
    model_genes = if (is.null(x$model)) NA_integer_ else length(x$model$coefficients),
    nobs = x$nsamples
  ))
}

#' @rdname brevane-broom
#' @exportS3Method generics::tidy
tidy.brevane_ranking <- function(x, ...) {
  check_method_dots(sys.call(), list(...))
  as_broom_table(as.data.frame.brevane_ranking(x))
}

#' @rdname brevane-broom
#' @exportS3Method generics::glance
glance.brevane_ranking <- function(x, ...) {
  check_method_dots(sys.call(), list(...))
  run <- ranking_run(x)
  p <- run$parameters
  as_broom_table(data.frame(
    genes = run$ngenes, selected = sum(x$count > 0), nobs = run$nsamples,
    nexperiments = p$nexperiments, k = p$k, ngammas = p$ngammas,
    mean_best_error = mean(run$best_error, na.rm = TRUE)
  ))
}

# --- ggplot2 -------------------------------------------------------------

#' ggplot2 plots of rankings and selections
#'
#' With ggplot2 installed, `autoplot()` draws one panel of [plot()] as a
#' ggplot: `"counts"` (the top genes' selection counts, the best step's
#' genes in the selection's colour), `"error"` (the cross-validated error
#' along the gamma grid, gamma on a log axis when every gamma is positive)
#' or, for a selection, `"steps"` (the error of each step).
#'
#' @param object A [findcounts()], [findgenes()] or [brevane()] result.
#' @param which The panel: for a ranking `"counts"` (default) or `"error"`;
#'   for a selection also `"steps"` (its default).
#' @param top Number of genes in the counts panel: a whole number of at
#'   least 1.
#' @param ... Must be empty: an unknown argument is an error naming it.
#' @return A ggplot object.
#' @examplesIf requireNamespace("ggplot2", quietly = TRUE)
#' data(golub)
#' ranking <- findcounts(golub$x[, 1:300], golub$y, nexperiments = 3, ngammas = 8)
#' ggplot2::autoplot(ranking)
#' ggplot2::autoplot(ranking, which = "error")
#' @name brevane-autoplot
NULL

#' @rdname brevane-autoplot
#' @exportS3Method ggplot2::autoplot
autoplot.brevane_ranking <- function(object, which = c("counts", "error"), top = 20, ...) {
  call <- sys.call()
  check_method_dots(call, list(...))
  which <- check_choice(which, "which", c("counts", "error"), call)
  top <- check_whole_number(top, "top", 1, call = call)
  if (which == "counts") gg_counts(object, top) else gg_error(ranking_run(object))
}

#' @rdname brevane-autoplot
#' @exportS3Method ggplot2::autoplot
autoplot.brevane_selection <- function(object, which = c("steps", "counts", "error"), top = 20,
                                       ...) {
  call <- sys.call()
  check_method_dots(call, list(...))
  which <- check_choice(which, "which", c("steps", "counts", "error"), call)
  top <- check_whole_number(top, "top", 1, call = call)
  if (which != "steps" && !inherits(object$ranking, "brevane_ranking")) {
    abort_input(sprintf(paste(
      "`which` = \"%s\" needs a findcounts() ranking; this selection was grown along a",
      "given gene order."), which), call)
  }
  switch(which,
    steps = gg_steps(object),
    counts = gg_counts(object$ranking, top, highlight = object$genes),
    error = gg_error(ranking_run(object$ranking))
  )
}

gg_counts <- function(ranking, top, highlight = integer()) {
  table <- as.data.frame.brevane_ranking(ranking)[seq_len(min(top, nrow(ranking))), ,
                                                  drop = FALSE]
  table$gene <- factor(table$gene, levels = rev(table$gene))
  table$selected <- table$index %in% highlight
  ggplot2::ggplot(table, ggplot2::aes(x = count, y = gene, fill = selected)) +
    ggplot2::geom_col() +
    ggplot2::scale_fill_manual(values = c(`FALSE` = plot_colours[["other"]],
                                          `TRUE` = plot_colours[["model"]]),
                               labels = c(`FALSE` = "other", `TRUE` = "selected"), name = NULL) +
    ggplot2::labs(x = "selection count", y = NULL, title = sprintf("Top %d genes", nrow(table)))
}

gg_error <- function(run) {
  cv <- cv_error_table(run)
  se <- ifelse(is.na(cv$se), 0, cv$se)
  cv$lower <- pmax(cv$error - se, 0)
  cv$upper <- cv$error + se
  plot <- ggplot2::ggplot(cv, ggplot2::aes(x = gamma, y = error)) +
    ggplot2::geom_errorbar(ggplot2::aes(ymin = lower, ymax = upper),
                           colour = plot_colours[["spread"]], width = 0) +
    ggplot2::geom_point(colour = plot_colours[["error"]]) +
    ggplot2::geom_vline(xintercept = cv$gamma[which.min(cv$error)], linetype = 3) +
    ggplot2::labs(x = "gamma", y = "cross-validated error rate",
                  title = "Error along the gamma grid")
  if (all(cv$gamma > 0)) plot <- plot + ggplot2::scale_x_log10()
  plot
}

gg_steps <- function(selection) {
  steps <- as.data.frame.brevane_selection(selection)
  ggplot2::ggplot(steps, ggplot2::aes(x = size, y = error)) +
    ggplot2::geom_line(colour = plot_colours[["error"]]) +
    ggplot2::geom_point(ggplot2::aes(colour = best), size = 2.5) +
    ggplot2::scale_colour_manual(values = c(`FALSE` = plot_colours[["error"]],
                                            `TRUE` = plot_colours[["model"]]),
                                 labels = c(`FALSE` = "step", `TRUE` = "best step"),
                                 name = NULL) +
    ggplot2::labs(x = "genes in the set", y = "cross-validated error rate",
                  title = "Forward selection")
}

#' @rdname brevane-autoplot
#' @details For an assessment ([brevane_assess()]) the panels are those of
#'   its [plot()]: `"error"` (each outer fit's inner, optimistic error
#'   against its held-out error, with the honest error and the
#'   no-information rate), `"sizes"` (genes selected per outer fit) and
#'   `"genes"` (the `top` genes selected most often).
#' @exportS3Method ggplot2::autoplot
autoplot.brevane_assessment <- function(object, which = c("error", "sizes", "genes"), top = 20,
                                        ...) {
  call <- sys.call()
  check_method_dots(call, list(...))
  which <- check_choice(which, "which", c("error", "sizes", "genes"), call)
  top <- check_whole_number(top, "top", 1, call = call)
  fits <- object$fits
  switch(which,
    error = {
      limits <- range(0, fits$inner_error, fits$heldout_error, object$no_information_rate)
      ggplot2::ggplot(fits, ggplot2::aes(x = inner_error, y = heldout_error)) +
        ggplot2::geom_abline(slope = 1, intercept = 0, linetype = 3) +
        ggplot2::geom_hline(yintercept = object$error, colour = plot_colours[["model"]]) +
        ggplot2::geom_hline(yintercept = object$no_information_rate, linetype = 2,
                            colour = plot_colours[["spread"]]) +
        ggplot2::geom_point(colour = plot_colours[["error"]]) +
        ggplot2::coord_equal(xlim = limits, ylim = limits) +
        ggplot2::labs(x = "inner cross-validated error (optimistic)",
                      y = "held-out error of the outer fit", title = "Inner vs honest error")
    },
    sizes = ggplot2::ggplot(fits, ggplot2::aes(x = size)) +
      ggplot2::geom_bar(fill = plot_colours[["other"]]) +
      ggplot2::labs(x = "genes selected", y = "outer fits", title = "Set sizes"),
    genes = {
      table <- utils::head(object$frequency, top)
      table$gene <- factor(table$gene, levels = rev(table$gene))
      ggplot2::ggplot(table, ggplot2::aes(x = frequency, y = gene)) +
        ggplot2::geom_col(fill = plot_colours[["model"]]) +
        ggplot2::labs(x = "share of outer fits selecting the gene", y = NULL,
                      title = sprintf("Top %d genes", nrow(table)))
    }
  )
}
