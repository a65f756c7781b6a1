# Stability selection: the halves, the per-fit selections, the bound on false
# selections and the methods; and the seed stability brevane() prints.

stable <- function(x = small_x, y = small_y, ...) {
  settings <- utils::modifyList(list(q = 6, B = 5, ngammas = 20, threads = 2, progress = FALSE),
                                list(...))
  do.call(brevane_stability, c(list(x, y), settings))
}

without_call <- function(result) {
  result$call <- NULL
  result
}

test_that("each fit selects at most q genes and probabilities are shares of the 2B fits", {
  s <- stable(q = 5, B = 6)
  expect_s3_class(s, "brevane_stability")
  expect_equal(nrow(s$fits), 12)
  expect_true(all(s$fits$size <= 5))
  expect_true(any(s$fits$size == 5))
  # Each pair's halves split the samples between them, each class as evenly
  # as it goes.
  expect_true(all(abs(s$fits$nsamples[s$fits$half == 1] - s$fits$nsamples[s$fits$half == 2]) <= 1))
  expect_true(all(s$fits$nsamples[s$fits$half == 1] + s$fits$nsamples[s$fits$half == 2] ==
                    nrow(small_x)))
  p <- s$probabilities
  expect_equal(nrow(p), ncol(small_x))
  expect_setequal(p$index, seq_len(ncol(small_x)))
  expect_equal(p$probability * 12, round(p$probability * 12))
  # The counts add up to the genes the fits selected.
  expect_equal(sum(p$probability) * 12, sum(s$fits$size))
  expect_false(is.unsorted(-p$probability))
  expect_identical(p$selected, p$probability >= s$cutoff)
  expect_identical(s$selected$gene, p$gene[p$selected])
  expect_identical(p$gene, colnames(small_x)[p$index])
})

test_that("a gene that separates the classes is selected in every fit, noise rarely", {
  n <- 40
  y <- factor(rep(c("a", "b"), each = n / 2))
  x <- withr::with_seed(11, {
    noise <- matrix(stats::rnorm(n * 60), n, 60, dimnames = list(NULL, paste0("noise", 1:60)))
    cbind(marker = ifelse(y == "b", 1, -1) + stats::rnorm(n, sd = 0.3), noise)
  })
  s <- stable(x, y, q = 3, B = 10)
  expect_identical(s$probabilities$gene[1], "marker")
  expect_equal(s$probabilities$probability[1], 1)
  expect_identical(s$selected$gene[1], "marker")
  expect_lt(max(s$probabilities$probability[-1]), 0.75)
})

test_that("the bound is Shah and Samworth's under unimodality and q or cutoff follow from pfer", {
  bound <- brevane:::unimodal_bound
  cases <- list(
    list(p = 1000, q = 10, cutoff = 0.75, B = 50, factor = 1 / (2 * (0.5 - 1 / 100))),
    list(p = 1000, q = 10, cutoff = 0.6, B = 50, factor = 1 / (2 * (0.2 - 1 / 100))),
    list(p = 12625, q = 50, cutoff = 0.9, B = 50, factor = 4 * (0.1 + 1 / 100) / (1 + 1 / 50)),
    list(p = 500, q = 20, cutoff = 1, B = 20, factor = 4 * (1 / 40) / (1 + 1 / 20))
  )
  for (case in cases) {
    expect_equal(bound(case$q, case$p, case$cutoff, case$B), case$factor * case$q^2 / case$p)
  }
  # The derived q is the largest within pfer; the derived cutoff the
  # smallest attainable one (a multiple of 1/(2B)).
  control <- brevane:::check_error_control(NULL, 0.75, 1, 12625, 50, NULL)
  expect_lte(control$pfer, 1)
  expect_gt(bound(control$q + 1, 12625, 0.75, 50), 1)
  control <- brevane:::check_error_control(30, NULL, 0.5, 3000, 50, NULL)
  expect_lte(control$pfer, 0.5)
  expect_equal(control$cutoff * 100, round(control$cutoff * 100))
  expect_gt(bound(30, 3000, control$cutoff - 1 / 100, 50), 0.5)
  expect_identical(control$pfer_requested, 0.5)
  skip_if_not_installed("stabs")
  for (case in cases) {
    theirs <- stabs::stabsel_parameters(p = case$p, q = case$q, cutoff = case$cutoff, B = case$B,
                                        sampling.type = "SS", assumption = "unimodal")
    expect_equal(bound(case$q, case$p, case$cutoff, case$B), theirs$PFER, tolerance = 0.01)
  }
})

