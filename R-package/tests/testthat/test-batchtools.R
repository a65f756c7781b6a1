# The cluster path: BatchtoolsParam submits the batches as batchtools jobs.
# Here the jobs go to batchtools' local (multicore) cluster functions; a
# Slurm or SGE set-up takes the same path with its own cluster functions.

skip_if_not_installed("BiocParallel")
skip_if_not_installed("batchtools")
skip_on_os("windows")  # the multicore cluster functions fork

# A param whose registry lives in a temporary directory and is polled every
# 0.1 s (batchtools' default first wait is 5 s).
local_batchtools <- function(envir = parent.frame()) {
  conf <- withr::local_tempfile(lines = "sleep = 0.1", fileext = ".R", .local_envir = envir)
  registry <- withr::local_tempfile(.local_envir = envir)
  BiocParallel::BatchtoolsParam(
    workers = 2, cluster = "multicore", progressbar = FALSE,
    registryargs = BiocParallel::batchtoolsRegistryargs(file.dir = registry, conf.file = conf)
  )
}

direct_ranking <- quick_counts()

test_that("batchtools jobs give bitwise the results of this process", {
  param <- local_batchtools()
  counts <- suppressMessages(quick_counts(BPPARAM = param))
  expect_identical(run_content(counts), run_content(direct_ranking))
  expect_identical(attr(counts, "run")$errors, attr(direct_ranking, "run")$errors)
  # One round of jobs per step, each in the same registry.
  genes <- suppressMessages(quick_genes(counts, maxgenes = 6, BPPARAM = param))
  direct <- quick_genes(direct_ranking, maxgenes = 6)
  expect_gt(nrow(genes$steps), 1)
  expect_identical(run_content(genes), run_content(direct))
  expect_identical(coef(genes), coef(direct))
  expect_false(BiocParallel::bpisup(param))
  expect_identical(brevane:::live_selections_(), 0L)
})

test_that("a batchtools back-end the caller started takes run after run", {
  param <- local_batchtools()
  BiocParallel::bpstart(param)
  # Before the registry's directory goes (deferred calls run last first).
  withr::defer(BiocParallel::bpstop(param))
  direct <- without_grid_warning(
    brevane(small_x, small_y, nexperiments = 3, ngammas = 5, maxgenes = 6, threads = 2))
  for (round in 1:2) {
    selection <- without_grid_warning(suppressMessages(
      brevane(small_x, small_y, nexperiments = 3, ngammas = 5, maxgenes = 6, threads = 2,
              BPPARAM = param)))
    expect_identical(run_content(selection), run_content(direct), label = round)
    expect_true(BiocParallel::bpisup(param), label = round)
  }
})
