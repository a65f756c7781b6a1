# The honest error of the whole selection: brevane() run inside an outer
# cross-validation, each outer fit predicting samples that took no part in it.

#' Assess the whole selection by outer cross-validation
#'
#' The cross-validated error that [brevane()] reports for its selected set is
#' optimistic: the genes were ranked and chosen on the same samples whose
#' held-out error then scores the sets. `brevane_assess()` measures the error
#' of the whole procedure instead. It splits the samples into `folds` outer
#' folds, stratified by class, and repeats that `repeats` times; for each
#' outer fold it runs the whole of [brevane()] (ranking, forward selection and
#' final model, with the settings given in `...`) on the other folds' samples
#' alone, and the final model predicts the held-out fold. Every sample is so
#' predicted once per repetition by a model that never saw it.
#'
#' Everything is checked before the first fit: the inner settings as
#' [brevane()] checks them, on the whole data and on every outer training
#' set (a refusal that holds for one of them names it); `k` against the
#' smallest outer training set (with `folds` outer folds, a class of `n`
#' samples keeps at least `n - ceiling(n / folds)` of them in each outer
#' training set, `(folds - 1) * (n %/% folds)` when the inner runs are in
#' the exact mode); and the memory of the whole assessment (see
#' [available_memory()]).
#'
#' @section Seeds:
#' The outer splits are drawn from the library's random stream, as the runs
#' draw theirs; `set.seed()` does not change any result. With `seed = NULL`
#' the assessment uses seed 0. With `m = seed %% 715827881`, the outer splits
#' restart the stream from the word `-(3m + 5)`, and outer fit `j` (numbered
#' `1..folds * repeats`, fold by fold within each repetition) runs
#' `brevane(seed = seed + j)` (reduced modulo 715827881), whose words are
#' `-(3(m + j) + 3)` and `-(3(m + j) + 4)` (see [findcounts()], section
#' *Seeds*). No two of these words coincide, so the inner runs do not share
#' splits with one another or with the outer split, and the same call gives
#' an identical assessment every time; another seed gives other splits.
#'
#' @section Stability:
#' The selection stability is the average, over all pairs of outer fits, of
#' the Jaccard index of their selected gene sets: the number of genes the two
#' sets share divided by the number in either (two empty sets count 1). It is
#' 1 when every outer fit selects the same genes and 0 when no two share a
#' gene. Kuncheva's index, which corrects the overlap for chance, is defined
#' only for sets of one fixed size; the sets chosen here vary in size, so it
#' does not apply. The Jaccard index is not corrected for chance: with many
#' genes and small sets chance overlap is small, but compare indices only
#' between assessments of similar set sizes. `frequency` shows which genes
#' carry the stability: a gene selected in most outer fits is a robust
#' choice, one selected once is not.
#'
#' @section Parallel runs and interrupts:
#' The outer fits run one after another; each [brevane()] run uses `threads`
#' worker threads (or the `BPPARAM` back-end, started once for all of them),
#' and the results are bitwise the same for any number of threads or
#' workers. A progress bar counts the outer fits. Ctrl-C stops the
#' assessment with an error of class `"brevane_interrupted"`, as in the other
#' runs.
#'
#' @param x,y,positive,assay,gene_labels The data and labels, as in
#'   [findcounts()]; `gene_labels` shows beside the genes of `frequency`.
#' @param covariates Sample variables to adjust for, as in [findcounts()]:
#'   coded once on all samples, they are in every fit of every inner run
#'   and in the predictions of the held-out samples.
#' @param folds Number of outer folds, at least 2; each class needs at least
#'   `folds` samples.
#' @param repeats Number of repetitions of the outer cross-validation.
#' @param foldid `NULL` (the outer splits are drawn, see *Seeds*), or the
#'   outer splits themselves, to reproduce a published design or to compare
#'   methods on the same splits: as cv.glmnet's `foldid`, a vector giving
#'   each sample's fold (numbers 1 to the number of folds, every fold
#'   non-empty, every training set holding both classes), or a list of such
#'   vectors, one per repetition. `folds` and `repeats` then follow from it
#'   (given too, they must agree). The inner runs still draw their own
#'   splits, from `seed`.
#' @param ... Settings of the inner [brevane()] runs, by name (for example
#'   `nexperiments`, `ngammas`, `k`, `maxgenes`); the defaults are
#'   [brevane()]'s.
#' @param seed `NULL` (the same as 0) or a whole number choosing the outer
#'   splits and, from it, the seeds of the inner runs. See *Seeds*.
#' @param threads Worker threads of each inner run, as in [findcounts()].
#' @param progress If `TRUE`, show a progress bar over the outer fits.
#' @param BPPARAM `NULL` or a BiocParallel back-end for the inner runs, as in
#'   [findcounts()].
#'
#' @return A `brevane_assessment`, a list with
#'   \describe{
#'   \item{`error`, `error_sd`, `errors`}{the honest error rate: the mean over
#'     the repetitions of the fraction of samples misclassified when held
#'     out, its standard deviation over the repetitions (`NA` for one), and
#'     each repetition's rate.}
#'   \item{`inner_error`}{the mean over the outer fits of the cross-validated
#'     error that each inner [brevane()] run reported for its selection, the
#'     optimistic figure, for comparison.}
#'   \item{`no_information_rate`}{the error of always predicting the larger
#'     class.}
#'   \item{`auc`, `aucs`}{the area under the ROC curve of the held-out
#'     decision values (the Mann-Whitney statistic: the share of
#'     positive-negative pairs in which the positive sample has the larger
#'     value, ties counting 1/2), per repetition and their mean.}
#'   \item{`predictions`}{data.frame with one row per sample and repetition:
#'     `repetition`, `fold`, `sample` (name or number), `index` (row of `x`),
#'     `actual` and `predicted` class and `link` (the decision value).}
#'   \item{`confusion`}{table of predicted against actual classes over all
#'     repetitions (each sample counted once per repetition).}
#'   \item{`fits`}{data.frame with one row per outer fit: `repetition`,
#'     `fold`, `ntrain`, `ntest`, the inner run's `seed`, `size` (genes
#'     selected), `inner_error`, `heldout_error` (on the fold's samples) and
#'     `gamma`.}
#'   \item{`genes`}{list of the genes each outer fit selected (names).}
#'   \item{`frequency`}{data.frame of every gene selected at least once:
#'     `gene`, `index`, `count` (outer fits selecting it) and `frequency`
#'     (count divided by the number of outer fits), most frequent first.}
#'   \item{`stability`}{the average pairwise Jaccard index (see
#'     *Stability*).}
#'   \item{`parameters`, `classes`, `nsamples`, `ngenes`, `call`}{the
#'     settings (`folds`, `repeats`, `seed`, `threads` and the inner
#'     `settings`), the class names and the data's size.}
#'   }
#'   It has `print()`, `summary()`, `plot()` and `as.data.frame()` methods.
#' @seealso [brevane()], whose cross-validated error this puts in
#'   perspective.
#' @examples
#' data(golub)
#' a <- brevane_assess(golub$x[, 1:300], golub$y, folds = 3, repeats = 1,
#'                     nexperiments = 2, ngammas = 5, maxgenes = 10)
#' a
#' plot(a)
#' @export
brevane_assess <- function(x, y, folds = 5, repeats = 2, ..., foldid = NULL, seed = NULL,
                           positive = NULL, assay = NULL, gene_labels = NULL,
                           covariates = NULL, threads = default_threads(),
                           progress = interactive(), BPPARAM = NULL) {
  call <- sys.call()
  settings <- check_inner_settings(list(...), call)
  options <- check_run_options(threads, !missing(threads), FALSE, progress, BPPARAM, call)
  seed <- check_seed(seed, call)
  outer_seed <- seed %||% 0L
  problem <- prepare_problem(x, y, positive, assay, call)
  gene_labels <- prepare_gene_labels(gene_labels, x, problem, call)
  # Coded once on all samples, so that every outer fit's training and test
  # samples share one coding (a batch that a training set lacks still has
  # its column).
  design <- if (!is.null(covariates)) code_sample_covariates(covariates, x, problem, call)
  sizes <- problem$classes$sizes
  given_folds <- NULL
  if (!is.null(foldid)) {
    given_folds <- check_outer_foldid(foldid, problem, if (!missing(folds)) folds,
                                      if (!missing(repeats)) repeats, call)
    folds <- max(given_folds)
    repeats <- ncol(given_folds)
  }
  folds <- check_whole_number(folds, "folds", 2, call = call, what = "(outer folds)")
  repeats <- check_whole_number(repeats, "repeats", 1, call = call)
  if (is.null(given_folds) && min(sizes) < folds) {
    abort_input(sprintf(paste(
      "`folds` must not exceed the size of the smaller class (%d samples of %s), so that",
      "every outer training set holds both classes; got %d."), min(sizes),
      names(sizes)[which.min(sizes)], folds), call)
  }
  classes <- problem$classes
  labels <- factor(ifelse(problem$labels == 1L, classes$positive, classes$negative),
                   levels = classes$levels)
  data <- problem$x
  # Setting names copies the data, which a named matrix does not need.
  data_names <- list(problem$samples, problem$genes)
  if (!identical(dimnames(data), data_names)) dimnames(data) <- data_names
  # Forwarded as the caller gave them: with BPPARAM, threads default to 1
  # per worker inside brevane().
  run_options <- list(positive = classes$positive, progress = FALSE)
  if (!missing(threads) || is.null(options$bpparam)) run_options$threads <- options$threads
  if (!is.null(options$bpparam)) run_options$BPPARAM <- options$bpparam

  # Whatever can be refused is refused before the outer splits are drawn
  # and so before the first fit: the inner settings on the whole data (the
  # messages then speak of the user's classes), the inner folds against the
  # smallest outer training set and the memory of the whole assessment; and
  # before the first fit, the inner settings on every outer training set.
  inner_args <- inner_arguments(settings, run_options)
  assign("covariates", design, envir = inner_args)
  whole <- check_inner_run(inner_args, data, labels, call)
  # The outer folds are balanced as the inner runs' are, except where the
  # inner runs are in the exact mode.
  balanced <- !is_exact_frame(whole$cv)
  # Given folds are checked on each of their training sets below.
  if (is.null(given_folds)) check_inner_folds(whole$cv$k, sizes, folds, balanced, call)
  check_assessment_memory(problem, folds, repeats, whole$memory, call)
  if (as.double(folds) * repeats > .Machine$integer.max) {
    abort_input(sprintf("`folds` * `repeats` (the outer fits) must not exceed %d; got %.0f.",
                        .Machine$integer.max, as.double(folds) * repeats), call)
  }
  assignment <- given_folds %||%
    call_library(outer_folds_(problem$labels, folds, repeats, outer_seed_word(outer_seed),
                              balanced), call)
  as_brevane_interrupt(for (r in seq_len(repeats)) {
    for (f in seq_len(folds)) {
      train <- which(assignment[, r] != f)
      assign("covariates", covariate_rows(design, train), envir = inner_args)
      within_outer_fit(r, f, length(train),
                       check_inner_run(inner_args, data[train, , drop = FALSE], labels[train],
                                       call))
    }
  }, call)

  backend <- backend_holder()
  on.exit(stop_backend(backend), add = TRUE)

  nfits <- folds * repeats  # within the memory checked above, so no overflow
  reporter <- progress_reporter(options$progress, "Assessing the selection", nfits,
                                environment())
  fits <- vector("list", nfits)
  # The inner call names its data by symbol, so that each selection's call
  # stays small.
  frame <- environment()
  run_fit <- function(r, f) {
    j <- (r - 1L) * folds + f
    test <- which(assignment[, r] == f)
    train <- which(assignment[, r] != f)
    frame$x_train <- data[train, , drop = FALSE]
    frame$y_train <- labels[train]
    frame$covariates_train <- covariate_rows(design, train)
    inner <- inner_seed(outer_seed, j)
    # One warning for the whole assessment instead of one per outer fit.
    seen <- new.env(parent = emptyenv())
    seen$grid_end <- FALSE
    selection <- withCallingHandlers(
      do.call("brevane", c(list(quote(x_train), quote(y_train)), settings,
                           list(seed = inner), run_options,
                           if (!is.null(design)) list(covariates = quote(covariates_train))),
              envir = frame),
      brevane_grid_end = function(w) {
        seen$grid_end <- TRUE
        invokeRestart("muffleWarning")
      })
    if (seen$grid_end) frame$grid_end_fits <- frame$grid_end_fits + 1L
    link <- predict(selection, data[test, , drop = FALSE], type = "link",
                    covariates = covariate_rows(design, test))
    list(repetition = r, fold = f, train = train, test = test, seed = inner,
         genes = selection$genes, inner_error = selection$best_error,
         gamma = selection$best_gamma, link = unname(link))
  }
  grid_end_fits <- 0L
  as_brevane_interrupt({
    if (!is.null(options$bpparam)) start_backend(options$bpparam, backend)
    if (is.function(reporter)) reporter(0, nfits)
    for (r in seq_len(repeats)) {
      for (f in seq_len(folds)) {
        fits[[(r - 1L) * folds + f]] <- run_fit(r, f)
        if (is.function(reporter)) reporter((r - 1L) * folds + f, nfits)
      }
    }
  }, call)
  progress_done(reporter)
  if (grid_end_fits > 0L) {
    warn_brevane("brevane_grid_end", sprintf(paste(
      "In %d of %d outer fits the inner ranking's best gamma sat at an end of its grid;",
      "widen the grid with `gamma_min`, `gamma_max` or `gammas` (passed on to brevane())."),
      grid_end_fits, nfits), call)
  }
  assessment <- new_assessment(fits, problem, labels, folds, repeats, outer_seed, settings,
                               options, call)
  assessment$parameters$foldid <- !is.null(given_folds)
  if (!is.null(design)) assessment$parameters$covariates <- design$coding
  label_assessment(assessment, problem$genes, gene_labels)
}

