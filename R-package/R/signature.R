# A model as one table a colleague can open, and back: its terms (the
# intercept and the genes with their labels, weights and frame) in a CSV or
# TSV file below a few header lines of the model's facts. Numbers are
# written in as few digits as read back to the same double, so a model read
# back predicts bitwise as the one written.

# The centre and scale of each of the model's genes in the frame its fit ran
# in, as the fits computed them from all samples: the gene's mean and its
# standard deviation (standardized) or the common scale (centred only); in
# the exact mode 0 and 1. The weights are on the scale of the data already;
# the frame says what the fit saw, and where predict() puts a missing gene.
model_frame <- function(problem, genes, frame) {
  ids <- problem$genes[genes]
  if (!isTRUE(frame$center) && !isTRUE(frame$standardize)) {
    return(list(center = stats::setNames(rep(0, length(genes)), ids),
                scale = stats::setNames(rep(1, length(genes)), ids)))
  }
  columns <- problem_frame(problem, run_frame(frame))
  list(center = stats::setNames(columns$mean[genes], ids),
       scale = stats::setNames(columns$scale[genes], ids))
}

# The terms of a fit, one row each: the intercept, then the model's genes in
# the order predict() sums them. Later kinds of term (covariates) add rows of
# their own kind.
signature_table <- function(fit) {
  genes <- fit$genes
  ids <- names(genes)
  labels <- fit_labels(fit, ids) %||% rep(NA_character_, length(ids))
  frame <- fit$frame
  table <- data.frame(
    term = c("(Intercept)", ids),
    kind = c("intercept", rep("gene", length(ids))),
    label = c(NA_character_, labels),
    index = c(NA_integer_, as.integer(unname(genes))),
    weight = c(fit$intercept, unname(fit$coefficients)),
    center = c(NA_real_, unname(frame$center %||% rep(NA_real_, length(ids)))),
    scale = c(NA_real_, unname(frame$scale %||% rep(NA_real_, length(ids)))),
    stringsAsFactors = FALSE
  )
  coding <- fit$covariates
  if (is.null(coding)) return(table)
  terms <- coding$terms
  rbind(table, data.frame(
    term = terms,
    kind = rep("covariate", length(terms)),
    label = rep(NA_character_, length(terms)),
    index = rep(NA_integer_, length(terms)),
    weight = unname(coding$weights[terms]),
    center = unname(coding$centres[terms]),
    scale = rep(NA_real_, length(terms)),
    stringsAsFactors = FALSE
  ))
}

# The coding of a model's covariates as two header facts: the formula of
# their terms and each factor's levels in order
# ("variable=level,level;variable=..." with every name URL-encoded).
covariate_facts <- function(coding) {
  if (is.null(coding)) return(character())
  encode <- function(x) vapply(x, utils::URLencode, character(1), reserved = TRUE,
                               USE.NAMES = FALSE)
  levels <- vapply(names(coding$levels), function(name) {
    paste0(encode(name), "=", paste(encode(coding$levels[[name]]), collapse = ","))
  }, character(1), USE.NAMES = FALSE)
  c(covariate_formula = deparse1(coding$formula),
    covariate_levels = paste(levels, collapse = ";"))
}

# The coding back from the facts and the table's covariate rows; NULL when
# the model has none.
covariate_coding <- function(table, facts, weight, bad_file) {
  rows <- table$kind == "covariate"
  if (!any(rows)) return(NULL)
  if (is.null(facts$covariate_formula) || is.null(facts$covariate_levels)) {
    bad_file("it has covariate terms but its header lacks `covariate_formula` or `covariate_levels`")
  }
  formula <- tryCatch(str2lang(facts$covariate_formula), error = function(e) NULL)
  # Only a one-sided formula is read; nothing of the file is evaluated.
  if (!is.call(formula) || !identical(formula[[1]], as.name("~")) || length(formula) != 2) {
    bad_file("`covariate_formula` must be a one-sided formula")
  }
  formula <- stats::as.formula(formula, env = baseenv())
  levels <- list()
  if (nzchar(facts$covariate_levels)) {
    for (piece in strsplit(facts$covariate_levels, ";", fixed = TRUE)[[1]]) {
      parts <- strsplit(piece, "=", fixed = TRUE)[[1]]
      if (length(parts) != 2) bad_file("`covariate_levels` is not readable")
      levels[[utils::URLdecode(parts[1])]] <-
        vapply(strsplit(parts[2], ",", fixed = TRUE)[[1]], utils::URLdecode, character(1),
               USE.NAMES = FALSE)
    }
  }
  terms <- table$term[rows]
  weights <- weight[rows]
  written <- table$center[rows]
  decimal <- "^[-+]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][-+]?[0-9]+)?$"
  if (anyNA(terms) || anyDuplicated(terms)) bad_file("its covariate terms must be named, each once")
  if (anyNA(written) || !all(grepl(decimal, written))) {
    bad_file("`center` must be a number for every covariate term")
  }
  centres <- as.numeric(written)
  list(formula = formula, levels = levels, terms = terms,
       centres = stats::setNames(centres, terms), weights = stats::setNames(weights, terms))
}

