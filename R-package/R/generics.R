# Everyday generics for selections and fits: as.data.frame(), fitted(),
# nobs(), and broom's tidy()/glance() and ggplot2's autoplot() when those
# packages are installed (registered when their generics' packages load).

#' @importFrom stats fitted nobs
NULL

utils::globalVariables(c("gamma", "error", "lower", "upper", "gene", "count", "size",
                         "selected", "best", "inner_error", "heldout_error", "frequency"))

#' Tables, fitted values and sample counts of brevane results
#'
#' `as.data.frame()` of a selection is its `steps` table (with each step's
#' standard error `se`) and the logical columns `best` (the step the step
#' rule selected) and `lowest` (the step of the lowest score); of a ranking, its genes in ranking order;
#' of a fit (also the `model` of a selection), its signature: one row per
#' term, the intercept first and then the model's genes in column order,
#' with the columns `term` (the gene ID, or `(Intercept)`), `kind`
#' (`"intercept"` or `"gene"`; later kinds of term, such as covariates, will
#' come as rows of their own kind), `label` (the gene's label, `NA` where
#' none), `index` (its column in the training data), `weight` (the
#' intercept or the gene's weight on the scale of the data) and `center`
#' and `scale` (the gene's centre and scale in the frame the model was
#' fitted in; see [write_signature()], which writes this table with the
#' model's classes and settings). With gene labels (`gene_labels` in
#' [findcounts()]), the tables of rankings and selections have a `label`
#' column after `gene`. So `data.frame()`, `write.csv()` and other
#' functions that take tables take the results too. `fitted()` gives the model's predictions of
#' its training samples (`type` as in [predict.brevane_fit()], by default
#' the probability of the positive class, as [stats::glm()]'s); `nobs()`
#' the number of samples a result was fitted on.
#'
#' @param x,object A [findgenes()] or [brevane()] selection, a
#'   [brevane_fit()] fit, or (for `nobs()` and `as.data.frame()`) a
#'   [findcounts()] ranking.
#' @param row.names,optional As in [as.data.frame()]: `row.names` `NULL`
#'   or one name per row; the column names need no change, so `optional`
#'   changes nothing.
#' @param type For `fitted()`: `"response"` (the default), `"link"`,
#'   `"class"` or `"prob"`.
#' @param ... For `as.data.frame()`, only `stringsAsFactors` (`TRUE` turns
#'   the character columns into factors), which [data.frame()] passes on;
#'   otherwise empty. An unknown argument is an error naming it.
#' @return A data.frame; a numeric vector, factor or data.frame; a whole
#'   number.
#' @examples
#' data(golub)
#' fit <- brevane_fit(golub$x, golub$y, gamma = 5)
#' as.data.frame(fit)
#' write.csv(fit, stdout(), row.names = FALSE)
#' head(fitted(fit))
#' nobs(fit)
#' @name brevane-tables
NULL

#' @rdname brevane-tables
#' @export
as.data.frame.brevane_selection <- function(x, row.names = NULL, optional = FALSE, ...) {
  steps <- x$steps
  steps$best <- steps$size == x$best_step
  steps$lowest <- steps$size %in% x$min_step
  result_table(steps, row.names, list(...), sys.call())
}

#' @rdname brevane-tables
#' @export
as.data.frame.brevane_fit <- function(x, row.names = NULL, optional = FALSE, ...) {
  result_table(signature_table(x), row.names, list(...), sys.call())
}

#' @rdname brevane-tables
#' @export
as.data.frame.brevane_ranking <- function(x, row.names = NULL, optional = FALSE, ...) {
  attr(x, "run") <- NULL
  class(x) <- "data.frame"
  result_table(x, row.names, list(...), sys.call())
}

