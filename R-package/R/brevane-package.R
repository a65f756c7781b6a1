#' brevane: sparse logistic regression for selecting informative genes
#'
#' Selects a small set of informative genes from a two-class expression
#' matrix. [findcounts()] ranks the genes by how often L1-penalised logistic
#' regressions, fitted in repeated stratified k-fold cross-validation, select
#' them; [findgenes()] grows gene sets in that order, scores each by
#' cross-validation and stops after four worse steps; [brevane()] runs both
#' and returns the selection with its model, which has `print()`,
#' `summary()`, `coef()`, `predict()` and `plot()` methods. [brevane_fit()]
#' fits one model on all samples.
#'
#' The computations run in the package's compiled library, on
#' [default_threads()] worker threads, with bitwise the same results for
#' any number of threads. [golub] holds the leukemia training data of Golub
#' et al. (1999) to try it on.
#'
#' @section Errors:
#' A bad argument, to a run or to a method (`predict(fit, type = "foo")`,
#' `findgenes()` without `ranking`, an unknown argument), is an error of
#' class `brevane_input_error` whose message names the argument and says
#' what was expected; a run too large for the memory available is also a
#' `brevane_memory_error` ([available_memory()]). Failures in the library
#' are errors of class `brevane_library_error` (a dead BiocParallel worker
#' also `brevane_worker_stopped`); an interrupted run is a
#' `brevane_interrupted` condition. None of them ends the R session.
#'
#' @keywords internal
#' @aliases brevane-package
#' @useDynLib brevane, .registration = TRUE
"_PACKAGE"