# Outer folds the user gave, as an nsamples x repeats matrix of fold
# numbers (see check_foldid()); `folds` and `repeats`, when given too, must
# agree with them.
check_outer_foldid <- function(foldid, problem, folds, repeats, call) {
  ids <- check_foldid(foldid, problem, "repetition", call)
  check_foldid_agrees(folds, "folds", max(ids), "folds", call)
  check_foldid_agrees(repeats, "repeats", ncol(ids), "repetitions", call)
  ids
}

# The settings forwarded to brevane(), named and known to it. The data,
# labels, seed and run options are the assessment's own.
check_inner_settings <- function(settings, call) {
  if (!length(settings)) return(settings)
  names <- names(settings)
  if (is.null(names) || any(names == "")) {
    abort_input("Settings of the inner brevane() runs must be given by name.", call)
  }
  own <- c("x", "y", "seed", "foldid", "positive", "assay", "gene_labels", "covariates",
           "threads", "progress", "BPPARAM")
  known <- setdiff(names(formals(brevane)), c(own, "..."))
  unknown <- setdiff(names, known)
  if (length(unknown)) {
    abort_input(sprintf("Unknown argument%s %s: settings in `...` go to brevane(), which takes %s.",
                        if (length(unknown) > 1) "s" else "",
                        paste0("`", unknown, "`", collapse = ", "),
                        paste0("`", known, "`", collapse = ", ")), call)
  }
  settings
}

