# as.data.frame(), fitted(), nobs(), plot() of a fit, and the broom and
# ggplot2 methods.

ranking <- quick_counts()
selection <- quick_genes(ranking)
fit <- selection$model

test_that("as.data.frame(), fitted() and nobs() give the tables and values they name", {
  steps <- as.data.frame(selection)
  expect_identical(class(steps), "data.frame")
  expect_identical(steps[names(selection$steps)], selection$steps)
  expect_identical(which(steps$best), selection$best_step)
  terms <- as.data.frame(fit)
  expect_identical(terms$term, c("(Intercept)", names(fit$coefficients)))
  expect_identical(terms$kind, c("intercept", rep("gene", length(fit$coefficients))))
  expect_identical(terms$index, c(NA, unname(fit$genes)))
  expect_identical(terms$weight, unname(c(fit$intercept, fit$coefficients)))
  # The frame of the centred fit: each gene's mean over all samples.
  expect_equal(terms$center[-1], unname(colMeans(small_x[, fit$genes, drop = FALSE])))
  expect_identical(fitted(fit), predict(fit, type = "response"))
  expect_identical(fitted(selection, type = "class"), predict(selection, type = "class"))
  expect_identical(fitted(fit, type = "prob"), predict(fit, type = "prob"))
  expect_identical(nobs(fit), 38L)
  expect_identical(nobs(selection), 38L)
  expect_identical(nobs(ranking), 38L)
  cases <- list(
    list(quote(as.data.frame(selection, extra = 1)), "Unknown argument `extra`"),
    list(quote(as.data.frame(fit, row.names = 1:2)),
         sprintf("`row.names` must be NULL or %d unique names", length(fit$coefficients) + 1)),
    list(quote(as.data.frame(selection, stringsAsFactors = NA)), "`stringsAsFactors` must be TRUE or FALSE"),
    list(quote(data.frame(ranking, check.rows = TRUE, stringsAsFactors = "no")), "`stringsAsFactors` must be TRUE or FALSE"),
    list(quote(fitted(fit, type = "foo")), "`type` should be one of"),
    list(quote(nobs(fit, use.fallback = TRUE)), "Unknown argument `use.fallback`")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "brevane_input_error",
                 info = deparse(case[[1]]))
  }
})

test_that("plot() of a fit draws its panels and leaves the device as it was", {
  grDevices::pdf(NULL, width = 7, height = 7)
  on.exit(grDevices::dev.off())
  before <- graphics::par(c("mfrow", "mar"))
  expect_identical(plot(fit), fit)
  expect_no_error(plot(fit, which = "link"))
  expect_no_error(plot(brevane_fit(small_x, small_y, gamma = 1e6)))
  expect_no_error(plot(selection))
  expect_no_error(plot(quick_counts(gammas = c(0, 1, 2)), which = "error"))
  expect_identical(graphics::par(c("mfrow", "mar")), before)
  expect_error(plot(fit, which = "steps"), "`which` should be one of \"weights\", \"link\"",
               class = "brevane_input_error")
})

test_that("the error panel puts gamma on a log axis and the model sizes on top", {
  run <- attr(ranking, "run")
  table <- brevane:::cv_error_table(run)
  expect_identical(table$genes, colSums(run$model_sizes) / (3 * 5))
  # The fold models at each experiment's best point hold the counts.
  at_best <- run$model_sizes[cbind(1:3, run$best_grid_point)]
  expect_identical(sum(at_best), sum(ranking$count))
  # Fewer genes at larger penalties.
  expect_true(table$genes[1] > table$genes[5])
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  plot(ranking, which = "error")
  drawn <- brevane:::plot_cv_error(run)
  expect_identical(graphics::par("xlog"), TRUE)
  expect_true(drawn$log)
  expect_identical(drawn$top_at, table$gamma)
  expect_identical(drawn$top_labels, format(round(table$genes, 1)))
  # A grid with 0 keeps a linear axis.
  expect_false(brevane:::plot_cv_error(attr(quick_counts(gammas = c(0, 1, 2)), "run"))$log)
})

