# Every form of data and labels a user may have gives the run of the plain
# matrix with a factor.

reference <- quick_counts()

test_that("matrix, data.frame, integer and logical data give the plain matrix's run", {
  as_integers <- round(small_x * 1000)
  storage.mode(as_integers) <- "integer"
  signs <- small_x > 0
  cases <- list(
    list(name = "data.frame", x = as.data.frame(small_x), same_as = small_x),
    list(name = "integer matrix", x = as_integers, same_as = as_integers * 1.0),
    list(name = "logical matrix", x = signs, same_as = signs * 1.0)
  )
  for (case in cases) {
    expect_identical(run_content(quick_counts(case$x)), run_content(quick_counts(case$same_as)),
                     info = case$name)
  }
  expect_identical(run_content(quick_counts(as.data.frame(small_x))), run_content(reference))
})

test_that("each kind of label gives the factor's run", {
  aml <- small_y == "AML"
  cases <- list(
    list(name = "character", y = as.character(small_y)),
    list(name = "logical", y = aml),
    list(name = "0/1 numbers", y = as.numeric(aml)),
    list(name = "0/1 integers", y = as.integer(aml)),
    list(name = "-1/+1", y = ifelse(aml, 1, -1)),
    list(name = "factor with reversed levels", y = factor(small_y, levels = c("AML", "ALL")),
         positive = "AML"),
    list(name = "other names", y = factor(ifelse(aml, "myeloid", "lymphoid")))
  )
  for (case in cases) {
    ranking <- quick_counts(y = case$y, positive = case$positive)
    content <- run_content(ranking)
    expected <- run_content(reference)
    content$run$classes <- expected$run$classes <- NULL
    expect_identical(content, expected, info = case$name)
  }
})

test_that("the positive class is the second level, TRUE or the larger number unless given", {
  cases <- list(
    list(y = small_y, positive = NULL, expected = "AML"),
    list(y = factor(small_y, levels = c("AML", "ALL")), positive = NULL, expected = "ALL"),
    list(y = small_y, positive = "ALL", expected = "ALL"),
    list(y = as.character(small_y), positive = NULL, expected = "AML"),
    list(y = small_y == "ALL", positive = NULL, expected = "TRUE"),
    list(y = small_y == "ALL", positive = FALSE, expected = "FALSE"),
    list(y = as.integer(small_y == "ALL"), positive = NULL, expected = "1"),
    list(y = ifelse(small_y == "ALL", -1, 1), positive = NULL, expected = "1"),
    list(y = ifelse(small_y == "ALL", -1, 1), positive = -1, expected = "-1")
  )
  for (case in cases) {
    fit <- brevane_fit(small_x, case$y, gamma = 4, positive = case$positive)
    expect_identical(fit$classes$positive, case$expected, info = case$expected)
    # The decision value is positive for the positive class.
    actual <- as.character(case$y) == case$expected
    expect_gt(mean(fit$link[actual]), mean(fit$link[!actual]))
  }
  # Swapping the positive class flips the model.
  aml <- brevane_fit(small_x, small_y, gamma = 4)
  all <- brevane_fit(small_x, small_y, gamma = 4, positive = "ALL")
  expect_equal(coef(all), -coef(aml), tolerance = 1e-6)
})

test_that("gene names come from the columns, or are gene1..geneN", {
  unnamed <- unname(small_x)
  ranking <- quick_counts(unnamed)
  expect_identical(ranking$gene, paste0("gene", ranking$index))
  partly <- small_x
  colnames(partly)[c(3, 7)] <- c("", NA)
  names <- attr(quick_counts(partly), "run")$genes
  expect_identical(names[c(3, 7)], c("gene3", "gene7"))
  expect_identical(names[-c(3, 7)], colnames(small_x)[-c(3, 7)])
  expect_identical(ranking$gene[1], paste0("gene", ranking$index[1]))
  expect_identical(reference$gene, colnames(small_x)[reference$index])
})