# A result's table with what as.data.frame() documents honoured:
# `row.names` (NULL or one per row) and `stringsAsFactors`, which
# data.frame() and write.table() pass on. The column names are syntactic
# already, so `optional` has nothing to change.
result_table <- function(table, row.names, dots, call) {
  check_method_dots(call, dots, allowed = "stringsAsFactors")
  if (!is.null(dots$stringsAsFactors) &&
      check_flag(dots$stringsAsFactors, "stringsAsFactors", call)) {
    text <- vapply(table, is.character, logical(1))
    table[text] <- lapply(table[text], factor)
  }
  if (!is.null(row.names)) {
    if (!is.atomic(row.names) || length(row.names) != nrow(table) || anyNA(row.names) ||
        anyDuplicated(row.names)) {
      abort_input(sprintf(
        "`row.names` must be NULL or %d unique names, one per row; got %s.", nrow(table),
        describe_value(row.names)), call)
    }
    attr(table, "row.names") <- if (is.numeric(row.names)) {
      as.integer(row.names)
    } else as.character(row.names)
  }
  table
}

#' @rdname brevane-tables
#' @export
fitted.brevane_fit <- function(object, type = c("response", "link", "class", "prob"), ...) {
  call <- sys.call()
  check_method_dots(call, list(...))
  type <- check_choice(type, "type", c("response", "link", "class", "prob"), call)
  predict.brevane_fit(object, type = type)
}