test_that("the same seed gives an identical result on any threads and workers, another seed not", {
  one <- stable(threads = 1, seed = 3)
  expect_identical(stable(threads = 1, seed = 3), one)
  expect_identical(without_call(stable(threads = 4, seed = 3)), without_call(one))
  expect_false(identical(stable(seed = 4)$probabilities, one$probabilities))
  expect_identical(without_call(stable()), without_call(stable(seed = 0)))
  skip_if_not_installed("BiocParallel")
  serial <- stable(seed = 3, BPPARAM = BiocParallel::SerialParam())
  expect_identical(without_call(serial), without_call(one))
})

test_that("bad settings of a stability selection are input errors naming the argument", {
  cases <- list(
    list(args = list(q = 5, cutoff = 0.8, pfer = 1), regexp = "at most two of `q`, `cutoff`"),
    list(args = list(q = 0), regexp = "`q`"),
    list(args = list(q = 200), regexp = "`q`"),
    list(args = list(cutoff = 0.5), regexp = "`cutoff`"),
    list(args = list(cutoff = 1.2), regexp = "`cutoff`"),
    list(args = list(cutoff = 0.501, B = 5), regexp = "`cutoff` must be above"),
    list(args = list(pfer = -1), regexp = "`pfer`"),
    list(args = list(q = 60, pfer = 1e-3), regexp = "No cutoff .* `pfer`"),
    list(args = list(q = NULL, cutoff = 0.75, pfer = 1e-4), regexp = "No number of genes"),
    list(args = list(B = 0), regexp = "`B`"),
    list(args = list(ngammas = 1), regexp = "`ngammas`"),
    list(args = list(standardize = NA), regexp = "`standardize`"),
    list(args = list(threads = 0), regexp = "`threads`"),
    list(args = list(gamma = 1), regexp = "Unknown argument `gamma`\\.$"),
    list(args = list(PFER = 1), regexp = "Unknown argument `PFER`\\. Did you mean `pfer`\\?")
  )
  for (case in cases) {
    expect_error(do.call(stable, case$args), class = "brevane_input_error",
                 regexp = case$regexp)
  }
  one_sample <- factor(c("a", rep("b", 37)))
  expect_error(stable(y = one_sample), class = "brevane_input_error", regexp = "at least 2 samples")
})

test_that("print, summary, tables and plot of a stability selection", {
  s <- stable(q = 6, pfer = 0.5)
  shown <- capture.output(print(s))
  expect_match(shown[1], "5 complementary pairs of halves \\(10 fits\\), at most 6 genes per fit")
  expect_match(paste(shown, collapse = " "),
               sprintf("Cutoff %s; expected number of falsely selected genes at most %s",
                       format(signif(s$cutoff, 4)), format(signif(s$pfer, 4))))
  expect_match(paste(shown, collapse = " "), "asked for 0.5")
  if (nrow(s$selected)) {
    expect_match(paste(shown, collapse = " "), s$selected$gene[1], fixed = TRUE)
  }
  summary_lines <- capture.output(print(summary(s, n = 5)))
  expect_match(paste(summary_lines, collapse = " "), "Most often selected, top")
  expect_identical(as.data.frame(s), s$probabilities)
  expect_identical(as.data.frame(s, what = "fits"), s$fits)
  expect_error(as.data.frame(s, what = "genes"), class = "brevane_input_error", regexp = "`what`")
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  expect_identical(plot(s, top = 8), s)
  expect_error(plot(s, top = 0), class = "brevane_input_error", regexp = "`top`")
  skip_if_not_installed("broom")
  expect_equal(nrow(broom::tidy(s)), ncol(small_x))
  expect_identical(broom::glance(s)$selected, nrow(s$selected))
})

test_that("brevane() prints how firmly the ranking's repetitions back its genes", {
  selection <- without_grid_warning(brevane(small_x, small_y, nexperiments = 3, ngammas = 5,
                                            maxgenes = 10, threads = 2, progress = FALSE))
  skip_if(length(selection$genes) == 0)
  ranking <- selection$ranking
  share <- ranking$count[match(selection$genes, ranking$index)] / (3 * 5)
  shown <- paste(capture.output(print(selection)), collapse = " ")
  expect_match(shown, sprintf("Seed stability: the genes are in %.0f%% of the ranking's 15 fold",
                              100 * mean(share)))
  expect_match(shown, sprintf("fewest: %s, %.0f%%", names(selection$genes)[which.min(share)],
                              100 * min(share)), fixed = TRUE)
})