test_that("an ExpressionSet (genes in rows) gives the matrix's run", {
  skip_if_not_installed("Biobase")
  pheno <- Biobase::AnnotatedDataFrame(data.frame(class = small_y, batch = 1,
                                                  row.names = sprintf("s%02d", 1:38)))
  values <- t(small_x)
  colnames(values) <- rownames(pheno)
  noise <- values * 0 + 1
  eset <- Biobase::ExpressionSet(
    assayData = Biobase::assayDataNew(exprs = values, noise = noise),
    phenoData = pheno
  )
  original <- eset
  expect_identical(run_content(quick_counts(eset, small_y)), run_content(reference))
  expect_identical(run_content(quick_counts(eset, "class")), run_content(reference))
  swapped <- eset
  Biobase::assayDataElement(swapped, "exprs") <- noise
  Biobase::assayDataElement(swapped, "noise") <- values
  expect_identical(run_content(quick_counts(swapped, "class", assay = "noise")),
                   run_content(reference))
  expect_identical(Biobase::exprs(eset), Biobase::exprs(original))
  selection <- findgenes(eset, "class", reference, maxgenes = 10, threads = 2)
  plain <- findgenes(small_x, small_y, reference, maxgenes = 10, threads = 2)
  selection$model$link <- unname(selection$model$link)
  selection$final$link <- unname(selection$final$link)
  expect_identical(run_content(selection), run_content(plain))
  expect_identical(unname(predict(plain, eset)), predict(plain, small_x))
})

test_that("a SummarizedExperiment (genes in rows) gives the matrix's run", {
  skip_if_not_installed("SummarizedExperiment")
  values <- t(small_x)
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(counts = values * 0 + 1, logexprs = values),
    colData = data.frame(tumour = small_y)
  )
  original <- se
  cases <- list(list(assay = "logexprs"), list(assay = 2))
  for (case in cases) {
    expect_identical(run_content(quick_counts(se, "tumour", assay = case$assay)),
                     run_content(reference), info = format(case$assay))
  }
  first <- SummarizedExperiment::SummarizedExperiment(assays = list(values))
  expect_identical(run_content(quick_counts(first, small_y)), run_content(reference))
  expect_identical(se, original)
})

test_that("the caller's objects are left as they were", {
  x <- small_x
  y <- small_y
  frame <- as.data.frame(small_x)
  x_copy <- x + 0
  frame_copy <- frame
  ranking <- quick_counts(x, y)
  selection <- quick_genes(ranking, x, y)
  predict(selection, x)
  quick_counts(frame, y)
  expect_identical(x, x_copy)
  expect_identical(y, small_y)
  expect_identical(frame, frame_copy)
})

test_that("Matrix and DelayedArray matrices are read into the same dense matrix, block by block", {
  skip_if_not_installed("Matrix")
  skip_if_not_installed("DelayedArray")
  sparse <- small_x
  sparse[abs(sparse) < 0.7] <- 0
  rownames(sparse) <- sprintf("s%02d", seq_len(nrow(sparse)))
  # Blocks of 7 genes: many blocks, the last one short.
  old <- DelayedArray::getAutoBlockSize()
  suppressMessages(DelayedArray::setAutoBlockSize(8 * nrow(sparse) * 7))
  on.exit(suppressMessages(DelayedArray::setAutoBlockSize(old)))
  make <- function(values) {
    list(
      dgCMatrix = Matrix::Matrix(values, sparse = TRUE),
      dgeMatrix = Matrix::Matrix(values, sparse = FALSE),
      lgCMatrix = Matrix::Matrix(values != 0, sparse = TRUE),
      DelayedMatrix = DelayedArray::DelayedArray(values),
      `DelayedMatrix of integers` = DelayedArray::DelayedArray(round(values) + 0L)
    )
  }
  inputs <- make(sparse)
  genes_in_rows <- make(t(sparse))
  expected <- list(sparse, sparse, (sparse != 0) + 0, sparse, round(sparse))
  for (i in seq_along(inputs)) {
    data <- brevane:::sample_matrix(inputs[[i]], NULL, NULL)
    expect_identical(data$values, unname(expected[[i]]) + 0, info = names(inputs)[i])
    expect_identical(data$genes, colnames(sparse), info = names(inputs)[i])
    expect_identical(data$samples, rownames(sparse), info = names(inputs)[i])
    # Genes in rows, as in an assay, read transposed.
    expect_identical(brevane:::dense_samples(genes_in_rows[[i]], "x", NULL, genes_in_rows = TRUE),
                     data$values, info = names(inputs)[i])
  }
  expect_identical(class(inputs$dgCMatrix)[1], "dgCMatrix")
  expect_identical(class(inputs$dgeMatrix)[1], "dgeMatrix")
  expect_identical(dim(brevane:::sample_matrix(inputs$dgCMatrix[, 0], NULL, NULL)$values),
                   c(38L, 0L))
  expect_error(findcounts(inputs$dgCMatrix[, 0], small_y), "`x` has no genes",
               class = "brevane_input_error")
  character_matrix <- DelayedArray::DelayedArray(matrix(letters[1:4], 2))
  expect_error(findcounts(character_matrix, c(0, 1)), "`x` must hold numbers; got a",
               class = "brevane_input_error")
})

