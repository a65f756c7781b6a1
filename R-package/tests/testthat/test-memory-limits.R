# Runs too large for the memory of the process are refused before they
# allocate anything, with the estimate; the memory available is read from
# the system.

test_that("runs whose memory exceeds what is available are refused with the estimate", {
  ranking <- quick_counts()
  # 100 TB or more: beyond any machine's memory, whatever this one has.
  cases <- list(
    list(quote(findcounts(small_x, small_y, ngammas = 1e9, nexperiments = 1e4)), "PB"),
    list(quote(findcounts(small_x, small_y, ngammas = 1e9, nexperiments = 1e4, grid = "log")),
         "PB"),
    list(quote(findcounts(small_x, small_y, nexperiments = 1e9, ngammas = 1e3)), "TB"),
    list(quote(findgenes(small_x, small_y, ranking, nexperiments = 1e9, ngammas = 1e4,
                         maxgenes = 5)), "TB"),
    list(quote(findgenes(small_x, small_y, 1:10, ngammas = 1e9, nexperiments = 1e5,
                         maxgenes = 5)), "PB"),
    list(quote(brevane(small_x, small_y, nexperiments = 2e8, ngammas = 1e4)), "TB|PB")
  )
  run_cases <- function(cases) for (case in cases) {
    condition <- tryCatch(eval(case[[1]]), error = function(e) e)
    info <- deparse(case[[1]])
    expect_s3_class(condition, "brevane_memory_error")
    expect_s3_class(condition, "brevane_input_error")
    expect_match(conditionMessage(condition),
                 sprintf("^This run needs at least [0-9.]+ (%s) of memory .* available", case[[2]]),
                 info = info)
    expect_gt(condition$needed, condition$available)
    expect_identical(conditionCall(condition), case[[1]])
  }
  run_cases(cases)
  # The settings of the report on a machine with 8 GB to spare.
  withr::local_options(brevane.memory = 8e9)
  run_cases(list(
    list(quote(findcounts(small_x, small_y, ngammas = 1e9)), "TB"),
    list(quote(findcounts(small_x, small_y, nexperiments = 1e7)), "GB")
  ))
})

test_that("the option brevane.memory sets the memory a run may take", {
  withr::local_options(brevane.memory = 1e4)
  expect_error(quick_counts(), "needs at least .* the process has 10 kB available",
               class = "brevane_memory_error")
  withr::local_options(brevane.memory = 1e9)
  expect_s3_class(quick_counts(), "brevane_ranking")
  for (bad in list(-1, "a lot", c(1, 2), NA)) {
    withr::local_options(brevane.memory = bad)
    expect_error(available_memory(), "`brevane.memory` must be a positive number of bytes",
                 class = "brevane_input_error")
  }
})

test_that("the estimate adds the data, the folds, the fold models and the results", {
  cv <- list(nexperiments = 3, ngammas = 20, k = 5)
  # 38 samples, 100 genes, 2 threads: data 8 * 38 * 100 + 2 * (5 * 100 + 16 * 38) + 8 * 20;
  # folds 15 * (4 * 40 + 48); ranking 32 * 15 * 20 + 36 * 3 * 20.
  data <- 30400 + 2 * 1108 + 160
  folds <- 15 * 208
  expect_identical(brevane:::run_memory_estimate(38, 100, cv, 2), data + folds + 9600 + 2160)
  # A selection of 10 steps: 8 * 15 * 20 per step's models, 24 * 10 * 20 results, the
  # working matrix.
  expect_identical(brevane:::run_memory_estimate(38, 100, cv, 2, ranking = FALSE, steps = 10),
                   data + folds + 2400 + 4800 + 30400)
  # Sizes far past the integers stay exact enough to compare.
  huge <- brevane:::run_memory_estimate(72, 7129, list(nexperiments = 1e7, ngammas = 1e9, k = 5),
                                        1)
  expect_gt(huge, 1.6e18)
  expect_true(is.finite(huge))
})

