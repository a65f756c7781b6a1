# Covariates: sample variables (batch, sex, age) in every model without a
# penalty, as the bias is. They are coded as R codes a model's terms
# (model.matrix(), treatment contrasts) without an intercept column, since
# the bias is the intercept; numeric terms are centred in the default mode.
# The coding (the terms, each factor's levels, the centres) goes with every
# model, so that predict() codes new samples the same way.

# The covariates of a run from the user's `covariates`: NULL for none, or a
# "brevane_covariates" list: `matrix` (samples x coded terms, as the fits
# read it), `coding` (what predict() needs to code new samples) and
# `variables` (the sample variables used).
check_covariates <- function(covariates, x, problem, frame, call) {
  if (is.null(covariates)) return(NULL)
  if (!isTRUE(frame$center) && !isTRUE(frame$standardize)) {
    abort_input(paste(
      "`covariates` cannot be used in the exact mode (center = FALSE, standardize = FALSE",
      "or exact = TRUE), whose fits have no unpenalised terms but the bias; use the default",
      "mode (center = TRUE)."), call)
  }
  # Covariates coded already (an assessment's inner runs get the rows of
  # their training samples, coded on all samples).
  if (inherits(covariates, "brevane_covariates")) {
    if (nrow(covariates$matrix) != problem$nsamples) {
      abort_input(sprintf(
        "`covariates` must have one row per sample: %d rows for the %d samples of `x`.",
        nrow(covariates$matrix), problem$nsamples), call)
    }
    return(covariates)
  }
  code_sample_covariates(covariates, x, problem, call)
}

# The covariates coded on all samples of `x`, whatever the mode.
code_sample_covariates <- function(covariates, x, problem, call) {
  data <- covariate_data(covariates, x, problem, call)
  coded <- code_covariates(data$frame, data$formula, problem$samples, call)
  warn_one_class_levels(data$frame, coded$variables, problem, call)
  coded
}

# A level of a factor whose samples are all of one class separates the
# classes: the model's weight of it grows until the tolerance stops it, and
# the model predicts those samples from the level alone.
warn_one_class_levels <- function(frame, variables, problem, call) {
  classes <- ifelse(problem$labels == 1L, problem$classes$positive, problem$classes$negative)
  for (name in intersect(variables, names(frame))) {
    column <- frame[[name]]
    if (is.numeric(column)) next
    per_level <- tapply(classes, as.character(column), function(c) length(unique(c)))
    alone <- names(per_level)[per_level == 1]
    if (length(alone)) {
      warn_brevane("brevane_covariate_separation", sprintf(paste(
        "`covariates` column `%s` has %s whose samples are all of one class: the model",
        "tells those samples' class from the covariate alone (its weight grows until",
        "`tolerance` stops it), and only the other samples say which genes are chosen."), name,
        paste0(if (length(alone) > 1) "levels " else "level ",
               paste(sprintf("'%s'", alone), collapse = ", "))), call)
    }
  }
  invisible()
}

# The covariates' variables as a data.frame with one row per sample, and
# the formula of their terms.
covariate_data <- function(covariates, x, problem, call) {
  if (inherits(covariates, "formula")) {
    if (length(covariates) != 2) {
      abort_input(sprintf(paste(
        "`covariates` must be a one-sided formula such as ~ batch + sex; got %s."),
        deparse1(covariates)), call)
    }
    samples <- sample_variables(x)
    if (is.null(samples)) {
      abort_input(paste(
        "`covariates` as a formula names columns of the samples' data (colData() or pData()),",
        "so `x` must be an ExpressionSet or SummarizedExperiment; for a matrix give",
        "`covariates` as a data.frame with one row per sample."), call)
    }
    used <- all.vars(covariates)
    if ("." %in% used) used <- union(setdiff(used, "."), names(samples))
    absent <- setdiff(used, names(samples))
    if (length(absent)) {
      abort_input(sprintf(paste(
        "`covariates` names %s, not a column of the samples' data (colData() or pData());",
        "it has %s."), quote_names(absent), quote_names(names(samples), 20)), call)
    }
    return(list(frame = samples[, used, drop = FALSE], formula = covariates))
  }
  if (is.matrix(covariates) && !is.list(covariates)) covariates <- as.data.frame(covariates)
  if (!is.data.frame(covariates)) {
    abort_input(sprintf(paste(
      "`covariates` must be a data.frame with one row per sample or a one-sided formula",
      "over the samples' data (~ batch + sex); got %s."), describe_value(covariates)), call)
  }
  covariates <- as.data.frame(covariates)  # a tibble or DataFrame as a plain data.frame
  if (nrow(covariates) != problem$nsamples) {
    abort_input(sprintf(
      "`covariates` must have one row per sample: %d rows for the %d samples of `x`.",
      nrow(covariates), problem$nsamples), call)
  }
  if (ncol(covariates) == 0) abort_input("`covariates` has no columns.", call)
  covariates <- rows_in_sample_order(covariates, problem$samples, call)
  names <- names(covariates)
  if (any(is.na(names) | names == "") || anyDuplicated(names)) {
    abort_input("`covariates` must have a name for each column, each once.", call)
  }
  formula <- stats::as.formula(paste("~", paste(sprintf("`%s`", names), collapse = " + ")),
                               env = baseenv())
  list(frame = covariates, formula = formula)
}