# The frame of an inner brevane() call as check_brevane_arguments() reads
# it: brevane()'s defaults, then the assessment's inner settings and run
# options; check_inner_run() adds the data.
inner_arguments <- function(settings, run_options) {
  # The defaults are evaluated in the frame itself, in brevane()'s order,
  # as R evaluates them: `standardize` defaults to the `center` given.
  args <- new.env(parent = environment(brevane))
  given <- c(settings, run_options)
  for (name in names(given)) assign(name, given[[name]], envir = args)
  defaults <- formals(brevane)
  for (name in setdiff(names(defaults), c("...", "x", "y", names(given)))) {
    assign(name, eval(defaults[[name]], args), envir = args)
  }
  attr(args, "given") <- names(given)
  args
}

# Every check of the inner brevane() run on (x, y), without running it; its
# warnings come from the run itself. The checked run, with its memory need.
check_inner_run <- function(args, x, y, call) {
  assign("x", x, envir = args)
  assign("y", y, envir = args)
  on.exit(rm(list = c("x", "y"), envir = args), add = TRUE)
  given <- attr(args, "given")
  suppressWarnings({
    run <- check_brevane_arguments(args, "ngammas" %in% given, "grid" %in% given,
                                   "threads" %in% given, call)
    run$memory <- run_memory_estimate(run$problem$nsamples, run$problem$ngenes, run$cv,
                                      run$options$threads, steps = run$maxgenes %||% 1L)
    run
  })
}