test_that("a dgCMatrix and a DelayedMatrix give the dense matrix's runs and predictions", {
  skip_if_not_installed("Matrix")
  skip_if_not_installed("DelayedArray")
  sparse <- small_x
  sparse[abs(sparse) < 0.7] <- 0
  dense_ranking <- quick_counts(sparse)
  dense_selection <- quick_genes(dense_ranking, sparse, maxgenes = 10)
  dense_fit <- brevane_fit(sparse, small_y, gamma = 5)
  for (input in list(Matrix::Matrix(sparse, sparse = TRUE), DelayedArray::DelayedArray(sparse))) {
    kind <- class(input)[1]
    ranking <- quick_counts(input)
    expect_identical(run_content(ranking), run_content(dense_ranking), info = kind)
    expect_identical(run_content(quick_genes(ranking, input, maxgenes = 10)),
                     run_content(dense_selection), info = kind)
    fit <- brevane_fit(input, small_y, gamma = 5)
    fit$call <- dense_fit$call
    expect_identical(fit, dense_fit, info = kind)
    expect_identical(predict(dense_fit, input), predict(dense_fit, sparse), info = kind)
    expect_identical(predict(dense_fit, newdata = input[1:4, ], type = "prob"),
                     predict(dense_fit, sparse[1:4, ], type = "prob"), info = kind)
    # Only the model's genes are needed, found by name.
    expect_identical(predict(dense_fit, input[, names(dense_fit$genes)]),
                     predict(dense_fit, sparse), info = kind)
  }
  unnamed <- Matrix::Matrix(unname(sparse), sparse = TRUE)
  expect_identical(predict(dense_fit, unnamed), unname(predict(dense_fit, unname(sparse))))
  expect_error(predict(dense_fit, unnamed[, 1:10]), "must have the 200 genes",
               class = "brevane_input_error")
})

test_that("HDF5 matrices are read chunk by chunk into the dense matrix, whatever the chunks", {
  skip_if_not_installed("HDF5Array")
  path <- withr::local_tempfile(fileext = ".h5")
  values <- small_x
  values[3, 7] <- -0.0
  integers <- round(values * 10) + 0L
  # Blocks of a few chunks, and blocks the size of one chunk (chunks that
  # cross the samples among them); genes in columns and genes in rows.
  old <- DelayedArray::getAutoBlockSize()
  suppressMessages(DelayedArray::setAutoBlockSize(8 * nrow(values) * 9))
  on.exit(suppressMessages(DelayedArray::setAutoBlockSize(old)))
  cases <- list(
    list(chunks = c(38L, 1L), data = values),
    list(chunks = c(38L, 4L), data = values),
    list(chunks = c(7L, 23L), data = values),
    list(chunks = c(38L, 200L), data = values),
    list(chunks = c(5L, 30L), data = integers)
  )
  for (case in cases) {
    info <- sprintf("chunks %s, %s", paste(case$chunks, collapse = " x "), typeof(case$data))
    name <- paste0("x", paste(case$chunks, collapse = "_"), typeof(case$data))
    on_disk <- HDF5Array::writeHDF5Array(case$data, filepath = path, name = name,
                                         chunkdim = case$chunks)
    expect_identical(DelayedArray::chunkdim(on_disk), case$chunks, info = info)
    expected <- unname(case$data) + 0
    expect_identical(brevane:::dense_samples(on_disk, "x", NULL), expected, info = info)
    transposed <- HDF5Array::writeHDF5Array(t(case$data), filepath = path,
                                            name = paste0(name, "t"), chunkdim = rev(case$chunks))
    expect_identical(brevane:::dense_samples(transposed, "x", NULL, genes_in_rows = TRUE),
                     expected, info = info)
  }
})

