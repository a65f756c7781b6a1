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
#' @keywords internal
#' @aliases brevane-package
#' @useDynLib brevane, .registration = TRUE
"_PACKAGE"
