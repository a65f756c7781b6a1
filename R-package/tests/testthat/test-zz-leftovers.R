# Last of the suite (files run in alphabetical order): the tests before it
# leave no process behind, running or ended and unreaped, which R would
# otherwise report at exit ("unable to terminate some child processes").

test_that("no child process of the test process is left", {
  skip_on_os(c("windows", "mac", "solaris"))
  stat_of <- function(pid) {
    stat <- tryCatch(suppressWarnings(readLines(sprintf("/proc/%s/stat", pid), n = 1L)),
                     error = function(e) character())
    if (length(stat) == 1) stat else NA_character_
  }
  parent_of <- function(stat) as.integer(strsplit(sub("^.*\\) ", "", stat), " ")[[1]][2])
  pids <- dir("/proc", pattern = "^[0-9]+$")
  stats <- vapply(pids, stat_of, character(1))
  # processx's supervisor, which callr starts once, lives as long as this
  # process and watches over the processes callr starts.
  ours <- !is.na(stats) & !grepl("^[0-9]+ \\(supervisor\\) ", stats)
  children <- pids[ours][vapply(stats[ours], parent_of, integer(1)) %in% Sys.getpid()]
  expect_identical(children, character(), label = paste(
    vapply(children, function(pid) paste(readLines(sprintf("/proc/%s/stat", pid), n = 1L)),
           character(1)), collapse = "; "))
})
