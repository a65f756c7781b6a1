# From the data a user has to what the library reads: a double matrix with
# samples in rows, labels 1 (positive class) and -1 (negative class), and
# the gene and class names that label every result.

# The samples x genes matrix of x, its gene and sample names, and the
# phenotype table of a Bioconductor object (NULL otherwise). Values are not
# checked here. With `hold`, a Matrix or DelayedMatrix is not read: `values`
# is then NULL and `source` the matrix, genes in rows where `genes_in_rows`
# (an assay), for hold_samples() to read into the library's working matrix.
sample_matrix <- function(x, assay, call, arg = "x", hold = FALSE) {
  pheno <- NULL
  source <- NULL
  genes_in_rows <- FALSE
  if (inherits(x, "ExpressionSet")) {
    require_suggested("Biobase", arg, call)
    elements <- Biobase::assayDataElementNames(x)
    if (is.null(assay)) assay <- if ("exprs" %in% elements) "exprs" else elements[1]
    if (!is.character(assay) || length(assay) != 1 || !assay %in% elements) {
      abort_input(sprintf("`assay` must name an assayData element of `%s` (%s); got %s.",
                          arg, quote_names(elements), describe_value(assay)), call)
    }
    values <- Biobase::assayDataElement(x, assay)
    genes <- rownames(values)
    samples <- colnames(values)
    # A run in a frame reads the genes x samples matrix as it is into the
    # library's working matrix, without a transposed copy.
    if (hold && is.matrix(values) && (is.numeric(values) || is.logical(values))) {
      source <- values
      genes_in_rows <- TRUE
      values <- NULL
    } else values <- t(as.matrix(values))
    pheno <- Biobase::pData(x)
  } else if (inherits(x, "SummarizedExperiment")) {
    require_suggested("SummarizedExperiment", arg, call)
    names <- SummarizedExperiment::assayNames(x)
    count <- length(SummarizedExperiment::assays(x))
    if (count == 0) abort_input(sprintf("`%s` has no assays.", arg), call)
    if (is.null(assay)) assay <- 1L
    ok <- (is.character(assay) && length(assay) == 1 && assay %in% names) ||
      (is_single_number(assay) && assay == round(assay) && assay >= 1 && assay <= count)
    if (!ok) {
      abort_input(sprintf(
        "`assay` must name an assay of `%s` (%s) or number one from 1 to %d; got %s.",
        arg, if (length(names)) quote_names(names) else "unnamed", count,
        describe_value(assay)), call)
    }
    values <- SummarizedExperiment::assay(x, assay, withDimnames = TRUE)
    genes <- rownames(x)
    samples <- colnames(x)
    # An HDF5-backed or sparse assay is read a block of genes at a time.
    if (is_matrix_like(values) && hold && holdable(values, arg, call)) {
      source <- values
      genes_in_rows <- TRUE
      values <- NULL
    } else if (is_matrix_like(values)) {
      values <- dense_samples(values, arg, call, genes_in_rows = TRUE)
    } else if (hold && is.matrix(values) && (is.numeric(values) || is.logical(values))) {
      source <- values
      genes_in_rows <- TRUE
      values <- NULL
    } else values <- t(as.matrix(values))
    pheno <- as.data.frame(SummarizedExperiment::colData(x))
  } else {
    if (!is.null(assay)) {
      abort_input(sprintf(
        "`assay` applies only when `%s` is an ExpressionSet or a SummarizedExperiment.", arg),
        call)
    }
    if (is.data.frame(x)) {
      numeric <- vapply(x, function(column) is.numeric(column) || is.logical(column),
                        logical(1))
      if (!all(numeric)) {
        abort_input(sprintf("`%s` must have numeric columns only (one per gene); %s %s not.",
                            arg, quote_names(names(x)[!numeric]),
                            if (sum(!numeric) > 1) "are" else "is"), call)
      }
      genes <- names(x)
      samples <- attr(x, "row.names")
      samples <- if (is.character(samples)) samples else NULL
      values <- as.matrix(x)
    } else if (is_matrix_like(x)) {
      genes <- colnames(x)
      samples <- rownames(x)
      if (hold && holdable(x, arg, call)) {
        source <- x
        values <- NULL
      } else values <- dense_samples(x, arg, call)
    } else if (is.matrix(x)) {
      if (!(is.numeric(x) || is.logical(x))) {
        abort_input(sprintf("`%s` must be a numeric matrix; got a %s matrix.", arg,
                            if (is.factor(x)) "factor" else typeof(x)), call)
      }
      genes <- colnames(x)
      samples <- rownames(x)
      values <- x
    } else {
      abort_input(sprintf(paste(
        "`%s` must be a numeric matrix, data.frame, Matrix or DelayedMatrix with samples",
        "in rows and genes in columns, or an ExpressionSet or SummarizedExperiment (genes",
        "in rows); got %s."),
        arg, describe_value(x)), call)
    }
  }
  if (!is.null(source)) {
    dims <- dim(source)
    if (genes_in_rows) dims <- rev(dims)
    if (!is.null(genes)) genes <- gene_names(genes, dims[2])
    return(list(values = NULL, source = source, genes_in_rows = genes_in_rows,
                nsamples = dims[1], ngenes = dims[2], genes = genes, samples = samples,
                pheno = pheno))
  }
  # Integer and logical data count as numbers; a double matrix is passed on
  # as it is, without a copy.
  if (!is.double(values)) storage.mode(values) <- "double"
  # Missing names get the generated ones here, so that predict() finds a
  # model's gene2 in new data laid out as the training data.
  if (!is.null(genes)) genes <- gene_names(genes, ncol(values))
  list(values = values, genes = genes, samples = samples, pheno = pheno)
}

