# The glue's entry points under gctorture: every allocation runs the garbage
# collector, so an R object the glue holds without protection is collected
# under it and the results differ (or the session crashes). The entry points
# are called directly, with their arguments built beforehand, in a fresh R
# process that loads brevane alone: every collection walks the whole heap,
# and it is the glue that is on trial here, not the R code.
test_that("the glue's entry points give the same results under gctorture", {
  skip_if_not_installed("callr")
  outcome <- callr::r(function(golub) {
    library(brevane)
    rows <- c(1:6, 30:35)
    x <- unname(golub$x[rows, 1:6])
    labels <- ifelse(golub$y[rows] == levels(golub$y)[2], 1L, -1L)
    n <- nrow(x)
    p <- ncol(x)
    z <- cbind(rep(c(0, 1), length.out = n), seq_len(n) - (n + 1) / 2)
    settings <- brevane:::library_settings(list(
      nexperiments = 1L, gamma_min = 0.5, gamma_max = 2, ngammas = 2L, k = 2L,
      tolerance = 1e-3, center = TRUE, standardize = FALSE))
    options <- list(threads = 1L, verbose = FALSE, progress = NULL, interrupt_after = -1L)
    run <- function() {
      counts <- brevane:::run_counts_(x, n, p, labels, settings, options)
      genes <- brevane:::run_genes_(x, n, p, labels, settings, 2L, 1:6, c(0L, 0L, 1L, 2L, 3L, 4L),
                                    options)
      centred <- list(center = TRUE, standardize = FALSE)
      adjusted <- c(centred, list(covariates = z))
      fit <- brevane:::fit_all_samples_(x, n, p, labels, 0.5, 1e-3, centred)
      with_covariates <- brevane:::fit_gene_set_(x, n, p, labels, c(2L, 5L), 0.5, 1e-3, adjusted)
      set <- brevane:::fit_gene_set_(x, n, p, labels, c(2L, 5L), 0.5, 1e-3, centred)
      list(counts = counts, genes = genes, fit = fit, set = set,
           frame = brevane:::column_frame_(x, n, p, labels,
                                           list(center = TRUE, standardize = TRUE)),
           framed = brevane:::framed_columns_(x, n, p, labels, centred),
           link = brevane:::link_values_(x, n, p, fit$genes, fit$weights[fit$genes], fit$bias,
                                         double(), double()),
           with_covariates = with_covariates,
           adjusted_link = brevane:::link_values_(x, n, p, c(2L, 5L),
                                                  with_covariates$weights[c(2L, 5L)],
                                                  with_covariates$bias, z,
                                                  with_covariates$covariate_weights),
           adjusted_counts = brevane:::run_counts_(x, n, p, labels,
                                                   utils::modifyList(settings,
                                                                     list(frame = adjusted)),
                                                   options),
           plan = brevane:::counts_plan_(labels, settings),
           outer = brevane:::outer_folds_(labels, 2L, 1L, -5L, TRUE))
    }
    plain <- run()
    gctorture(TRUE)
    tortured <- tryCatch(run(), finally = gctorture(FALSE))
    list(plain = plain, tortured = tortured)
  }, args = list(golub = golub), libpath = .libPaths())
  expect_identical(outcome$tortured, outcome$plain)
})