#' @rdname brevane-tables
#' @export
fitted.brevane_selection <- function(object, type = c("response", "link", "class", "prob"),
                                     ...) {
  call <- sys.call()
  check_method_dots(call, list(...))
  type <- check_choice(type, "type", c("response", "link", "class", "prob"), call)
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
#' With broom (or its generics) installed, `tidy()`, `glance()` and
#' `augment()` work on brevane results: `tidy()` of a fit gives one row per
#' term (`term`, `estimate`: the intercept, the model's gene weights and,
#' for a model adjusted for covariates, their terms' weights), of
#' a selection one row per step (as [as.data.frame.brevane_selection()]),
#' of a ranking one row per gene; `glance()` gives one row of the result's
#' facts. They return tibbles.
#'
#' `augment()` of a fit or a selection (its model) gives one row per
#' sample: the columns of `data` (or, with `newdata`, of `newdata` when it
#' is a data.frame, or of the sample data of a Bioconductor `newdata`),
#' `.rownames` where the samples have names, then `.fitted` (the decision
#' value by default, as [broom::augment.glm()] gives the linear predictor),
#' `.resid` for the training samples (deviance residuals by default),
#' `.pred_class` and one `.pred_<class>` column of probabilities per class
#' (as parsnip names them). `augment()` of an assessment ([brevane_assess()])
#' gives its held-out predictions, one row per sample and repetition, in
#' the same columns, joined to the rows of `data` (one per sample) when
#' given.
#'
#' An L1 penalty leaves no standard errors: `conf.int = TRUE` adds the
#' columns `conf.low` and `conf.high` as broom does, as `NA`, and
#' `se_fit = TRUE` a column `.se.fit` of `NA`, so that code written for
#' other models runs; `exponentiate = TRUE` gives the odds ratios
#' `exp(estimate)`.
#'
#' @param x A [brevane_fit()], [findgenes()] or [findcounts()] result (for
#'   `augment()`, a fit, a selection or a [brevane_assess()] assessment).
#' @param conf.int,conf.level Whether to add confidence limits, and their
#'   level (a number between 0 and 1); see Details.
#' @param exponentiate If `TRUE`, the estimates as odds ratios (`exp()`).
#' @param data For `augment()`: a data.frame with one row per training
#'   sample (such as the samples' annotation), whose columns come first.
#' @param newdata For `augment()`: new samples, in any form
#'   [predict.brevane_fit()] takes; `NULL` for the training samples.
#' @param type.predict The `.fitted` column: `"link"` (the decision value)
#'   or `"response"` (the probability of the positive class).
#' @param type.residuals The `.resid` column: `"deviance"`, `"pearson"` or
#'   `"response"` residuals, as [stats::residuals.glm()] defines them.
#' @param se_fit If `TRUE`, a column `.se.fit` (`NA`; see Details).
#' @param ... Must be empty: an unknown argument is an error naming it.
#' @return A tibble (a data.frame without the tibble package).
#' @examplesIf requireNamespace("broom", quietly = TRUE)
#' data(golub)
#' fit <- brevane_fit(golub$x, golub$y, gamma = 5)
#' broom::tidy(fit)
#' broom::tidy(fit, conf.int = TRUE, exponentiate = TRUE)
#' broom::glance(fit)
#' head(broom::augment(fit))
#' broom::augment(fit, newdata = golub$x[1:3, ], type.predict = "response")
#' @name brevane-broom
NULL

#' @rdname brevane-broom
#' @exportS3Method generics::tidy
tidy.brevane_fit <- function(x, conf.int = FALSE, conf.level = 0.95, exponentiate = FALSE,
                             ...) {
  call <- sys.call()
  check_method_dots(call, list(...))
  conf.int <- check_flag(conf.int, "conf.int", call)
  check_conf_level(conf.level, call)
  exponentiate <- check_flag(exponentiate, "exponentiate", call)
  # The covariates' terms follow the genes', as a glm's terms would.
  weights <- coef.brevane_fit(x, covariates = TRUE)
  table <- data.frame(term = names(weights),
                      estimate = unname(if (exponentiate) exp(weights) else weights),
                      stringsAsFactors = FALSE)
  labels <- term_labels(x)
  if (!is.null(labels)) {
    labels <- c(labels, rep(NA_character_, length(x$covariates$weights)))
    table <- cbind(table[1], label = labels, table[-1])
  }
  if (conf.int) {
    table$conf.low <- NA_real_
    table$conf.high <- NA_real_
  }
  as_broom_table(table)
}

check_conf_level <- function(level, call) {
  if (!is_single_number(level) || !(level > 0 && level < 1)) {
    abort_input(sprintf("`conf.level` must be a number between 0 and 1; got %s.",
                        describe_value(level)), call)
  }
  invisible(level)
}

#' @rdname brevane-broom
#' @exportS3Method generics::augment
augment.brevane_fit <- function(x, data = NULL, newdata = NULL,
                                type.predict = c("link", "response"),
                                type.residuals = c("deviance", "pearson", "response"),
                                se_fit = FALSE, ...) {
  augment_fit(x, data, newdata, type.predict, type.residuals, se_fit, list(...), sys.call())
}

#' @rdname brevane-broom
#' @exportS3Method generics::augment
augment.brevane_selection <- function(x, data = NULL, newdata = NULL,
                                      type.predict = c("link", "response"),
                                      type.residuals = c("deviance", "pearson", "response"),
                                      se_fit = FALSE, ...) {
  call <- sys.call()
  augment_fit(selection_model(x, call), data, newdata, type.predict, type.residuals, se_fit,
              list(...), call)
}

#' @rdname brevane-broom
#' @exportS3Method generics::augment
augment.brevane_assessment <- function(x, data = NULL, type.predict = c("link", "response"),
                                       ...) {
  call <- sys.call()
  check_method_dots(call, list(...))
  type.predict <- check_choice(type.predict, "type.predict", c("link", "response"), call)
  predictions <- x$predictions
  link <- predictions$link
  table <- predictions[setdiff(names(predictions), c("predicted", "link"))]
  if (!is.null(data)) {
    data <- check_sample_table(data, x$nsamples, call)
    table <- cbind(data[table$index, , drop = FALSE], table)
    attr(table, "row.names") <- seq_len(nrow(table))
  }
  as_broom_table(cbind(table, prediction_columns(link, type.predict, x$classes)))
}

augment_fit <- function(fit, data, newdata, type.predict, type.residuals, se_fit, dots, call) {
  check_method_dots(call, dots)
  type.predict <- check_choice(type.predict, "type.predict", c("link", "response"), call)
  type.residuals <- check_choice(type.residuals, "type.residuals",
                                 c("deviance", "pearson", "response"), call)
  se_fit <- check_flag(se_fit, "se_fit", call)
  training <- is.null(newdata)
  if (training) {
    link <- check_training_samples(fit, call)$link
    samples <- if (is.null(data)) NULL else check_sample_table(data, fit$nsamples, call)
  } else {
    if (!is.null(data)) {
      abort_input("Give `data` (the training samples) or `newdata`, not both.", call)
    }
    link <- predict.brevane_fit(fit, newdata)
    samples <- sample_table(newdata)
  }
  names <- names(link)
  if (!is.null(samples) && .row_names_info(samples) > 0) names <- row.names(samples)
  # broom's order: the row names, the samples' columns, then the predictions.
  table <- data.frame(row.names = seq_along(link))
  if (!is.null(names)) table$.rownames <- names
  if (!is.null(samples)) {
    attr(samples, "row.names") <- seq_along(link)
    table <- cbind(table, samples)
  }
  predicted <- prediction_columns(unname(link), type.predict, fit$classes)
  if (training) {
    predicted <- cbind(predicted[1], .resid = logistic_residuals(fit, type.residuals),
                       predicted[-1])
  }
  if (se_fit) predicted <- cbind(predicted[1], .se.fit = NA_real_, predicted[-1])
  as_broom_table(cbind(table, predicted))
}

# .fitted, .pred_class and .pred_<class> of decision values.
prediction_columns <- function(link, type, classes) {
  probabilities <- class_probabilities(unname(link), classes)
  names(probabilities) <- paste0(".pred_", names(probabilities))
  cbind(data.frame(.fitted = unname(link_as(link, type, classes)),
                   .pred_class = link_as(unname(link), "class", classes)),
        probabilities)
}

# Residuals of the training samples, with the outcome coded 1 for the
# positive class and 0 for the negative, as residuals.glm() gives them.
logistic_residuals <- function(fit, type) {
  outcome <- as.numeric(as.character(fit$y) == fit$classes$positive)
  link <- unname(fit$link)
  p <- 1 / (1 + exp(-link))
  switch(type,
    response = outcome - p,
    pearson = (outcome - p) / sqrt(p * (1 - p)),
    deviance = {
      signed <- ifelse(outcome == 1, link, -link)
      sign(outcome - p) * sqrt(2 * (pmax(-signed, 0) + log1p(exp(-abs(signed)))))
    }
  )
}

# The samples' own columns of augment()'s new data: a data.frame itself,
# the sample data of a Bioconductor object, nothing for a matrix.
sample_table <- function(newdata) {
  if (is.data.frame(newdata)) return(newdata)
  if (inherits(newdata, "ExpressionSet")) return(Biobase::pData(newdata))
  if (inherits(newdata, "SummarizedExperiment")) {
    return(as.data.frame(SummarizedExperiment::colData(newdata)))
  }
  NULL
}

check_sample_table <- function(data, nsamples, call) {
  if (!is.data.frame(data) || nrow(data) != nsamples) {
    abort_input(sprintf(
      "`data` must be a data.frame with one row per training sample (%d); got %s.",
      nsamples, if (is.data.frame(data)) sprintf("%d rows", nrow(data)) else describe_value(data)),
      call)
  }
  as.data.frame(data)
}

#' @rdname brevane-broom
#' @exportS3Method generics::glance
glance.brevane_fit <- function(x, ...) {
  check_method_dots(sys.call(), list(...))
  as_broom_table(data.frame(
    gamma = x$gamma, genes = length(x$coefficients), nobs = x$nsamples,
    training_error = if (is.null(x$link)) NA_real_ else {
      mean(as.character(predict.brevane_fit(x, type = "class")) != as.character(x$y))
    },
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
    step_rule = x$step_rule, min_step = x$min_step, steps = nrow(x$steps), stopped = x$stopped, stop_step = x$stop_step,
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
