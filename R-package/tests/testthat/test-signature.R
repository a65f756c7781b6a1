# The model as a signature file and back, and predict() on new studies:
# Bioconductor objects, transposed matrices, missing genes.

ranking <- quick_counts()
selection <- quick_genes(ranking)
# The three frames: centred only, centred and standardized (the default), exact.
centred <- brevane_fit(small_x, small_y, gamma = 4, standardize = FALSE)
standardized <- selection$model
exact <- brevane_fit(small_x, small_y, gamma = 4, exact = TRUE)
# Labels a CSV must quote or encode, on the model's own genes.
unlabelled <- brevane_fit(small_x, small_y, gamma = 4)
awkward <- paste("symbol", seq_len(ncol(small_x)))
awkward[unlabelled$genes[1:4]] <- c("CD33, myeloid", "\"quoted\"", "\u00e9 \u00fc", NA)
labelled <- brevane_fit(small_x, small_y, gamma = 4, gene_labels = awkward)
new_samples <- small_x[c(1, 5, 30), ] * 1.1 + 0.05
rownames(new_samples) <- c("s1", "s5", "s30")

written <- function(model, fileext = ".csv", ...) {
  path <- withr::local_tempfile(fileext = fileext, .local_envir = parent.frame())
  write_signature(model, path, ...)
  path
}

test_that("a model written and read back predicts identically, frame and all", {
  models <- list(centred = centred, exact = exact, standardized = standardized,
                 labelled = labelled, selection = selection)
  for (name in names(models)) {
    model <- models[[name]]
    original <- if (inherits(model, "brevane_selection")) model$model else model
    for (fileext in c(".csv", ".tsv")) {
      back <- read_signature(written(model, fileext))
      info <- paste(name, fileext)
      expect_s3_class(back, "brevane_fit")
      for (type in c("link", "response", "class", "prob")) {
        expect_identical(predict(back, new_samples, type = type),
                         predict(model, new_samples, type = type), info = paste(info, type))
      }
      expect_identical(as.data.frame(back), as.data.frame(original), info = info)
      expect_identical(coef(back), coef(original), info = info)
      expect_identical(back$classes, original$classes, info = info)
      expect_identical(back[c("gamma", "tolerance", "center", "standardize", "ngenes")],
                       original[c("gamma", "tolerance", "center", "standardize", "ngenes")],
                       info = info)
      # Without gene names, new data is taken in the training data's column order.
      expect_identical(predict(back, unname(new_samples)), predict(original, unname(new_samples)),
                       info = info)
    }
  }
  # The frame the file carries is the one the fits ran in.
  frame <- brevane:::column_frame_(small_x, nrow(small_x), ncol(small_x),
                                   ifelse(small_y == "AML", 1L, -1L),
                                   list(center = TRUE, standardize = TRUE))
  terms <- as.data.frame(read_signature(written(standardized)))
  expect_identical(terms$center[-1], frame$mean[standardized$genes])
  expect_identical(terms$scale[-1], frame$scale[standardized$genes])
  expect_true(all(as.data.frame(exact)$center[-1] == 0))
  expect_true(all(as.data.frame(exact)$scale[-1] == 1))
})

test_that("the file is a plain table below header lines of the model's facts", {
  path <- written(labelled)
  lines <- readLines(path, encoding = "UTF-8")
  header <- lines[startsWith(lines, "#")]
  expect_true(all(c("# positive_class: AML", "# negative_class: ALL",
                    "# level_order: negative_first", "# center: TRUE",
                    paste0("# standardize: ", labelled$standardize),
                    "# training_genes: 200") %in% header))
  expect_true(any(grepl("^# brevane_version: [0-9.]+$", header)))
  table <- utils::read.csv(path, comment.char = "#", stringsAsFactors = FALSE,
                           encoding = "UTF-8")
  expect_identical(names(table), c("term", "kind", "label", "index", "weight", "center", "scale"))
  expect_identical(table$term, c("(Intercept)", names(labelled$coefficients)))
  expect_equal(table$weight, unname(coef(labelled)))
  tsv <- readLines(written(labelled, ".tsv"))
  expect_true(grepl("\t", tsv[!startsWith(tsv, "#")][1], fixed = TRUE))
  expect_identical(readLines(written(labelled, ".txt", format = "csv")), lines)
  # Labels with commas, quotes and accents come back as they were.
  back <- read_signature(path)
  expect_identical(back$gene_labels, brevane:::fit_labels(labelled, back$gene_names))
  expect_identical(back$gene_labels[1:4], c("CD33, myeloid", "\"quoted\"", "\u00e9 \u00fc", NA))
})

test_that("a model read back has no training samples and says so where they are needed", {
  back <- read_signature(written(centred))
  expect_output(print(back), "Read from the signature file")
  expect_output(print(summary(back)), "Coefficients")
  cases <- list(quote(predict(back)), quote(fitted(back)), quote(deviance(back)),
                quote(logLik(back)), quote(plot(back)))
  for (case in cases) {
    expect_error(eval(case), "has no training samples", class = "brevane_input_error",
                 info = deparse(case))
  }
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(back, which = "weights"))
})

