# Gene labels: a readable name shown beside each gene's ID (a gene symbol
# from the platform's annotation, say). The IDs stay the keys of every table
# and of predict(); a label only annotates its gene.

# The labels of the genes of `problem`, one per gene in its order (NA where
# a gene has none), or NULL for none. `gene_labels` names a column of the
# gene data of a Bioconductor `x` (fData(x), rowData(x)) or gives the labels
# themselves: one per gene in the order of the genes of `x`, or named by
# gene ID.
prepare_gene_labels <- function(gene_labels, x, problem, call) {
  if (is.null(gene_labels)) return(NULL)
  genes <- problem$genes
  ngenes <- length(genes)
  features <- gene_data(x)
  expected <- sprintf(paste(
    "`gene_labels` must be NULL, the name of a column of the gene data of `x` (fData(x) or",
    "rowData(x)), or a character vector of %d labels, one per gene of `x`"), ngenes)
  if (is.factor(gene_labels)) gene_labels <- stats::setNames(as.character(gene_labels),
                                                             names(gene_labels))
  if (!is.atomic(gene_labels) || !is.null(dim(gene_labels)) ||
      !(is.character(gene_labels) || is.numeric(gene_labels) || all(is.na(gene_labels)))) {
    abort_input(sprintf("%s; got %s.", expected, describe_value(gene_labels)), call)
  }
  if (is.character(gene_labels) && length(gene_labels) == 1 && ngenes > 1) {
    if (is.null(features)) {
      abort_input(sprintf(paste(
        "`gene_labels` can name a column of gene data only when `x` is an ExpressionSet or",
        "a SummarizedExperiment; for a matrix or data.frame give %d labels, one per gene",
        "(column) of `x`."), ngenes), call)
    }
    if (is.na(gene_labels) || !gene_labels %in% names(features)) {
      abort_input(sprintf("`gene_labels` names no column of the gene data of `x` (%s); got %s.",
                          if (ncol(features)) quote_names(names(features), 10) else "none",
                          describe_value(gene_labels)), call)
    }
    column <- features[[gene_labels]]
    if (!is.atomic(column) || !is.null(dim(column))) {
      abort_input(sprintf(paste(
        "`gene_labels` must name a column of gene data with one value per gene; column",
        "'%s' holds %s."), gene_labels, describe_value(column)), call)
    }
    return(clean_labels(column))
  }
  given <- names(gene_labels)
  if (!is.null(given) && !anyNA(given) && all(given != "")) {
    at <- match(genes, given)
    if (anyNA(at)) {
      abort_input(sprintf(paste(
        "`gene_labels` is named, so its names must be the gene IDs of `x`; it has none for",
        "%s."), quote_names(genes[is.na(at)])), call)
    }
    return(clean_labels(gene_labels[at]))
  }
  if (length(gene_labels) != ngenes) {
    abort_input(sprintf("%s; got %d label%s.", expected, length(gene_labels),
                        if (length(gene_labels) == 1) "" else "s"), call)
  }
  clean_labels(gene_labels)
}

# The gene annotation of a Bioconductor object, or NULL for other data.
gene_data <- function(x) {
  if (inherits(x, "ExpressionSet")) return(Biobase::fData(x))
  if (inherits(x, "SummarizedExperiment")) {
    return(as.data.frame(SummarizedExperiment::rowData(x), optional = TRUE))
  }
  NULL
}

# Labels as plain strings: missing or empty ones are NA (the gene shows its
# ID alone).
clean_labels <- function(labels) {
  labels <- unname(as.character(labels))
  labels[!is.na(labels) & labels == ""] <- NA_character_
  labels
}

# "ID (label)" for a gene with a label, the ID alone for one without, as
# plots and one-line lists show them.
labelled_genes <- function(ids, labels) {
  if (is.null(labels)) return(ids)
  ifelse(is.na(labels), ids, sprintf("%s (%s)", ids, labels))
}

# The labels of a fit's genes `ids`, or NULL when the fit has none.
fit_labels <- function(fit, ids) {
  if (is.null(fit$gene_labels)) return(NULL)
  unname(fit$gene_labels[match(ids, fit$gene_names)])
}

# --- Attaching labels to results ---------------------------------------------

# A table with a `label` column right after its `gene` column, the labels
# looked up by gene ID.
with_label_column <- function(table, genes, labels) {
  if (is.null(labels) || !"gene" %in% names(table)) return(table)
  table$label <- labels[match(as.character(table$gene), genes)]
  at <- match("gene", names(table))
  ordered <- append(setdiff(names(table), "label"), "label", after = at)
  table[ordered]
}

label_ranking <- function(ranking, labels) {
  if (is.null(labels)) return(ranking)
  run <- ranking_run(ranking)
  table <- with_label_column(ranking, run$genes, labels)
  run$gene_labels <- labels
  attr(table, "run") <- run
  class(table) <- class(ranking)
  table
}

label_fit <- function(fit, labels) {
  if (is.null(fit) || is.null(labels)) return(fit)
  fit$gene_labels <- labels
  fit
}

label_selection <- function(selection, labels) {
  if (is.null(labels)) return(selection)
  genes <- selection$gene_names
  selection$steps <- with_label_column(selection$steps, genes, labels)
  selection$gene_labels <- labels
  selection$final <- label_fit(selection$final, labels)
  selection$model <- label_fit(selection$model, labels)
  ranking <- selection$ranking
  selection$ranking <- if (inherits(ranking, "brevane_ranking")) {
    if ("label" %in% names(ranking)) ranking else label_ranking(ranking, labels)
  } else with_label_column(ranking, genes, labels)
  selection
}

label_assessment <- function(assessment, genes, labels) {
  if (is.null(labels)) return(assessment)
  assessment$frequency <- with_label_column(assessment$frequency, genes, labels)
  assessment$gene_labels <- labels
  assessment
}

# The labels a ranking carries, which a selection along it takes unless
# given others.
ranking_labels <- function(ranking) {
  if (inherits(ranking, "brevane_ranking")) ranking_run(ranking)$gene_labels
}
