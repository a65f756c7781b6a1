# brevane_assess(): the honest error of the whole selection, and the seeds
# that choose every run's splits.

inner <- list(nexperiments = 3, ngammas = 5, maxgenes = 20)

# Labels with no relation to the data: the best any selection can do on new
# samples is the no-information rate, 0.5 here.
noise_x <- golub$x[, 1:400]
noise_y <- withr::with_seed(1, sample(rep(c("a", "b"), each = 19)))

assess <- function(x = small_x, y = small_y, ..., threads = 2) {
  without_grid_warning(do.call(brevane_assess, c(list(x, y), utils::modifyList(inner, list(...)),
                                                 list(threads = threads, progress = FALSE))))
}

# The assessment without what must not matter (the call, the thread count).
assessment_content <- function(a) {
  a$call <- NULL
  a$parameters$threads <- NULL
  a
}

test_that("on labels without signal the selection's error is optimistic, the assessment's is not", {
  selection <- without_grid_warning(do.call(brevane, c(list(noise_x, noise_y), inner,
                                                       list(threads = 2, progress = FALSE))))
  a <- assess(noise_x, noise_y)
  expect_equal(a$no_information_rate, 0.5)
  # The lowest step's error: the minimum over the steps is what flatters.
  expect_lt(selection$steps$error[selection$min_step], 0.35)
  expect_lt(a$inner_error, 0.35)
  expect_gte(a$error, 0.35)
  expect_gt(a$error - selection$best_error, 0.1)
  # Without signal the AUC of 19 against 19 held-out samples has a standard
  # deviation of sqrt(39 / (12 * 19 * 19)) = 0.095 about 1/2: three of them.
  expect_lt(abs(a$auc - 0.5), 0.3)
})

test_that("the inner runs' grid-end warnings come as one warning of the assessment", {
  # An explicit grid: brevane() does not warn of the smallest end of its
  # default one.
  small_grid <- attr(without_grid_warning(findcounts(small_x, small_y, nexperiments = 3,
                                                     ngammas = 5, threads = 2)), "run")$grid
  seen <- new.env()
  seen$warnings <- list()
  withCallingHandlers(
    do.call(brevane_assess, c(list(small_x, small_y, folds = 3, repeats = 1),
                              inner[c("nexperiments", "maxgenes")],
                              list(gammas = small_grid, threads = 2, progress = FALSE))),
    warning = function(w) {
      seen$warnings[[length(seen$warnings) + 1]] <- w
      invokeRestart("muffleWarning")
    })
  expect_length(seen$warnings, 1)
  expect_s3_class(seen$warnings[[1]], "brevane_grid_end")
  expect_match(conditionMessage(seen$warnings[[1]]), "In [1-3] of 3 outer fits")
})

test_that("an assessment holds every sample once per repetition and consistent summaries", {
  a <- assess(folds = 3, repeats = 2)
  p <- a$predictions
  expect_identical(nrow(p), 2L * 38L)
  for (r in 1:2) expect_setequal(p$index[p$repetition == r], 1:38)
  # Outer folds are balanced as the runs' folds: each class's remainder is
  # spread one sample per fold (27 ALL, 11 AML in 3 folds).
  for (r in 1:2) {
    per_fold <- table(p$fold[p$repetition == r], p$actual[p$repetition == r])
    expect_identical(as.vector(per_fold[, "ALL"]), c(9L, 9L, 9L))
    expect_identical(sort(as.vector(per_fold[, "AML"])), c(3L, 4L, 4L))
  }
  expect_identical(a$fits$ntrain + a$fits$ntest, rep(38L, 6))
  wrong <- p$predicted != p$actual
  expect_equal(unname(a$errors), c(mean(wrong[p$repetition == 1]), mean(wrong[p$repetition == 2])))
  expect_equal(a$error, mean(a$errors))
  expect_equal(sum(a$confusion), 76L)
  expect_identical(as.character(p$predicted), ifelse(p$link > 0, "AML", "ALL"))
  expect_identical(a$fits$size, lengths(a$genes))
  expect_identical(sum(a$frequency$count), sum(a$fits$size))
  expect_identical(a$fits$seed, 1:6)
  expect_identical(as.data.frame(a), p)
  expect_identical(as.data.frame(a, what = "fits"), a$fits)
})