# colData() or pData() of a Bioconductor object as a data.frame, or NULL.
sample_variables <- function(x) {
  if (inherits(x, "SummarizedExperiment")) {
    return(as.data.frame(SummarizedExperiment::colData(x)))
  }
  if (inherits(x, "ExpressionSet")) return(Biobase::pData(x))
  NULL
}

# Rows named by sample follow the samples' order; unnamed rows are taken in
# order.
rows_in_sample_order <- function(covariates, samples, call) {
  rows <- attr(covariates, "row.names")
  if (is.null(samples) || is.integer(rows)) return(covariates)
  if (identical(rownames(covariates), samples)) return(covariates)
  if (!setequal(rownames(covariates), samples)) {
    abort_input(sprintf(paste(
      "`covariates` has row names that are not the samples' names: %s is not a sample",
      "of `x`. Name its rows by sample, or leave them unnamed to take them in order."),
      quote_names(setdiff(rownames(covariates), samples), 5)), call)
  }
  covariates[samples, , drop = FALSE]
}

# Characters and logicals are factors, as model.matrix() treats them; the
# other columns must be numbers.
as_covariate_columns <- function(frame, call) {
  for (name in names(frame)) {
    column <- frame[[name]]
    if (is.character(column) || is.logical(column)) {
      frame[[name]] <- factor(column)
    } else if (!is.factor(column) && !is.numeric(column)) {
      abort_input(sprintf(
        "`covariates` column `%s` must be a factor, character, logical or numeric; got %s.",
        name, describe_value(column)), call)
    }
  }
  frame
}

code_covariates <- function(frame, formula, samples, call) {
  for (name in names(frame)) {
    missing <- is.na(frame[[name]])
    if (any(missing)) {
      where <- if (is.null(samples)) which(missing) else sprintf("'%s'", samples[missing])
      abort_input(sprintf(paste(
        "`covariates` column `%s` has %d missing value%s (sample%s %s%s); every sample needs",
        "a value."), name, sum(missing), if (sum(missing) == 1) "" else "s",
        if (sum(missing) == 1) "" else "s", paste(utils::head(where, 5), collapse = ", "),
        if (sum(missing) > 5) ", ..." else ""), call)
    }
  }
  frame <- as_covariate_columns(frame, call)
  frame <- droplevels(frame)
  terms <- stats::delete.response(stats::terms(formula, data = frame))
  attr(terms, "intercept") <- 1L  # the bias is the intercept: treatment contrasts for all
  # A transformed variable (log(age), poly(age, 2)) would be recomputed on
  # new samples, some of them from the new samples' own values: only
  # variables and their interactions are coded the same way twice.
  variables <- gsub("^`|`$", "", rownames(attr(terms, "factors")))
  transformed <- setdiff(variables, names(frame))
  if (length(transformed)) {
    abort_input(sprintf(paste(
      "`covariates` must name variables of the samples' data and their interactions",
      "(~ batch + age + batch:sex); %s is not one. Transform the variable into a column of",
      "its own first."), quote_names(transformed)), call)
  }
  environment(terms) <- baseenv()
  factors <- names(frame)[vapply(frame, is.factor, logical(1))]
  used <- all.vars(terms)
  for (name in intersect(factors, used)) {
    if (nlevels(frame[[name]]) < 2) {
      abort_input(sprintf(paste(
        "`covariates` column `%s` has the one value '%s' for every sample: a constant says",
        "nothing the intercept does not."), name, levels(frame[[name]])), call)
    }
  }
  levels <- lapply(frame[intersect(factors, used)], levels)
  matrix <- covariate_matrix(terms, levels, frame, call)
  if (ncol(matrix) == 0) abort_input("`covariates` has no terms.", call)
  constant <- apply(matrix, 2, function(column) all(column == column[1]))
  if (any(constant)) {
    abort_input(sprintf(paste(
      "`covariates` term %s is the same for every sample: a constant says nothing the",
      "intercept does not."), quote_names(colnames(matrix)[constant])), call)
  }
  if (qr(cbind(1, matrix))$rank < ncol(matrix) + 1) {
    abort_input(sprintf(paste(
      "`covariates` terms %s are collinear (one is a combination of the others and the",
      "intercept): drop a variable that another determines."),
      quote_names(colnames(matrix))), call)
  }
  # Terms of numeric variables alone are centred; a factor's 0/1 columns
  # keep their coding.
  numeric_column <- covariate_numeric_columns(terms, levels, attr(matrix, "assign"))
  centres <- stats::setNames(ifelse(numeric_column, colMeans(matrix), 0), colnames(matrix))
  coding <- list(formula = stats::formula(terms), levels = levels, terms = colnames(matrix),
                 centres = centres)
  structure(list(matrix = centred_covariates(matrix, centres), coding = coding,
                 variables = used), class = "brevane_covariates")
}

