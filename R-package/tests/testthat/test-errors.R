# Bad input is an R error naming the argument, raised before any compiled
# code runs; failures inside the library are R errors too, and the session
# lives on.

with_value <- function(at, value) {
  x <- small_x
  x[at[1], at[2]] <- value
  x
}

test_that("bad arguments are errors naming the argument", {
  ranking <- quick_counts()
  other_names <- small_x
  colnames(other_names)[5] <- "renamed"
  three <- as.character(small_y)
  three[1:3] <- "CLL"
  unused <- factor(rep("ALL", 38), levels = c("ALL", "AML"))
  cases <- list(
    list(quote(findcounts(with_value(c(2, 3), NA), small_y)), "`x`.*finite.*NA at sample 2, gene 3"),
    list(quote(findcounts(with_value(c(1, 1), NaN), small_y)), "`x`.*finite.*NaN"),
    list(quote(findcounts(with_value(c(5, 9), Inf), small_y)), "`x`.*finite.*Inf"),
    list(quote(findcounts(with_value(c(5, 9), -Inf), small_y)), "`x`.*finite.*-Inf"),
    list(quote(findcounts(matrix("a", 38, 4), small_y)), "`x` must be a numeric matrix"),
    list(quote(findcounts(list(1, 2), small_y)), "`x` must be a numeric matrix, data.frame, Matrix or DelayedMatrix"),
    list(quote(findcounts(1:38, small_y)), "`x` must be a numeric matrix, data.frame, Matrix or DelayedMatrix"),
    list(quote(findcounts(data.frame(a = 1:38, b = letters[1:2]), small_y)), "`x` must have numeric columns.*'b'"),
    list(quote(findcounts(small_x[0, ], small_y[0])), "`x` has no samples"),
    list(quote(findcounts(small_x[, 0], small_y)), "`x` has no genes"),
    list(quote(findcounts(small_x, small_y[-1])), "`y` must have one label per sample \\(38.*got 37"),
    list(quote(findcounts(small_x, c(small_y, small_y))), "`y` must have one label per sample"),
    list(quote(findcounts(small_x, replace(small_y, 4, NA))), "`y` must not contain missing labels.*position 4"),
    list(quote(findcounts(small_x, three)), "`y` must have exactly two classes; found 3"),
    list(quote(findcounts(small_x, rep("ALL", 38))), "`y` must have exactly two classes; found 1"),
    list(quote(findcounts(small_x, unused)), "`y` must have exactly two classes; found 1: 'ALL' \\(after dropping the unused factor level 'AML'\\)"),
    list(quote(findcounts(small_x, factor(three, levels = c("ALL", "AML", "CLL", "MM")))), "found 3: 'ALL', 'AML', 'CLL' \\(after dropping the unused factor level 'MM'\\)"),
    list(quote(findcounts(small_x, rep(TRUE, 38))), "`y` must have samples of both classes; class 'FALSE'"),
    list(quote(findcounts(small_x, small_y, k = 12)), "`k` must not exceed the size of the smaller class \\('AML', 11 samples\\).*largest allowed `k` is 11; got 12"),
    list(quote(findcounts(small_x, replace(small_y, 29:38, "ALL"))), "`y` has a single sample of class 'AML'"),
    list(quote(findgenes(small_x, small_y, ranking, k = 38)), "largest allowed `k` is 11; got 38"),
    list(quote(findgenes(small_x, small_y)), "`ranking` is missing"),
    list(quote(findcounts(small_x, rep(1:2, 19))), "`y` as numbers must code the classes 0/1 or -1/\\+1"),
    list(quote(findcounts(small_x, list(small_y))), "`y` must be a vector of class labels"),
    list(quote(findcounts(small_x, NULL)), "`y` is missing"),
    list(quote(findcounts(small_x, small_y, positive = "CLL")), "`positive` must be one of the classes of `y` \\('ALL', 'AML'\\)"),
    list(quote(findcounts(small_x, small_y, k = 1)), "`k` must be a whole number of at least 2"),
    list(quote(findcounts(small_x, small_y, k = 0)), "`k` must be a whole number"),
    list(quote(findcounts(small_x, small_y, k = 2.5)), "`k` must be a whole number.*got 2.5"),
    list(quote(findcounts(small_x, small_y, k = "5")), "`k` must be a whole number.*got \"5\""),
    list(quote(findcounts(small_x, small_y, k = NA)), "`k` must be a whole number.*got NA"),
    list(quote(findcounts(small_x, small_y, nexperiments = 0)), "`nexperiments` must be a whole number of at least 1"),
    list(quote(findcounts(small_x, small_y, ngammas = 0)), "`ngammas` must be a whole number of at least 1"),
    list(quote(findcounts(small_x, small_y, ngammas = c(5, 6))), "`ngammas` must be a whole number.*length 2"),
    list(quote(findcounts(small_x, small_y, gamma_min = -1)), "`gamma_min` must be a single non-negative"),
    list(quote(findcounts(small_x, small_y, gamma_max = -0.5)), "`gamma_max` must be a single non-negative"),
    list(quote(findcounts(small_x, small_y, gamma_max = Inf)), "`gamma_max` must be a single non-negative finite"),
    list(quote(findcounts(small_x, small_y, gamma_min = 5, gamma_max = 2)), "`gamma_min` \\(5\\) must not exceed `gamma_max` \\(2\\)"),
    list(quote(findcounts(small_x, small_y, tolerance = 0)), "`tolerance` must be a single positive"),
    list(quote(findcounts(small_x, small_y, tolerance = -1e-3)), "`tolerance` must be a single positive"),
    list(quote(findcounts(small_x, small_y, threads = 0)), "`threads` must be a whole number from 1 to 1024"),
    list(quote(findcounts(small_x, small_y, threads = 1e9)), "^`threads` must be a whole number from 1 to 1024; got 1e\\+09\\. This process may use [0-9]+ cores?: more threads than cores"),
    list(quote(brevane(small_x, small_y, threads = 1025)), "`threads` must be a whole number from 1 to 1024; got 1025"),
    list(quote(brevane_assess(small_x, small_y, threads = 2^31)), "`threads` must be a whole number from 1 to 1024"),
    list(quote(findcounts(small_x, small_y, verbose = NA)), "`verbose` must be TRUE, FALSE or \"library\""),
    list(quote(findcounts(small_x, small_y, progress = "yes")), "`progress` must be TRUE or FALSE"),
    list(quote(findcounts(small_x, small_y, assay = "exprs")), "`assay` applies only when `x` is an ExpressionSet"),
    list(quote(findcounts(small_x, small_y, tolerence = 3)), "Unknown argument `tolerence`"),
    list(quote(findcounts(small_x, small_y, 3, NULL, NULL, 5, 5, 1e-3, "extra")), "must be given by name"),
    list(quote(findgenes(small_x, small_y, ranking, maxgenes = 0)), "`maxgenes` must be a whole number from 1 to 200"),
    list(quote(findgenes(small_x, small_y, ranking, maxgenes = 201)), "`maxgenes` must be a whole number from 1 to 200"),
    list(quote(findgenes(small_x, small_y, ranking, maxgenes = 2.5)), "`maxgenes` must be a whole number"),
    list(quote(findgenes(small_x, small_y, ranking, k = 1)), "`k` must be a whole number of at least 2"),
    list(quote(findgenes(small_x[, 1:150], small_y, ranking)), "`ranking` does not belong to `x`: it ranks 200 genes, `x` has 150"),
    list(quote(findgenes(other_names, small_y, ranking)), "`ranking` does not belong to `x`: its gene names differ.*column 5"),
    list(quote(findgenes(small_x, small_y, list(1, 2))), "`ranking` must be the result of findcounts\\(\\) or a gene order"),
    list(quote(findgenes(small_x, small_y, data.frame(probe = "a"))), "a data.frame without a `gene` column \\(columns 'probe'\\)"),
    list(quote(findgenes(small_x, small_y, data.frame(gene = 1:3))), "its `gene` column must hold gene names"),
    list(quote(findgenes(small_x, small_y, c(colnames(small_x)[1:3], "CTRL1", "CTRL2"))), "`ranking` names genes that `x` does not have: 'CTRL1', 'CTRL2'"),
    list(quote(findgenes(small_x, small_y, c(colnames(small_x)[4], NA))), "gene names with NA"),
    list(quote(findgenes(small_x, small_y, character())), "no gene names"),
    list(quote(findgenes(small_x, small_y, c(3, 201))), "`ranking` as column numbers must be whole numbers from 1 to 200"),
    list(quote(findgenes(small_x, small_y, c(3, 2.5))), "`ranking` as column numbers"),
    list(quote(findgenes(small_x, small_y, c(4, 9, 4))), "`ranking` names gene more than once"),
    list(quote(findgenes(small_x, small_y, colnames(small_x)[c(1, 2, 1)])), "more than once: 'AFFX-HUMISGF3A/M97935_MA_at'"),
    list(quote(brevane(small_x, small_y, maxgenes = 500)), "`maxgenes` must be a whole number from 1 to 200"),
    list(quote(brevane(small_x, small_y, k = 1)), "`k` must be a whole number of at least 2"),
    list(quote(brevane_fit(small_x, small_y)), "`gamma` is missing"),
    list(quote(brevane_fit(small_x, small_y, gamma = -2)), "`gamma` must be a single non-negative"),
    list(quote(brevane_fit(small_x, small_y, gamma = 2, tolerance = NA)), "`tolerance` must be a single positive"),
    list(quote(brevane_fit(small_x, small_y[1:5], gamma = 2)), "`y` must have one label per sample")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "brevane_input_error",
                 info = deparse(case[[1]]))
  }
})