test_that("an HDF5-backed matrix, bare or as an assay, gives the dense matrix's run", {
  skip_if_not_installed("HDF5Array")
  skip_if_not_installed("SummarizedExperiment")
  path <- withr::local_tempfile(fileext = ".h5")
  on_disk <- HDF5Array::writeHDF5Array(small_x, filepath = path, name = "x",
                                       with.dimnames = TRUE)
  expect_s4_class(on_disk, "HDF5Matrix")
  expect_identical(run_content(quick_counts(on_disk)), run_content(reference))
  genes_in_rows <- HDF5Array::writeHDF5Array(t(small_x), filepath = path, name = "assay",
                                             with.dimnames = TRUE)
  se <- SummarizedExperiment::SummarizedExperiment(assays = list(exprs = genes_in_rows),
                                                   colData = data.frame(tumour = small_y))
  expect_identical(run_content(quick_counts(se, "tumour")), run_content(reference))
  fit <- brevane_fit(small_x, small_y, gamma = 5)
  expect_identical(predict(fit, on_disk), predict(fit, small_x))
})

test_that("a Matrix or DelayedMatrix run reads its input once, into the library's working matrix", {
  skip_if_not_installed("Matrix")
  skip_if_not_installed("HDF5Array")
  skip_if_not_installed("SummarizedExperiment")
  sparse <- small_x[, 1:120]
  sparse[abs(sparse) < 0.7] <- 0
  sparse[, 5] <- 2.5  # a constant gene
  path <- withr::local_tempfile(fileext = ".h5")
  inputs <- list(
    dgCMatrix = Matrix::Matrix(sparse, sparse = TRUE),
    DelayedMatrix = DelayedArray::DelayedArray(sparse),
    `HDF5, chunks across the samples` = HDF5Array::writeHDF5Array(
      sparse, filepath = path, name = "x", chunkdim = c(9L, 50L), with.dimnames = TRUE),
    `SummarizedExperiment of an HDF5 assay` = SummarizedExperiment::SummarizedExperiment(
      assays = list(exprs = HDF5Array::writeHDF5Array(t(sparse), filepath = path, name = "t",
                                                      chunkdim = c(16L, 38L),
                                                      with.dimnames = TRUE)))
  )
  frames <- list(default = list(), centred = list(standardize = FALSE),
                 `standardized only` = list(center = FALSE, standardize = TRUE),
                 exact = list(exact = TRUE))
  for (frame in names(frames)) {
    run <- function(x) {
      args <- c(list(x, small_y, nexperiments = 2, ngammas = 5, maxgenes = 8, threads = 2,
                     seed = 3), frames[[frame]])
      run_content(without_grid_warning(suppressWarnings(do.call(brevane, args))))
    }
    dense <- run(sparse)
    for (kind in names(inputs)) {
      info <- paste(kind, frame, sep = ", ")
      expect_identical(run(inputs[[kind]]), dense, info = info)
    }
  }
  # The checks read what the pass over the working matrix found, bitwise
  # what the dense matrix gives, with either class positive.
  dense <- brevane:::prepare_problem(sparse, small_y, NULL, NULL, NULL)
  for (frame in list(list(center = TRUE, standardize = TRUE),
                     list(center = TRUE, standardize = FALSE))) {
    held <- brevane:::prepare_problem(inputs$dgCMatrix, small_y, NULL, NULL, NULL, hold = frame)
    expect_true(isTRUE(held$held))
    expect_identical(brevane:::problem_frame(held, frame), brevane:::problem_frame(dense, frame))
    expect_error(brevane:::problem_frame(held, brevane:::exact_frame()), "another frame")
    for (positive in c("ALL", "AML")) {
      expect_identical(
        brevane:::problem_class_sums(brevane:::use_positive_class(held, positive)),
        brevane:::problem_class_sums(brevane:::use_positive_class(dense, positive)))
    }
    expect_identical(brevane:::largest_magnitude(held), brevane:::largest_magnitude(dense))
    expect_identical(brevane:::problem_columns(held, c(2L, 40L)), sparse[, c(2, 40)])
    # Released, the working matrix is gone; a run on it is refused, not read.
    brevane:::release_problem(held)
    expect_error(brevane:::rank_genes(held, brevane:::check_cross_validation(
      held, 2, NULL, NULL, 5, 5, 1e-3, NULL, frame, NULL, "equal"),
      list(threads = 1, verbose = FALSE, progress = FALSE), NULL), "released")
  }
  # Exact runs and runs on BiocParallel workers read a dense matrix.
  exact <- brevane:::prepare_problem(inputs$dgCMatrix, small_y, NULL, NULL, NULL,
                                     hold = brevane:::exact_frame())
  expect_identical(exact$x, unname(sparse))
})

