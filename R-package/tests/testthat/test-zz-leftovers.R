# Last of the suite (files run in alphabetical order): the tests before it
# leave no process behind, running or ended and unreaped, which R would
# otherwise report at exit ("unable to terminate some child processes").

test_that("no child process of the test process is left", {
  skip_on_os(c("windows", "mac", "solaris"))
  parent_of <- function(pid) {
    stat <- tryCatch(suppressWarnings(readLines(sprintf("/proc/%s/stat", pid), n = 1L)),
                     error = function(e) character())
    if (length(stat) != 1) return(NA_integer_)
    as.integer(strsplit(sub("^.*\\) ", "", stat), " ")[[1]][2])
  }
  pids <- dir("/proc", pattern = "^[0-9]+$")
  children <- pids[vapply(pids, parent_of, integer(1)) %in% Sys.getpid()]
  expect_identical(children, character(), label = paste(
    vapply(children, function(pid) paste(readLines(sprintf("/proc/%s/stat", pid), n = 1L)),
           character(1)), collapse = "; "))
})