test_that("ranking counts must be whole numbers an integer holds, without R's coercion warning", {
  ranking <- quick_counts()
  cases <- list(list(1e300, "1e+300"), list(2^31, "2147483648"), list(2.5, "2.5"),
                list(-1, "-1"), list(NA, "NA"), list(Inf, "Inf"), list(-Inf, "-Inf"))
  for (case in cases) {
    edited <- ranking
    edited$count[3] <- case[[1]]
    expect_no_warning(condition <- tryCatch(findgenes(small_x, small_y, edited, maxgenes = 3),
                                            error = function(e) e))
    expect_s3_class(condition, "brevane_input_error")
    expect_identical(conditionMessage(condition), sprintf(paste0(
      "`ranking` must have selection counts in `count`: whole numbers from 0 to 2147483647; ",
      "got %s (gene '%s')."), case[[2]], ranking$gene[3]), info = case[[2]])
  }
  edited <- ranking
  edited$count <- as.character(edited$count)
  expect_error(findgenes(small_x, small_y, edited), "selection counts in `count`",
               class = "brevane_input_error")
  # The largest count an integer holds is a count.
  edited <- ranking
  edited$count[1] <- .Machine$integer.max
  expect_s3_class(quick_genes(edited, maxgenes = 2), "brevane_selection")
})

