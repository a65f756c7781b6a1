# Small problems from the bundled Golub data, so that every run takes
# milliseconds: 200 genes, few experiments, a short grid.
data("golub", package = "brevane", envir = environment())

small_x <- golub$x[, 1:200]
small_y <- golub$y
quick <- list(nexperiments = 3, ngammas = 5, threads = 2)

# On these small grids the best gamma is often the grid's smallest; the
# warning that says so has its own test (test-grid.R).
quick_counts <- function(x = small_x, y = small_y, ...) {
  settings <- utils::modifyList(quick, list(...))
  if (!is.null(settings$gammas)) settings$ngammas <- NULL
  without_grid_warning(do.call(findcounts, c(list(x, y), settings)))
}

without_grid_warning <- function(expr) {
  withCallingHandlers(expr, brevane_grid_end = function(w) invokeRestart("muffleWarning"))
}

quick_genes <- function(ranking, x = small_x, y = small_y, maxgenes = 25, ...) {
  findgenes(x, y, ranking, maxgenes = maxgenes, threads = 2, ...)
}

# What a ranking or selection says about the data, without the call and the
# thread count (which must not matter).
run_content <- function(object) {
  if (inherits(object, "brevane_ranking")) {
    run <- attr(object, "run")
    run$parameters$threads <- NULL
    return(list(table = as.data.frame(object), run = run))
  }
  object$call <- NULL
  object$parameters$threads <- NULL
  if (inherits(object$ranking, "brevane_ranking")) object$ranking <- run_content(object$ranking)
  for (model in c("final", "model")) if (!is.null(object[[model]])) object[[model]]$call <- NULL
  object
}

# The two-class labels as the C interface reads them: 1 positive, 0 negative.
c_labels <- function(y, positive = "AML") as.integer(y == positive)

# The small problem prepared as the run functions prepare it, with settings
# of 3 experiments, 5 grid points and k = 5 in the default (centred and
# standardized) frame.
problem <- brevane:::prepare_problem(small_x, small_y, NULL, NULL, NULL)
cv <- brevane:::check_cross_validation(problem, 3, NULL, NULL, 5, 5, 1e-3, NULL,
                                       brevane:::check_frame(TRUE, TRUE, NULL))

# A progress callback that records every (done, total) it is given.
recorder <- function() {
  calls <- list()
  list(
    report = function(done, total) {
      calls[[length(calls) + 1]] <<- c(done, total)
      TRUE
    },
    calls = function() do.call(rbind, calls)
  )
}

# The glue's hooks into the C entry points and its forced failures are
# built only into test installs (make test-r); elsewhere (R CMD check) the
# tests that call them skip.
skip_without_test_hooks <- function() {
  if (!brevane:::has_test_hooks_()) {
    testthat::skip("brevane was built without its test hooks (make test-r builds them)")
  }
}

# The run options with test hooks set (see run_hooks()).
with_hooks <- function(options, ...) utils::modifyList(options, list(hooks = list(...)))

# f with the fits in a frame taking the given solver (see with_solver()).
using_solver <- function(f, solver) brevane:::with_solver(f, solver)