test_that("the same seed gives an identical assessment, another seed other splits", {
  a <- assess(folds = 3, repeats = 1, seed = 11)
  b <- assess(folds = 3, repeats = 1, seed = 11)
  expect_identical(a, b)
  c <- assess(folds = 3, repeats = 1, seed = 12)
  expect_false(identical(a$predictions$fold, c$predictions$fold))
  expect_identical(c$parameters$seed, 12L)
  # NULL is seed 0.
  expect_identical(assessment_content(assess(folds = 3, repeats = 1)),
                   assessment_content(assess(folds = 3, repeats = 1, seed = 0)))
})

test_that("assessments are bitwise the same on any number of threads and on workers", {
  one <- assess(folds = 3, repeats = 1, threads = 1)
  many <- assess(folds = 3, repeats = 1, threads = 4)
  expect_identical(assessment_content(many), assessment_content(one))
  skip_if_not_installed("BiocParallel")
  serial <- without_grid_warning(brevane_assess(
    small_x, small_y, folds = 3, repeats = 1, nexperiments = 3, ngammas = 5, maxgenes = 20,
    progress = FALSE, BPPARAM = BiocParallel::SerialParam()))
  expect_identical(assessment_content(serial), assessment_content(one))
})

test_that("the AUC is the Mann-Whitney statistic with ties counting one half", {
  pairwise <- function(values, positive) {
    pos <- values[positive]
    neg <- values[!positive]
    mean(outer(pos, neg, function(a, b) (a > b) + 0.5 * (a == b)))
  }
  values <- withr::with_seed(3, round(stats::rnorm(40), 1))
  positive <- withr::with_seed(4, stats::runif(40) > 0.6)
  cases <- list(
    list(values = 1:4, positive = c(FALSE, FALSE, TRUE, TRUE), auc = 1),
    list(values = 4:1, positive = c(FALSE, FALSE, TRUE, TRUE), auc = 0),
    list(values = rep(2, 5), positive = c(TRUE, FALSE, TRUE, FALSE, FALSE), auc = 0.5),
    list(values = c(1, 2, 2, 3), positive = c(FALSE, TRUE, FALSE, TRUE), auc = 0.875),
    list(values = values, positive = positive, auc = pairwise(values, positive)),
    list(values = 1:3, positive = c(TRUE, TRUE, TRUE), auc = NA_real_)
  )
  for (case in cases) {
    expect_equal(brevane:::mann_whitney_auc(case$values, case$positive), case$auc)
  }
})

test_that("stability is the mean pairwise Jaccard index", {
  cases <- list(
    list(sets = list(c("a", "b"), c("a", "b"), c("b", "a")), value = 1),
    list(sets = list(c("a", "b"), c("b", "c"), character()), value = (1 / 3 + 0 + 0) / 3),
    list(sets = list(character(), character()), value = 1),
    list(sets = list("a", "b"), value = 0),
    list(sets = list(c("a", "b", "c")), value = NA_real_)
  )
  for (case in cases) {
    expect_equal(brevane:::mean_pairwise_jaccard(case$sets), case$value)
  }
})

