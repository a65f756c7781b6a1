# brevane models inside other packages' frameworks: a caret model definition
# and a fit function for stabs' stability selection.

#' brevane as a caret model
#'
#' A model definition in the form caret documents for custom models, for
#' `caret::train(x, y, method = brevane_caret_model())`: a [brevane_fit()]
#' at each penalty `gamma` of the tuning grid, tuned by caret's resampling.
#' The default grid has `tuneLength` gammas, log-spaced from 50% down to 1%
#' of the smallest gamma at which no gene enters the model (random search
#' draws them on a log scale in that range). Class predictions and class
#' probabilities (one column per class, named by it) follow caret's
#' conventions, so `classProbs = TRUE` and `twoClassSummary` work; `sort`
#' orders the grid from the sparsest model (largest gamma) on, as caret's
#' one-standard-error rules expect. Further arguments of `train()`, such as
#' `center`, `standardize` or `tolerance`, go to [brevane_fit()]. Case
#' weights are not supported.
#'
#' @return A list with the elements caret reads: `label`, `library`,
#'   `type`, `parameters`, `grid`, `fit`, `predict`, `prob`, `predictors`,
#'   `varImp`, `levels`, `sort`, `tags` and `loop`.
#' @examplesIf requireNamespace("caret", quietly = TRUE)
#' data(golub)
#' tuned <- caret::train(golub$x[, 1:300], golub$y, method = brevane_caret_model(),
#'                       tuneLength = 3,
#'                       trControl = caret::trainControl(method = "cv", number = 3,
#'                                                       classProbs = TRUE))
#' tuned$bestTune
#' predict(tuned, golub$x[1:5, 1:300])
#' predict(tuned, golub$x[1:5, 1:300], type = "prob")
#' @seealso [brevane_fit()]; [findgenes()] for brevane's own selection.
#' @export
brevane_caret_model <- function() {
  list(
    label = "L1-penalised logistic regression (brevane)",
    library = "brevane",
    type = "Classification",
    parameters = data.frame(parameter = "gamma", class = "numeric", label = "Penalty (gamma)",
                            stringsAsFactors = FALSE),
    grid = function(x, y, len = NULL, search = "grid") caret_grid(x, y, len, search),
    fit = function(x, y, wts, param, lev, last, weights, classProbs, ...) {
      if (!is.null(wts)) {
        abort_input("brevane fits do not take case weights (`weights` of train()).", NULL)
      }
      brevane_fit(x, y, gamma = param$gamma, ...)
    },
    predict = function(modelFit, newdata, preProc = NULL, submodels = NULL) {
      as.character(predict.brevane_fit(modelFit, newdata, type = "class"))
    },
    prob = function(modelFit, newdata, preProc = NULL, submodels = NULL) {
      predict.brevane_fit(modelFit, newdata, type = "prob")
    },
    predictors = function(x, ...) names(x$coefficients),
    varImp = function(object, ...) {
      data.frame(Overall = abs(unname(object$weights)), row.names = names(object$weights))
    },
    levels = function(x) x$classes$levels,
    sort = function(x) x[order(-x$gamma), , drop = FALSE],
    tags = c("Linear Classifier", "L1 Regularization", "Implicit Feature Selection",
             "Two Class Only"),
    loop = NULL
  )
}

# caret's tuning grid of gammas for the data: `len` of them between 1% and
# 50% of the gamma at which the first gene enters, log-spaced (or drawn
# log-uniformly for random search), the largest first.
caret_grid <- function(x, y, len, search) {
  call <- sys.call()
  len <- check_whole_number(if (is.null(len)) 3 else len, "len", 1, call = call)
  search <- check_choice(search, "search", c("grid", "random"), call)
  entry <- entry_gamma(prepare_problem(x, y, NULL, NULL, call))
  range <- log(entry * c(0.5, 0.01))
  gammas <- if (search == "grid") {
    if (len == 1) exp(mean(range)) else exp(seq(range[1], range[2], length.out = len))
  } else {
    sort(exp(stats::runif(len, range[2], range[1])), decreasing = TRUE)
  }
  data.frame(gamma = gammas)
}