#' Write a model's signature to a file, and read it back
#'
#' `write_signature()` writes a fitted model as one plain table that a
#' spreadsheet opens and a colleague can read: one row per term, the
#' intercept first and then the model's genes, with a few header lines of
#' the model's facts above it. `read_signature()` reads such a file back as
#' a model whose [predict()] gives, on the same data, identically the
#' predictions of the model written (bit for bit: every number is written
#' in as few digits as read back to the same value).
#'
#' @section The file:
#' Header lines start with `#`: a line on how to read the table, then
#' `key: value` lines: `signature_format` (1), `brevane_version`,
#' `positive_class`, `negative_class`, `level_order` (`negative_first` or
#' `positive_first`: the order of the class levels of predictions),
#' `positive_samples` and `negative_samples` (the training samples of each
#' class), `training_genes` (the genes of the training data), `gamma`,
#' `tolerance`, `center` and `standardize` (the frame the model was fitted
#' in). Then the table, with a row of column names:
#' \describe{
#'   \item{`term`}{the gene ID (`(Intercept)` for the intercept), by which
#'     [predict()] finds the gene in new data;}
#'   \item{`kind`}{`intercept`, `gene` or `covariate` (a term of the
#'     covariates the model is adjusted for: its `weight` multiplies the
#'     term's coded value less its `center`; the header's
#'     `covariate_formula` and `covariate_levels` say how the terms are coded
#'     from the samples' variables);}
#'   \item{`label`}{the gene's label (see `gene_labels` in [findcounts()]),
#'     empty where none;}
#'   \item{`index`}{the gene's column in the training data;}
#'   \item{`weight`}{the intercept, or the gene's weight on the scale of the
#'     data: the decision value of a sample is the intercept plus the sum of
#'     each gene's weight times its expression value, positive for the
#'     positive class;}
#'   \item{`center`, `scale`}{the gene's centre and scale in the frame the
#'     model was fitted in: its mean over the training samples and its
#'     standard deviation (`standardize = TRUE`, the default) or the common
#'     scale of the centred data (`standardize = FALSE`); 0 and 1 in the
#'     exact mode. The weights need neither; they say what
#'     the fit saw, and [predict()] with `missing_genes = "use_present"`
#'     puts a missing gene at its centre.}
#' }
#' `read.csv(file, comment.char = "#")` (or `read.delim()` for a TSV) reads
#' the table alone.
#'
#' @param model A [brevane_fit()] model, a [findgenes()] or [brevane()]
#'   selection (its model), or a model read with `read_signature()`.
#' @param file A file name, or for `write_signature()` also a connection.
#' @param format `"csv"` (comma-separated) or `"tsv"` (tab-separated); by
#'   default `"tsv"` for a file name ending in `.tsv`, `.tab` or `.txt`, else
#'   `"csv"`. `read_signature()` tells them apart by itself.
#' @return `write_signature()` returns `file` invisibly. `read_signature()`
#'   returns a `brevane_fit` without training samples: `print()`, `coef()`
#'   (whose `all = TRUE` has the model's genes only: the file holds no
#'   others), `as.data.frame()`, `tidy()` and `predict()` with new data
#'   work, while what needs the training samples (`fitted()`, `deviance()`,
#'   `predict()` without new data, the plot of decision values) says it has
#'   none.
#' @seealso [as.data.frame.brevane_fit()] gives the same table as a
#'   data.frame.
#' @examples
#' data(golub)
#' fit <- brevane_fit(golub$x[1:30, ], golub$y[1:30], gamma = 5)
#' path <- tempfile(fileext = ".csv")
#' write_signature(fit, path)
#' cat(readLines(path), sep = "\n")
#' model <- read_signature(path)
#' model
#' identical(predict(model, golub$x[31:38, ]), predict(fit, golub$x[31:38, ]))
#' @export
write_signature <- function(model, file, format = NULL) {
  call <- sys.call()
  if (missing(model)) abort_input("`model` is missing: give a fitted model to write.", call)
  if (missing(file)) abort_input("`file` is missing: give a file name to write to.", call)
  fit <- signature_model(model, call)
  path <- is.character(file) && length(file) == 1 && !is.na(file)
  if (!path && !inherits(file, "connection")) {
    abort_input(sprintf("`file` must be a file name or a connection; got %s.",
                        describe_value(file)), call)
  }
  if (is.null(format)) {
    format <- if (path && grepl("\\.(tsv|tab|txt)$", file, ignore.case = TRUE)) "tsv" else "csv"
  }
  format <- check_choice(format, "format", c("csv", "tsv"), call)
  table <- signature_table(fit)
  text <- data.frame(lapply(table, function(column) {
    if (is.double(column)) exact_decimal(column) else as.character(column)
  }), stringsAsFactors = FALSE, check.names = FALSE)
  if (path) {
    connection <- file(file, open = "w", encoding = "UTF-8")
    on.exit(close(connection), add = TRUE)
  } else connection <- file
  writeLines(signature_header(fit), connection)
  utils::write.table(text, connection, sep = if (format == "tsv") "\t" else ",",
                     quote = match(c("term", "kind", "label"), names(text)), row.names = FALSE,
                     na = "", qmethod = "double")
  invisible(file)
}

