# The gamma grid, single fits, coef() and predict().

gradient_at_bias_only <- function(x, positive) {
  n <- nrow(x)
  npos <- sum(positive)
  (n - npos) / n * colSums(x[positive, , drop = FALSE]) -
    npos / n * colSums(x[!positive, , drop = FALSE])
}

test_that("the default grid starts where models stop being empty", {
  aml <- small_y == "AML"
  # Standardized, gene g's gradient is F_g / sd_g (population deviation).
  deviation <- sqrt(colMeans(sweep(small_x, 2, colMeans(small_x))^2))
  for (standardize in c(FALSE, TRUE)) {
    gradient <- gradient_at_bias_only(small_x, aml) / if (standardize) deviation else 1
    top <- max(abs(gradient))
    for (k in c(2, 5, 10)) {
      p <- attr(quick_counts(k = k, standardize = standardize), "run")$parameters
      expect_equal(p$gamma_max, top * (k - 1) / k, info = k)
      expect_equal(p$gamma_min, p$gamma_max / 20, info = k)
      expect_true(p$grid_derived)
    }
    # On all samples no gene enters just above max |F_g|, the steepest just below.
    expect_length(brevane_fit(small_x, small_y, gamma = top * 1.001,
                              standardize = standardize)$coefficients, 0)
    below <- brevane_fit(small_x, small_y, gamma = top * 0.99, standardize = standardize)
    expect_identical(unname(below$genes), unname(which.max(abs(gradient))))
  }
})

test_that("the class sums behind the derived grid are colSums()'s, bit for bit", {
  # Magnitudes over 16 decades, where the order and the precision of each
  # sum show in its last bits; a constant gene, and one that differs from
  # its first value in the last sample only.
  set.seed(11)
  x <- matrix(rnorm(41 * 300) * 10^runif(41 * 300, -8, 8), 41)
  x[, 7] <- 2.5
  x[, 8] <- c(rep(-1, 40), 1)
  labels <- rep(c(1L, -1L), length.out = 41)
  sums <- brevane:::class_sums_(x, 41L, 300L, labels)
  expect_identical(sums$positive, colSums(x[labels == 1L, ]))
  expect_identical(sums$negative, colSums(x[labels != 1L, ]))
  expect_identical(sums$constant, seq_len(300) == 7)
  expect_error(brevane:::class_sums_(x, 40L, 300L, labels), "stated sizes")
})

test_that("given grid ends are used as they are", {
  cases <- list(
    list(args = list(gamma_min = 0.5, gamma_max = 4), range = c(0.5, 4)),
    list(args = list(gamma_max = 4), range = c(0.2, 4)),
    list(args = list(gamma_min = 0, gamma_max = 3, ngammas = 4), range = c(0, 3))
  )
  for (case in cases) {
    run <- attr(do.call(quick_counts, case$args), "run")
    ngammas <- if (is.null(case$args$ngammas)) 5 else case$args$ngammas
    expect_equal(run$grid, seq(case$range[1], case$range[2], length.out = ngammas))
    expect_false(run$parameters$grid_derived)
    expect_identical(dim(run$errors), c(3L, as.integer(ngammas)))
  }
})

test_that("the ranking's run record is consistent", {
  ranking <- quick_counts()
  run <- attr(ranking, "run")
  expect_identical(sort(ranking$index), 1:200)
  expect_true(all(diff(ranking$count) <= 0))
  expect_true(all(ranking$count <= 3 * 5))
  # Each experiment's best gamma is its first smallest validation error.
  expect_identical(unname(run$best_grid_point), unname(apply(run$errors, 1, which.min)))
  expect_identical(unname(run$best_gamma), run$grid[run$best_grid_point])
  expect_identical(unname(run$best_error), unname(apply(run$errors, 1, min)))
})

test_that("brevane_fit() solves the penalised problem glmnet solves at lambda = gamma / n", {
  skip_if_not_installed("glmnet")
  # glmnet standardizes as the default does: by each gene's population
  # deviation, with the weights reported back on the scale of x.
  for (standardize in c(FALSE, TRUE)) {
    for (gamma in c(2, 5)) {
      fit <- brevane_fit(small_x, small_y, gamma = gamma, tolerance = 1e-9,
                         standardize = standardize)
      reference <- glmnet::glmnet(small_x, small_y, family = "binomial", lambda = gamma / 38,
                                  standardize = standardize, thresh = 1e-14, maxit = 1e6)
      expected <- as.matrix(stats::coef(reference))[, 1]
      expected <- expected[expected != 0]
      names(expected)[1] <- "(Intercept)"
      if (!standardize) {
        expect_equal(coef(fit), expected, tolerance = 1e-6, info = gamma)
        next
      }
      # Standardized, the genes of small spread make the optimum flat along
      # their weights: the same genes and at most glmnet's objective.
      expect_identical(names(coef(fit)), names(expected), info = gamma)
      expect_equal(coef(fit), expected, tolerance = 1e-4, info = gamma)
      deviation <- sqrt(colMeans(sweep(small_x, 2, colMeans(small_x))^2))
      objective <- function(coefficients) {
        w <- numeric(ncol(small_x))
        names(w) <- colnames(small_x)
        w[names(coefficients)[-1]] <- coefficients[-1]
        margin <- ifelse(small_y == "AML", 1, -1) * (coefficients[[1]] + drop(small_x %*% w))
        sum(log1p(exp(-margin))) + gamma * sum(abs(w * deviation))
      }
      expect_lte(objective(coef(fit)), objective(expected) + 1e-9)
    }
  }
})

test_that("predict() reproduces the stored decision values and classes", {
  fit <- brevane_fit(small_x, small_y, gamma = 3)
  link <- fit$link
  expect_identical(predict(fit), link)
  expect_identical(predict(fit, small_x), link)
  expect_identical(predict(fit, as.data.frame(small_x)), link)
  expect_identical(predict(fit, small_x[, names(fit$genes), drop = FALSE]), link)
  expect_identical(predict(fit, small_x[, rev(seq_len(200))]), link)
  expect_identical(predict(fit, unname(small_x)), link)
  # The decision value is x . w - bias = intercept + x . w.
  w <- coef(fit, all = TRUE)
  expect_equal(link, drop(small_x %*% w[-1]) + w[[1]])
  expect_equal(link, drop(small_x %*% fit$weights) - fit$bias)
  expect_identical(predict(fit, small_x, type = "response"), 1 / (1 + exp(-link)))
  classes <- predict(fit, small_x, type = "class")
  expect_identical(levels(classes), c("ALL", "AML"))
  expect_identical(as.character(classes), ifelse(link > 0, "AML", "ALL"))
  expect_identical(predict(fit, small_x[1:3, ], type = "class"), classes[1:3])
})

test_that("coef() gives the intercept and the model's genes, or every gene", {
  fit <- brevane_fit(small_x, small_y, gamma = 3)
  some <- coef(fit)
  every <- coef(fit, all = TRUE)
  expect_identical(names(some), c("(Intercept)", colnames(small_x)[sort(fit$genes)]))
  expect_identical(names(every), c("(Intercept)", colnames(small_x)))
  expect_identical(every[names(some)], some)
  expect_true(all(every[!names(every) %in% names(some)] == 0))
  expect_identical(some[[1]], -fit$bias)
})
