# The centred and standardized frames: each run that takes the exact mode's
# steps is the exact run on the framed matrix, with every model brought back
# to the original scale.

# An expression-like set: log2-scale values from 2 to 14, 60 samples, 300
# genes, 6 of which shift with the class.
all_like <- local({
  set.seed(13)
  n <- 60
  p <- 300
  y <- factor(rep(c("B", "T"), c(36, 24)))
  level <- stats::runif(p, 4, 12)
  x <- outer(rep(1, n), level) + matrix(stats::rnorm(n * p, sd = 0.8), n, p)
  shift <- ifelse(y == "T", 1, -1)
  x[, 1:6] <- x[, 1:6] + outer(shift, c(1.2, 1, 0.9, 0.8, 0.7, 0.6))
  x <- pmin(pmax(x, 2), 14)
  colnames(x) <- sprintf("g%03d", seq_len(p))
  list(x = x, y = y)
})

# Column means as the library computes them: each gene's values summed in
# ascending sample order, in double precision.
ascending_means <- function(x) {
  sums <- numeric(ncol(x))
  for (s in seq_len(nrow(x))) sums <- sums + x[s, ]
  sums / nrow(x)
}

# bias + sum_g mean_g w_g over the nonzero weights in ascending g.
shifted_bias <- function(bias, weights, means) {
  shift <- 0
  for (g in which(weights != 0)) shift <- shift + means[[g]] * weights[[g]]
  bias + shift
}

frame_of <- function(x, y, center = TRUE, standardize = FALSE) {
  brevane:::column_frame_(x, nrow(x), ncol(x), ifelse(y == levels(y)[2], 1L, -1L),
                          list(center = center, standardize = standardize))
}

objective <- function(fit, x, y) {
  margin <- ifelse(y == fit$classes$positive, 1, -1) * (drop(x %*% fit$weights) - fit$bias)
  sum(log1p(exp(-margin))) + fit$gamma * sum(abs(fit$weights))
}

test_that("the means are each gene's ascending sum over all samples", {
  x <- all_like$x
  x[, 7] <- 0.1  # constant: its mean is the value itself, its column exactly zero
  frame <- frame_of(x, all_like$y)
  means <- ascending_means(x)
  means[7] <- 0.1
  expect_identical(frame$mean, unname(means))
  # One common scale for every gene: the root mean square of the centred
  # values; gammas map into the frame by it.
  centred <- sweep(x, 2, means)
  expect_equal(frame$gamma_scale, sqrt(mean(centred^2)), tolerance = 1e-14)
  expect_identical(frame$scale, rep(frame$gamma_scale, ncol(x)))
  scaled <- frame_of(x, all_like$y, standardize = TRUE)
  expect_identical(scaled$gamma_scale, 1)
  expect_equal(scaled$scale[-7], unname(sqrt(colSums(centred^2) / nrow(x)))[-7],
               tolerance = 1e-14)
  expect_identical(scaled$scale[7], 0)
})