test_that("a seed changes the splits of findcounts(), and NULL keeps the default words", {
  default <- quick_counts()
  explicit <- quick_counts(seed = NULL)
  expect_identical(run_content(explicit), run_content(default))
  expect_null(attr(default, "run")$parameters$seed)
  # The default run draws the splits of the C entry point (seed word -2).
  plan <- brevane:::counts_plan_(problem$labels, brevane:::library_settings(
    list(nexperiments = 3L, gamma_min = cv$gamma_min, gamma_max = cv$gamma_max, ngammas = 5L,
         k = 5L, tolerance = 1e-3)))
  seeded <- brevane:::counts_plan_(problem$labels, brevane:::library_settings(
    list(nexperiments = 3L, gamma_min = cv$gamma_min, gamma_max = cv$gamma_max, ngammas = 5L,
         k = 5L, tolerance = 1e-3, seed = 5L)))
  expect_false(identical(plan$folds, seeded$folds))
  other <- quick_counts(seed = 5)
  expect_identical(attr(other, "run")$parameters$seed, 5L)
  expect_false(identical(attr(other, "run")$errors, attr(default, "run")$errors))
  expect_identical(run_content(quick_counts(seed = 5)), run_content(other))
  # set.seed() plays no part.
  set.seed(99)
  expect_identical(run_content(quick_counts(seed = 5)), run_content(other))
  # findgenes() takes the ranking's seed unless given one; brevane() is both.
  selection <- quick_genes(other, maxgenes = 10)
  expect_identical(selection$parameters$seed, 5L)
  combined <- without_grid_warning(brevane(small_x, small_y, nexperiments = 3, ngammas = 5,
                                           maxgenes = 10, threads = 2, seed = 5))
  expect_identical(combined$steps, selection$steps)
  reseeded <- quick_genes(other, maxgenes = 10, seed = 6)
  expect_false(identical(reseeded$cv_errors, selection$cv_errors))
})

test_that("seed words stay negative, distinct and clear of the stream's special words", {
  seeds <- c(0, 1, 2, 715827880, 715827881, -1, .Machine$integer.max, -.Machine$integer.max)
  for (seed in seeds) {
    words <- c(brevane:::seed_words(as.integer(seed)), brevane:::outer_seed_word(as.integer(seed)))
    expect_true(all(words < 0 & words >= -2147483646), info = seed)
    expect_false(any(words %in% c(-1L, -2L)), info = seed)
  }
  expect_identical(brevane:::seed_words(0L), c(-3L, -4L))
  expect_identical(brevane:::seed_words(715827881L), brevane:::seed_words(0L))
  # The words of one assessment's outer split and inner runs never coincide.
  used <- c(brevane:::outer_seed_word(7L),
            unlist(lapply(1:50, function(j) brevane:::seed_words(brevane:::inner_seed(7L, j)))))
  expect_false(anyDuplicated(used) > 0)
  # The extreme seeds run.
  expect_s3_class(quick_counts(seed = .Machine$integer.max, nexperiments = 1), "brevane_ranking")
})

test_that("bad seeds and assessment settings are input errors naming the argument", {
  bad_seeds <- list(NA, 1.5, "1", c(1, 2), 2^31, Inf)
  for (seed in bad_seeds) {
    expect_error(quick_counts(seed = seed), class = "brevane_input_error", regexp = "`seed`")
    expect_error(assess(seed = seed), class = "brevane_input_error", regexp = "`seed`")
  }
  cases <- list(
    list(args = list(folds = 12), regexp = "`folds` must not exceed the size of the smaller class"),
    list(args = list(folds = 1), regexp = "`folds`"),
    list(args = list(repeats = 0), regexp = "`repeats`"),
    list(args = list(gamma = 3), regexp = "Unknown argument `gamma`"),
    list(args = list(folds = 3, repeats = 1, 3), regexp = "given by name")
  )
  for (case in cases) {
    expect_error(do.call(brevane_assess, c(list(small_x, small_y), case$args)),
                 class = "brevane_input_error", regexp = case$regexp)
  }
})

# The assessment with its inner runs replaced by a counter: whatever it
# refuses, it refuses with no inner run begun.
count_inner_runs <- function(env = parent.frame()) {
  runs <- new.env()
  runs$count <- 0L
  began <- function() {
    runs$count <- runs$count + 1L
    stop("an inner run began")
  }
  suppressMessages(trace("rank_genes", where = asNamespace("brevane"), print = FALSE,
                         tracer = bquote(.(began)())))
  withr::defer(suppressMessages(untrace("rank_genes", where = asNamespace("brevane"))),
               envir = env)
  runs
}

