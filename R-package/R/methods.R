# print(), summary(), coef() and predict() for rankings, selections and fits.

#' @importFrom stats coef deviance logLik predict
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
          paste0(switch(parameters$grid %||% "equal", log = ", log-spaced",
                        explicit = ", given as `gammas`", ""),
                 if (isTRUE(parameters$grid_derived)) " (derived from the data)" else ""))
}

# --- brevane_ranking -------------------------------------------------------

#' @export
`[.brevane_ranking` <- function(x, ...) {
  attr(x, "run") <- NULL
  class(x) <- "data.frame"
  x[...]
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
    best_in = tabulate(run$best_grid_point[!is.na(run$best_grid_point)], ncol(errors)),
    genes = colSums(run$model_sizes) / (n * run$parameters$k)
  )
}

#' Print and summarise a gene ranking
#'
#' @param x,object A [findcounts()] result.
#' @param n Number of top genes to show: a whole number of at least 0.
#' @param ... Must be empty: an unknown argument is an error naming it.
#' @return `print()` returns `x` invisibly. `summary()` returns a
#'   `summary.brevane_ranking` list with the settings, the `cv` table (per
#'   grid point: `gamma`, mean validation `error` over the experiments, its
#'   `sd` and `se`, in how many experiments it was the best, and `genes`,
#'   the mean number of genes of the fold models there) and the `top`
#'   genes.
#' @examples
#' data(golub)
#' ranking <- findcounts(golub$x[, 1:300], golub$y, nexperiments = 3, ngammas = 8)
#' ranking
#' print(ranking, n = 5)
#' summary(ranking, n = 5)
#' @export
print.brevane_ranking <- function(x, n = 10, ...) {
  call <- sys.call()
  check_method_dots(call, list(...))
  n <- check_whole_number(n, "n", 0, call = call)
  run <- ranking_run(x)
  p <- run$parameters
  selected <- sum(x$count > 0)
  cat(sprintf("<brevane_ranking> %d genes, %d selected at least once\n", run$ngenes, selected))
  cat(sprintf("%d samples: %s\n", run$nsamples, class_line(run$classes)))
  cat(sprintf("%d x %d-fold cross-validation, %s\n", p$nexperiments, p$k, grid_line(p)))
  cat_adjustment(p$covariates$coding)
  chosen <- table(factor(format_number(run$best_gamma), levels = format_number(run$grid)))
  chosen <- chosen[chosen > 0]
  cat(sprintf("Best gamma of the experiments: %s\n",
              paste(sprintf("%s (%d)", names(chosen), chosen), collapse = ", ")))
  note <- ranking_grid_note(run)
  if (!is.null(note)) cat(strwrap(paste("Note:", note), exdent = 2), sep = "\n")
  cat(sprintf("\nTop %d genes (count out of %d fold fits):\n", min(n, nrow(x)),
              p$nexperiments * p$k))
  print(as.data.frame(x)[seq_len(min(n, nrow(x))), , drop = FALSE], row.names = FALSE)
  invisible(x)
}

#' @rdname print.brevane_ranking
#' @export
summary.brevane_ranking <- function(object, n = 20, ...) {
  call <- sys.call()
  check_method_dots(call, list(...))
  n <- check_whole_number(n, "n", 0, call = call)
  run <- ranking_run(object)
  structure(list(
    parameters = run$parameters,
    nsamples = run$nsamples,
    ngenes = run$ngenes,
    classes = run$classes,
    selected = sum(object$count > 0),
    cv = cv_error_table(run),
    grid_note = ranking_grid_note(run),
    top = as.data.frame(object)[seq_len(min(n, nrow(object))), , drop = FALSE]
  ), class = "summary.brevane_ranking")
}