# The smallest number of samples of each class in an outer training set.
# Balanced folds deal a class of n round the folds, so a fold tests at most
# ceiling(n / folds) of it; otherwise folds 1 to folds - 1 test n %/% folds
# and the last fold the rest, so the last fold trains on the fewest.
outer_training_sizes <- function(sizes, folds, balanced) {
  training <- if (balanced) sizes - ceiling(sizes / folds) else (folds - 1L) * (sizes %/% folds)
  stats::setNames(as.integer(training), names(sizes))
}

# The inner runs' folds must fit every outer training set, in the terms of
# the user's data.
check_inner_folds <- function(k, sizes, folds, balanced, call) {
  training <- outer_training_sizes(sizes, folds, balanced)
  smaller <- which.min(training)
  if (k > training[[smaller]]) {
    abort_input(sprintf(paste(
      "`k` (the inner runs' folds) must not exceed the samples of the smaller class in every",
      "outer training set: with `folds` = %d, the outer training sets hold as few as %d of",
      "the %d samples of '%s'. The largest allowed `k` is %d; got %d (or give fewer",
      "`folds`)."), folds, training[[smaller]], sizes[[smaller]], names(training)[smaller],
      training[[smaller]], k), call)
  }
  invisible()
}

# A refusal that holds on one outer training set only says which.
within_outer_fit <- function(repetition, fold, ntrain, expr) {
  withCallingHandlers(expr, brevane_input_error = function(e) {
    e$message <- sprintf("In the outer training set of repetition %d, fold %d (%d samples): %s",
                         repetition, fold, ntrain, conditionMessage(e))
    stop(e)
  })
}

