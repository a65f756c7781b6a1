# Covariates: sample variables in every fit without a penalty, never
# selected, coded once and again for new samples.

# 48 samples, 30 genes: most cases were processed in batch B and most
# controls in batch A. g01 differs by batch alone; g02 and g03 differ by
# class.
batch_fixture <- function(seed = 1) {
  set.seed(seed)
  n <- 48
  y <- factor(rep(c("control", "case"), each = n / 2), levels = c("control", "case"))
  case <- y == "case"
  batch <- factor(ifelse(case, ifelse(seq_len(n) %% 5 == 0, "A", "B"),
                         ifelse(seq_len(n) %% 5 == 0, "B", "A")))
  x <- matrix(stats::rnorm(n * 30), n, 30,
              dimnames = list(sprintf("s%02d", seq_len(n)), sprintf("g%02d", 1:30)))
  x[, "g01"] <- x[, "g01"] + 3 * (batch == "B")
  x[, "g02"] <- x[, "g02"] + 1.2 * case
  x[, "g03"] <- x[, "g03"] + 1.0 * case
  samples <- data.frame(batch = batch, age = round(stats::rnorm(n, 60, 8)), class = y,
                        row.names = rownames(x))
  list(x = x, y = y, samples = samples)
}

fixture <- batch_fixture()
covariates <- fixture$samples[c("batch", "age")]
small_run <- list(nexperiments = 3, ngammas = 8, threads = 2, progress = FALSE)

run_brevane <- function(x, y, ...) {
  without_grid_warning(do.call(brevane, c(list(x, y), utils::modifyList(small_run, list(...)))))
}

expression_set <- function(f = fixture) {
  Biobase::ExpressionSet(t(f$x), phenoData = Biobase::AnnotatedDataFrame(f$samples))
}

test_that("a gene that carries the batch is selected without the batch and not with it", {
  skip_if_not_installed("Biobase")
  eset <- expression_set()
  plain <- run_brevane(eset, "class")
  adjusted <- run_brevane(eset, "class", covariates = ~batch)
  expect_true("g01" %in% names(plain$genes))
  expect_false("g01" %in% names(adjusted$genes))
  expect_true(any(c("g02", "g03") %in% names(adjusted$genes)))
  # The ranking too: the batch's gene is never counted once the batch is in.
  expect_lt(adjusted$ranking$count[adjusted$ranking$gene == "g01"],
            plain$ranking$count[plain$ranking$gene == "g01"])
  # The covariate is a term of the model, never a gene of it.
  expect_identical(names(adjusted$model$covariates$weights), "batchB")
  expect_false("batchB" %in% c(names(adjusted$genes), adjusted$ranking$gene))
  expect_identical(nrow(adjusted$ranking), 30L)
})

test_that("a data.frame and the formula over the samples' data give the same run", {
  skip_if_not_installed("Biobase")
  from_formula <- run_brevane(expression_set(), "class", covariates = ~ batch + age, seed = 2)
  from_frame <- run_brevane(fixture$x, fixture$y, covariates = covariates, seed = 2)
  expect_identical(from_formula$genes, from_frame$genes)
  expect_identical(from_formula$model$covariates, from_frame$model$covariates)
  expect_identical(coef(from_formula, covariates = TRUE), coef(from_frame, covariates = TRUE))
  # Rows named by sample are put in the samples' order.
  shuffled <- covariates[rev(seq_len(nrow(covariates))), ]
  again <- run_brevane(fixture$x, fixture$y, covariates = shuffled, seed = 2)
  expect_identical(again$model$covariates, from_frame$model$covariates)
  # A SummarizedExperiment's colData, in training and for new samples.
  skip_if_not_installed("SummarizedExperiment")
  experiment <- SummarizedExperiment::SummarizedExperiment(
    assays = list(exprs = t(fixture$x)), colData = fixture$samples)
  from_colData <- run_brevane(experiment, "class", covariates = ~ batch + age, seed = 2)
  expect_identical(from_colData$model$covariates, from_frame$model$covariates)
  expect_identical(predict(from_colData, experiment[, 1:5]),
                   predict(from_frame, fixture$x[1:5, ], covariates = covariates[1:5, ]))
})

