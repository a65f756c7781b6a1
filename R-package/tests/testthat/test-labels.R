# Gene labels: where they come from, how they are checked, and that every
# print, table and plot shows them beside the IDs, which stay the keys.

symbols <- sprintf("SYM%03d", seq_len(ncol(small_x)))
symbols[2] <- NA
ranking <- quick_counts(gene_labels = symbols)
selection <- quick_genes(ranking)
fit <- selection$model
label_of <- function(ids) symbols[match(ids, colnames(small_x))]

test_that("labels follow their genes into the tables of every result", {
  expect_identical(names(ranking)[1:2], c("gene", "label"))
  expect_identical(ranking$label, label_of(ranking$gene))
  expect_identical(selection$steps$label, label_of(selection$steps$gene))
  terms <- as.data.frame(fit)
  expect_identical(terms$label, c(NA, label_of(terms$term[-1])))
  # Labels annotate: the IDs, the genes and the weights are those of the run without them.
  plain <- quick_genes(quick_counts())
  expect_identical(names(selection$genes), names(plain$genes))
  expect_identical(coef(selection), coef(plain))
  expect_identical(as.data.frame(plain$model)[-3], terms[-3])
  expect_true(all(is.na(as.data.frame(plain$model)$label)))
  expect_false("label" %in% names(plain$ranking))
  # A selection along a labelled ranking takes its labels unless given others.
  others <- quick_genes(ranking, gene_labels = tolower(symbols))
  expect_identical(others$steps$label, tolower(label_of(others$steps$gene)))
  skip_if_not_installed("broom")
  tidy_terms <- broom::tidy(fit)
  expect_identical(names(tidy_terms), c("term", "label", "estimate"))
  expect_identical(tidy_terms$label, terms$label)
  expect_identical(broom::tidy(ranking)$label, ranking$label)
  expect_identical(names(broom::tidy(plain$model)), c("term", "estimate"))
})

test_that("prints and summaries show each label beside its ID", {
  id <- names(fit$coefficients)[1]
  shown <- sprintf("%s \\(%s\\)", id, label_of(id))
  cases <- list(
    list(quote(print(ranking)), c("gene +label", ranking$label[1])),
    list(quote(summary(ranking)), c("gene +label", ranking$label[1])),
    list(quote(print(selection)), c(shown, "gene +label +weight")),
    list(quote(summary(selection)), c(shown, "gene +label +index")),
    list(quote(print(fit)), c("gene +label +weight", label_of(id))),
    list(quote(summary(fit)), shown)
  )
  for (case in cases) {
    text <- paste(utils::capture.output(print(eval(case[[1]]))), collapse = "\n")
    for (pattern in case[[2]]) expect_match(text, pattern, info = deparse(case[[1]]))
  }
  # A gene without a label shows its ID alone.
  expect_identical(brevane:::labelled_genes(c("a", "b"), c("A", NA)), c("a (A)", "b"))
})

test_that("plots name each bar by its ID and label", {
  drawn_text <- function(draw) {
    grDevices::pdf(NULL)
    grDevices::dev.control("enable")
    on.exit(grDevices::dev.off())
    draw()
    unlist(lapply(grDevices::recordPlot()[[1]], function(entry) Filter(is.character, entry[[2]])))
  }
  top_gene <- ranking$gene[1]
  expect_true(sprintf("%s (%s)", top_gene, ranking$label[1]) %in%
                drawn_text(function() plot(ranking, which = "counts")))
  expect_true(sprintf("%s (%s)", top_gene, ranking$label[1]) %in%
                drawn_text(function() plot(selection, which = "counts")))
  weights <- drawn_text(function() plot(fit, which = "weights"))
  id <- names(fit$coefficients)
  expect_true(all(brevane:::labelled_genes(id, label_of(id)) %in% weights))
  skip_if_not_installed("ggplot2")
  expect_setequal(levels(ggplot2::autoplot(fit, which = "weights")$data$gene),
                  brevane:::labelled_genes(id, label_of(id)))
  expect_identical(rev(levels(ggplot2::autoplot(ranking, which = "counts", top = 5)$data$gene)),
                   brevane:::labelled_genes(ranking$gene[1:5], ranking$label[1:5]))
})