# Matrices of the Matrix package (sparse or dense) and DelayedArray's
# delayed matrices, HDF5-backed ones among them.
is_matrix_like <- function(x) {
  isS4(x) && (inherits(x, "Matrix") || inherits(x, "DelayedMatrix"))
}

# Whether a Matrix or DelayedMatrix can be read into the library's working
# matrix (a matrix of numbers with samples and genes), after the checks
# every matrix-like input gets.
holdable <- function(x, arg, call) {
  check_matrix_like(x, arg, call)
  all(dim(x) > 0)
}

# A Matrix or DelayedMatrix must be a matrix of numbers.
check_matrix_like <- function(x, arg, call) {
  dims <- dim(x)
  if (length(dims) != 2) {
    abort_input(sprintf("`%s` must be a matrix (two dimensions); got %d.", arg, length(dims)),
                call)
  }
  kind <- type_of_matrix_like(x)
  if (!kind %in% c("double", "integer", "logical")) {
    abort_input(sprintf("`%s` must hold numbers; got a %s matrix of %s values.", arg,
                        class(x)[1], kind), call)
  }
}

# The blocks a Matrix or DelayedMatrix `x` is read in, each small beside the
# whole, so that reading adds little to the copy it fills: blocks of whole
# genes (gene_blocks()), or, where the values lie in chunks (an HDF5 file),
# blocks of whole chunks, so that each chunk is read and decompressed once.
# Each block names its samples (NULL: all) and genes, and its viewport on
# `x` where chunked.
matrix_blocks <- function(x, genes_in_rows, nsamples, ngenes) {
  if (inherits(x, "DelayedMatrix") && !is.null(DelayedArray::chunkGrid(x))) {
    grid <- DelayedArray::defaultAutoGrid(x, block.length = block_values(ngenes, nsamples))
    return(lapply(seq_along(grid), function(b) {
      viewport <- grid[[b]]
      at <- DelayedArray::makeNindexFromArrayViewport(viewport, expand.RangeNSBS = TRUE)
      list(samples = at[[if (genes_in_rows) 2L else 1L]],
           genes = at[[if (genes_in_rows) 1L else 2L]] %||% seq_len(ngenes),
           viewport = viewport)
    }))
  }
  lapply(gene_blocks(ngenes, nsamples), function(genes) list(samples = NULL, genes = genes))
}