test_that("factors are coded with treatment contrasts and numeric terms are centred", {
  fit <- brevane_fit(fixture$x, fixture$y, gamma = 2, covariates = covariates)
  coding <- fit$covariates
  expect_identical(coding$terms, c("batchB", "age"))
  expect_identical(coding$levels, list(batch = c("A", "B")))
  expect_identical(unname(coding$centres), c(0, mean(covariates$age)))
  # The decision values are the intercept plus the genes' and the
  # covariates' terms, each covariate less its centre.
  design <- cbind(batchB = as.numeric(covariates$batch == "B"),
                  age = covariates$age - mean(covariates$age))
  expected <- fit$intercept + drop(fixture$x[, names(fit$coefficients), drop = FALSE] %*%
                                     fit$coefficients) + drop(design %*% coding$weights)
  expect_equal(unname(fit$link), unname(expected), tolerance = 1e-12)
  # predict() on the training samples gives the training decision values
  # bitwise, and logical and character variables are factors.
  expect_identical(predict(fit, fixture$x, covariates = covariates), fit$link)
  as_text <- transform(covariates, batch = as.character(batch))
  expect_identical(predict(fit, fixture$x, covariates = as_text), fit$link)
})

test_that("interactions are coded as model.matrix() codes them, for new samples too", {
  skip_if_not_installed("Biobase")
  eset <- expression_set()
  interacting <- brevane_fit(eset, "class", gamma = 2, covariates = ~ batch * age)
  expect_identical(interacting$covariates$terms, c("batchB", "age", "batchB:age"))
  # Only the numeric variable's own term is centred.
  expect_identical(unname(interacting$covariates$centres), c(0, mean(covariates$age), 0))
  expect_identical(predict(interacting, eset[, 7:12]), interacting$link[7:12])
})

test_that("the covariates' weights make every unpenalised gradient vanish", {
  fit <- brevane_fit(fixture$x, fixture$y, gamma = 3, tolerance = 1e-6, covariates = covariates)
  sign <- ifelse(fixture$y == "case", 1, -1)
  # d/dv of sum log(1 + exp(-y * link)): the covariates' and the intercept's.
  residual <- sign / (1 + exp(sign * fit$link))
  design <- cbind(1, batchB = as.numeric(covariates$batch == "B"),
                  age = covariates$age - mean(covariates$age))
  gradient <- drop(crossprod(design, residual))
  # The tolerance holds in the fits' frame (standardized genes); the
  # covariates are not scaled, so the gradients are within it here.
  expect_true(all(abs(gradient) < 1e-5), info = paste(gradient, collapse = ", "))
})

test_that("predict() takes new samples' covariates, named and checked", {
  skip_if_not_installed("Biobase")
  train <- 1:36
  test <- 37:48
  fit <- brevane_fit(fixture$x[train, ], fixture$y[train], gamma = 2,
                     covariates = covariates[train, ])
  new <- covariates[test, ]
  link <- predict(fit, fixture$x[test, ], covariates = new)
  expect_identical(names(link), rownames(fixture$x)[test])
  # From the samples' data of an ExpressionSet, without `covariates`.
  eset <- expression_set()[, test]
  expect_identical(predict(fit, eset), link)
  expect_identical(predict(fit, eset, covariates = ~batch + age), link)
  # Only the model's variables are read, in any column order.
  expect_identical(predict(fit, fixture$x[test, ], covariates = cbind(extra = 1, new[2:1])), link)
  # A selection predicts through its model.
  selection <- run_brevane(fixture$x[train, ], fixture$y[train], covariates = covariates[train, ])
  expect_identical(predict(selection, fixture$x[test, ], covariates = new, type = "class"),
                   predict(selection$model, fixture$x[test, ], covariates = new, type = "class"))
})

test_that("print() and summary() name the adjustment", {
  selection <- run_brevane(fixture$x, fixture$y, covariates = covariates)
  shown <- c(utils::capture.output(print(selection)),
             utils::capture.output(print(summary(selection))),
             utils::capture.output(print(selection$ranking)),
             utils::capture.output(print(summary(selection$model))))
  expect_identical(sum(grepl("^Adjusted for: batch, age \\(2 terms\\)$", shown)), 5L)
  expect_true(any(grepl("batchB -?[0-9.]+, age -?[0-9.]+", shown)))
  table <- as.data.frame(selection$model)
  rows <- table[table$kind == "covariate", ]
  expect_identical(rows$term, c("batchB", "age"))
  expect_identical(rows$weight, unname(selection$model$covariates$weights))
  expect_identical(rows$center, c(0, mean(covariates$age)))
  skip_if_not_installed("generics")
  tidied <- generics::tidy(selection$model)
  expect_identical(tidied$term, names(coef(selection, covariates = TRUE)))
  expect_identical(tidied$estimate, unname(coef(selection, covariates = TRUE)))
})