#' A stabs fit function for stability selection
#'
#' `brevane_stabs_fitfun` follows the contract of stabs' fit functions, for
#' `stabs::stabsel(x, y, fitfun = brevane_stabs_fitfun, q = , PFER = )`: on
#' each subsample it fits brevane's penalised logistic regression along a
#' log-spaced grid of gammas, from the gamma at which the first gene enters
#' down to `gamma_min_ratio` times it, and stops before the first gamma
#' with more than `q` genes, so at most `q` genes are selected (stabs'
#' conservative choice, which keeps the error bound valid). Arguments after
#' `q` come from `stabsel()`'s `args.fitfun`.
#'
#' @param x A numeric samples x genes matrix (in any form [brevane_fit()]
#'   takes).
#' @param y The class labels, one per sample (as in [brevane_fit()]).
#' @param q The largest number of genes to select: a whole number of at
#'   least 1.
#' @param ngammas Number of gammas of the grid: a whole number of at least 2.
#' @param gamma_min_ratio The smallest gamma of the grid as a share of the
#'   largest: a number between 0 and 1.
#' @param tolerance,center,standardize,positive As in [brevane_fit()].
#' @param ... Must be empty: an unknown argument is an error naming it.
#' @return A list: `selected`, a logical vector named by gene (`TRUE` for
#'   the genes of the last model with at most `q` genes), and `path`, a
#'   logical genes x gammas matrix of the genes in each model fitted, the
#'   gammas as column names.
#' @examplesIf requireNamespace("stabs", quietly = TRUE)
#' data(golub)
#' x <- golub$x[, 1:300]
#' chosen <- brevane_stabs_fitfun(x, golub$y, q = 5)
#' names(which(chosen$selected))
#' stable <- stabs::stabsel(x, golub$y, fitfun = brevane_stabs_fitfun, q = 5, PFER = 1,
#'                          B = 10, sampling.type = "MB")
#' stable$selected
#' @export
brevane_stabs_fitfun <- function(x, y, q, ngammas = 50, gamma_min_ratio = 0.01,
                                 tolerance = 1e-3, center = TRUE, standardize = center,
                                 positive = NULL, ...) {
  call <- sys.call()
  check_dots_empty(call, ...)
  if (missing(q)) abort_input("`q` is missing: give the largest number of genes to select.", call)
  q <- check_whole_number(q, "q", 1, call = call)
  ngammas <- check_whole_number(ngammas, "ngammas", 2, call = call)
  if (!is_single_number(gamma_min_ratio) || !(gamma_min_ratio > 0 && gamma_min_ratio < 1)) {
    abort_input(sprintf("`gamma_min_ratio` must be a number between 0 and 1; got %s.",
                        describe_value(gamma_min_ratio)), call)
  }
  tolerance <- check_tolerance(tolerance, call)
  frame <- check_frame(center, standardize, call)
  problem <- prepare_problem(x, y, positive, NULL, call)
  gammas <- entry_gamma(problem, frame) * exp(seq(0, log(gamma_min_ratio), length.out = ngammas))
  path <- matrix(FALSE, problem$ngenes, ngammas, dimnames = list(problem$genes, NULL))
  fitted <- 0L
  for (step in seq_len(ngammas)) {
    model <- call_library(fit_all_samples_(problem$x, problem$nsamples, problem$ngenes,
                                           problem$labels, gammas[step], tolerance, frame),
                          call)
    active <- model$active != 0
    if (sum(active) > q) break
    path[, step] <- active
    fitted <- step
  }
  path <- path[, seq_len(fitted), drop = FALSE]
  colnames(path) <- format(gammas[seq_len(fitted)], digits = 6)
  selected <- if (fitted > 0) path[, fitted] else stats::setNames(logical(problem$ngenes),
                                                                  problem$genes)
  list(selected = selected, path = path)
}