# Mann-Whitney form of the area under the ROC curve: the share of
# (positive, negative) pairs in which the positive has the larger value,
# ties counting 1/2, from the average ranks of all values.
mann_whitney_auc <- function(values, positive) {
  npos <- sum(positive)
  nneg <- sum(!positive)
  if (npos == 0 || nneg == 0) return(NA_real_)
  ranks <- rank(values, ties.method = "average")
  (sum(ranks[positive]) - npos * (npos + 1) / 2) / (npos * nneg)
}

# Mean Jaccard index over all pairs of sets; two empty sets count 1.
mean_pairwise_jaccard <- function(sets) {
  n <- length(sets)
  if (n < 2) return(NA_real_)
  total <- 0
  for (a in seq_len(n - 1)) {
    for (b in (a + 1):n) {
      union <- length(union(sets[[a]], sets[[b]]))
      total <- total + if (union == 0) 1 else length(intersect(sets[[a]], sets[[b]])) / union
    }
  }
  total / (n * (n - 1) / 2)
}

new_assessment <- function(fits, problem, labels, folds, repeats, seed, settings, options,
                           call) {
  classes <- problem$classes
  samples <- problem$samples %||% as.character(seq_len(problem$nsamples))
  predictions <- do.call(rbind, lapply(fits, function(fit) {
    data.frame(repetition = fit$repetition, fold = fit$fold, sample = samples[fit$test],
               index = fit$test, actual = labels[fit$test],
               predicted = factor(ifelse(fit$link > 0, classes$positive, classes$negative),
                                  levels = classes$levels),
               link = fit$link, stringsAsFactors = FALSE)
  }))
  predictions <- predictions[order(predictions$repetition, predictions$index), ]
  rownames(predictions) <- NULL
  wrong <- predictions$predicted != predictions$actual
  errors <- vapply(seq_len(repeats), function(r) mean(wrong[predictions$repetition == r]),
                   numeric(1))
  aucs <- vapply(seq_len(repeats), function(r) {
    rows <- predictions$repetition == r
    mann_whitney_auc(predictions$link[rows], predictions$actual[rows] == classes$positive)
  }, numeric(1))
  names(errors) <- names(aucs) <- paste0("repetition", seq_len(repeats))
  genes <- lapply(fits, function(fit) names(fit$genes))
  fit_table <- data.frame(
    repetition = vapply(fits, `[[`, integer(1), "repetition"),
    fold = vapply(fits, `[[`, integer(1), "fold"),
    ntrain = vapply(fits, function(fit) length(fit$train), integer(1)),
    ntest = vapply(fits, function(fit) length(fit$test), integer(1)),
    seed = vapply(fits, `[[`, integer(1), "seed"),
    size = lengths(genes),
    inner_error = vapply(fits, `[[`, numeric(1), "inner_error"),
    heldout_error = vapply(fits, function(fit) {
      mean(wrong[predictions$repetition == fit$repetition & predictions$fold == fit$fold])
    }, numeric(1)),
    gamma = vapply(fits, `[[`, numeric(1), "gamma")
  )
  counts <- table(factor(unlist(genes), levels = problem$genes))
  counts <- counts[counts > 0]
  index <- match(names(counts), problem$genes)
  frequency <- data.frame(gene = names(counts), index = index, count = as.integer(counts),
                          frequency = as.integer(counts) / length(fits),
                          stringsAsFactors = FALSE)
  frequency <- frequency[order(-frequency$count, frequency$index), ]
  rownames(frequency) <- NULL
  structure(list(
    error = mean(errors),
    error_sd = if (repeats > 1) stats::sd(errors) else NA_real_,
    errors = errors,
    inner_error = mean(fit_table$inner_error),
    no_information_rate = min(classes$sizes) / problem$nsamples,
    auc = mean(aucs),
    aucs = aucs,
    predictions = predictions,
    confusion = table(predicted = predictions$predicted, actual = predictions$actual),
    fits = fit_table,
    genes = genes,
    frequency = frequency,
    stability = mean_pairwise_jaccard(genes),
    parameters = list(folds = folds, repeats = repeats, seed = seed, threads = options$threads,
                      settings = settings),
    classes = classes,
    nsamples = problem$nsamples,
    ngenes = problem$ngenes,
    call = call
  ), class = "brevane_assessment")
}

