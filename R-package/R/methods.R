# print(), summary(), coef() and predict() for rankings, selections and fits.

#' @importFrom stats coef predict
NULL

format_number <- function(x, digits = 4) sprintf(paste0("%.", digits, "g"), x)

class_line <- function(classes) {
  sizes <- classes$sizes
  sprintf("%s (positive class, %d samples) vs %s (%d samples)", classes$positive,
          sizes[[classes$positive]], classes$negative, sizes[[classes$negative]])
}

grid_line <- function(parameters) {
  sprintf("%d gammas from %s to %s%s", parameters$ngammas, format_number(parameters$gamma_min),
          format_number(parameters$gamma_max),
          if (isTRUE(parameters$grid_derived)) " (derived from the data)" else "")
}

# --- brevane_ranking -------------------------------------------------------

#' @export
`[.brevane_ranking` <- function(x, ...) {
  attr(x, "run") <- NULL
  class(x) <- "data.frame"
  x[...]
}

#' @export
as.data.frame.brevane_ranking <- function(x, ...) {
  attr(x, "run") <- NULL
  class(x) <- "data.frame"
  x
}

# Mean, standard deviation and standard error over the experiments of the
# validation error at each grid point.
cv_error_table <- function(run) {
  errors <- run$errors
  n <- nrow(errors)
  sds <- if (n > 1) apply(errors, 2, stats::sd) else rep(NA_real_, ncol(errors))
  data.frame(
    gamma = run$grid,
    error = colMeans(errors),
    sd = sds,
    se = sds / sqrt(n),
    best_in = tabulate(run$best_grid_point[!is.na(run$best_grid_point)], ncol(errors))
  )
}

#' Print and summarise a gene ranking
#'
#' @param x,object A [findcounts()] result.
#' @param n Number of top genes to show.
#' @param ... Not used.
#' @return `print()` returns `x` invisibly. `summary()` returns a
#'   `summary.brevane_ranking` list with the settings, the `cv` table (per
#'   grid point: `gamma`, mean validation `error` over the experiments, its
#'   `sd` and `se`, and in how many experiments it was the best) and the
#'   `top` genes.
#' @export
print.brevane_ranking <- function(x, n = 10, ...) {
  run <- ranking_run(x)
  p <- run$parameters
  selected <- sum(x$count > 0)
  cat(sprintf("<brevane_ranking> %d genes, %d selected at least once\n", run$ngenes, selected))
  cat(sprintf("%d samples: %s\n", run$nsamples, class_line(run$classes)))
  cat(sprintf("%d x %d-fold cross-validation, %s\n", p$nexperiments, p$k, grid_line(p)))
  chosen <- table(factor(format_number(run$best_gamma), levels = format_number(run$grid)))
  chosen <- chosen[chosen > 0]
  cat(sprintf("Best gamma of the experiments: %s\n",
              paste(sprintf("%s (%d)", names(chosen), chosen), collapse = ", ")))
  cat(sprintf("\nTop %d genes (count out of %d fold fits):\n", min(n, nrow(x)),
              p$nexperiments * p$k))
  print(as.data.frame(x)[seq_len(min(n, nrow(x))), , drop = FALSE], row.names = FALSE)
  invisible(x)
}

#' @rdname print.brevane_ranking
#' @export
summary.brevane_ranking <- function(object, n = 20, ...) {
  run <- ranking_run(object)
  structure(list(
    parameters = run$parameters,
    nsamples = run$nsamples,
    ngenes = run$ngenes,
    classes = run$classes,
    selected = sum(object$count > 0),
    cv = cv_error_table(run),
    top = as.data.frame(object)[seq_len(min(n, nrow(object))), , drop = FALSE]
  ), class = "summary.brevane_ranking")
}

#' @export
print.summary.brevane_ranking <- function(x, ...) {
  p <- x$parameters
  cat(sprintf("Gene ranking: %d genes, %d samples: %s\n", x$ngenes, x$nsamples,
              class_line(x$classes)))
  cat(sprintf("%d x %d-fold cross-validation, tolerance %s, %s\n", p$nexperiments, p$k,
              format_number(p$tolerance), grid_line(p)))
  cat("\nValidation error along the grid (mean over experiments):\n")
  print(x$cv, row.names = FALSE, digits = 4)
  cat(sprintf("\n%d genes selected at least once; the top %d:\n", x$selected, nrow(x$top)))
  print(x$top, row.names = FALSE)
  invisible(x)
}

# --- brevane_selection -----------------------------------------------------

model_line <- function(selection) {
  switch(selection$model_source,
    final = sprintf("final model of the run, fitted on all samples at gamma %s",
                    format_number(selection$model$gamma)),
    refit = sprintf(paste(
      "the stop rule did not fire within %d steps, so there is no final model;",
      "the model is the best step's genes refitted on all samples at gamma %s"),
      selection$maxgenes, format_number(selection$model$gamma)),
    "none (no step had a cross-validated error)")
}