# The coded terms (without the intercept) of the samples in `frame`, with
# factors on the given levels.
covariate_matrix <- function(terms, levels, frame, call) {
  for (name in names(levels)) frame[[name]] <- factor(as.character(frame[[name]]),
                                                      levels = levels[[name]])
  model <- stats::model.frame(terms, frame, na.action = stats::na.pass)
  contrasts <- stats::setNames(rep(list("contr.treatment"), length(levels)), names(levels))
  matrix <- stats::model.matrix(terms, model, contrasts.arg = if (length(levels)) contrasts)
  keep <- colnames(matrix) != "(Intercept)"
  assign <- attr(matrix, "assign")[keep]
  matrix <- matrix[, keep, drop = FALSE]
  attr(matrix, "contrasts") <- NULL
  rownames(matrix) <- NULL
  storage.mode(matrix) <- "double"
  attr(matrix, "assign") <- assign
  matrix
}

# Whether each coded column comes from numeric variables alone (assign:
# model.matrix()'s term of each column).
covariate_numeric_columns <- function(terms, levels, assign) {
  factor_table <- attr(terms, "factors")
  numeric_term <- vapply(seq_len(ncol(factor_table)), function(term) {
    variables <- rownames(factor_table)[factor_table[, term] > 0]
    used <- unlist(lapply(variables, function(v) all.vars(str2lang(v))))
    !any(used %in% names(levels))
  }, logical(1))
  numeric_term[assign]
}

centred_covariates <- function(matrix, centres) {
  terms <- colnames(matrix)
  centred <- matrix(0, nrow(matrix), ncol(matrix), dimnames = list(NULL, terms))
  for (j in seq_along(terms)) centred[, j] <- matrix[, j] - centres[[terms[j]]]
  centred
}

# The covariates of new samples coded as the model's: `covariates` a
# data.frame (one row per sample), or NULL to take the model's variables
# from the samples' data of `newx` (an ExpressionSet or
# SummarizedExperiment).
new_covariates <- function(coding, covariates, newx, nsamples, samples, call) {
  variables <- unique(c(all.vars(coding$formula), names(coding$levels)))
  if (is.null(covariates)) {
    data <- sample_variables(newx)
    if (is.null(data) || !all(variables %in% names(data))) {
      abort_input(sprintf(paste(
        "The model is adjusted for %s: give `covariates`, a data.frame with %s for each new",
        "sample%s."), quote_names(coding$terms), quote_names(variables),
        if (is.null(data)) "" else ", or an ExpressionSet or SummarizedExperiment that has them"),
        call)
    }
    covariates <- data
  } else if (inherits(covariates, "formula")) {
    data <- sample_variables(newx)
    if (is.null(data)) {
      abort_input(paste(
        "`covariates` as a formula needs `newx` to be an ExpressionSet or",
        "SummarizedExperiment; give a data.frame with one row per new sample."), call)
    }
    covariates <- data
  }
  if (is.matrix(covariates) && !is.list(covariates)) covariates <- as.data.frame(covariates)
  if (!is.data.frame(covariates)) {
    abort_input(sprintf(paste(
      "`covariates` must be a data.frame with one row per new sample; got %s."),
      describe_value(covariates)), call)
  }
  covariates <- as.data.frame(covariates)
  if (nrow(covariates) != nsamples) {
    abort_input(sprintf(
      "`covariates` must have one row per new sample: %d rows for %d samples.",
      nrow(covariates), nsamples), call)
  }
  covariates <- rows_in_sample_order(covariates, samples, call)
  absent <- setdiff(variables, names(covariates))
  if (length(absent)) {
    abort_input(sprintf("`covariates` lacks %s, which the model is adjusted for.",
                        quote_names(absent)), call)
  }
  frame <- covariates[variables]
  for (name in variables) {
    column <- frame[[name]]
    if (anyNA(column)) {
      abort_input(sprintf("`covariates` column `%s` has missing values; every sample needs one.",
                          name), call)
    }
    if (name %in% names(coding$levels)) {
      unseen <- setdiff(unique(as.character(column)), coding$levels[[name]])
      if (length(unseen)) {
        abort_input(sprintf(paste(
          "`covariates` column `%s` has %s, not a level the model was trained on (%s): the",
          "model has no weight for it."), name,
          paste(sprintf("'%s'", unseen), collapse = ", "),
          paste(sprintf("'%s'", coding$levels[[name]]), collapse = ", ")), call)
      }
    } else if (!is.numeric(column)) {
      abort_input(sprintf("`covariates` column `%s` must be numeric, as in training; got %s.",
                          name, describe_value(column)), call)
    }
  }
  terms <- stats::delete.response(stats::terms(coding$formula))
  attr(terms, "intercept") <- 1L
  matrix <- covariate_matrix(terms, coding$levels, frame, call)
  centred_covariates(matrix[, coding$terms, drop = FALSE], coding$centres)
}