# A block's values as an ordinary double matrix, samples x genes, or as `x`
# lays them out (genes x samples for `genes_in_rows`) unless `transpose`.
read_matrix_block <- function(x, block, genes_in_rows, transpose = TRUE) {
  values <- if (!is.null(block$viewport)) {
    DelayedArray::read_block(x, block$viewport)
  } else read_genes(x, block$genes, genes_in_rows, transpose = FALSE)
  if (!is.double(values)) storage.mode(values) <- "double"
  if (genes_in_rows && transpose) t(values) else values
}

# The dense double samples x genes matrix of a Matrix or DelayedMatrix `x`
# (genes x samples with `genes_in_rows`), the run's dense matrix:
# allocated once and filled a block at a time (matrix_blocks()), so that no
# dense copy of the whole input exists beside it.
dense_samples <- function(x, arg, call, genes_in_rows = FALSE) {
  check_matrix_like(x, arg, call)
  dims <- dim(x)
  nsamples <- if (genes_in_rows) dims[2] else dims[1]
  ngenes <- if (genes_in_rows) dims[1] else dims[2]
  values <- matrix(0, nsamples, ngenes)
  for (block in matrix_blocks(x, genes_in_rows, nsamples, ngenes)) {
    # Indexing in place: `values` is this function's own, so R fills it
    # without a copy.
    if (is.null(block$samples)) {
      values[, block$genes] <- read_matrix_block(x, block, genes_in_rows)
    } else {
      values[block$samples, block$genes] <- read_matrix_block(x, block, genes_in_rows)
    }
    # The block's temporaries are garbage now; a minor collection frees them
    # before the next block, where R would let them pile up.
    gc(full = FALSE)
  }
  values
}

# The library's working matrix of a run (an external pointer), filled from
# a dense matrix at once (on `threads` threads; its columns, samples x
# genes, kept for the screen with `screen_columns`), or from a Matrix or
# DelayedMatrix a block at a time: the run's one copy of the data.
# hold_problem() frames it.
hold_samples <- function(x, genes_in_rows, nsamples, ngenes, threads = 1L,
                         screen_columns = TRUE) {
  # The checks' garbage so far goes before the copy is made beside it.
  collect_before_copy()
  rows <- working_rows_(nsamples, ngenes, zeroed = !is.matrix(x))
  filled <- FALSE
  on.exit(if (!filled) working_release_(rows), add = TRUE)
  if (is.matrix(x)) {
    working_fill_matrix_(rows, x, genes_in_rows, threads, screen_columns)
    filled <- TRUE
    return(rows)
  }
  for (block in matrix_blocks(x, genes_in_rows, nsamples, ngenes)) {
    values <- read_matrix_block(x, block, genes_in_rows, transpose = FALSE)
    working_fill_(rows, values, block$samples %||% seq_len(nsamples), as.integer(block$genes),
                  genes_in_rows)
    rm(values)
    gc(full = FALSE)
  }
  filled <- TRUE
  rows
}

# The values a block of the input may hold: at most DelayedArray's block
# size (100 MB unless set with setAutoBlockSize()) and at most a sixteenth
# of the data, and at least one gene.
block_values <- function(ngenes, nsamples) {
  block_bytes <- if (requireNamespace("DelayedArray", quietly = TRUE)) {
    DelayedArray::getAutoBlockSize()
  } else 1e8
  max(1, nsamples) * max(1, min(floor(block_bytes / (8 * max(1, nsamples))), ceiling(ngenes / 16)))
}

# The genes in blocks of at most block_values() values and at most a
# sixty-fourth of the genes: a block of a Matrix is read through a subset
# and a dense copy of it, both beside the working matrix, and more blocks
# cost next to nothing.
gene_blocks <- function(ngenes, nsamples) {
  per_block <- max(1, min(block_values(ngenes, nsamples) %/% max(1, nsamples), ceiling(ngenes / 64)))
  firsts <- seq(1, by = per_block, length.out = ceiling(ngenes / per_block))
  lapply(firsts, function(first) seq(first, min(ngenes, first + per_block - 1)))
}