test_that("a held input's values are refused as the dense matrix's are", {
  skip_if_not_installed("Matrix")
  skip_if_not_installed("HDF5Array")
  path <- withr::local_tempfile(fileext = ".h5")
  cases <- list(
    list(what = "NA", at = rbind(c(4, 9)), value = NA),
    list(what = "NaN and Inf", at = rbind(c(30, 2), c(3, 7)), value = c(NaN, Inf)),
    list(what = "-Inf twice", at = rbind(c(2, 3), c(1, 3)), value = -Inf),
    list(what = "too large", at = rbind(c(5, 5)), value = 1e160)
  )
  for (case in cases) {
    values <- small_x[, 1:12]
    values[case$at] <- case$value
    dense <- tryCatch(findcounts(values, small_y), brevane_input_error = conditionMessage)
    expect_match(dense, if (case$what == "too large") "in magnitude" else "finite numbers only",
                 info = case$what)
    name <- gsub(" ", "_", case$what)
    inputs <- list(Matrix::Matrix(values, sparse = TRUE),
                   HDF5Array::writeHDF5Array(values, filepath = path, name = name,
                                             chunkdim = c(7L, 5L)))
    for (input in inputs) {
      held <- tryCatch(findcounts(input, small_y), brevane_input_error = conditionMessage)
      expect_identical(held, dense, info = paste(case$what, class(input)[1]))
    }
  }
})

test_that("dense input in a frame is read once into the working matrix, for any thread count", {
  # Wide enough that the passes over the values split into blocks of genes
  # on 2 and 7 threads, with a last block shorter than the others; and as
  # few genes as there are threads.
  set.seed(11)
  wide <- matrix(rnorm(38 * 3603), 38, dimnames = list(NULL, sprintf("w%04d", 1:3603)))
  wide[golub$y == "AML", 1:6] <- wide[golub$y == "AML", 1:6] + 1.5
  wide[, 3600] <- 4.25  # a constant gene in the last block
  shapes <- list(wide = wide, `as many genes as threads` = small_x[, 1:7])
  frames <- list(list(center = TRUE, standardize = TRUE), list(center = TRUE, standardize = FALSE),
                 list(center = FALSE, standardize = TRUE))
  options <- function(threads) list(threads = threads, verbose = FALSE, progress = FALSE)
  for (shape in names(shapes)) {
    x <- shapes[[shape]]
    dense <- brevane:::prepare_problem(x, small_y, NULL, NULL, NULL)
    for (frame in frames) {
      info <- sprintf("%s, center %s, standardize %s", shape, frame$center, frame$standardize)
      cv <- brevane:::with_seed(brevane:::check_cross_validation(dense, 2, NULL, NULL, 4, 5, 1e-3,
                                                                 NULL, frame), 3L)
      expected <- run_content(without_grid_warning(
        brevane:::rank_genes(dense, cv, options(1L), NULL)))
      for (threads in c(1L, 2L, 7L)) {
        held <- brevane:::prepare_problem(x, small_y, NULL, NULL, NULL, hold = frame,
                                          threads = threads)
        expect_true(isTRUE(held$held), info = info)
        expect_identical(brevane:::problem_frame(held, frame),
                         brevane:::problem_frame(dense, frame), info = info)
        expect_identical(brevane:::problem_class_sums(held), brevane:::problem_class_sums(dense),
                         info = info)
        expect_identical(brevane:::largest_magnitude(held), brevane:::largest_magnitude(dense),
                         info = info)
        expect_identical(
          run_content(without_grid_warning(brevane:::rank_genes(held, cv, options(threads),
                                                                NULL))),
          expected, info = paste(info, threads, "threads"))
        brevane:::release_problem(held)
      }
    }
  }
  # Genes in rows (an ExpressionSet's matrix) are read without a transposed
  # copy, into the same working matrix.
  skip_if_not_installed("Biobase")
  eset <- Biobase::ExpressionSet(t(wide))
  for (threads in c(1L, 7L)) {
    held <- brevane:::prepare_problem(eset, small_y, NULL, NULL, NULL, hold = frames[[1]],
                                      threads = threads)
    expect_identical(unname(held$source), unname(t(wide)))
    expect_identical(brevane:::problem_frame(held, frames[[1]]),
                     brevane:::problem_frame(brevane:::prepare_problem(wide, small_y, NULL, NULL,
                                                                       NULL), frames[[1]]))
    expect_identical(unname(brevane:::problem_columns(held, c(1L, 3603L))),
                     unname(wide[, c(1, 3603)]))
    brevane:::release_problem(held)
  }
})