test_that("labels come from the gene data of a Bioconductor object or a named vector", {
  skip_if_not_installed("Biobase")
  features <- Biobase::AnnotatedDataFrame(data.frame(symbol = symbols, entrez = seq_along(symbols),
                                                     row.names = colnames(small_x)))
  expression <- t(small_x)
  colnames(expression) <- paste0("sample", seq_len(ncol(expression)))
  eset <- Biobase::ExpressionSet(assayData = expression, featureData = features)
  from_eset <- brevane_fit(eset, small_y, gamma = 4, gene_labels = "symbol")
  from_vector <- brevane_fit(small_x, small_y, gamma = 4, gene_labels = symbols)
  expect_identical(as.data.frame(from_eset), as.data.frame(from_vector))
  # Numbers (Entrez IDs, say) are labels too.
  expect_identical(as.data.frame(brevane_fit(eset, small_y, gamma = 4, gene_labels = "entrez"))$label[-1],
                   as.character(from_vector$genes))
  named <- stats::setNames(rev(symbols), rev(colnames(small_x)))
  expect_identical(as.data.frame(brevane_fit(small_x, small_y, gamma = 4, gene_labels = named)),
                   as.data.frame(from_vector))
  skip_if_not_installed("SummarizedExperiment")
  se <- SummarizedExperiment::SummarizedExperiment(assays = list(expression = t(small_x)))
  SummarizedExperiment::rowData(se)$symbol <- symbols
  expect_identical(as.data.frame(brevane_fit(se, small_y, gamma = 4, gene_labels = "symbol")),
                   as.data.frame(from_vector))
})

test_that("gene_labels is checked, its errors naming it", {
  cases <- list(
    list(quote(brevane_fit(small_x, small_y, gamma = 4, gene_labels = symbols[-1])),
         "`gene_labels` must be NULL, .* 200 labels, one per gene of `x`; got 199 labels"),
    list(quote(brevane_fit(small_x, small_y, gamma = 4, gene_labels = "symbol")),
         "`gene_labels` can name a column of gene data only when `x` is an ExpressionSet"),
    list(quote(brevane_fit(small_x, small_y, gamma = 4, gene_labels = as.list(symbols))),
         "`gene_labels` must be NULL.*got an object of class list"),
    list(quote(brevane_fit(small_x, small_y, gamma = 4,
                           gene_labels = stats::setNames(symbols, paste0("x", symbols)))),
         "`gene_labels` is named, so its names must be the gene IDs of `x`"),
    list(quote(findcounts(small_x, small_y, gene_labels = matrix(symbols))),
         "`gene_labels` must be NULL"),
    list(quote(brevane(small_x, small_y, gene_labels = 1:3)), "got 3 labels")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "brevane_input_error",
                 info = deparse(case[[1]]))
  }
  skip_if_not_installed("SummarizedExperiment")
  se <- SummarizedExperiment::SummarizedExperiment(assays = list(expression = t(small_x)))
  SummarizedExperiment::rowData(se)$symbol <- symbols
  expect_error(brevane_fit(se, small_y, gamma = 4, gene_labels = "SYMBOL"),
               "`gene_labels` names no column of the gene data of `x` \\('symbol'\\); got \"SYMBOL\"",
               class = "brevane_input_error")
})

test_that("an assessment shows the labels of the genes its outer fits selected", {
  assessment <- without_grid_warning(brevane_assess(
    small_x[, 1:60], small_y, folds = 3, repeats = 1, nexperiments = 2, ngammas = 4,
    maxgenes = 6, threads = 2, progress = FALSE, gene_labels = symbols[1:60]))
  frequency <- assessment$frequency
  expect_identical(names(frequency)[1:2], c("gene", "label"))
  expect_identical(frequency$label, label_of(frequency$gene))
  first <- brevane:::labelled_genes(frequency$gene[1], frequency$label[1])
  expect_match(paste(utils::capture.output(print(assessment)), collapse = " "), first,
               fixed = TRUE)
  grDevices::pdf(NULL)
  grDevices::dev.control("enable")
  plot(assessment, which = "genes")
  drawn <- unlist(lapply(grDevices::recordPlot()[[1]],
                         function(entry) Filter(is.character, entry[[2]])))
  grDevices::dev.off()
  expect_true(first %in% drawn)
})