# A block of genes of a Matrix or DelayedMatrix as an ordinary samples x
# genes matrix (as `x` lays it out unless `transpose`). extract_array() reads
# a delayed matrix's block straight from its seed; subsetting it first would
# build a delayed object per block.
read_genes <- function(x, genes, genes_in_rows, transpose = TRUE) {
  if (inherits(x, "DelayedMatrix")) {
    block <- DelayedArray::extract_array(x, if (genes_in_rows) list(genes, NULL) else list(NULL, genes))
  } else {
    block <- as.matrix(if (genes_in_rows) x[genes, , drop = FALSE] else x[, genes, drop = FALSE])
  }
  if (genes_in_rows && transpose) t(block) else block
}

# The type of the values of a Matrix or DelayedMatrix, as typeof() names it.
type_of_matrix_like <- function(x) {
  if (inherits(x, "DelayedMatrix")) return(DelayedArray::type(x))
  if (inherits(x, "dMatrix")) return("double")
  if (inherits(x, "lMatrix") || inherits(x, "nMatrix")) return("logical")
  if (inherits(x, "iMatrix")) return("integer")
  class(x)[1]
}

require_suggested <- function(package, arg, call) {
  if (!requireNamespace(package, quietly = TRUE)) {
    abort_input(sprintf("`%s` is a Bioconductor object; reading it needs the %s package.",
                        arg, package), call)
  }
}

# A model without genes predicts from no columns at all, so the number of
# genes is checked where the data are training data (prepare_problem()).
check_values <- function(values, arg, call) {
  if (nrow(values) == 0) abort_input(sprintf("`%s` has no samples (rows).", arg), call)
  # The extremes are finite only when every value is, and min() and max()
  # copy nothing (range() would); the matrix of bad values is made only for
  # the message.
  if (!length(values) || is.finite(min(values)) && is.finite(max(values))) return(invisible())
  bad <- !is.finite(values)
  if (any(bad)) {
    first <- which(bad, arr.ind = TRUE)[1, ]
    value <- values[first[1], first[2]]
    kind <- if (is.nan(value)) "NaN" else if (is.na(value)) "NA" else format(value)
    abort_input(sprintf(paste(
      "`%s` must contain finite numbers only; found %s at sample %d, gene %d",
      "(%d non-finite value%s in all)."), arg, kind, first[1], first[2], sum(bad),
      if (sum(bad) > 1) "s" else ""), call)
  }
}

gene_names <- function(genes, ngenes) {
  if (is.null(genes)) return(paste0("gene", seq_len(ngenes)))
  genes <- as.character(genes)
  if (!anyNA(genes) && all(nzchar(genes))) return(genes)
  missing <- which(is.na(genes) | genes == "")
  # Only the missing names are made: on a whole array that saves a string per gene.
  if (length(missing) > 0L) genes[missing] <- paste0("gene", missing)
  genes
}