test_that("a signature read back predicts identically, covariates included", {
  fit <- brevane_fit(fixture$x, fixture$y, gamma = 1.5, covariates = covariates)
  for (ext in c(".csv", ".tsv")) {
    path <- tempfile(fileext = ext)
    on.exit(unlink(path), add = TRUE)
    write_signature(fit, path)
    model <- read_signature(path)
    expect_identical(model$covariates, fit$covariates, info = ext)
    expect_identical(predict(model, fixture$x, covariates = covariates),
                     predict(fit, fixture$x, covariates = covariates), info = ext)
  }
  # Level and variable names that need quoting survive the file.
  odd <- data.frame(`batch id` = factor(ifelse(covariates$batch == "A", "run 1, a=b", "run;2")),
                    check.names = FALSE)
  fit <- brevane_fit(fixture$x, fixture$y, gamma = 1.5, covariates = odd)
  path <- tempfile(fileext = ".csv")
  write_signature(fit, path)
  model <- read_signature(path)
  expect_identical(model$covariates, fit$covariates)
  expect_identical(predict(model, fixture$x, covariates = odd), fit$link)
})

test_that("bad covariates are errors naming `covariates`", {
  skip_if_not_installed("Biobase")
  eset <- expression_set()
  fit <- brevane_fit(fixture$x, fixture$y, gamma = 2, covariates = covariates)
  plain <- brevane_fit(fixture$x, fixture$y, gamma = 2)
  with_na <- replace(covariates, "age", replace(covariates$age, 3, NA))
  constant <- transform(covariates, site = "Oslo")
  collinear <- transform(covariates, older = age + 1)
  unseen <- transform(covariates, batch = factor(ifelse(batch == "A", "A", "C")))
  renamed <- `rownames<-`(covariates, paste0("t", seq_len(nrow(covariates))))
  cases <- list(
    list(quote(brevane_fit(fixture$x, fixture$y, 2, covariates = covariates[-1, ])),
         "`covariates` must have one row per sample: 47 rows for the 48 samples"),
    list(quote(brevane_fit(fixture$x, fixture$y, 2, covariates = with_na)),
         "`covariates` column `age` has 1 missing value \\(sample 's03'\\)"),
    list(quote(brevane_fit(fixture$x, fixture$y, 2, covariates = constant)),
         "`covariates` column `site` has the one value 'Oslo'"),
    list(quote(brevane_fit(fixture$x, fixture$y, 2, covariates = data.frame(one = rep(1, 48)))),
         "`covariates` term 'one' is the same for every sample"),
    list(quote(brevane_fit(fixture$x, fixture$y, 2, covariates = collinear)),
         "`covariates` terms .* are collinear"),
    list(quote(brevane_fit(fixture$x, fixture$y, 2, covariates = renamed)),
         "`covariates` has row names that are not the samples' names"),
    list(quote(brevane_fit(fixture$x, fixture$y, 2, covariates = list(a = 1))),
         "`covariates` must be a data.frame with one row per sample or a one-sided formula"),
    list(quote(brevane_fit(fixture$x, fixture$y, 2, covariates = data.frame(d = Sys.Date() + 1:48))),
         "`covariates` column `d` must be a factor, character, logical or numeric"),
    list(quote(brevane_fit(eset, "class", 2, covariates = ~ batch + plate)),
         "`covariates` names 'plate', not a column of the samples' data"),
    list(quote(brevane_fit(eset, "class", 2, covariates = ~ batch + log(age))),
         "`covariates` must name variables .*; 'log\\(age\\)' is not one"),
    list(quote(brevane_fit(eset, "class", 2, covariates = class ~ batch)),
         "`covariates` must be a one-sided formula"),
    list(quote(brevane_fit(fixture$x, fixture$y, 2, covariates = ~batch)),
         "`covariates` as a formula .* `x` must be an ExpressionSet or SummarizedExperiment"),
    list(quote(brevane_fit(fixture$x, fixture$y, 2, exact = TRUE, covariates = covariates)),
         "`covariates` cannot be used in the exact mode"),
    list(quote(brevane(fixture$x, fixture$y, center = FALSE, covariates = covariates)),
         "`covariates` cannot be used in the exact mode"),
    list(quote(predict(fit, fixture$x)),
         "The model is adjusted for 'batchB', 'age': give `covariates`"),
    list(quote(predict(fit, fixture$x, covariates = unseen)),
         "`covariates` column `batch` has 'C', not a level the model was trained on \\('A', 'B'\\)"),
    list(quote(predict(fit, fixture$x, covariates = covariates["batch"])),
         "`covariates` lacks 'age', which the model is adjusted for"),
    list(quote(predict(fit, fixture$x, covariates = covariates[1:5, ])),
         "`covariates` must have one row per new sample: 5 rows for 48 samples"),
    list(quote(predict(fit, fixture$x, covariates = with_na)),
         "`covariates` column `age` has missing values"),
    list(quote(predict(fit, fixture$x, covariates = transform(covariates, age = "old"))),
         "`covariates` column `age` must be numeric, as in training"),
    list(quote(predict(plain, fixture$x, covariates = covariates)),
         "`covariates` given, but the model is adjusted for no covariates")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "brevane_input_error",
                 info = deparse(case[[1]]))
  }
})

