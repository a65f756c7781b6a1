# The cores a run may use, its readable lines and its warnings about
# results that say nothing.

# The settings of batch schedulers and of R that bound the cores, all unset
# (as on a plain machine), to be set one at a time by the tests.
core_settings <- c("SLURM_CPUS_PER_TASK", "SLURM_CPUS_ON_NODE", "SLURM_JOB_NUM_NODES",
                   "PBS_NUM_PPN", "NCPUS", "NSLOTS", "LSB_DJOB_NUMPROC", "PJM_VNODE_CORE",
                   "PJM_PROC_BY_NODE", "BIOCPARALLEL_WORKER_NUMBER", "IS_BIOC_BUILD_MACHINE",
                   "MC_CORES", "_R_CHECK_LIMIT_CORES_")

test_that("threads default to the cores this process may use, 2 under R CMD check", {
  withr::local_options(brevane.threads = NULL, mc.cores = NULL)
  withr::local_envvar(stats::setNames(rep(NA_character_, length(core_settings)), core_settings))
  cores <- available_cores()
  expect_true(is.integer(cores) && cores >= 1 && cores <= parallel::detectCores())
  expect_identical(default_threads(), cores)
  withr::local_envvar(`_R_CHECK_LIMIT_CORES_` = "TRUE")
  expect_identical(default_threads(), min(cores, 2L))
  withr::local_options(brevane.threads = 7)
  expect_identical(default_threads(), 7)
})

test_that("mc.cores and the batch schedulers' grants bound the default threads", {
  withr::local_options(brevane.threads = NULL, mc.cores = NULL)
  withr::local_envvar(stats::setNames(rep(NA_character_, length(core_settings)), core_settings))
  cores <- available_cores()
  withr::with_options(list(mc.cores = 1), expect_identical(default_threads(), 1L))
  cases <- list(
    list(c(SLURM_CPUS_PER_TASK = "2"), 2L),
    list(c(SLURM_CPUS_PER_TASK = "1"), 1L),
    list(c(PBS_NUM_PPN = "2"), 2L),
    list(c(NSLOTS = "1"), 1L),
    list(c(LSB_DJOB_NUMPROC = "2"), 2L)
  )
  for (case in cases) {
    withr::with_envvar(case[[1]], {
      expect_identical(default_threads(), min(cores, case[[2]]), info = names(case[[1]]))
    })
  }
  # A grant above the machine's cores does not raise the count.
  withr::with_envvar(c(SLURM_CPUS_PER_TASK = "100000"), expect_identical(default_threads(), cores))
})

test_that("under taskset the default follows the affinity mask", {
  taskset <- Sys.which("taskset")
  status <- tryCatch(readLines("/proc/self/status"), error = function(e) character())
  allowed <- sub("^Cpus_allowed_list:[[:space:]]*", "", grep("^Cpus_allowed_list:", status,
                                                             value = TRUE))
  skip_if(taskset == "" || length(allowed) != 1, "taskset or the affinity mask missing")
  # The first CPU this process may use: the child may run there too.
  first_cpu <- sub("[-,].*$", "", allowed)
  rscript <- file.path(R.home("bin"), "Rscript")
  code <- "cat(brevane::available_cores())"
  out <- system2(taskset, c("-c", first_cpu, rscript, "-e", shQuote(code)), stdout = TRUE,
                 env = c(sprintf("R_LIBS=%s", paste(.libPaths(), collapse = ":")),
                         "_R_CHECK_LIMIT_CORES_="))
  expect_identical(out, "1")
})

# The messages expr emits, one line each, and its value; nothing it prints
# to the console.
said <- function(expr) {
  lines <- character()
  printed <- utils::capture.output(value <- withCallingHandlers(expr, message = function(m) {
    lines <<- c(lines, sub("\n$", "", conditionMessage(m)))
    invokeRestart("muffleMessage")
  }))
  list(value = value, lines = lines, printed = printed)
}

