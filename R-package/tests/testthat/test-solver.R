# The default mode's solver: every fit meets the optimality conditions within
# its tolerance, and reaches the objective of the exact mode's steps and of
# glmnet at the matching lambda.

# A fit's problem as its fits saw it: the framed values, gamma and tolerance
# in the frame, labels +1 and -1, the weights on the framed values.
in_frame <- function(fit, x) {
  y <- ifelse(fit$y == fit$classes$positive, 1, -1)
  frame <- brevane:::column_frame_(x, nrow(x), ncol(x), as.integer(y),
                                   list(center = fit$center, standardize = fit$standardize))
  scale <- frame$scale
  framed <- sweep(sweep(x, 2, frame$mean), 2, ifelse(scale == 0, Inf, scale), "/")
  list(x = framed, y = y, weights = unname(fit$weights) * scale,
       gamma = fit$gamma / frame$gamma_scale,
       tolerance = max(fit$tolerance, frame$tolerance_floor))
}

# The decision values on raw data; F of the bias and of every gene as the
# fits define them (the loss's derivative along the bias, minus its
# derivative along each weight).
derivatives <- function(fit, x, framed) {
  xi <- -framed$y * (drop(x %*% fit$weights) - fit$bias)
  yp <- framed$y * stats::plogis(xi)
  list(bias = sum(yp), genes = drop(crossprod(framed$x, yp)))
}

# The largest violation of the optimality conditions over the bias and all
# genes.
largest_violation <- function(fit, x) {
  framed <- in_frame(fit, x)
  d <- derivatives(fit, x, framed)
  w <- framed$weights
  gamma <- framed$gamma
  genes <- ifelse(w > 0, abs(gamma - d$genes),
                  ifelse(w < 0, abs(gamma + d$genes), pmax(abs(d$genes) - gamma, 0)))
  c(violation = max(abs(d$bias), genes), tolerance = framed$tolerance)
}

# The penalised objective in the frame.
objective <- function(fit, x) {
  framed <- in_frame(fit, x)
  margin <- framed$y * (drop(x %*% fit$weights) - fit$bias)
  sum(log1p(exp(-margin))) + framed$gamma * sum(abs(framed$weights))
}

# The L1 norm of the framed weights and the bias: convexity bounds two fits'
# objective gap by the tolerance times the sum of theirs.
l1_norm <- function(fit, x) sum(abs(in_frame(fit, x)$weights)) + abs(fit$bias)

# quick_counts() (helper-brevane.R) through a findcounts of the caller's.
quick_counts_with <- function(counts, ...) {
  without_grid_warning(counts(small_x, small_y, nexperiments = 3, ngammas = 5, threads = 2, ...,
                              progress = FALSE))
}

solver_cases <- list(
  list(name = "Golub, standardized", x = golub$x[, 1:600], y = golub$y, standardize = TRUE,
       gammas = c(0.5, 1.5, 4), tolerance = 1e-3),
  list(name = "Golub, centred", x = golub$x[, 1:600], y = golub$y, standardize = FALSE,
       gammas = c(2, 6, 12), tolerance = 1e-3),
  list(name = "Golub, tight tolerance", x = golub$x[, 1:300], y = golub$y, standardize = TRUE,
       gammas = 1, tolerance = 1e-7)
)

test_that("every default-mode fit meets the optimality conditions over all genes and the bias", {
  for (case in solver_cases) {
    for (gamma in case$gammas) {
      label <- sprintf("%s, gamma %g", case$name, gamma)
      fit <- brevane_fit(case$x, case$y, gamma = gamma, tolerance = case$tolerance,
                         standardize = case$standardize)
      check <- largest_violation(fit, case$x)
      # The derivatives recomputed here differ from the fit's by rounding.
      expect_lte(check[["violation"]], check[["tolerance"]] * (1 + 1e-6) + 1e-9, label = label)
      expect_gt(length(fit$genes), 0, label = label)
    }
  }
})

test_that("default-mode fits reach the exact mode steps' objective within the tolerance", {
  exact_steps <- using_solver(brevane_fit, "max_violator")
  for (case in solver_cases) {
    for (gamma in case$gammas) {
      label <- sprintf("%s, gamma %g", case$name, gamma)
      fit <- brevane_fit(case$x, case$y, gamma = gamma, tolerance = case$tolerance,
                         standardize = case$standardize)
      reference <- exact_steps(case$x, case$y, gamma = gamma, tolerance = case$tolerance,
                               standardize = case$standardize)
      tolerance <- in_frame(fit, case$x)$tolerance
      expect_lte(abs(objective(fit, case$x) - objective(reference, case$x)),
                 tolerance * (l1_norm(fit, case$x) + l1_norm(reference, case$x)) + 1e-9,
                 label = label)
    }
  }
})

test_that("standardized default-mode fits reach glmnet's objective at the matching lambda", {
  skip_if_not_installed("glmnet")
  for (case in Filter(function(case) case$standardize, solver_cases)) {
    n <- nrow(case$x)
    for (gamma in case$gammas) {
      label <- sprintf("%s, gamma %g", case$name, gamma)
      fit <- brevane_fit(case$x, case$y, gamma = gamma, tolerance = case$tolerance)
      y01 <- as.integer(case$y == fit$classes$positive)
      # glmnet minimises the mean deviance / 2 plus lambda times the L1 norm
      # of the weights on standardized genes (population standard
      # deviations, as the frame's): the same objective over n.
      g <- glmnet::glmnet(case$x, y01, family = "binomial", lambda = gamma / n,
                          standardize = TRUE, thresh = 1e-14)
      theirs <- fit
      theirs$weights[] <- as.numeric(stats::coef(g))[-1]
      theirs$bias <- -as.numeric(stats::coef(g))[1]
      tolerance <- in_frame(fit, case$x)$tolerance
      gap <- objective(fit, case$x) - objective(theirs, case$x)
      expect_lte(abs(gap), tolerance * (l1_norm(fit, case$x) + l1_norm(theirs, case$x)) + 1e-6,
                 label = label)
    }
  }
})

test_that("workers take the run's solver, and each solver gives its own results on them", {
  skip_if_not_installed("BiocParallel")
  for (solver in c("cyclic", "max_violator")) {
    counts <- using_solver(findcounts, solver)
    here <- quick_counts_with(counts)
    there <- quick_counts_with(counts, BPPARAM = BiocParallel::SerialParam())
    expect_identical(run_content(there), run_content(here), label = solver)
  }
  # The two solvers' runs differ somewhere, so the setting reached the fits.
  expect_false(identical(
    run_content(quick_counts_with(using_solver(findcounts, "cyclic"))),
    run_content(quick_counts_with(using_solver(findcounts, "max_violator")))))
})
