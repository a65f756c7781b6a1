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
