# The cores a run may use, its readable lines and its warnings about
# results that say nothing.

test_that("CPU lists count the CPUs they name", {
  cases <- list(
    list("0-3", 4L), list("0", 1L), list("0-3,8,10-11", 7L), list(" 0-14\n", 15L),
    list("", NA_integer_), list("zero", NA_integer_), list("0-", NA_integer_)
  )
  for (case in cases) {
    expect_identical(brevane:::count_cpu_list(case[[1]]), case[[2]], info = case[[1]])
  }
})

test_that("the affinity mask and the cgroup quota are read where the system has them", {
  status <- withr::local_tempfile(lines = c("Name:\tR", "Cpus_allowed:\tf",
                                            "Cpus_allowed_list:\t2-5", "Threads:\t1"))
  expect_identical(brevane:::affinity_cores(status), 4L)
  expect_identical(brevane:::affinity_cores(tempfile()), NA_integer_)
  root <- withr::local_tempfile()
  dir.create(root)
  expect_identical(brevane:::cgroup_cores(root), NA_integer_)
  writeLines("max 100000", file.path(root, "cpu.max"))
  expect_identical(brevane:::cgroup_cores(root), NA_integer_)
  writeLines("250000 100000", file.path(root, "cpu.max"))
  expect_identical(brevane:::cgroup_cores(root), 3L)
})

test_that("threads default to the cores this process may use, 2 under R CMD check", {
  withr::local_options(brevane.threads = NULL)
  withr::local_envvar(`_R_CHECK_LIMIT_CORES_` = "")
  cores <- available_cores()
  expect_true(cores >= 1 && cores <= parallel::detectCores())
  expect_identical(default_threads(), cores)
  affinity <- brevane:::affinity_cores()
  if (!is.na(affinity)) expect_true(cores <= affinity)
  withr::local_envvar(`_R_CHECK_LIMIT_CORES_` = "TRUE")
  expect_identical(default_threads(), min(cores, 2L))
  withr::local_options(brevane.threads = 7)
  expect_identical(default_threads(), 7)
})

test_that("under taskset the default follows the affinity mask", {
  taskset <- Sys.which("taskset")
  allowed <- brevane:::affinity_cores()
  skip_if(taskset == "" || is.na(allowed) || allowed < 2,
          "taskset or a second core this process may use missing")
  # The first CPU this process may use: pinning to any other would fail.
  status <- readLines("/proc/self/status")
  cpus <- sub("^Cpus_allowed_list:[[:space:]]*", "", grep("^Cpus_allowed_list:", status,
                                                          value = TRUE))
  first <- sub("[-,].*$", "", cpus)
  rscript <- file.path(R.home("bin"), "Rscript")
  code <- "cat(brevane::available_cores())"
  out <- system2(taskset, c("-c", first, rscript, "-e", shQuote(code)), stdout = TRUE,
                 env = c(sprintf("R_LIBS=%s", paste(.libPaths(), collapse = ":")),
                         "_R_CHECK_LIMIT_CORES_="))
  expect_identical(out, "1")
})

test_that("verbose = TRUE prints one readable line per experiment and per step", {
  withr::local_options(brevane.threads = 2)
  lines <- capture.output(ranking <- quick_counts(verbose = TRUE))
  run <- attr(ranking, "run")
  expect_identical(lines[1:3], sprintf("experiment %d: error %s at gamma %s (grid point %d of 5)",
                                       1:3, sprintf("%.4g", run$best_error),
                                       sprintf("%.4g", run$best_gamma), run$best_grid_point))
  expect_match(lines[4], sprintf("^ranking: %d of 200 genes selected at least once; top %s",
                                 sum(ranking$count > 0), ranking$gene[1]))
  expect_length(lines, 4)

  lines <- capture.output(selection <- quick_genes(ranking, verbose = TRUE))
  steps <- selection$steps
  expect_length(lines, nrow(steps) + 2)
  expect_identical(lines[1], sprintf("step 1: 1 gene (+ %s), error %s at gamma %s, best so far",
                                     steps$gene[1], sprintf("%.4g", steps$error[1]),
                                     sprintf("%.4g", steps$gamma[1])))
  expect_match(lines[nrow(steps)], sprintf("^step %d: %d genes .*, worse$", nrow(steps),
                                           nrow(steps)))
  expect_identical(lines[nrow(steps) + 1],
                   sprintf("stop rule fired at step %d; best step %d", selection$stop_step,
                           selection$best_step))
  expect_match(lines[nrow(steps) + 2], "^model: [0-9]+ genes? at gamma .* \\(final model\\)$")
  # The library's lines are another matter; the results are the same.
  expect_identical(run_content(selection), run_content(quick_genes(ranking)))
  expect_output(brevane_fit(small_x, small_y, gamma = 4, verbose = TRUE),
                "^fit at gamma 4: [0-9]+ genes?, training error")
})

test_that("verbose = TRUE says when threads exceed the cores", {
  lines <- capture.output(quick_counts(threads = available_cores() + 3, verbose = TRUE))
  expect_identical(lines[1], sprintf("threads: %d, more than the %d core%s this process may use",
                                     available_cores() + 3L, available_cores(),
                                     if (available_cores() == 1) "" else "s"))
  expect_false(any(grepl("^threads", capture.output(quick_counts(threads = 1, verbose = TRUE)))))
})

test_that("runs whose fold models are all empty warn, naming the likely causes", {
  # The exact mode takes the tolerance as absolute: a huge one, or tiny
  # values, leave every model empty (which its own warning also says).
  cases <- list(
    list(args = list(tolerance = 1e300, center = FALSE), flat = TRUE),
    list(args = list(gamma_min = 1e4, gamma_max = 1e5), flat = TRUE),
    list(x = small_x * 1e-300, args = list(center = FALSE), flat = TRUE)
  )
  for (case in cases) {
    x <- if (is.null(case$x)) small_x else case$x
    expect_warning(
      ranking <- withCallingHandlers(do.call(quick_counts, c(list(x = x), case$args)),
                                     brevane_tolerance = function(w) invokeRestart("muffleWarning")),
      "Every fold model at every grid point is empty.*`tolerance`.*gamma_max.*rescale `x`",
      class = "brevane_empty_models"
    )
    expect_true(all(ranking$count == 0))
  }
  expect_no_warning(quick_counts())
})

test_that("values whose magnitude would overflow the fits are refused", {
  for (fun in list(quote(findcounts(small_x * 1e300, small_y)),
                   quote(brevane_fit(small_x * 1e160, small_y, gamma = 1)),
                   quote(brevane(replace(small_x, 7, 1e200), small_y)))) {
    expect_error(eval(fun), "`x` has values up to .* in magnitude.*Rescale `x`",
                 class = "brevane_input_error", info = deparse(fun))
  }
  expect_s3_class(brevane_fit(small_x * 1e100, small_y, gamma = 1e100), "brevane_fit")
})