#' @rdname write_signature
#' @export
read_signature <- function(file) {
  call <- sys.call()
  if (missing(file)) abort_input("`file` is missing: give the signature file to read.", call)
  if (!is.character(file) || length(file) != 1 || is.na(file)) {
    abort_input(sprintf("`file` must be a file name; got %s.", describe_value(file)), call)
  }
  if (!file.exists(file)) abort_input(sprintf("`file` names no file: '%s'.", file), call)
  lines <- readLines(file, encoding = "UTF-8", warn = FALSE)
  header <- cumsum(!startsWith(lines, "#")) == 0
  facts <- signature_facts(lines[header])
  if (is.null(facts$signature_format)) {
    abort_input(sprintf(paste(
      "`file` is not a brevane signature: '%s' has no header line",
      "'# signature_format: 1' (write_signature() writes one)."), file), call)
  }
  if (!identical(facts$signature_format, "1")) {
    abort_input(sprintf(paste(
      "`file` is a signature of format %s, which this version of brevane (%s) cannot",
      "read; a newer version can."), facts$signature_format, package_version_text()), call)
  }
  body <- lines[!header]
  tab <- length(body) > 0 && grepl("\t", body[1], fixed = TRUE)
  table <- tryCatch(
    utils::read.table(text = body, sep = if (tab) "\t" else ",", header = TRUE,
                      colClasses = "character", na.strings = "", quote = "\"",
                      comment.char = "", check.names = FALSE, strip.white = FALSE,
                      encoding = "UTF-8"),
    error = function(e) {
      abort_input(sprintf("`file` has no readable table of terms: %s", conditionMessage(e)),
                  call)
    })
  signature_fit(table, facts, file, call)
}

# The fit a signature is written from: a fit, or a selection's model.
signature_model <- function(model, call) {
  if (inherits(model, "brevane_selection")) return(selection_model(model, call))
  if (!inherits(model, "brevane_fit")) {
    abort_input(sprintf(paste(
      "`model` must be a brevane_fit() model or a findgenes() or brevane() selection;",
      "got %s."), describe_value(model)), call)
  }
  model
}

package_version_text <- function() as.character(utils::packageVersion("brevane"))

signature_header <- function(fit) {
  classes <- fit$classes
  positive_first <- identical(classes$levels[1], classes$positive)
  facts <- c(
    signature_format = "1",
    brevane_version = package_version_text(),
    positive_class = classes$positive,
    negative_class = classes$negative,
    level_order = if (positive_first) "positive_first" else "negative_first",
    positive_samples = classes$sizes[[classes$positive]],
    negative_samples = classes$sizes[[classes$negative]],
    training_genes = fit$ngenes,
    gamma = exact_decimal(fit$gamma),
    tolerance = exact_decimal(fit$tolerance),
    center = isTRUE(fit$center),
    standardize = isTRUE(fit$standardize),
    covariate_facts(fit$covariates)
  )
  c("# brevane gene signature: an L1-penalised logistic regression of two classes.",
    paste("# The decision value of a sample is the intercept plus the sum of weight * expression",
          "over the genes; positive means the positive class."),
    sprintf("# %s: %s", names(facts), facts))
}

# The `key: value` header lines as a named list of strings.
signature_facts <- function(lines) {
  pattern <- "^#[[:space:]]*([A-Za-z_]+):[[:space:]]?(.*)$"
  lines <- lines[grepl(pattern, lines)]
  stats::setNames(as.list(sub(pattern, "\\2", lines)), sub(pattern, "\\1", lines))
}

# The fewest significant digits (15 to 17) that read back as the same double.
exact_decimal <- function(x) {
  out <- rep(NA_character_, length(x))
  given <- !is.na(x)
  out[given] <- sprintf("%.15g", x[given])
  for (digits in 16:17) {
    redo <- given & as.numeric(out) != x
    redo[!given] <- FALSE
    if (!any(redo)) break
    out[redo] <- sprintf(paste0("%.", digits, "g"), x[redo])
  }
  out
}