test_that("bad inner settings are refused before the first fit, in the user's terms", {
  runs <- count_inner_runs()
  # small_y: 27 ALL, 11 AML; with 3 balanced outer folds the outer training
  # sets hold 7 or 8 AML samples, with 5 folds 8 or 9; the exact mode's
  # folds leave 6 or 8 with 3 folds.
  cases <- list(
    list(list(folds = 3, k = 8), paste0(
      "^`k` \\(the inner runs' folds\\) must not exceed the samples of the smaller class ",
      "in every outer training set: with `folds` = 3, the outer training sets hold as few as ",
      "7 of the 11 samples of 'AML'\\. The largest allowed `k` is 7; got 8")),
    list(list(folds = 3, k = 7, center = FALSE),
         "as few as 6 of the 11 samples of 'AML'\\. The largest allowed `k` is 6; got 7"),
    list(list(folds = 5, k = 9), "as few as 8 of the 11 samples of 'AML'.*got 9"),
    list(list(k = 12), "`k` must not exceed the size of the smaller class \\('AML', 11 samples\\)"),
    list(list(k = 1), "`k` must be a whole number of at least 2"),
    list(list(nexperiments = 0), "`nexperiments` must be a whole number"),
    list(list(nexperiments = 2.5), "`nexperiments` must be a whole number"),
    list(list(ngammas = NA), "`ngammas` must be a whole number"),
    list(list(tolerance = -1), "`tolerance` must be a single positive"),
    list(list(tolerance = "a"), "`tolerance`"),
    list(list(gammas = c(1, -1)), "`gammas`"),
    list(list(gammas = c(1, 2), ngammas = 4), "`gammas`"),
    list(list(gamma_min = 5, gamma_max = 2), "`gamma_min` \\(5\\) must not exceed"),
    list(list(maxgenes = 201), "`maxgenes` must be a whole number from 1 to 200"),
    list(list(grid = "cubic"), "`grid` should be one of"),
    list(list(center = NA), "`center` must be TRUE or FALSE"),
    list(list(verbose = 3), "`verbose` must be TRUE, FALSE"),
    list(list(threads = 0), "`threads` must be a whole number"),
    list(list(BPPARAM = "snow"), "`BPPARAM` must be NULL"),
    list(list(nexperiments = 1e9, ngammas = 1e4), "^This run needs at least .* Lower `nexperiments`")
  )
  for (case in cases) {
    condition <- tryCatch(do.call("brevane_assess", c(list(small_x, small_y, repeats = 1),
                                                      case[[1]])),
                          error = function(e) e)
    info <- deparse(case[[1]])
    expect_s3_class(condition, "brevane_input_error")
    expect_match(conditionMessage(condition), case[[2]], info = info)
    expect_identical(conditionCall(condition)[[1]], quote(brevane_assess), info = info)
  }
  expect_identical(runs$count, 0L)
  # The largest k allowed is allowed.
  expect_error(brevane_assess(small_x, small_y, folds = 3, repeats = 1, k = 7, progress = FALSE),
               "an inner run began")
  expect_identical(runs$count, 1L)
})

test_that("the smallest outer training class is known before the folds are drawn", {
  for (balanced in c(TRUE, FALSE)) {
    for (sizes in list(c(27, 11), c(5, 5), c(12, 7), c(40, 13), c(3, 9))) {
      labels <- rep(c(0L, 1L), sizes)
      for (folds in 2:min(sizes)) {
        assignment <- brevane:::outer_folds_(labels, folds, 2L, brevane:::outer_seed_word(0L),
                                             balanced)
        smallest <- sapply(0:1, function(class) {
          min(sapply(1:2, function(r) {
            sapply(seq_len(folds), function(f) sum(labels == class & assignment[, r] != f))
          }))
        })
        expect_identical(unname(brevane:::outer_training_sizes(c(a = sizes[1], b = sizes[2]),
                                                               folds, balanced)),
                         as.integer(smallest),
                         info = sprintf("%s, %d folds, balanced %s",
                                        paste(sizes, collapse = "/"), folds, balanced))
      }
    }
  }
})

