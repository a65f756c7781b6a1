# Gene orders other than a findcounts() ranking: a character vector of gene
# names, an integer vector of columns, or a data.frame with a `gene` column
# (a limma or t-test ranking, a ranking with control probes removed).

# The settings a selection along a gene order starts from: findcounts()'s
# defaults, the grid derived from the data.
order_defaults <- list(nexperiments = 10, gamma_min = NULL, gamma_max = NULL, ngammas = 20,
                       k = 5, tolerance = 1e-3, grid = "equal", grid_derived = TRUE,
                       gamma_min_derived = TRUE,
                       center = TRUE, standardize = TRUE)

# The columns of x that `order` names, in its order; an input error naming
# `ranking` for anything else.
gene_order_columns <- function(order, problem, call) {
  what <- paste(
    "`ranking` must be the result of findcounts() or a gene order: a character vector",
    "of gene names, a vector of column numbers, or a data.frame with a `gene` column")
  if (is.data.frame(order)) {
    if (!"gene" %in% names(order)) {
      abort_input(sprintf("%s; got a data.frame without a `gene` column (columns %s).", what,
                          quote_names(names(order))), call)
    }
    order <- order$gene
    if (is.factor(order)) order <- as.character(order)
    if (!is.character(order)) {
      abort_input(sprintf("%s; its `gene` column must hold gene names, got %s.", what,
                          describe_value(order)), call)
    }
  }
  if (is.factor(order)) order <- as.character(order)
  if (is.character(order) && is.null(dim(order))) {
    if (!length(order) || anyNA(order)) {
      abort_input(sprintf("%s; got %s.", what,
                          if (length(order)) "gene names with NA" else "no gene names"), call)
    }
    columns <- match(order, problem$genes)
    if (anyNA(columns)) {
      unknown <- order[is.na(columns)]
      abort_input(sprintf("`ranking` names gene%s that `x` does not have: %s.",
                          if (length(unknown) > 1) "s" else "", quote_names(unknown)), call)
    }
  } else if (is.numeric(order) && is.null(dim(order)) && !is.object(order)) {
    ok <- length(order) > 0 && !anyNA(order) && all(is.finite(order)) &&
      all(order == round(order)) && all(order >= 1 & order <= problem$ngenes)
    if (!ok) {
      abort_input(sprintf("`ranking` as column numbers must be whole numbers from 1 to %d (the genes of `x`); got %s.",
                          problem$ngenes, describe_value(order)), call)
    }
    columns <- as.integer(order)
  } else {
    abort_input(sprintf("%s; got %s.", what, describe_value(order)), call)
  }
  repeated <- duplicated(columns)
  if (any(repeated)) {
    abort_input(sprintf("`ranking` names gene%s more than once: %s.",
                        if (sum(repeated) > 1) "s" else "",
                        quote_names(problem$genes[unique(columns[repeated])])), call)
  }
  columns
}

# The order as the ranking table select_genes() reads: the listed genes get
# counts from their number down to 1 (so the library's sort keeps their
# order exactly), every other gene count 0, as an unselected gene of a
# ranking; the library then completes the order as it completes a ranking.
order_as_ranking <- function(columns, problem) {
  rest <- setdiff(seq_len(problem$ngenes), columns)
  index <- c(columns, rest)
  data.frame(gene = problem$genes[index], index = index,
             count = c(rev(seq_along(columns)), integer(length(rest))),
             stringsAsFactors = FALSE)
}

# The order a selection keeps: the genes as given, then the others, those
# the selection's steps took first (in the order taken).
order_table <- function(columns, problem, sets) {
  taken <- if (length(sets)) unname(sets[[length(sets)]]) else integer()
  rest <- setdiff(seq_len(problem$ngenes), columns)
  rest <- c(intersect(taken, rest), setdiff(rest, taken))
  index <- c(columns, rest)
  data.frame(gene = problem$genes[index], index = index,
             listed = rep(c(TRUE, FALSE), c(length(columns), length(rest))),
             stringsAsFactors = FALSE)
}