# A model from a signature's table and facts, as brevane_fit() would have
# returned it, without the training samples.
signature_fit <- function(table, facts, file, call) {
  bad_file <- function(what) {
    abort_input(sprintf("`file` is not a readable brevane signature: %s.", what), call)
  }
  needed <- c("term", "kind", "label", "index", "weight", "center", "scale")
  absent <- setdiff(needed, names(table))
  if (length(absent)) bad_file(sprintf("its table lacks the column%s %s",
                                       if (length(absent) > 1) "s" else "", quote_names(absent)))
  keys <- c("positive_class", "negative_class", "level_order", "positive_samples",
            "negative_samples", "training_genes", "gamma", "tolerance", "center", "standardize")
  absent <- setdiff(keys, names(facts))
  if (length(absent)) bad_file(sprintf("its header lacks %s", quote_names(absent)))
  kind <- table$kind
  known <- c("intercept", "gene", "covariate")
  if (anyNA(kind) || !all(kind %in% known)) {
    bad_file(sprintf("it has terms of a kind this version does not know (%s); known: %s",
                     quote_names(unique(kind[is.na(kind) | !kind %in% known])),
                     quote_names(known)))
  }
  if (sum(kind == "intercept") != 1) bad_file("it must have one intercept row")
  weight <- suppressWarnings(as.numeric(table$weight))
  if (anyNA(weight) || !all(is.finite(weight))) {
    bad_file(sprintf("the weight of %s is not a finite number",
                     quote_names(table$term[is.na(weight) | !is.finite(weight)])))
  }
  genes <- kind == "gene"
  ids <- table$term[genes]
  if (anyNA(ids) || any(ids == "") || anyDuplicated(ids)) {
    bad_file("its genes must have IDs (`term`), each once")
  }
  number <- function(value, what) {
    parsed <- suppressWarnings(as.numeric(value))
    if (anyNA(parsed)) bad_file(sprintf("`%s` must be a number for every gene", what))
    parsed
  }
  index <- number(table$index[genes], "index")
  training_genes <- number(facts$training_genes, "training_genes")
  if (any(index != round(index) | index < 1 | index > training_genes)) {
    bad_file("`index` must be a column of the training data for every gene")
  }
  positive <- facts$positive_class
  negative <- facts$negative_class
  if (!nzchar(positive) || !nzchar(negative) || identical(positive, negative)) {
    bad_file("its positive and negative classes must be two different names")
  }
  levels <- if (identical(facts$level_order, "positive_first")) {
    c(positive, negative)
  } else c(negative, positive)
  sizes <- stats::setNames(as.integer(c(number(facts$positive_samples, "positive_samples"),
                                        number(facts$negative_samples, "negative_samples"))),
                           c(positive, negative))[levels]
  flag <- function(key) {
    value <- toupper(facts[[key]])
    if (!value %in% c("TRUE", "FALSE")) bad_file(sprintf("`%s` must be TRUE or FALSE", key))
    value == "TRUE"
  }
  coefficients <- stats::setNames(weight[genes], ids)
  labels <- clean_labels(table$label[genes])
  intercept <- weight[kind == "intercept"]
  covariates <- covariate_coding(table, facts, weight, bad_file)
  fit <- structure(list(
    coefficients = coefficients,
    intercept = intercept,
    bias = -intercept,
    gamma = number(facts$gamma, "gamma"),
    tolerance = number(facts$tolerance, "tolerance"),
    center = flag("center"),
    standardize = flag("standardize"),
    frame = list(center = stats::setNames(number(table$center[genes], "center"), ids),
                 scale = stats::setNames(number(table$scale[genes], "scale"), ids)),
    genes = stats::setNames(as.integer(index), ids),
    weights = coefficients,
    link = NULL,
    y = NULL,
    classes = list(levels = levels, positive = positive, negative = negative, sizes = sizes),
    nsamples = sum(sizes),
    ngenes = as.integer(training_genes),
    gene_names = ids,
    gene_labels = if (!all(is.na(labels))) labels,
    source = file,
    brevane_version = facts$brevane_version
  ), class = "brevane_fit")
  fit$covariates <- covariates
  fit
}

# Methods that need a model's training samples refuse a model read from a
# signature, which has none.
check_training_samples <- function(fit, call) {
  if (is.null(fit$link)) {
    abort_input(sprintf(paste(
      "The model was read from the signature file '%s' and has no training samples;",
      "give new data (`newx`) to predict."), fit$source %||% "?"), call)
  }
  invisible(fit)
}