# What the error of a selection is, and where the honest one comes from.
optimistic_note <- function() {
  paste0("  (the cross-validated error of the selection is optimistic: the genes were\n",
         "  ranked and chosen on the same samples; brevane_assess() estimates the error\n",
         "  of the whole selection on samples it did not see)\n")
}

#' Print and summarise a gene selection
#'
#' The error they show is the cross-validated error of the selection: it is
#' optimistic, since the genes were ranked and chosen on the same samples.
#' [brevane_assess()] estimates the honest error.
#'
#' @param x,object A [findgenes()] or [brevane()] result.
#' @param ... Not used.
#' @return `print()` returns `x` invisibly; `summary()` returns a
#'   `summary.brevane_selection` list with the `steps` table, the best step,
#'   the stop rule's outcome and the model's coefficients.
#' @export
print.brevane_selection <- function(x, ...) {
  cat(sprintf("<brevane_selection> forward selection in ranking order, %d steps run\n",
              nrow(x$steps)))
  cat(sprintf("%d samples, %d genes: %s\n", x$nsamples, x$ngenes, class_line(x$classes)))
  cat(if (x$stopped) {
    sprintf("Stop rule: fired at step %d (four worse steps in a row)\n", x$stop_step)
  } else {
    sprintf("Stop rule: did not fire within %d steps\n", x$maxgenes)
  })
  if (x$best_step > 0) {
    cat(sprintf("Best step: %d gene%s, cross-validated error %s at gamma %s\n", x$best_step,
                if (x$best_step > 1) "s" else "", format_number(x$best_error),
                format_number(x$best_gamma)))
    cat(optimistic_note())
    cat(sprintf("Genes: %s\n", paste(names(x$genes), collapse = ", ")))
  }
  cat(sprintf("Model: %s\n", model_line(x)))
  if (!is.null(x$model)) print_coefficients(x$model)
  invisible(x)
}

#' @rdname print.brevane_selection
#' @export
summary.brevane_selection <- function(object, ...) {
  structure(list(
    steps = object$steps,
    best_step = object$best_step,
    best_error = object$best_error,
    best_gamma = object$best_gamma,
    genes = object$genes,
    stopped = object$stopped,
    stop_step = object$stop_step,
    maxgenes = object$maxgenes,
    parameters = object$parameters,
    classes = object$classes,
    model_source = object$model_source,
    model_line = model_line(object),
    coefficients = if (!is.null(object$model)) coef(object$model)
  ), class = "summary.brevane_selection")
}

#' @export
print.summary.brevane_selection <- function(x, ...) {
  p <- x$parameters
  cat(sprintf("Forward selection: %d x %d-fold cross-validation, %s\n", p$nexperiments, p$k,
              grid_line(p)))
  cat("\nSteps (error: cross-validated error rate at the step's best gamma):\n")
  steps <- x$steps
  steps$best <- ifelse(steps$size == x$best_step, "*", "")
  print(steps, row.names = FALSE, digits = 4)
  cat(if (x$stopped) {
    sprintf("\nThe stop rule fired at step %d.\n", x$stop_step)
  } else {
    sprintf("\nThe stop rule did not fire within %d steps.\n", x$maxgenes)
  })
  if (x$best_step > 0) {
    cat(sprintf("Cross-validated error of the selection: %s at step %d.\n",
                format_number(x$best_error), x$best_step))
    cat(optimistic_note())
  }
  cat(sprintf("Model: %s\n", x$model_line))
  if (!is.null(x$coefficients)) {
    cat("Coefficients:\n")
    print(x$coefficients, digits = 4)
  }
  invisible(x)
}

# --- brevane_fit -----------------------------------------------------------

print_coefficients <- function(fit, n = 20) {
  weights <- fit$coefficients
  shown <- weights[order(-abs(weights))][seq_len(min(n, length(weights)))]
  cat(sprintf("%d gene%s in the model; intercept %s (decision value = intercept + x . w)\n",
              length(weights), if (length(weights) == 1) "" else "s",
              format_number(fit$intercept)))
  if (length(shown)) {
    print(data.frame(gene = names(shown), weight = unname(shown)), row.names = FALSE,
          digits = 4)
    if (length(weights) > n) cat(sprintf("... and %d more\n", length(weights) - n))
  }
}

#' Print and summarise a fitted model
#'
#' @param x,object A [brevane_fit()] result (also the `model` of a
#'   selection).
#' @param ... Not used.
#' @return `print()` returns `x` invisibly; `summary()` returns a
#'   `summary.brevane_fit` list with the coefficients and the training
#'   confusion table and error rate.
#' @export
print.brevane_fit <- function(x, ...) {
  cat(sprintf("<brevane_fit> L1-penalised logistic regression at gamma %s\n",
              format_number(x$gamma)))
  cat(sprintf("%d samples, %d genes: %s\n", x$nsamples, x$ngenes, class_line(x$classes)))
  print_coefficients(x)
  invisible(x)
}