# Class labels: the two classes in their natural order (factor levels; FALSE,
# TRUE; the smaller number first) and which one is positive (by default the
# second, as glm() takes it).
prepare_labels <- function(y, nsamples, positive, call) {
  if (is.null(y)) abort_input("`y` is missing: give one class label per sample.", call)
  if (!is.atomic(y) || !is.null(dim(y)) && length(dim(y)) > 1) {
    abort_input(sprintf(
      "`y` must be a vector of class labels (factor, character, logical or numeric); got %s.",
      describe_value(y)), call)
  }
  dropped <- character()
  if (is.factor(y)) {
    # Subsets of Bioconductor objects keep every level of the full data.
    values <- as.character(y)
    classes <- levels(y)[levels(y) %in% values]
    dropped <- setdiff(levels(y), classes)
  } else if (is.logical(y)) {
    classes <- c("FALSE", "TRUE")
    values <- as.character(y)
  } else if (is.numeric(y)) {
    seen <- unique(y[!is.na(y)])
    if (!(all(seen %in% c(0, 1)) || all(seen %in% c(-1, 1)))) {
      abort_input(sprintf(paste(
        "`y` as numbers must code the classes 0/1 or -1/+1; found %s.",
        "Use a factor for other codings."), quote_names(format(sort(seen)))), call)
    }
    classes <- if (any(seen == -1)) c("-1", "1") else c("0", "1")
    values <- ifelse(is.na(y), NA_character_, ifelse(y == 1, "1", ifelse(y == 0, "0", "-1")))
  } else if (is.character(y)) {
    classes <- levels(factor(y))
    values <- y
  } else {
    abort_input(sprintf(
      "`y` must be a factor, character, logical or 0/1 or -1/+1 numeric vector; got %s.",
      describe_value(y)), call)
  }
  if (length(y) != nsamples) {
    abort_input(sprintf(
      "`y` must have one label per sample (%d, the rows of `x`); got %d.", nsamples,
      length(y)), call)
  }
  if (anyNA(values)) {
    at <- which(is.na(values))
    abort_input(sprintf("`y` must not contain missing labels; found NA at position%s %s%s.",
                        if (length(at) > 1) "s" else "", paste(utils::head(at, 5), collapse = ", "),
                        if (length(at) > 5) sprintf(" (%d in all)", length(at)) else ""), call)
  }
  if (length(classes) != 2) {
    abort_input(sprintf("`y` must have exactly two classes; found %d: %s%s.",
                        length(classes), quote_names(classes),
                        if (length(dropped)) {
                          sprintf(" (after dropping the unused factor level%s %s)",
                                  if (length(dropped) > 1) "s" else "", quote_names(dropped))
                        } else ""), call)
  }
  sizes <- vapply(classes, function(class) sum(values == class), integer(1))
  if (any(sizes == 0)) {
    abort_input(sprintf("`y` must have samples of both classes; class '%s' has none.",
                        classes[sizes == 0][1]), call)
  }
  if (is.null(positive)) {
    positive <- classes[2]
  } else {
    if (!is.atomic(positive) || length(positive) != 1 || is.na(positive) ||
        !as.character(positive) %in% classes) {
      abort_input(sprintf("`positive` must be one of the classes of `y` (%s); got %s.",
                          quote_names(classes), describe_value(positive)), call)
    }
    positive <- as.character(positive)
  }
  list(
    labels = ifelse(values == positive, 1L, -1L),
    classes = list(levels = classes, positive = positive,
                   negative = setdiff(classes, positive),
                   sizes = stats::setNames(as.integer(sizes), classes))
  )
}

# Everything a run needs, checked. With `hold` (the run's frame, centred or
# standardized), the data are read straight into the library's working
# matrix (hold_problem(), on `threads` threads), which one pass checks and
# frames, and a Matrix or DelayedMatrix never becomes a dense R matrix.
prepare_problem <- function(x, y, positive, assay, call, hold = NULL, threads = 1L) {
  held <- !is.null(hold) && !is_exact_frame(hold)
  data <- sample_matrix(x, assay, call, hold = held)
  values <- data$values
  if (!is.null(data$pheno) && is.character(y) && length(y) == 1) {
    if (!y %in% names(data$pheno)) {
      abort_input(sprintf("`y` names no column of the sample data of `x` (%s); got \"%s\".",
                          quote_names(names(data$pheno)), y), call)
    }
    y <- data$pheno[[y]]
  }
  if (held && is.null(data$source)) {
    if (nrow(values) == 0) abort_input("`x` has no samples (rows).", call)
    if (ncol(values) == 0) abort_input("`x` has no genes (columns).", call)
    data <- c(data[c("genes", "samples", "pheno")],
              list(source = values, genes_in_rows = FALSE, nsamples = nrow(values),
                   ngenes = ncol(values)))
  }
  if (!is.null(data$source)) return(hold_problem(data, y, positive, hold, call, threads))
  check_values(values, "x", call)
  if (ncol(values) == 0) abort_input("`x` has no genes (columns).", call)
  check_magnitude(values, "x", call)
  genes <- gene_names(data$genes, ncol(values))
  check_unique_genes(genes, call)
  labels <- prepare_labels(y, nrow(values), positive, call)
  list(
    x = values,
    nsamples = nrow(values),
    ngenes = ncol(values),
    genes = genes,
    samples = data$samples,
    labels = labels$labels,
    classes = labels$classes
  )
}