test_that("a centred run is the exact run on the data centred and scaled beforehand", {
  for (data in list(list(x = small_x, y = small_y), all_like)) {
    x <- data$x
    frame <- frame_of(x, data$y)
    means <- frame$mean
    common <- frame$gamma_scale
    centred <- (x - rep(means, each = nrow(x))) / common
    ranking <- without_grid_warning(using_solver(findcounts, "max_violator")(
      x, data$y, nexperiments = 3, ngammas = 5, standardize = FALSE, threads = 2))
    p <- attr(ranking, "run")$parameters
    expect_true(p$center)
    expect_false(p$standardize)
    # The reference: the exact frame on the data centred and scaled
    # beforehand, at the gammas the frame sees, with the balanced folds and
    # the deviance-scored steps of the default mode.
    problem <- brevane:::prepare_problem(centred, data$y, NULL, NULL, NULL)
    options <- list(threads = 2L, verbose = FALSE, progress = FALSE)
    framed_grid <- attr(ranking, "run")$grid / common
    reference_cv <- utils::modifyList(p, list(
      center = FALSE, balanced_folds = TRUE, score_deviance = TRUE, step_rule = "1se_adaptive",
      grid = "explicit",
      gammas = framed_grid, gamma_min = min(framed_grid), gamma_max = max(framed_grid),
      grid_derived = FALSE))
    exact <- without_grid_warning(brevane:::rank_genes(problem, reference_cv, options, NULL))
    expect_false(attr(exact, "run")$parameters$center)
    expect_identical(as.data.frame(ranking), as.data.frame(exact))
    expect_identical(attr(ranking, "run")$errors, attr(exact, "run")$errors)

    selection <- using_solver(findgenes, "max_violator")(x, data$y, ranking, maxgenes = 12,
                                                         threads = 2)
    expect_true(selection$parameters$center)
    reference <- brevane:::select_genes(problem, exact, reference_cv, 12, options, NULL)
    expect_false(reference$parameters$center)
    expect_identical(selection$sets, reference$sets)
    expect_identical(selection$cv_errors, reference$cv_errors)
    # The steps' gammas are in the units of x, the reference's in the frame's.
    expect_identical(selection$steps[names(selection$steps) != "gamma"],
                     reference$steps[names(reference$steps) != "gamma"])
    expect_equal(selection$steps$gamma, reference$steps$gamma * common, tolerance = 1e-14)
    expect_identical(selection$model_source, reference$model_source)
    model <- selection$model
    expect_identical(model$weights, reference$model$weights / common)
    expect_identical(model$bias, shifted_bias(reference$model$bias, model$weights, means))
    # Predictions on raw data: x . w - bias.
    expect_equal(predict(selection, x), drop(x %*% model$weights) - model$bias,
                 tolerance = 1e-12)
    expect_equal(predict(selection, x), predict(reference, centred), tolerance = 1e-10)
  }
})

test_that("a standardized fit is the exact fit on the scaled data, weights scaled back", {
  x <- all_like$x
  frame <- frame_of(x, all_like$y, standardize = TRUE)
  scaled <- (x - rep(frame$mean, each = nrow(x))) / rep(frame$scale, each = nrow(x))
  fit <- using_solver(brevane_fit, "max_violator")(x, all_like$y, gamma = 4, standardize = TRUE)
  expect_true(fit$standardize)
  reference <- brevane_fit(scaled, all_like$y, gamma = 4, center = FALSE)
  expect_identical(fit$genes, reference$genes)
  expect_identical(unname(fit$weights), unname(reference$weights / frame$scale))
  expect_identical(fit$bias, shifted_bias(reference$bias, fit$weights, frame$mean))
  expect_equal(unname(fit$link), unname(reference$link), tolerance = 1e-10)
})

test_that("centring leaves the optimum where it is, within the fits' tolerance", {
  for (data in list(list(x = small_x, y = small_y, gamma = 3),
                    list(x = all_like$x, y = all_like$y, gamma = 6))) {
    for (tolerance in c(1e-3, 1e-6)) {
      centred <- brevane_fit(data$x, data$y, gamma = data$gamma, tolerance = tolerance,
                             standardize = FALSE)
      exact <- brevane_fit(data$x, data$y, gamma = data$gamma, tolerance = tolerance,
                           center = FALSE)
      # A fit ends when no coordinate's (sub)gradient exceeds the tolerance;
      # the objective is convex, so each fit is within tolerance x its
      # distance to the optimum (sum of absolute coordinates) of it, and the
      # two differ by about tolerance x their distance from each other.
      distance <- sum(abs(centred$weights - exact$weights)) +
        abs(centred$bias - exact$bias)
      gap <- abs(objective(centred, data$x, data$y) - objective(exact, data$x, data$y))
      expect_lte(gap, 2 * tolerance * distance)
      expect_lte(max(abs(centred$weights - exact$weights)), 10 * tolerance)
    }
  }
})