test_that("a run takes at least the memory estimated for it", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not_installed("callr")
  # A fresh process, and a grid long enough that the run's vectors are
  # mapped afresh (not served from memory R freed before).
  measured <- callr::r(function() {
    library(brevane)
    data(golub, package = "brevane")
    x <- golub$x[, 1:5]
    kb <- function(field) {
      line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("[^0-9]", "", line)) * 1024
    }
    problem <- brevane:::prepare_problem(x, golub$y, NULL, NULL, NULL)
    cv <- brevane:::check_cross_validation(problem, 2, NULL, NULL, 2e5, 2, 1e-3, NULL)
    estimate <- brevane:::run_memory_estimate(problem$nsamples, problem$ngenes, cv, 1)
    invisible(gc())
    before <- kb("VmRSS")
    suppressWarnings(findcounts(x, golub$y, nexperiments = 2, ngammas = 2e5, k = 2,
                                threads = 1, progress = FALSE))
    list(estimate = estimate, grown = kb("VmHWM") - before)
  }, libpath = .libPaths())
  expect_gt(measured$estimate, 2e7)
  expect_gte(measured$grown, measured$estimate)
})

test_that("the memory available is read from meminfo, cgroups and the address-space limit", {
  meminfo <- withr::local_tempfile(lines = c("MemTotal:       24678056 kB",
                                             "MemAvailable:   2000000 kB"))
  expect_identical(brevane:::meminfo_available(meminfo), 2000000 * 1024)
  expect_identical(brevane:::meminfo_available(tempfile()), NA_real_)

  # cgroup v2: the limit of the process's cgroup or of an ancestor, less its use.
  root <- withr::local_tempfile()
  dir.create(file.path(root, "user", "session"), recursive = TRUE)
  writeLines("max", file.path(root, "user", "session", "memory.max"))
  writeLines("2000000000", file.path(root, "user", "memory.max"))
  writeLines("500000000", file.path(root, "user", "memory.current"))
  self <- withr::local_tempfile(lines = "0::/user/session")
  expect_identical(brevane:::cgroup_memory_left(root, self), 1.5e9)
  writeLines("1000000000", file.path(root, "user", "session", "memory.max"))
  writeLines("900000000", file.path(root, "user", "session", "memory.current"))
  expect_identical(brevane:::cgroup_memory_left(root, self), 1e8)

  # cgroup v1, where "no limit" is a number near 2^63.
  v1 <- withr::local_tempfile()
  dir.create(file.path(v1, "memory", "job"), recursive = TRUE)
  writeLines("9223372036854771712", file.path(v1, "memory", "memory.limit_in_bytes"))
  writeLines("3000000000", file.path(v1, "memory", "job", "memory.limit_in_bytes"))
  writeLines("1000000000", file.path(v1, "memory", "job", "memory.usage_in_bytes"))
  self_v1 <- withr::local_tempfile(lines = c("5:cpu:/", "4:memory:/job", "0::/"))
  expect_identical(brevane:::cgroup_memory_left(v1, self_v1), 2e9)
  writeLines("9223372036854771712", file.path(v1, "memory", "job", "memory.limit_in_bytes"))
  expect_identical(brevane:::cgroup_memory_left(v1, self_v1), NA_real_)
  expect_identical(brevane:::cgroup_memory_left(tempfile(), tempfile()), NA_real_)

  limits <- withr::local_tempfile(lines = c(
    "Limit                     Soft Limit           Hard Limit           Units",
    "Max address space         4000000000           unlimited            bytes"))
  status <- withr::local_tempfile(lines = c("Name:\tR", "VmSize:\t 1000000 kB"))
  expect_identical(brevane:::address_space_left(limits, status), 4e9 - 1024e6)
  writeLines(c("Max address space         unlimited            unlimited            bytes"),
             limits)
  expect_identical(brevane:::address_space_left(limits, status), NA_real_)

  # This machine: a positive number of bytes, whatever it has.
  available <- available_memory()
  expect_true(is.double(available) && length(available) == 1 && available > 0)
})