# The line verbose = TRUE opens with when `threads` exceeds the cores.
threads_line <- function(threads) {
  cores <- available_cores()
  if (threads <= cores) return(character())
  sprintf("threads: %d, more than the %d core%s this process may use", as.integer(threads),
          cores, if (cores == 1) "" else "s")
}

test_that("verbose = TRUE reports one readable line per experiment and per step", {
  withr::local_options(brevane.threads = 2)
  counts <- said(quick_counts(verbose = TRUE))
  ranking <- counts$value
  run <- attr(ranking, "run")
  expect_identical(counts$printed, character())
  opening <- threads_line(2)
  lines <- counts$lines
  expect_identical(lines[seq_along(opening)], opening)
  lines <- lines[seq_along(lines) > length(opening)]
  expect_identical(lines[1:3], sprintf("experiment %d: error %s at gamma %s (grid point %d of 5)",
                                       1:3, sprintf("%.4g", run$best_error),
                                       sprintf("%.4g", run$best_gamma), run$best_grid_point))
  expect_match(lines[4], sprintf("^ranking: %d of 200 genes selected at least once; top %s",
                                 sum(ranking$count > 0), ranking$gene[1]))
  expect_length(lines, 4)

  genes <- said(quick_genes(ranking, verbose = TRUE))
  selection <- genes$value
  steps <- selection$steps
  expect_identical(genes$printed, character())
  lines <- genes$lines
  expect_identical(lines[seq_along(opening)], opening)
  lines <- lines[seq_along(lines) > length(opening)]
  expect_length(lines, nrow(steps) + 2)
  expect_identical(lines[1], sprintf("step 1: 1 gene (+ %s), error %s at gamma %s, best so far",
                                     steps$gene[1], sprintf("%.4g", steps$error[1]),
                                     sprintf("%.4g", steps$gamma[1])))
  expect_match(lines[nrow(steps)], sprintf("^step %d: %d genes .*, worse$", nrow(steps),
                                           nrow(steps)))
  expect_identical(lines[nrow(steps) + 1],
                   sprintf(paste("stop rule fired at step %d; selected step %d",
                                 "(step rule \"1se_adaptive\"; lowest score at step %d)"),
                           selection$stop_step, selection$best_step, selection$min_step))
  expect_match(lines[nrow(steps) + 2], "^model: [0-9]+ genes? at gamma .* \\(final model\\)$")
  # The library's lines are another matter; the results are the same.
  expect_identical(run_content(selection), run_content(quick_genes(ranking)))
  fit <- said(brevane_fit(small_x, small_y, gamma = 4, verbose = TRUE))
  expect_identical(fit$printed, character())
  expect_match(fit$lines, "^fit at gamma 4: [0-9]+ genes?, training error")
  expect_length(fit$lines, 1)
})

test_that("suppressMessages() silences verbose = TRUE, and the library's lines stay printed", {
  withr::local_options(brevane.threads = 1)
  expect_silent(suppressMessages(ranking <- quick_counts(threads = 1, verbose = TRUE)))
  expect_silent(suppressMessages(findgenes(small_x, small_y, ranking, maxgenes = 3, threads = 1,
                                           verbose = TRUE)))
  expect_silent(suppressMessages(brevane_fit(small_x, small_y, gamma = 4, verbose = TRUE)))
  library_lines <- said(findgenes(small_x, small_y, ranking, maxgenes = 3, threads = 1,
                                  verbose = "library"))
  expect_identical(library_lines$lines, character())
  expect_true(length(library_lines$printed) > 0)
})

test_that("verbose = TRUE says when threads exceed the cores", {
  lines <- said(quick_counts(threads = available_cores() + 3, verbose = TRUE))$lines
  expect_identical(lines[1], threads_line(available_cores() + 3))
  expect_false(any(grepl("^threads", said(quick_counts(threads = 1, verbose = TRUE))$lines)))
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