test_that("broom's tidy() and glance() work when broom is installed", {
  skip_if_not_installed("broom")
  terms <- broom::tidy(fit)
  expect_s3_class(terms, "tbl_df")
  expect_identical(terms$term, names(coef(fit)))
  expect_identical(terms$estimate, unname(coef(fit)))
  facts <- broom::glance(fit)
  expect_identical(nrow(facts), 1L)
  expect_identical(facts$genes, length(fit$coefficients))
  expect_identical(facts$nobs, 38L)
  expect_identical(as.data.frame(broom::tidy(selection)), as.data.frame(selection))
  expect_identical(broom::glance(selection)$best_step, selection$best_step)
  expect_identical(nrow(broom::tidy(ranking)), 200L)
  expect_identical(broom::glance(ranking)$selected, sum(ranking$count > 0))
  expect_error(broom::tidy(fit, conf.int = TRUE, level = 0.9), "Unknown argument `level`",
               class = "brevane_input_error")
})

test_that("autoplot() draws rankings and selections when ggplot2 is installed", {
  skip_if_not_installed("ggplot2")
  for (plot in list(ggplot2::autoplot(ranking, which = "counts"),
                    ggplot2::autoplot(ranking, which = "error"),
                    ggplot2::autoplot(selection, which = "steps"),
                    ggplot2::autoplot(selection, which = "counts"),
                    ggplot2::autoplot(selection, which = "error"))) {
    expect_s3_class(plot, "ggplot")
    expect_no_error(ggplot2::ggplot_build(plot))
  }
  counts <- ggplot2::ggplot_build(ggplot2::autoplot(selection, which = "counts"))
  # The best step's genes are drawn in the selection's colour.
  expect_identical(sum(counts$data[[1]]$fill == "firebrick"),
                   sum(utils::head(ranking$index, 20) %in% selection$genes))
  expect_error(ggplot2::autoplot(ranking, which = "steps"), "`which` should be one of",
               class = "brevane_input_error")
  expect_error(ggplot2::autoplot(selection, top = -3), "`top` must be a whole number",
               class = "brevane_input_error")
  along <- quick_genes(1:30, maxgenes = 5)
  expect_s3_class(ggplot2::autoplot(along), "ggplot")
  expect_error(ggplot2::autoplot(along, which = "counts"), "needs a findcounts\\(\\) ranking",
               class = "brevane_input_error")
})

test_that("autoplot() draws an assessment's three panels", {
  skip_if_not_installed("ggplot2")
  a <- without_grid_warning(brevane_assess(small_x, small_y, folds = 3, repeats = 1,
                                           nexperiments = 2, ngammas = 4, maxgenes = 8,
                                           threads = 2, progress = FALSE))
  for (which in c("error", "sizes", "genes")) {
    built <- ggplot2::ggplot_build(ggplot2::autoplot(a, which = which))
    expect_gt(nrow(built$data[[length(built$data)]]), 0)
  }
  # One point per outer fit, at its inner and held-out errors.
  points <- ggplot2::ggplot_build(ggplot2::autoplot(a, which = "error"))$data[[3]]
  expect_equal(sort(points$x), sort(a$fits$inner_error))
  expect_error(ggplot2::autoplot(a, which = "counts"), "`which` should be one of",
               class = "brevane_input_error")
})

assessment <- without_grid_warning(brevane_assess(small_x[, 1:60], small_y, folds = 3,
                                                  repeats = 1, nexperiments = 2, ngammas = 4,
                                                  maxgenes = 6, threads = 2, progress = FALSE))

test_that("data.frame() and write.csv() take every result and keep its gene names", {
  csv_text <- function(table) utils::capture.output(utils::write.csv(table, stdout()))
  results <- list(ranking = ranking, selection = selection, fit = fit, assessment = assessment)
  for (name in names(results)) {
    result <- results[[name]]
    table <- as.data.frame(result)
    expect_identical(data.frame(result), table, info = name)
    expect_identical(csv_text(result), csv_text(table), info = name)
  }
  read_back <- function(result) {
    path <- withr::local_tempfile(fileext = ".csv", .local_envir = parent.frame())
    utils::write.csv(result, path, row.names = FALSE)
    utils::read.csv(path, stringsAsFactors = FALSE)
  }
  expect_identical(read_back(fit)$term, c("(Intercept)", names(fit$coefficients)))
  expect_identical(read_back(selection)$gene, selection$steps$gene)
  expect_identical(read_back(ranking)$gene, ranking$gene)
  expect_identical(read_back(assessment)$actual, as.character(assessment$predictions$actual))
})