# predict() finds a model's genes in new data by name.
check_unique_genes <- function(genes, call) {
  if (!anyDuplicated(genes)) return(invisible())
  repeated <- duplicated(genes) | duplicated(genes, fromLast = TRUE)
  if (any(repeated)) {
    abort_input(sprintf(paste(
      "`x` must have unique gene names (column names), so that predictions can find",
      "each gene by name; %s %s more than once (columns %s). make.unique() makes them",
      "unique."), quote_names(unique(genes[repeated])),
      if (length(unique(genes[repeated])) > 1) "occur" else "occurs",
      paste(utils::head(which(repeated), 6), collapse = ", ")), call)
  }
}

# The problem of a Matrix or DelayedMatrix read into the library's working
# matrix, framed there in `frame` once: `x` is that matrix (an external
# pointer the runs read, released by release_problem() or, failing that,
# by R's collector), `source` the input, from which the few genes of a
# model are read again where their raw values are needed (decision
# values). What the checks and the grid need of the values (class sums,
# constant genes, the frame, the extremes, non-finite values) comes from
# the same pass (`summary`), bit for bit what the dense matrix gives.
hold_problem <- function(data, y, positive, frame, call, threads = 1L) {
  genes <- gene_names(data$genes, data$ngenes)
  check_unique_genes(genes, call)
  labels <- prepare_labels(y, data$nsamples, positive, call)
  source <- data$source
  # Integer and logical values count as numbers. Their double copy goes
  # once read: the screen reads the rows then, not the copy's columns.
  converted <- is.matrix(source) && !is.double(source)
  if (converted) storage.mode(source) <- "double"
  rows <- hold_samples(source, data$genes_in_rows, data$nsamples, data$ngenes, threads,
                       screen_columns = !converted)
  rm(source)
  # Refused data, an error or an interrupt free the matrix at once.
  checked <- FALSE
  on.exit(if (!checked) working_release_(rows), add = TRUE)
  summary <- working_frame_(rows, labels$labels, run_frame(frame), threads)
  collect_between_checks()
  if (summary$nonfinite > 0) {
    at <- summary$first_nonfinite
    value <- at[3]
    kind <- if (is.nan(value)) "NaN" else if (is.na(value)) "NA" else format(value)
    abort_input(sprintf(paste(
      "`x` must contain finite numbers only; found %s at sample %d, gene %d",
      "(%d non-finite value%s in all)."), kind, as.integer(at[1]), as.integer(at[2]),
      as.integer(summary$nonfinite), if (summary$nonfinite > 1) "s" else ""), call)
  }
  check_magnitude_of(max(-summary$lowest, summary$highest), data$nsamples, "x", call)
  checked <- TRUE
  list(
    x = rows,
    nsamples = data$nsamples,
    ngenes = data$ngenes,
    genes = genes,
    samples = data$samples,
    labels = labels$labels,
    classes = labels$classes,
    held = TRUE,
    source = data$source,
    genes_in_rows = data$genes_in_rows,
    frame = run_frame(frame),
    held_labels = labels$labels,
    summary = summary
  )
}

# Frees a held problem's working matrix (the run is over); other problems
# hold nothing.
release_problem <- function(problem) {
  if (isTRUE(problem$held)) working_release_(problem$x)
  invisible()
}