# Each gene's gradient F_g at the model of the bias and the covariates
# alone, fitted on all samples, in the units of the grid's gammas (as
# bias_only_gradient() without covariates): F_g = sum_s y_s p_s x[s, g],
# with p_s the model's probability of sample s's other class. No gene
# enters a model at a larger gamma.
covariates_only_gradient <- function(problem, frame) {
  covariates <- frame$covariates
  matrix <- if (is.matrix(covariates)) covariates else covariates$matrix
  settings <- list(center = isTRUE(frame$center), standardize = isTRUE(frame$standardize),
                   covariates = matrix)
  # At the default tolerance: a batch of one class drives its weight (and the
  # bias) ever further, and the grid's end needs no more than the runs' own
  # precision.
  model <- fit_gene_set_(problem$x, problem$nsamples, problem$ngenes, problem$labels,
                         integer(), 0, 1e-3, settings)
  link <- drop(matrix %*% model$covariate_weights) - model$bias
  sign <- ifelse(problem$labels == 1L, 1, -1)
  residual <- sign / (1 + exp(sign * link))
  gradient <- if (!isTRUE(problem$held)) {
    drop(crossprod(problem$x, residual))
  } else if (is.matrix(problem$source)) {
    # A dense input is summed as a whole, as when it is the run's matrix.
    values <- if (isTRUE(problem$genes_in_rows)) t(problem$source) else problem$source
    if (!is.double(values)) storage.mode(values) <- "double"
    drop(crossprod(values, residual))
  } else {
    # A held problem's values are read again from its input, a block of
    # genes at a time.
    blocks <- split(seq_len(problem$ngenes), (seq_len(problem$ngenes) - 1L) %/% 1000L)
    unlist(lapply(blocks, function(genes) {
      drop(crossprod(problem_columns(problem, genes), residual))
    }), use.names = FALSE)
  }
  if (isTRUE(frame$standardize)) {
    scale <- problem_frame(problem, settings[c("center", "standardize")])$scale
    gradient <- ifelse(scale == 0, 0, gradient / scale)
  }
  gradient[problem_class_sums(problem)$constant] <- 0
  gradient
}

has_covariates <- function(x) !is.null(x$covariates)

# The coded covariates of some samples (rows) only, as the inner runs of an
# assessment or a stability selection read them: the coding of all samples.
covariate_rows <- function(covariates, rows) {
  if (is.null(covariates)) return(NULL)
  covariates$matrix <- covariates$matrix[rows, , drop = FALSE]
  covariates
}

# "batch (2 terms)" for print() and summary().
describe_adjustment <- function(coding) {
  if (is.null(coding)) return(NULL)
  variables <- all.vars(coding$formula)
  nterms <- length(coding$terms)
  sprintf("%s (%d term%s)", paste(variables, collapse = ", "), nterms,
          if (nterms == 1) "" else "s")
}

# The covariate weights a fit reports, named by term.
covariate_weights <- function(model, covariates) {
  if (is.null(covariates)) return(NULL)
  stats::setNames(as.double(model$covariate_weights), covariates$coding$terms)
}