#' Print and summarise an assessment
#'
#' `print()` sets the honest error beside the optimistic cross-validated
#' error of the inner selections; `summary()` adds the outer fits, the
#' confusion table and the most frequently selected genes
#' ([plot.brevane_assessment()] draws them). `as.data.frame()` gives the
#' held-out predictions (`what = "predictions"`) or the outer fits
#' (`what = "fits"`).
#'
#' @param x,object A [brevane_assess()] result.
#' @param n Number of genes to show.
#' @param what Which table `as.data.frame()` returns.
#' @param row.names,optional As in [as.data.frame()] (see
#'   [as.data.frame.brevane_fit()]).
#' @param ... Not used; for `as.data.frame()`, only `stringsAsFactors`.
#' @return `print()` returns `x` invisibly; `summary()` a
#'   `summary.brevane_assessment` list; `as.data.frame()` a data.frame.
#' @examples
#' data(golub)
#' assessment <- brevane_assess(golub$x[, 1:100], golub$y, folds = 3, repeats = 1,
#'                              nexperiments = 2, ngammas = 5)
#' assessment
#' head(as.data.frame(assessment))
#' @export
print.brevane_assessment <- function(x, n = 10, ...) {
  p <- x$parameters
  cat(sprintf("<brevane_assessment> brevane() in %d-fold cross-validation, repeated %d time%s\n",
              p$folds, p$repeats, if (p$repeats > 1) "s" else ""))
  cat(sprintf("%d samples, %d genes: %s\n", x$nsamples, x$ngenes, class_line(x$classes)))
  cat_adjustment(p$covariates)
  cat(sprintf("Honest error: %s%s; no-information rate %s\n", format_number(x$error),
              if (is.na(x$error_sd)) "" else sprintf(" (sd %s over %d repetitions)",
                                                      format_number(x$error_sd), p$repeats),
              format_number(x$no_information_rate)))
  cat(sprintf(paste0("Cross-validated error of the selections inside the outer fits: %s\n",
                     "  (optimistic: each was ranked and chosen on the samples it scores)\n"),
              format_number(x$inner_error)))
  cat(sprintf("AUC of the held-out decision values: %s\n", format_number(x$auc)))
  sizes <- x$fits$size
  cat(sprintf("Genes selected per outer fit: median %s, from %d to %d (%d fits)\n",
              format_number(stats::median(sizes)), min(sizes), max(sizes), length(sizes)))
  cat(sprintf("Selection stability (mean pairwise Jaccard index): %s\n",
              format_number(x$stability)))
  top <- utils::head(x$frequency, n)
  if (nrow(top)) {
    shown <- labelled_genes(top$gene, top$label)
    line <- sprintf("Most often selected: %s", paste(sprintf("%s (%d/%d)", shown, top$count,
                                                              length(x$genes)),
                                                      collapse = ", "))
    cat(strwrap(line, width = 0.9 * getOption("width"), exdent = 2), sep = "\n")
  }
  invisible(x)
}