test_that("as.data.frame() honours row.names and stringsAsFactors as data.frame() passes them", {
  terms <- data.frame(fit, stringsAsFactors = TRUE)
  expect_s3_class(terms$term, "factor")
  expect_identical(as.character(terms$term), c("(Intercept)", names(fit$coefficients)))
  expect_type(as.data.frame(fit, stringsAsFactors = FALSE)$term, "character")
  expect_s3_class(data.frame(ranking, stringsAsFactors = TRUE)$gene, "factor")
  named <- as.data.frame(fit, row.names = c("(Intercept)", names(fit$coefficients)))
  expect_identical(rownames(named), c("(Intercept)", names(fit$coefficients)))
  expect_identical(rownames(as.data.frame(selection, row.names = nrow(selection$steps):1)),
                   as.character(nrow(selection$steps):1))
  expect_identical(as.data.frame(ranking, optional = TRUE), as.data.frame(ranking))
  held_out <- data.frame(assessment, stringsAsFactors = TRUE)
  expect_s3_class(held_out$sample, "factor")
  expect_identical(as.character(held_out$sample), assessment$predictions$sample)
  expect_identical(nrow(as.data.frame(assessment, what = "fits", row.names = NULL)),
                   nrow(assessment$fits))
  expect_error(as.data.frame(assessment, extra = 1), "Unknown argument `extra`",
               class = "brevane_input_error")
  expect_identical(cbind(as.data.frame(fit), extra = 1)$extra,
                   rep(1, length(fit$coefficients) + 1))
})

test_that("tidy() takes broom's conf.int, conf.level and exponentiate", {
  skip_if_not_installed("broom")
  plain <- broom::tidy(fit)
  with_limits <- broom::tidy(fit, conf.int = TRUE, conf.level = 0.9)
  expect_identical(names(with_limits), c("term", "estimate", "conf.low", "conf.high"))
  expect_identical(with_limits[c("term", "estimate")], plain)
  # No interval exists for an L1-penalised estimate: the columns are there, empty.
  expect_true(all(is.na(with_limits$conf.low)) && all(is.na(with_limits$conf.high)))
  expect_identical(broom::tidy(fit, conf.int = FALSE), plain)
  expect_identical(broom::tidy(fit, exponentiate = TRUE)$estimate, exp(plain$estimate))
  cases <- list(
    list(quote(broom::tidy(fit, conf.int = "yes")), "`conf.int` must be TRUE or FALSE"),
    list(quote(broom::tidy(fit, conf.int = TRUE, conf.level = 95)),
         "`conf.level` must be a number between 0 and 1; got 95"),
    list(quote(broom::tidy(fit, exponentiate = NA)), "`exponentiate` must be TRUE or FALSE")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "brevane_input_error",
                 info = deparse(case[[1]]))
  }
})

test_that("augment() joins training or new predictions to the samples, in broom's columns", {
  skip_if_not_installed("broom")
  trained <- broom::augment(fit)
  expect_s3_class(trained, "tbl_df")
  expect_identical(names(trained), c(".fitted", ".resid", ".pred_class", ".pred_ALL",
                                     ".pred_AML"))
  expect_identical(trained$.fitted, unname(fit$link))
  expect_identical(trained$.pred_class, unname(predict(fit, type = "class")))
  expect_identical(as.data.frame(trained[c(".pred_ALL", ".pred_AML")]),
                   stats::setNames(predict(fit, type = "prob"), c(".pred_ALL", ".pred_AML")))
  # The residuals are glm()'s: deviance residuals square-sum to the deviance.
  expect_equal(sum(trained$.resid^2), deviance(fit))
  outcome <- as.numeric(small_y == "AML")
  p <- unname(fitted(fit))
  expect_equal(broom::augment(fit, type.residuals = "response")$.resid, outcome - p)
  expect_equal(broom::augment(fit, type.residuals = "pearson")$.resid,
               (outcome - p) / sqrt(p * (1 - p)))
  expect_identical(broom::augment(fit, type.predict = "response")$.fitted, p)
  annotation <- data.frame(patient = sprintf("p%02d", 1:38), row.names = sprintf("s%02d", 1:38))
  joined <- broom::augment(selection, data = annotation)
  expect_identical(names(joined)[1:3], c(".rownames", "patient", ".fitted"))
  expect_identical(joined$.rownames, rownames(annotation))
  expect_identical(joined$patient, annotation$patient)
  expect_identical(joined$.fitted, trained$.fitted)

  test <- small_x[31:38, ]
  rownames(test) <- sprintf("new%d", 1:8)
  fresh <- broom::augment(fit, newdata = test, se_fit = TRUE)
  expect_identical(names(fresh), c(".rownames", ".fitted", ".se.fit", ".pred_class",
                                   ".pred_ALL", ".pred_AML"))
  expect_identical(fresh$.rownames, rownames(test))
  expect_identical(fresh$.fitted, unname(predict(fit, test)))
  expect_true(all(is.na(fresh$.se.fit)))
  frame <- as.data.frame(test[, names(fit$genes), drop = FALSE])
  from_frame <- broom::augment(fit, newdata = frame)
  expect_identical(names(from_frame)[seq_len(ncol(frame) + 1)], c(".rownames", names(frame)))
  expect_identical(from_frame$.fitted, fresh$.fitted)

  cases <- list(
    list(quote(broom::augment(fit, data = annotation[1:5, , drop = FALSE])),
         "`data` must be a data.frame with one row per training sample \\(38\\); got 5 rows"),
    list(quote(broom::augment(fit, data = annotation, newdata = test)), "not both"),
    list(quote(broom::augment(fit, type.predict = "class")), "`type.predict` should be one of"),
    list(quote(broom::augment(fit, type.residuals = "working")),
         "`type.residuals` should be one of"),
    list(quote(broom::augment(fit, interval = "confidence")), "Unknown argument `interval`"),
    list(quote(broom::augment(assessment, newdata = test)), "Unknown argument `newdata`")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "brevane_input_error",
                 info = deparse(case[[1]]))
  }
})