test_that("a selection along a ranking keeps the ranking's covariates", {
  ranking <- without_grid_warning(findcounts(fixture$x, fixture$y, nexperiments = 3, ngammas = 8,
                                             covariates = covariates, progress = FALSE))
  inherited <- findgenes(fixture$x, fixture$y, ranking, maxgenes = 6, progress = FALSE)
  given <- findgenes(fixture$x, fixture$y, ranking, maxgenes = 6, covariates = covariates,
                     progress = FALSE)
  expect_identical(inherited$model$covariates, given$model$covariates)
  expect_identical(inherited$steps, given$steps)
  expect_error(findgenes(fixture$x[1:40, ], fixture$y[1:40], ranking, maxgenes = 6),
               "ranking is adjusted for batch, age \\(2 terms\\) on 48 samples",
               class = "brevane_input_error")
})

test_that("threads and workers give the same adjusted results", {
  skip_if_not_installed("BiocParallel")
  one <- run_brevane(fixture$x, fixture$y, covariates = covariates, threads = 1, seed = 4)
  three <- run_brevane(fixture$x, fixture$y, covariates = covariates, threads = 3, seed = 4)
  expect_identical(run_content(three), run_content(one))
  for (param in list(BiocParallel::SerialParam(), BiocParallel::SnowParam(2))) {
    on_workers <- run_brevane(fixture$x, fixture$y, covariates = covariates, threads = 1,
                              seed = 4, BPPARAM = param)
    expect_identical(run_content(on_workers), run_content(one), info = class(param)[1])
  }
  stable <- brevane_stability(fixture$x, fixture$y, q = 4, B = 4, ngammas = 15,
                              covariates = covariates, progress = FALSE)
  stable_workers <- brevane_stability(fixture$x, fixture$y, q = 4, B = 4, ngammas = 15,
                                      covariates = covariates, progress = FALSE,
                                      BPPARAM = BiocParallel::SerialParam())
  expect_identical(stable_workers$probabilities, stable$probabilities)
  # The batch's gene is not stable once the batch is in every fit.
  plain <- brevane_stability(fixture$x, fixture$y, q = 4, B = 4, ngammas = 15, progress = FALSE)
  g01 <- function(s) s$probabilities$probability[s$probabilities$gene == "g01"]
  expect_lt(g01(stable), g01(plain))
})

test_that("an assessment codes the covariates once and predicts each held-out fold with them", {
  # Batch C has two samples; an outer fold that tests both trains without it,
  # and its held-out samples still have the term of the coding of all samples.
  rare <- transform(covariates, batch = factor(replace(as.character(batch), c(1, 2), "C")))
  # Both are controls: the level separates the classes, and the run says so.
  expect_warning(assessment <- without_grid_warning(brevane_assess(
    fixture$x, fixture$y, folds = 3, repeats = 1, nexperiments = 2, ngammas = 6, maxgenes = 4,
    covariates = rare, progress = FALSE, foldid = matrix(c(1, 1, rep(1:3, 46 / 3 + 1))[1:48]))),
    "level 'C' whose samples are all of one class", class = "brevane_covariate_separation")
  expect_identical(assessment$parameters$covariates$terms, c("batchB", "batchC", "age"))
  expect_true(any(grepl("^Adjusted for: batch, age \\(3 terms\\)$",
                        utils::capture.output(print(assessment)))))
  # The held-out decision values are those of each outer fit's model with
  # its test samples' covariates.
  expect_identical(nrow(assessment$predictions), 48L)
  expect_true(all(is.finite(assessment$predictions$link)))
})

test_that("a Matrix read into the working matrix gives the dense data's adjusted run", {
  skip_if_not_installed("Matrix")
  sparse <- Matrix::Matrix(fixture$x, sparse = TRUE)
  dense <- run_brevane(fixture$x, fixture$y, covariates = covariates, seed = 5)
  held <- run_brevane(sparse, fixture$y, covariates = covariates, seed = 5)
  expect_identical(held$grid, dense$grid)
  expect_identical(held$genes, dense$genes)
  expect_identical(held$model$covariates, dense$model$covariates)
  fit_dense <- brevane_fit(fixture$x, fixture$y, gamma = 2, covariates = covariates)
  fit_held <- brevane_fit(sparse, fixture$y, gamma = 2, covariates = covariates)
  expect_identical(fit_held$link, fit_dense$link)
})