test_that("a setting that fails on one outer training set only says which, before any fit", {
  runs <- count_inner_runs()
  # Genes that vary only within the samples outer fold 2 tests: its
  # training set gives no gene a gradient, so no grid can be derived there.
  assignment <- brevane:::outer_folds_(as.integer(small_y == "AML"), 3L, 1L,
                                       brevane:::outer_seed_word(0L), TRUE)
  x <- small_x[, 1:20]
  x[assignment[, 1] != 2, ] <- 1
  condition <- tryCatch(brevane_assess(x, small_y, folds = 3, repeats = 1, progress = FALSE),
                        error = function(e) e)
  expect_s3_class(condition, "brevane_input_error")
  expect_match(conditionMessage(condition),
               "^In the outer training set of repetition 1, fold 2 \\([0-9]+ samples\\): ")
  expect_identical(runs$count, 0L)
})

test_that("an assessment too large for the memory is refused before it allocates", {
  condition <- tryCatch(brevane_assess(small_x, small_y, repeats = 1e9), error = function(e) e)
  expect_s3_class(condition, "brevane_memory_error")
  expect_s3_class(condition, "brevane_input_error")
  expect_match(conditionMessage(condition), paste(
    "^This assessment needs at least [0-9.]+ TB of memory \\(38 samples, 200 genes, folds = 5,",
    "repeats = 1000000000, and .* for each inner brevane\\(\\) run\\); the process has .*",
    "available\\. Lower `repeats` or `folds`"))
  expect_gt(condition$needed, condition$available)
  # An inner run of the default mode: its ranking takes 30 repetitions.
  inner <- brevane:::run_memory_estimate(38, 200, list(nexperiments = 30, ngammas = 20, k = 5),
                                         2, steps = 1)
  expect_identical(brevane:::assessment_memory_estimate(38, 200, 5, 1e9, inner),
                   inner + 8 * 38 * 200 + 1e9 * 38 * (48 + 4 * 5))
  # The figure the refusal gives is that estimate, with the inner run's threads.
  expect_identical(condition$needed, brevane:::assessment_memory_estimate(
    38, 200, 5, 1e9, brevane:::run_memory_estimate(38, 200, list(nexperiments = 30,
                                                                  ngammas = 20, k = 5),
                                                   default_threads(), steps = 1)))
  # A limit between one inner run and the assessment refuses only the assessment.
  withr::local_options(brevane.memory = inner + 8 * 38 * 200 + 1e6)
  expect_error(brevane_assess(small_x, small_y, repeats = 1e4, threads = 2),
               class = "brevane_memory_error", "^This assessment needs")
  # More outer fits than an integer counts, in memory enough for them.
  withr::local_options(brevane.memory = 1e18)
  expect_error(brevane_assess(small_x, small_y, folds = 2, repeats = 2^30 + 1),
               class = "brevane_input_error", "`folds` \\* `repeats` \\(the outer fits\\)")
})

test_that("print, summary and plot of an assessment show the honest and the inner error", {
  a <- assess(folds = 3, repeats = 2)
  printed <- capture.output(print(a))
  expect_true(any(grepl(sprintf("Honest error: %s", brevane:::format_number(a$error)), printed,
                        fixed = TRUE)))
  expect_true(any(grepl("optimistic", printed)))
  expect_true(any(grepl("Jaccard", printed)))
  summarised <- capture.output(print(summary(a)))
  expect_true(any(grepl("Outer fits", summarised)))
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  expect_identical(plot(a), a)
  grDevices::dev.off()
  unlink(file)
})

test_that("a selection's print and summary call its error optimistic", {
  selection <- quick_genes(quick_counts(), maxgenes = 10)
  for (text in list(capture.output(print(selection)),
                    capture.output(print(summary(selection))))) {
    expect_true(any(grepl("optimistic", text)))
    expect_true(any(grepl("brevane_assess()", text, fixed = TRUE)))
  }
})