test_that("write_signature() and read_signature() check their arguments and the file", {
  path <- written(centred)
  lines <- readLines(path)
  edited <- function(lines) {
    file <- tempfile(fileext = ".csv")
    writeLines(lines, file)
    file
  }
  body <- which(!startsWith(lines, "#"))
  unknown_kind <- lines
  unknown_kind[body[2]] <- sub("\"intercept\"", "\"interaction\"", unknown_kind[body[2]])
  # A covariate term without the header lines that say how it is coded.
  uncoded <- lines
  uncoded[body[3]] <- sub("\"gene\"", "\"covariate\"", uncoded[body[3]])
  no_weight <- lines
  no_weight[body[3]] <- sub(",[^,]*,([^,]*),([^,]*)$", ",oops,\\1,\\2", no_weight[body[3]])
  cases <- list(
    list(quote(write_signature(ranking, tempfile())), "`model` must be a brevane_fit"),
    list(quote(write_signature(centred)), "`file` is missing"),
    list(quote(write_signature(centred, 1)), "`file` must be a file name or a connection"),
    list(quote(write_signature(centred, tempfile(), format = "xls")), "`format` should be one of"),
    list(quote(read_signature(tempfile())), "`file` names no file"),
    list(quote(read_signature(edited(c("a,b", "1,2")))), "is not a brevane signature"),
    list(quote(read_signature(edited(sub("format: 1", "format: 2", lines)))),
         "signature of format 2"),
    list(quote(read_signature(edited(unknown_kind))), "terms of a kind this version does not know \\('interaction'\\)"),
    list(quote(read_signature(edited(uncoded))), "covariate terms but its header lacks `covariate_formula`"),
    list(quote(read_signature(edited(no_weight))), "the weight of .* is not a finite number"),
    list(quote(read_signature(edited(lines[!grepl("^# gamma", lines)]))), "header lacks 'gamma'"),
    list(quote(read_signature(edited(lines[-body[2]]))), "one intercept row")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "brevane_input_error",
                 info = deparse(case[[1]]))
  }
})

test_that("predict() takes an ExpressionSet or SummarizedExperiment of a new study", {
  study <- t(new_samples)
  expected <- predict(selection, new_samples)
  skip_if_not_installed("Biobase")
  eset <- Biobase::ExpressionSet(assayData = study)
  expect_identical(predict(selection, newdata = eset), expected)
  expect_identical(predict(read_signature(written(selection)), eset), expected)
  skip_if_not_installed("SummarizedExperiment")
  # Other genes and another gene order on the new platform: matched by name.
  shuffled <- study[rev(seq_len(nrow(study))), ]
  se <- SummarizedExperiment::SummarizedExperiment(assays = list(expression = shuffled))
  expect_identical(predict(selection, newdata = se), expected)
  sideways <- SummarizedExperiment::SummarizedExperiment(assays = list(expression = new_samples))
  expect_error(predict(selection, sideways), "looks transposed.*genes in rows",
               class = "brevane_transposed")
})

test_that("a matrix with genes in rows gets an error saying to transpose it", {
  cases <- list(
    list(t(new_samples), "named"),
    list(t(new_samples[, centred$genes]), "model's genes only"),
    list(as.data.frame(t(new_samples)), "data.frame")
  )
  for (case in cases) {
    expect_error(predict(centred, case[[1]]), "looks transposed.*transpose it with t\\(newx\\)",
                 class = "brevane_transposed", info = case[[2]])
  }
  # Data merely lacking genes is not called transposed.
  expect_error(predict(centred, new_samples[, -centred$genes[1], drop = FALSE]),
               "lacks 1 of the model's", class = "brevane_missing_genes")
})

test_that("missing genes are named, or predicted around with a warning", {
  models <- list(centred = centred, exact = exact, standardized = standardized)
  for (name in names(models)) {
    model <- models[[name]]
    gone <- names(model$genes)[c(1, 3)]
    partial <- new_samples[, setdiff(colnames(new_samples), gone)]
    expect_error(predict(model, partial),
                 sprintf("lacks 2 of the model's %d genes: '%s', '%s'.*missing_genes = \"use_present\"",
                         length(model$genes), gone[1], gone[2]),
                 class = "brevane_missing_genes", info = name)
    expect_warning(scores <- predict(model, partial, missing_genes = "use_present"),
                   sprintf("lacks 2 of the model's %d genes.*predicting with the %d present", length(model$genes),
                           length(model$genes) - 2), class = "brevane_missing_genes")
    # Each missing gene sits at its centre: the training mean, or 0 in the exact mode.
    filled <- new_samples
    filled[, gone] <- rep(model$frame$center[gone], each = nrow(filled))
    expect_identical(scores, predict(model, filled), info = name)
    if (name == "exact") expect_identical(unname(model$frame$center[gone]), c(0, 0))
  }
  expect_error(predict(centred, new_samples[, -centred$genes, drop = FALSE],
                       missing_genes = "use_present"),
               "all of them", class = "brevane_missing_genes")
  expect_error(predict(centred, new_samples, missing_genes = "some"),
               "`missing_genes` should be one of", class = "brevane_input_error")
  # Every gene present: the option changes nothing.
  expect_identical(predict(selection, new_samples, missing_genes = "use_present"),
                   predict(selection, new_samples))
})