#' @rdname print.brevane_assessment
#' @export
summary.brevane_assessment <- function(object, n = 20, ...) {
  structure(list(
    error = object$error, error_sd = object$error_sd, errors = object$errors,
    inner_error = object$inner_error, no_information_rate = object$no_information_rate,
    auc = object$auc, stability = object$stability, fits = object$fits,
    confusion = object$confusion, frequency = utils::head(object$frequency, n),
    parameters = object$parameters, classes = object$classes
  ), class = "summary.brevane_assessment")
}

#' @export
print.summary.brevane_assessment <- function(x, ...) {
  p <- x$parameters
  cat(sprintf("Assessment of brevane(): %d outer folds x %d repetitions; %s\n", p$folds,
              p$repeats, class_line(x$classes)))
  cat(sprintf("\nHonest error %s per repetition: %s; no-information rate %s\n",
              format_number(x$error), paste(format_number(x$errors), collapse = ", "),
              format_number(x$no_information_rate)))
  cat(sprintf("Inner cross-validated error (optimistic) %s; AUC %s; stability %s\n",
              format_number(x$inner_error), format_number(x$auc), format_number(x$stability)))
  cat("\nOuter fits:\n")
  print(x$fits, row.names = FALSE, digits = 4)
  cat("\nHeld-out predictions, all repetitions:\n")
  print(x$confusion)
  cat(sprintf("\nSelection frequency, top %d:\n", nrow(x$frequency)))
  print(x$frequency, row.names = FALSE, digits = 3)
  invisible(x)
}

#' @rdname print.brevane_assessment
#' @export
as.data.frame.brevane_assessment <- function(x, row.names = NULL, optional = FALSE, ...,
                                             what = c("predictions", "fits")) {
  what <- match.arg(what)
  result_table(if (what == "fits") x$fits else x$predictions, row.names, list(...), sys.call())
}