#' @rdname print.brevane_fit
#' @export
summary.brevane_fit <- function(object, ...) {
  predicted <- predict(object, type = "class")
  actual <- training_classes(object)
  structure(list(
    gamma = object$gamma,
    tolerance = object$tolerance,
    classes = object$classes,
    coefficients = coef(object),
    confusion = table(predicted = predicted, actual = actual),
    training_error = mean(as.character(predicted) != as.character(actual))
  ), class = "summary.brevane_fit")
}

#' @export
print.summary.brevane_fit <- function(x, ...) {
  cat(sprintf("L1-penalised logistic regression at gamma %s (tolerance %s)\n",
              format_number(x$gamma), format_number(x$tolerance)))
  cat(sprintf("Classes: %s\n", class_line(x$classes)))
  cat("\nCoefficients:\n")
  print(x$coefficients, digits = 4)
  cat(sprintf("\nTraining error rate %s:\n", format_number(x$training_error)))
  print(x$confusion)
  invisible(x)
}

training_classes <- function(fit) fit$y

#' Coefficients of a brevane model
#'
#' @param object A [brevane_fit()], [findgenes()] or [brevane()] result.
#' @param all If `TRUE`, the weight of every gene (zero outside the model);
#'   else only the genes in the model.
#' @param ... Not used.
#' @return A named numeric vector: `(Intercept)` (minus the library's bias)
#'   followed by the gene weights. The decision value of a sample is the
#'   intercept plus its expression values times the weights; positive means
#'   the positive class.
#' @export
coef.brevane_fit <- function(object, all = FALSE, ...) {
  weights <- if (isTRUE(all)) object$weights else object$coefficients
  c("(Intercept)" = object$intercept, weights)
}

#' @rdname coef.brevane_fit
#' @export
coef.brevane_selection <- function(object, all = FALSE, ...) {
  coef(selection_model(object), all = all)
}

selection_model <- function(object) {
  if (is.null(object$model)) {
    stop("This selection has no model: cross-validation scored none of its steps.",
         call. = FALSE)
  }
  object$model
}

#' Predict with a brevane model
#'
#' @param object A [brevane_fit()], [findgenes()] or [brevane()] result.
#' @param newx New data in any form the model's `x` could take (samples in
#'   rows for a matrix or data.frame; an `ExpressionSet` or
#'   `SummarizedExperiment` with genes in rows). With column (gene) names its
#'   genes are matched by name, so it may hold only the model's genes;
#'   without names it must have the training data's columns. Missing: the
#'   training samples.
#' @param type `"link"`: the decision value `x . w - bias`, positive for the
#'   positive class; `"response"`: the probability of the positive class,
#'   `1 / (1 + exp(-link))`; `"class"`: a factor of the class labels (the
#'   positive class where the link is positive).
#' @param assay For a Bioconductor `newx`, its assay (as in [findcounts()]).
#' @param ... Not used.
#' @return A numeric vector, or a factor for `type = "class"`, one element
#'   per sample.
#' @export
predict.brevane_fit <- function(object, newx, type = c("link", "response", "class"),
                                assay = NULL, ...) {
  type <- match.arg(type)
  call <- sys.call()
  link <- if (missing(newx)) object$link else new_link(object, newx, assay, call)
  switch(type,
    link = link,
    response = 1 / (1 + exp(-link)),
    class = factor(ifelse(link > 0, object$classes$positive, object$classes$negative),
                   levels = object$classes$levels)
  )
}

#' @rdname predict.brevane_fit
#' @export
predict.brevane_selection <- function(object, newx, type = c("link", "response", "class"),
                                      assay = NULL, ...) {
  model <- selection_model(object)
  if (missing(newx)) return(predict(model, type = type))
  predict(model, newx, type = type, assay = assay)
}

# Decision values of newx, summed as the library sums them.
new_link <- function(fit, newx, assay, call) {
  data <- sample_matrix(newx, assay, call, arg = "newx")
  values <- data$values
  genes <- fit$genes
  if (!is.null(data$genes)) {
    columns <- match(names(genes), data$genes)
    if (anyNA(columns)) {
      abort_input(sprintf("`newx` lacks the model's gene%s %s.",
                          if (sum(is.na(columns)) > 1) "s" else "",
                          quote_names(names(genes)[is.na(columns)])), call)
    }
  } else {
    if (ncol(values) != fit$ngenes) {
      abort_input(sprintf(paste(
        "`newx` has no gene names, so it must have the %d genes of the training data",
        "in their order; it has %d."), fit$ngenes, ncol(values)), call)
    }
    columns <- unname(genes)
  }
  subset <- values[, columns, drop = FALSE]
  check_values(subset, "newx", call)
  link <- call_library(link_values_(subset, nrow(subset), ncol(subset), seq_along(columns),
                                    unname(fit$coefficients), fit$bias), call)
  names(link) <- data$samples
  link
}