test_that("augment() of an assessment gives its held-out predictions", {
  skip_if_not_installed("broom")
  heldout <- broom::augment(assessment, data = data.frame(tumour = small_y))
  predictions <- assessment$predictions
  expect_identical(nrow(heldout), nrow(predictions))
  expect_identical(heldout$tumour, small_y[predictions$index])
  expect_identical(heldout$.fitted, predictions$link)
  expect_identical(as.character(heldout$.pred_class), as.character(predictions$predicted))
  expect_equal(heldout$.pred_AML, 1 / (1 + exp(-predictions$link)))
  expect_identical(broom::augment(assessment, type.predict = "response")$.fitted,
                   heldout$.pred_AML)
})

test_that("deviance() and logLik() are the binomial ones of the training samples", {
  outcome <- as.numeric(small_y == "AML")
  p <- unname(fitted(fit))
  loglik <- sum(outcome * log(p) + (1 - outcome) * log(1 - p))
  expect_equal(deviance(fit), -2 * loglik)
  expect_identical(deviance(selection), deviance(fit))
  ll <- logLik(fit)
  expect_s3_class(ll, "logLik")
  expect_equal(as.numeric(ll), loglik)
  expect_identical(attr(ll, "df"), length(fit$coefficients) + 1L)
  expect_identical(attr(ll, "nobs"), 38L)
  expect_equal(stats::AIC(fit), -2 * loglik + 2 * (length(fit$coefficients) + 1))
  expect_equal(stats::BIC(selection), -2 * loglik + log(38) * (length(fit$coefficients) + 1))
  # Decision values far past what exp() holds still give finite terms.
  extreme <- fit
  extreme$link <- ifelse(small_y == "AML", 800, -800)
  expect_identical(deviance(extreme), 0)
  extreme$link <- -extreme$link
  expect_equal(deviance(extreme), 2 * 800 * 38)
  # With a model as the glm of its genes at gamma near 0, the deviances agree.
  near_glm <- brevane_fit(small_x[, names(fit$genes)], small_y, gamma = 1e-9, tolerance = 1e-9)
  glm_fit <- suppressWarnings(stats::glm(small_y ~ small_x[, names(fit$genes)],
                                         family = stats::binomial()))
  expect_equal(deviance(near_glm), stats::deviance(glm_fit), tolerance = 1e-4)
  cases <- list(
    list(quote(deviance(ranking)), "`deviance\\(\\)` needs one fitted model, and a findcounts"),
    list(quote(logLik(ranking)), "`logLik\\(\\)` needs one fitted model"),
    list(quote(deviance(assessment)), "brevane_assess\\(\\) assessment is many outer fits"),
    list(quote(logLik(assessment)), "`logLik\\(\\)` needs one fitted model"),
    list(quote(deviance(fit, scale = 2)), "Unknown argument `scale`"),
    list(quote(logLik(selection, REML = TRUE)), "Unknown argument `REML`")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "brevane_input_error",
                 info = deparse(case[[1]]))
  }
  empty <- selection
  empty$model <- NULL
  expect_error(deviance(empty), "`object` has no model", class = "brevane_input_error")
})
