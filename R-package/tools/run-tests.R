# Runs the package's testthat suite against the installed package (the first
# brevane on .libPaths()) and ends with one summary line; exits non-zero on
# any failure or error.
#   Rscript tools/run-tests.R tests/testthat
args <- commandArgs(trailingOnly = TRUE)
path <- if (length(args)) args[1] else "tests/testthat"
library(testthat)
cat("brevane from", find.package("brevane"), "\n")
results <- as.data.frame(test_dir(path, package = "brevane", load_package = "installed",
                                  reporter = ProgressReporter$new(show_praise = FALSE),
                                  stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$passed)
skipped <- sum(results$skipped)
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