test_that("Bioconductor arguments are checked too", {
  skip_if_not_installed("SummarizedExperiment")
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(logexprs = t(small_x)), colData = data.frame(tumour = small_y)
  )
  cases <- list(
    list(quote(findcounts(se, "class")), "`y` names no column of the sample data of `x` \\('tumour'\\)"),
    list(quote(findcounts(se, "tumour", assay = "counts")), "`assay` must name an assay of `x` \\('logexprs'\\)"),
    list(quote(findcounts(se, "tumour", assay = 3)), "`assay` must name an assay.*from 1 to 1")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "brevane_input_error",
                 info = deparse(case[[1]]))
  }
})

test_that("predict() checks the new data", {
  fit <- brevane_fit(small_x, small_y, gamma = 4)
  missing_gene <- small_x[, -fit$genes[1]]
  cases <- list(
    list(quote(predict(fit, missing_gene)), sprintf("`newx` lacks the model's gene '%s'", names(fit$genes)[1])),
    list(quote(predict(fit, unname(small_x[, 1:10]))), "`newx` has no gene names, so it must have the 200 genes"),
    list(quote(predict(fit, with_value(c(3, fit$genes[1]), NA))), "`newx` must contain finite numbers only"),
    list(quote(predict(fit, "a")), "`newx` must be a numeric matrix")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "brevane_input_error",
                 info = deparse(case[[1]]))
  }
  # NA in genes outside the model does not matter.
  outside <- setdiff(seq_len(ncol(small_x)), fit$genes)[1]
  expect_identical(predict(fit, with_value(c(3, outside), NA)), fit$link)
})

test_that("k may reach the size of the smaller class, and no further", {
  ranking <- quick_counts(k = 11)
  expect_s3_class(ranking, "brevane_ranking")
  expect_identical(attr(ranking, "run")$parameters$k, 11L)
  expect_error(quick_counts(k = 12), "largest allowed `k` is 11", class = "brevane_input_error")
})

test_that("a factor label with unused levels is read as its two classes", {
  padded <- factor(as.character(small_y), levels = c("CLL", "ALL", "MM", "AML"))
  expect_identical(run_content(quick_counts(y = padded)), run_content(quick_counts()))
  fit <- brevane_fit(small_x, padded, gamma = 4)
  expect_identical(fit$classes$levels, c("ALL", "AML"))
  expect_identical(levels(predict(fit, type = "class")), c("ALL", "AML"))
})

test_that("the session lives on after k = 1 and after failures inside the library", {
  expect_error(findcounts(golub$x, golub$y, k = 1), "`k`")
  skip_without_test_hooks()
  expect_error(brevane:::simulate_allocation_failure(), "out of memory",
               class = "brevane_library_error")
  expect_error(brevane:::simulate_fatal_error(), "brevane: allocation failure in dvector\\(\\)",
               class = "brevane_library_error")
  # The library still runs, and gives what it gave before.
  expect_identical(run_content(quick_counts()), run_content(quick_counts()))
})

test_that("a separate R process survives k = 1 and an allocation failure", {
  skip_if_not_installed("callr")
  skip_without_test_hooks()
  messages <- callr::r(function() {
    library(brevane)
    data(golub)
    k1 <- tryCatch(findcounts(golub$x, golub$y, k = 1), error = conditionMessage)
    heap <- tryCatch(brevane:::simulate_allocation_failure(), error = conditionMessage)
    c(k1, heap, nrow(findcounts(golub$x[, 1:30], golub$y, nexperiments = 1, ngammas = 2)))
  }, libpath = .libPaths())
  expect_match(messages[1], "`k` must be a whole number of at least 2")
  expect_match(messages[2], "out of memory")
  expect_identical(messages[3], "30")
})