# Per gene of the problem: its sums over the positive and the negative
# samples and whether all its values are equal (class_sums_()).
problem_class_sums <- function(problem) {
  if (!isTRUE(problem$held)) {
    return(class_sums_(problem$x, problem$nsamples, problem$ngenes, problem$labels))
  }
  summary <- problem$summary
  if (identical(problem$labels, problem$held_labels)) {
    return(summary[c("positive", "negative", "constant")])
  }
  # The other class made positive (use_positive_class()).
  if (!identical(problem$labels, -problem$held_labels)) {
    stop("brevane: the labels are not those the working matrix was read with")
  }
  list(positive = summary$negative, negative = summary$positive, constant = summary$constant)
}

# The frame of the problem's values over all its samples (column_frame_()):
# a held problem has the frame it was read in, and only that one.
problem_frame <- function(problem, frame) {
  if (!isTRUE(problem$held)) {
    return(column_frame_(problem$x, problem$nsamples, problem$ngenes, problem$labels, frame))
  }
  # The covariates a frame may carry are not part of the data's frame.
  if (!identical(run_frame(frame)[c("center", "standardize")],
                 problem$frame[c("center", "standardize")])) {
    stop("brevane: the working matrix is held in another frame")
  }
  problem$summary[c("mean", "scale", "gamma_scale", "tolerance_floor")]
}

# The largest magnitude of the problem's values.
largest_magnitude <- function(problem) {
  if (isTRUE(problem$held)) return(max(-problem$summary$lowest, problem$summary$highest))
  max(-min(problem$x), max(problem$x))
}

# The raw values of some genes of the problem as a samples x genes matrix:
# a held problem reads them again from its input.
problem_columns <- function(problem, genes) {
  if (!isTRUE(problem$held)) return(problem$x[, genes, drop = FALSE])
  values <- read_genes(problem$source, genes, problem$genes_in_rows)
  if (!is.double(values)) storage.mode(values) <- "double"
  values
}

# The largest gamma worth trying. With the bias alone fitted on all samples,
# gene g's gradient is F_g = (nneg/n) sum_pos x[s, g] - (npos/n) sum_neg x[s, g],
# and no gene enters the model once gamma >= max |F_g|. The folds train on
# (k - 1)/k of the samples, so their gradients are smaller by about that share.
# Centring leaves F_g as it is (the bias-only residuals sum to zero, so the
# gene's mean drops out); the standardized fits see x[, g] / sd_g, whose
# gradient is F_g / sd_g, and a constant gene, a zero column there, has none.
derive_gamma_max <- function(problem, k, frame = exact_frame()) {
  entry_gamma(problem, frame) * (k - 1) / k
}

# The smallest gamma at which no gene enters a model fitted on all samples.
entry_gamma <- function(problem, frame = exact_frame()) {
  max(abs(bias_only_gradient(problem, frame)))
}

# Each gene's gradient F_g at the bias-only model on all samples, in the
# units of the grid's gammas (see derive_gamma_max()). A gene whose values
# are all equal has none (its sums differ only by rounding).
bias_only_gradient <- function(problem, frame = exact_frame()) {
  # With covariates the empty model holds them too (covariates.R).
  if (!is.null(frame$covariates)) return(covariates_only_gradient(problem, frame))
  positive <- problem$labels == 1L
  n <- problem$nsamples
  npos <- sum(positive)
  nneg <- n - npos
  # Summed where the data lie: subsets of the matrix, even block by block,
  # leave garbage that piles up to several copies of the data before R
  # collects it.
  sums <- problem_class_sums(problem)
  gradient <- (nneg / n) * sums$positive - (npos / n) * sums$negative
  if (isTRUE(frame$standardize)) {
    scale <- problem_frame(problem, list(center = isTRUE(frame$center), standardize = TRUE))$scale
    # In place, without ifelse()'s temporaries: a run's checks leave them
    # beside the working matrix until R collects them.
    gradient <- gradient / scale
    gradient[scale == 0] <- 0
  }
  gradient[sums$constant] <- 0
  gradient
}