test_that("the derived grid is the same under centring and follows the scaling", {
  x <- all_like$x
  y <- all_like$y
  problem <- brevane:::prepare_problem(x, y, NULL, NULL, NULL)
  raw <- brevane:::derive_gamma_max(problem, 5)
  centred <- problem
  centred$x <- sweep(x, 2, colMeans(x))
  expect_equal(brevane:::derive_gamma_max(centred, 5), raw, tolerance = 1e-12)
  scaled <- centred
  scaled$x <- sweep(centred$x, 2, sqrt(colMeans(centred$x^2)), "/")
  standardized <- brevane:::derive_gamma_max(problem, 5, list(center = TRUE, standardize = TRUE))
  expect_equal(standardized, brevane:::derive_gamma_max(scaled, 5), tolerance = 1e-12)
  expect_false(isTRUE(all.equal(standardized, raw)))
  for (frame in list(c(TRUE, FALSE), c(FALSE, FALSE), c(TRUE, TRUE))) {
    ranking <- without_grid_warning(findcounts(x, y, nexperiments = 1, ngammas = 2,
                                               center = frame[1], standardize = frame[2],
                                               threads = 2))
    expected <- if (frame[2]) standardized else raw
    expect_identical(attr(ranking, "run")$parameters$gamma_max, expected)
  }
})

test_that("a constant gene never enters a standardized model and nothing turns NaN", {
  x <- all_like$x[, 1:40]
  x[, 3] <- 7.3
  y <- all_like$y
  for (center in c(TRUE, FALSE)) {
    fit <- brevane_fit(x, y, gamma = 0.5, center = center, standardize = TRUE)
    expect_identical(unname(fit$weights[3]), 0)
    expect_true(all(is.finite(fit$weights)) && is.finite(fit$bias))
    r <- without_grid_warning(brevane(x, y, nexperiments = 2, ngammas = 4, center = center,
                                      standardize = TRUE, threads = 2))
    expect_identical(r$ranking$count[r$ranking$index == 3], 0L)
    expect_true(all(is.finite(attr(r$ranking, "run")$errors)))
    expect_true(all(is.finite(r$cv_errors)))
    expect_true(all(is.finite(r$model$weights)))
  }
})

test_that("every frame gives the same results on any number of threads", {
  x <- all_like$x
  y <- all_like$y
  for (frame in list(c(TRUE, FALSE), c(TRUE, TRUE), c(FALSE, TRUE))) {
    runs <- lapply(c(1, 4), function(threads) {
      without_grid_warning(brevane(x, y, nexperiments = 2, ngammas = 5, maxgenes = 10,
                                   center = frame[1], standardize = frame[2],
                                   threads = threads))
    })
    expect_identical(run_content(runs[[1]]), run_content(runs[[2]]))
  }
})

test_that("findgenes() takes the ranking's frame unless given", {
  ranking <- quick_counts(x = all_like$x, y = all_like$y, standardize = TRUE)
  taken <- quick_genes(ranking, x = all_like$x, y = all_like$y, maxgenes = 8)
  expect_true(taken$parameters$standardize && taken$parameters$center)
  given <- quick_genes(ranking, x = all_like$x, y = all_like$y, maxgenes = 8,
                       standardize = TRUE, center = TRUE)
  expect_identical(run_content(taken)[names(taken) != "call"],
                   run_content(given)[names(given) != "call"])
  exact <- quick_genes(ranking, x = all_like$x, y = all_like$y, maxgenes = 8,
                       center = FALSE, standardize = FALSE)
  expect_false(exact$parameters$center || exact$parameters$standardize)
  expect_false(exact$model$center)
  expect_error(quick_counts(center = NA), "`center` must be TRUE or FALSE",
               class = "brevane_input_error")
  expect_error(quick_genes(ranking, x = all_like$x, y = all_like$y, standardize = "yes"),
               "`standardize` must be TRUE or FALSE", class = "brevane_input_error")
})

test_that("a standardized run on workers is bitwise the run in this process", {
  skip_if_not_installed("BiocParallel")
  x <- all_like$x
  y <- all_like$y
  here <- without_grid_warning(brevane(x, y, nexperiments = 2, ngammas = 4, maxgenes = 8,
                                       standardize = TRUE, threads = 2))
  there <- without_grid_warning(brevane(x, y, nexperiments = 2, ngammas = 4, maxgenes = 8,
                                        standardize = TRUE, BPPARAM = BiocParallel::SerialParam()))
  expect_identical(run_content(here), run_content(there))
})