#' @export
print.summary.brevane_ranking <- function(x, ...) {
  check_method_dots(sys.call(), list(...))
  p <- x$parameters
  cat(sprintf("Gene ranking: %d genes, %d samples: %s\n", x$ngenes, x$nsamples,
              class_line(x$classes)))
  cat(sprintf("%d x %d-fold cross-validation, tolerance %s, %s\n", p$nexperiments, p$k,
              format_number(p$tolerance), grid_line(p)))
  cat_adjustment(p$covariates$coding)
  cat("\nValidation error along the grid (mean over experiments):\n")
  print(x$cv, row.names = FALSE, digits = 4)
  if (!is.null(x$grid_note)) cat(strwrap(paste("Note:", x$grid_note), exdent = 2), sep = "\n")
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
#' @param ... Must be empty: an unknown argument is an error naming it.
#' @return `print()` returns `x` invisibly; `summary()` returns a
#'   `summary.brevane_selection` list with the `steps` table, the best step,
#'   the stop rule's outcome and the model's coefficients.
#' @examples
#' data(golub)
#' selection <- brevane(golub$x[, 1:300], golub$y, nexperiments = 3, ngammas = 8)
#' selection
#' summary(selection)
#' @export
print.brevane_selection <- function(x, ...) {
  check_method_dots(sys.call(), list(...))
  cat(sprintf("<brevane_selection> forward selection in ranking order, %d steps run\n",
              nrow(x$steps)))
  cat(sprintf("%d samples, %d genes: %s\n", x$nsamples, x$ngenes, class_line(x$classes)))
  cat(if (x$stopped) {
    sprintf("Stop rule: fired at step %d (four worse steps in a row)\n", x$stop_step)
  } else {
    sprintf("Stop rule: did not fire within %d steps\n", x$maxgenes)
  })
  if (x$best_step > 0) {
    cat(strwrap(step_rule_line(x), exdent = 2), sep = "\n")
    cat(sprintf("Selected step: %d gene%s, cross-validated error %s at gamma %s\n", x$best_step,
                if (x$best_step > 1) "s" else "", format_number(x$best_error),
                format_number(x$best_gamma)))
    cat(optimistic_note())
    cat(sprintf("Genes: %s\n", paste(labelled_genes(names(x$genes),
                                                    x$gene_labels[x$genes]), collapse = ", ")))
    stability <- selection_stability_line(x)
    if (!is.null(stability)) cat(strwrap(stability, exdent = 2), sep = "\n")
    note <- selection_grid_note(x)
    if (!is.null(note)) cat(strwrap(paste("Note:", note), exdent = 2), sep = "\n")
  }
  cat(sprintf("Model: %s\n", model_line(x)))
  if (!is.null(x$model)) print_coefficients(x$model)
  invisible(x)
}

#' @rdname print.brevane_selection
#' @export
summary.brevane_selection <- function(object, ...) {
  check_method_dots(sys.call(), list(...))
  structure(list(
    steps = object$steps,
    best_step = object$best_step,
    best_error = object$best_error,
    best_gamma = object$best_gamma,
    step_rule = object$step_rule,
    min_step = object$min_step,
    step_rule_line = if (object$best_step > 0) step_rule_line(object),
    genes = object$genes,
    stopped = object$stopped,
    stop_step = object$stop_step,
    maxgenes = object$maxgenes,
    parameters = object$parameters,
    classes = object$classes,
    model_source = object$model_source,
    model_line = model_line(object),
    grid_note = selection_grid_note(object),
    coefficients = if (!is.null(object$model)) coef(object$model),
    coefficient_labels = if (!is.null(object$model)) term_labels(object$model),
    covariates = object$model$covariates
  ), class = "summary.brevane_selection")
}

#' @export
print.summary.brevane_selection <- function(x, ...) {
  check_method_dots(sys.call(), list(...))
  p <- x$parameters
  cat(sprintf("Forward selection: %d x %d-fold cross-validation, %s\n", p$nexperiments, p$k,
              grid_line(p)))
  cat_adjustment(p$covariates$coding)
  cat(paste0("\nSteps (error: cross-validated error rate at the step's best gamma",
             if (!is.null(x$steps$deviance)) "; deviance: held-out deviance per sample there",
             "; se: the standard error of the step's score; *: selected, min: lowest score):\n"))
  steps <- x$steps
  steps$selected <- ifelse(steps$size == x$best_step, "*",
                           ifelse(steps$size %in% x$min_step, "min", ""))
  if (x$best_step > 0 && identical(x$min_step, x$best_step)) {
    steps$selected[x$best_step] <- "* min"
  }
  print(steps, row.names = FALSE, digits = 4)
  cat(if (x$stopped) {
    sprintf("\nThe stop rule fired at step %d.\n", x$stop_step)
  } else {
    sprintf("\nThe stop rule did not fire within %d steps.\n", x$maxgenes)
  })
  if (x$best_step > 0) {
    cat(strwrap(paste0(x$step_rule_line, "."), exdent = 2), sep = "\n")
    cat(sprintf("Cross-validated error of the selection: %s at step %d.\n",
                format_number(x$best_error), x$best_step))
    cat(optimistic_note())
  }
  if (!is.null(x$grid_note)) cat(strwrap(paste("Note:", x$grid_note), exdent = 2), sep = "\n")
  cat(sprintf("Model: %s\n", x$model_line))
  if (!is.null(x$coefficients)) {
    cat("Coefficients:\n")
    print_terms(x$coefficients, x$coefficient_labels)
    print_covariate_weights(x$covariates)
  }
  invisible(x)
}

# The step rules that compare the steps with the lowest score plus its
# standard error.
one_se_rules <- c("1se", "1se_largest", "1se_adaptive")

# The rule that chose the selection's step, and the numbers it compared.
step_rule_line <- function(selection) {
  steps <- selection$steps
  what <- if (!is.null(steps$deviance)) "deviance" else "error"
  score <- steps[[what]]
  lowest <- selection$min_step
  if (selection$step_rule %in% one_se_rules) {
    separated <- selection$step_rule == "1se_adaptive" && isTRUE(steps$error[lowest] == 0)
    line <- sprintf(paste("Step rule: \"%s\", the %s step within one standard error of the",
                          "lowest %s (step %d: %s + %s = %s)"), selection$step_rule,
                    if (selection$step_rule == "1se" || separated) "smallest" else "largest",
                    what, lowest, format_number(score[lowest]), format_number(steps$se[lowest]),
                    format_number(score[lowest] + steps$se[lowest]))
    if (separated) {
      line <- paste(line, "that misclassifies no held-out sample, as the lowest does")
    }
    line
  } else {
    sprintf("Step rule: \"min\", the step of the lowest %s", what)
  }
}

# --- brevane_fit -----------------------------------------------------------

# "Adjusted for: batch (2 terms)", when the run had covariates.
cat_adjustment <- function(coding) {
  if (!is.null(coding)) cat(sprintf("Adjusted for: %s\n", describe_adjustment(coding)))
}

# The adjustment and the covariates' weights (unpenalised, not genes).
print_covariate_weights <- function(coding) {
  if (is.null(coding)) return(invisible())
  cat_adjustment(coding)
  weights <- coding$weights
  cat(strwrap(paste(sprintf("%s %s", names(weights), format_number(weights)), collapse = ", "),
              indent = 2, exdent = 2), sep = "\n")
}

print_coefficients <- function(fit, n = 20) {
  weights <- fit$coefficients
  shown <- weights[order(-abs(weights))][seq_len(min(n, length(weights)))]
  cat(sprintf("%d gene%s in the model; intercept %s (decision value = intercept + x . w)\n",
              length(weights), if (length(weights) == 1) "" else "s",
              format_number(fit$intercept)))
  print_covariate_weights(fit$covariates)
  if (length(shown)) {
    table <- data.frame(gene = names(shown), weight = unname(shown))
    labels <- fit_labels(fit, names(shown))
    if (!is.null(labels)) {
      table <- data.frame(gene = table$gene, label = labels, weight = table$weight)
    }
    print(table, row.names = FALSE, digits = 4)
    if (length(weights) > n) cat(sprintf("... and %d more\n", length(weights) - n))
  }
}

#' Print and summarise a fitted model
#'
#' @param x,object A [brevane_fit()] result (also the `model` of a
#'   selection).
#' @param ... Must be empty: an unknown argument is an error naming it.
#' @return `print()` returns `x` invisibly; `summary()` returns a
#'   `summary.brevane_fit` list with the coefficients and the training
#'   confusion table and error rate.
#' @examples
#' data(golub)
#' fit <- brevane_fit(golub$x, golub$y, gamma = 5)
#' fit
#' summary(fit)
#' @export
print.brevane_fit <- function(x, ...) {
  check_method_dots(sys.call(), list(...))
  cat(sprintf("<brevane_fit> L1-penalised logistic regression at gamma %s\n",
              format_number(x$gamma)))
  if (!is.null(x$source)) {
    cat(sprintf("Read from the signature file '%s' (written by brevane %s)\n", x$source,
                x$brevane_version %||% "?"))
  }
  cat(sprintf("%d samples, %d genes: %s\n", x$nsamples, x$ngenes, class_line(x$classes)))
  print_coefficients(x)
  invisible(x)
}

#' @rdname print.brevane_fit
#' @export
summary.brevane_fit <- function(object, ...) {
  check_method_dots(sys.call(), list(...))
  # A model read from a signature file has no training samples to count.
  training <- !is.null(object$link)
  if (training) {
    predicted <- predict(object, type = "class")
    actual <- training_classes(object)
  }
  structure(list(
    gamma = object$gamma,
    tolerance = object$tolerance,
    classes = object$classes,
    coefficients = coef(object),
    coefficient_labels = term_labels(object),
    covariates = object$covariates,
    confusion = if (training) table(predicted = predicted, actual = actual),
    training_error = if (training) mean(as.character(predicted) != as.character(actual))
  ), class = "summary.brevane_fit")
}

# The labels of coef()'s terms (none for the intercept), or NULL.
term_labels <- function(fit) {
  labels <- fit_labels(fit, names(fit$coefficients))
  if (!is.null(labels)) c(NA_character_, labels)
}

# Coefficients as a named vector, each gene's label beside its ID when the
# model has labels.
print_terms <- function(coefficients, labels) {
  if (!is.null(labels)) names(coefficients) <- labelled_genes(names(coefficients), labels)
  print(coefficients, digits = 4)
}

#' @export
print.summary.brevane_fit <- function(x, ...) {
  check_method_dots(sys.call(), list(...))
  cat(sprintf("L1-penalised logistic regression at gamma %s (tolerance %s)\n",
              format_number(x$gamma), format_number(x$tolerance)))
  cat(sprintf("Classes: %s\n", class_line(x$classes)))
  cat("\nCoefficients:\n")
  print_terms(x$coefficients, x$coefficient_labels)
  print_covariate_weights(x$covariates)
  if (!is.null(x$confusion)) {
    cat(sprintf("\nTraining error rate %s:\n", format_number(x$training_error)))
    print(x$confusion)
  }
  invisible(x)
}

training_classes <- function(fit) fit$y

#' Coefficients of a brevane model
#'
#' @param object A [brevane_fit()], [findgenes()] or [brevane()] result.
#' @param all If `TRUE`, the weight of every gene (zero outside the model);
#'   else only the genes in the model.
#' @param covariates If `TRUE`, the weights of the covariates' terms follow
#'   the genes' (for a model adjusted for covariates; each multiplies its
#'   term's coded value less its centre, see [as.data.frame.brevane_fit()]).
#' @param ... Must be empty: another argument (such as glmnet's `s`) is an
#'   error naming it.
#' @return A named numeric vector: `(Intercept)` (minus the library's bias)
#'   followed by the gene weights. The decision value of a sample is the
#'   intercept plus its expression values times the weights; positive means
#'   the positive class.
#' @examples
#' data(golub)
#' fit <- brevane_fit(golub$x, golub$y, gamma = 5)
#' coef(fit)
#' sum(coef(fit, all = TRUE) != 0)  # the intercept and the model's genes
#' @export
coef.brevane_fit <- function(object, all = FALSE, covariates = FALSE, ...) {
  call <- sys.call()
  check_method_dots(call, list(...))
  all <- check_flag(all, "all", call)
  covariates <- check_flag(covariates, "covariates", call)
  weights <- if (all) object$weights else object$coefficients
  terms <- c("(Intercept)" = object$intercept, weights)
  if (covariates) terms <- c(terms, object$covariates$weights)
  terms
}

#' @rdname coef.brevane_fit
#' @export
coef.brevane_selection <- function(object, all = FALSE, covariates = FALSE, ...) {
  call <- sys.call()
  check_method_dots(call, list(...))
  coef.brevane_fit(selection_model(object, call), all = check_flag(all, "all", call),
                   covariates = check_flag(covariates, "covariates", call))
}

selection_model <- function(object, call = NULL) {
  if (is.null(object[["model"]])) {
    abort_input("`object` has no model: no step had a cross-validated error.", call)
  }
  object$model
}

#' Predict with a brevane model
#'
#' @param object A [brevane_fit()], [findgenes()] or [brevane()] result.
#' @param newx New data in any form the model's `x` could take (samples in
#'   rows for a matrix, data.frame, `Matrix` or `DelayedMatrix`; an
#'   `ExpressionSet` or `SummarizedExperiment` with genes in rows), or one
#'   sample as a numeric vector (named by gene, or in the training data's
#'   gene order). With gene names its genes are matched by name, so it may
#'   hold only the model's genes; without names it must have the training
#'   data's columns. Missing: the training samples. `newdata`, the name
#'   [stats::predict()] and caret use, is accepted for it.
#' @param type `"link"`: the decision value `x . w - bias`, positive for the
#'   positive class; `"response"`: the probability of the positive class,
#'   `1 / (1 + exp(-link))`; `"class"`: a factor of the class labels (the
#'   positive class where the link is positive); `"prob"`: a data.frame of
#'   the probability of each class, one column per class named by it, in
#'   the order of the class levels (as caret's and parsnip's
#'   `type = "prob"`).
#' @param assay For a Bioconductor `newx`, its assay (as in [findcounts()]).
#' @param missing_genes What to do when `newx` lacks some of the model's
#'   genes (by name): `"error"` (the default) names them; `"use_present"`
#'   predicts with the genes present, with a warning (of class
#'   `brevane_missing_genes`) saying how many are missing. Each missing gene
#'   then sits at its centre in the model's frame (see *Missing genes*).
#' @param covariates For a model adjusted for covariates (`covariates` of
#'   [findcounts()]): the new samples' values of them, a data.frame with one
#'   row per sample (named by sample or in their order) and a column for
#'   each variable the model is adjusted for, coded as in training (a level
#'   the model was not trained on is an error). By default (`NULL`) they
#'   are read from the samples' data of an `ExpressionSet` or
#'   `SummarizedExperiment` `newx` when it has them; otherwise they must be
#'   given.
#' @param ... Only `newdata` (see `newx`); any other argument is an error
#'   naming it.
#' @section New studies:
#' A new study's `ExpressionSet` or `SummarizedExperiment` is taken as it
#' is (genes in rows), its genes matched to the model's by name (row
#' names). A plain matrix or data.frame has samples in rows; one whose rows
#' rather than its columns carry the model's gene names is refused with an
#' error saying to transpose it (`t(newx)`).
#'
#' @section Missing genes:
#' The decision value is `intercept + sum_g w_g x_g` over the model's genes.
#' With `missing_genes = "use_present"`, a gene `newx` lacks takes its
#' centre in the model's frame (the `center` column of
#' [as.data.frame.brevane_fit()]): in the default mode its mean over the
#' training samples, so that it adds its average share to every sample's
#' score and the score is the centred model's over the genes present
#' alone; in the exact mode its centre is 0, so the missing genes' terms
#' are left out of the sum. Either way the scores are less certain than
#' with every gene, and more so the larger the missing genes' weights.
#'
#' @return A numeric vector, or a factor for `type = "class"`, one element
#'   per sample, named by sample where the samples have names; a data.frame
#'   with one row per sample for `type = "prob"`.
#' @examples
#' data(golub)
#' fit <- brevane_fit(golub$x[1:30, ], golub$y[1:30], gamma = 5)
#' test <- golub$x[31:38, ]
#' predict(fit, test)
#' predict(fit, test, type = "class")
#' predict(fit, newdata = test, type = "prob")
#' # A study that lacks one of the model's genes.
#' partial <- test[, setdiff(colnames(test), names(coef(fit))[2])]
#' predict(fit, partial, missing_genes = "use_present")
#' @export
predict.brevane_fit <- function(object, newx, type = c("link", "response", "class", "prob"),
                                assay = NULL, ..., missing_genes = c("error", "use_present"),
                                covariates = NULL) {
  call <- sys.call()
  newx <- predict_data(if (missing(newx)) NULL else newx, list(...), call)
  type <- check_choice(type, "type", c("link", "response", "class", "prob"), call)
  missing_genes <- check_choice(missing_genes, "missing_genes", c("error", "use_present"), call)
  link <- if (is.null(newx)) {
    check_training_samples(object, call)$link
  } else new_link(object, newx, assay, call, missing_genes, covariates)
  link_as(link, type, object$classes)
}

#' @rdname predict.brevane_fit
#' @export
predict.brevane_selection <- function(object, newx,
                                      type = c("link", "response", "class", "prob"),
                                      assay = NULL, ...,
                                      missing_genes = c("error", "use_present"),
                                      covariates = NULL) {
  call <- sys.call()
  newx <- predict_data(if (missing(newx)) NULL else newx, list(...), call)
  type <- check_choice(type, "type", c("link", "response", "class", "prob"), call)
  missing_genes <- check_choice(missing_genes, "missing_genes", c("error", "use_present"), call)
  model <- selection_model(object, call)
  if (is.null(newx)) return(predict.brevane_fit(model, type = type))
  link <- new_link(model, newx, assay, call, missing_genes, covariates)
  link_as(link, type, model$classes)
}

# Decision values as predict()'s `type` asks for them.
link_as <- function(link, type, classes) {
  switch(type,
    link = link,
    response = 1 / (1 + exp(-link)),
    class = factor(ifelse(link > 0, classes$positive, classes$negative),
                   levels = classes$levels),
    prob = class_probabilities(link, classes)
  )
}

# One column per class, named by it, in level order; each the probability
# of its class (1 / (1 + exp(link)) for the negative one keeps its small
# values exact, where 1 - p would round them away).
class_probabilities <- function(link, classes) {
  columns <- lapply(classes$levels, function(level) {
    if (level == classes$positive) 1 / (1 + exp(-link)) else 1 / (1 + exp(link))
  })
  names(columns) <- classes$levels
  table <- as.data.frame(lapply(columns, unname), check.names = FALSE,
                         stringsAsFactors = FALSE)
  samples <- names(link)
  if (!is.null(samples) && !anyNA(samples) && !anyDuplicated(samples)) {
    attr(table, "row.names") <- samples
  }
  table
}

#' Deviance and log-likelihood of a fitted model
#'
#' A [brevane_fit()] model (also the model of a [findgenes()] or
#' [brevane()] selection) is a penalised logistic regression; on its
#' training samples its binomial log-likelihood is
#' `sum(log(p[y]))`, with `p[y]` the fitted probability of each sample's
#' own class, and its deviance is `-2` times that (the saturated model of
#' 0/1 outcomes has log-likelihood 0). The penalty is not part of either.
#' `logLik()` counts as degrees of freedom the intercept and the genes in
#' the model (the degrees of freedom of the lasso), so [stats::AIC()] and
#' [stats::BIC()] work too. A ranking or an assessment is no single model:
#' for them both are an error.
#'
#' @param object A [brevane_fit()], [findgenes()] or [brevane()] result.
#' @param ... Must be empty: an unknown argument is an error naming it.
#' @return `deviance()`: a number; `logLik()`: an object of class `logLik`.
#' @examples
#' data(golub)
#' fit <- brevane_fit(golub$x, golub$y, gamma = 5)
#' deviance(fit)
#' logLik(fit)
#' AIC(fit)
#' @name brevane-likelihood
NULL

#' @rdname brevane-likelihood
#' @export
deviance.brevane_fit <- function(object, ...) {
  check_method_dots(sys.call(), list(...))
  check_training_samples(object, sys.call())
  -2 * training_log_likelihood(object)
}

#' @rdname brevane-likelihood
#' @export
deviance.brevane_selection <- function(object, ...) {
  call <- sys.call()
  check_method_dots(call, list(...))
  -2 * training_log_likelihood(selection_model(object, call))
}

#' @rdname brevane-likelihood
#' @export
logLik.brevane_fit <- function(object, ...) {
  check_method_dots(sys.call(), list(...))
  check_training_samples(object, sys.call())
  fit_log_lik(object)
}

#' @rdname brevane-likelihood
#' @export
logLik.brevane_selection <- function(object, ...) {
  call <- sys.call()
  check_method_dots(call, list(...))
  fit_log_lik(selection_model(object, call))
}

#' @rdname brevane-likelihood
#' @export
deviance.brevane_ranking <- function(object, ...) no_single_model(object, "deviance", sys.call())

#' @rdname brevane-likelihood
#' @export
logLik.brevane_ranking <- function(object, ...) no_single_model(object, "logLik", sys.call())

#' @rdname brevane-likelihood
#' @export
deviance.brevane_assessment <- function(object, ...) {
  no_single_model(object, "deviance", sys.call())
}

#' @rdname brevane-likelihood
#' @export
logLik.brevane_assessment <- function(object, ...) {
  no_single_model(object, "logLik", sys.call())
}

# log p(y) of each training sample from its decision value l: -log(1 + exp(-s))
# with s = l for the positive class and -l for the negative, summed. Written
# as max(-s, 0) + log(1 + exp(-|s|)) so that no exp() overflows.
training_log_likelihood <- function(fit) {
  signed <- unname(ifelse(as.character(fit$y) == fit$classes$positive, fit$link, -fit$link))
  -sum(pmax(-signed, 0) + log1p(exp(-abs(signed))))
}

fit_log_lik <- function(fit) {
  structure(training_log_likelihood(fit), nobs = fit$nsamples,
            df = length(fit$coefficients) + 1L, class = "logLik")
}

no_single_model <- function(object, generic, call) {
  what <- if (inherits(object, "brevane_ranking")) {
    "a findcounts() ranking is counts over many fold models"
  } else "a brevane_assess() assessment is many outer fits"
  abort_input(sprintf(paste(
    "`%s()` needs one fitted model, and %s. Use it on a brevane_fit(), or on a",
    "findgenes() or brevane() selection (its final model)."), generic, what), call)
}

# The new data of predict(): `newx`, or `newdata` from the dots (not both),
# NULL for the training samples.
predict_data <- function(newx, dots, call) {
  check_method_dots(call, dots, allowed = "newdata")
  if (!"newdata" %in% names(dots)) return(newx)
  if (!is.null(newx)) {
    abort_input("Give the new data as `newx` or as `newdata`, not both.", call)
  }
  dots$newdata
}

# Decision values of newx, summed as the library sums them; with the
# model's covariates for its samples (see new_covariates()).
new_link <- function(fit, newx, assay, call, missing_genes = "error", covariates = NULL) {
  # One sample as a plain vector: a one-row matrix, its names the genes.
  if ((is.numeric(newx) || is.logical(newx)) && is.null(dim(newx))) {
    newx <- matrix(newx, nrow = 1, dimnames = list(NULL, names(newx)))
  }
  # Of a sparse or delayed matrix only the model's genes are read.
  if (is_matrix_like(newx) && all(names(fit$genes) %in% colnames(newx))) {
    newx <- newx[, names(fit$genes), drop = FALSE]
  }
  data <- sample_matrix(newx, assay, call, arg = "newx")
  values <- data$values
  genes <- fit$genes
  if (!is.null(data$genes)) {
    columns <- match(names(genes), data$genes)
    if (anyNA(columns)) check_not_transposed(newx, genes, columns, call)
  } else {
    if (ncol(values) != fit$ngenes) {
      check_not_transposed(newx, genes, rep(NA_integer_, length(genes)), call)
      abort_input(sprintf(paste(
        "`newx` has no gene names, so it must have the %d genes of the training data",
        "in their order; it has %d."), fit$ngenes, ncol(values)), call)
    }
    columns <- unname(genes)
  }
  subset <- if (anyNA(columns)) {
    with_missing_genes(fit, values, columns, missing_genes, call)
  } else values[, columns, drop = FALSE]
  check_values(subset, "newx", call)
  terms <- link_covariates(fit, covariates, newx, nrow(subset), data$samples, call)
  link <- call_library(link_values_(subset, nrow(subset), ncol(subset), seq_along(columns),
                                    unname(fit$coefficients), fit$bias, terms$matrix,
                                    terms$weights), call)
  names(link) <- data$samples
  link
}

# The coded covariates of new samples and the model's weights of them (none
# for a model without covariates).
link_covariates <- function(fit, covariates, newx, nsamples, samples, call) {
  coding <- fit$covariates
  if (is.null(coding)) {
    if (!is.null(covariates)) {
      abort_input("`covariates` given, but the model is adjusted for no covariates.", call)
    }
    return(list(matrix = double(), weights = double()))
  }
  matrix <- if (inherits(covariates, "brevane_covariates")) {
    if (nrow(covariates$matrix) != nsamples) {
      abort_input(sprintf("`covariates` must have one row per new sample: %d rows for %d samples.",
                          nrow(covariates$matrix), nsamples), call)
    }
    covariates$matrix[, coding$terms, drop = FALSE]
  } else new_covariates(coding, covariates, newx, nsamples, samples, call)
  list(matrix = unname(matrix), weights = unname(as.double(coding$weights[coding$terms])))
}

# The model's genes in new data that lacks some (`columns` NA for them):
# an error naming them, or (`use_present`) the genes present with each
# missing one at its centre in the model's frame, and a warning.
with_missing_genes <- function(fit, values, columns, missing_genes, call) {
  genes <- names(fit$genes)
  missing <- is.na(columns)
  lacks <- sprintf("`newx` lacks %d of the model's %d genes: %s", sum(missing), length(genes),
                   quote_names(genes[missing], 20))
  if (all(missing)) {
    abort_input(sprintf("%s (all of them), so there is nothing to predict with.", lacks), call,
                class = "brevane_missing_genes")
  }
  if (missing_genes == "error") {
    abort_input(sprintf(paste0(
      "%s. missing_genes = \"use_present\" predicts with the %d present, each missing gene",
      " at its centre (see ?predict.brevane_fit)."), lacks, sum(!missing)), call,
      class = "brevane_missing_genes")
  }
  centre <- fit$frame$center %||% stats::setNames(rep(0, length(genes)), genes)
  subset <- matrix(rep(unname(centre), each = nrow(values)), nrow(values), length(genes))
  subset[, !missing] <- values[, columns[!missing], drop = FALSE]
  warn_brevane("brevane_missing_genes", sprintf(paste0(
    "%s; predicting with the %d present, each missing gene at its centre in the model's",
    " frame (%s)."), lacks, sum(!missing),
    if (isTRUE(fit$center)) "its training mean" else "0: its term is left out"), call)
  subset
}

# New data whose rows, not columns, carry the model's genes is the data the
# other way round: say so rather than that its genes are missing.
check_not_transposed <- function(newx, genes, columns, call) {
  rows <- if (inherits(newx, "ExpressionSet") || inherits(newx, "SummarizedExperiment")) {
    colnames(newx)
  } else if (!is.null(dim(newx))) rownames(newx)
  in_rows <- sum(names(genes) %in% rows)
  if (in_rows == 0 || in_rows <= sum(!is.na(columns))) return(invisible())
  bioconductor <- inherits(newx, "ExpressionSet") || inherits(newx, "SummarizedExperiment")
  abort_input(sprintf(paste(
    "`newx` looks transposed: %d of the model's %d genes name its %s, %d its %s.",
    "%s"), in_rows, length(genes), if (bioconductor) "columns" else "rows",
    sum(!is.na(columns)), if (bioconductor) "rows" else "columns",
    if (bioconductor) {
      "An ExpressionSet or SummarizedExperiment has genes in rows and samples in columns."
    } else {
      paste("A matrix or data.frame for predict() has samples in rows and genes in columns,",
            "as the training data: transpose it with t(newx).")
    }), call, class = "brevane_transposed")
}