test_that("either class as positive, in either level order, gives the same genes", {
  runs <- list(
    aml = list(y = small_y, positive = "AML"),
    all = list(y = small_y, positive = "ALL"),
    releveled = list(y = factor(small_y, levels = rev(levels(small_y))), positive = "ALL"))
  fits <- lapply(runs, function(run) {
    ranking <- quick_counts(y = run$y, positive = run$positive)
    list(ranking = ranking,
         selection = quick_genes(ranking, y = run$y, positive = run$positive, maxgenes = 15))
  })
  aml <- fits$aml
  for (other in fits[c("all", "releveled")]) {
    expect_identical(as.data.frame(other$ranking)$gene, as.data.frame(aml$ranking)$gene)
    expect_identical(attr(other$ranking, "run")$errors, attr(aml$ranking, "run")$errors)
    expect_identical(other$selection$steps$error, aml$selection$steps$error)
    expect_identical(names(other$selection$genes), names(aml$selection$genes))
    expect_identical(other$selection$model$weights, -aml$selection$model$weights)
    expect_identical(other$selection$model$bias, -aml$selection$model$bias)
  }
})

test_that("exact = TRUE is the exact frame, in every function, and refuses a frame", {
  exact <- quick_counts(exact = TRUE)
  framed_off <- quick_counts(center = FALSE)
  expect_identical(run_content(exact), run_content(framed_off))
  expect_false(attr(exact, "run")$parameters$center)
  # findgenes() takes the ranking's mode unless told otherwise.
  expect_identical(run_content(quick_genes(exact)), run_content(quick_genes(framed_off)))
  expect_false(quick_genes(exact)$parameters$center)
  expect_true(quick_genes(exact, exact = FALSE)$parameters$center)
  expect_identical(run_content(quick_genes(quick_counts(), exact = TRUE)),
                   run_content(quick_genes(quick_counts(), center = FALSE)))
  fit <- brevane_fit(small_x, small_y, gamma = 1, exact = TRUE)
  fit$call <- NULL
  reference <- brevane_fit(small_x, small_y, gamma = 1, center = FALSE)
  reference$call <- NULL
  expect_identical(fit, reference)
  expect_identical(run_content(without_grid_warning(brevane(small_x, small_y, nexperiments = 2,
                                                            ngammas = 4, exact = TRUE))),
                   run_content(without_grid_warning(brevane(small_x, small_y, nexperiments = 2,
                                                            ngammas = 4, center = FALSE))))
  for (clash in list(list(center = TRUE), list(standardize = TRUE),
                     list(center = TRUE, standardize = TRUE))) {
    expect_error(do.call(findcounts, c(list(small_x, small_y, exact = TRUE), clash)),
                 "`exact = TRUE` runs on the data as given", class = "brevane_input_error")
    expect_error(do.call(brevane_fit, c(list(small_x, small_y, gamma = 1, exact = TRUE), clash)),
                 "`exact = TRUE` runs on the data as given", class = "brevane_input_error")
  }
  expect_error(quick_genes(exact, exact = TRUE, standardize = TRUE),
               "leave out `standardize = TRUE`", class = "brevane_input_error")
  expect_error(quick_counts(exact = NA), "`exact` must be TRUE or FALSE",
               class = "brevane_input_error")
})

test_that("assessments in the exact mode keep the rank-block outer folds", {
  a <- without_grid_warning(brevane_assess(small_x, small_y, folds = 3, repeats = 1,
                                           nexperiments = 2, ngammas = 4, exact = TRUE,
                                           threads = 2, progress = FALSE))
  per_fold <- table(a$predictions$fold, a$predictions$actual)
  expect_identical(as.vector(per_fold[, "AML"]), c(3L, 3L, 5L))
  expect_identical(as.vector(per_fold[, "ALL"]), c(9L, 9L, 9L))
})

