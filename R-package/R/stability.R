# Stability selection with complementary pairs: the lasso path fitted on
# both halves of many random half-sample splits, each gene's share of fits
# that select it, and a bound on the expected number of genes selected by
# chance.

#' Stability selection with error control
#'
#' Splits the samples `B` times into two complementary halves, stratified by
#' class, and fits the L1-penalised logistic regression on each of the `2B`
#' halves along a gamma grid, warm-started from one gamma to the next, as
#' the runs of [findcounts()] fit their folds. Each fit selects the genes of
#' its model at the last grid point whose model holds at most `q` genes (the
#' largest set along the grid not exceeding `q`, so no fit selects more than
#' `q`). A gene's selection probability is the share of the `2B` fits that
#' select it; the genes selected in at least a share `cutoff` of the fits
#' are the stable set.
#'
#' @section Error control:
#' Shah and Samworth (2013) bound the expected number of selected genes
#' whose selection probability on half samples is low (at most `q / p`, for
#' `p` genes; for an irrelevant gene it is, under exchangeability): under
#' the assumption that the distributions of the simultaneous selection
#' probabilities of such genes over the complementary pairs are unimodal, the
#' per-family error rate (PFER) is at most
#' \deqn{C(\tau, B) \, q^2 / p,}{C(tau, B) * q^2 / p,}
#' with, for the cutoff \eqn{\tau}{tau},
#' \deqn{C(\tau, B) = \frac{1}{2 (2\tau - 1 - 1/(2B))}}{C(tau, B) = 1 / (2 (2 tau - 1 - 1/(2B)))}
#' for \eqn{\tau \le 3/4}{tau <= 3/4} and
#' \deqn{C(\tau, B) = \frac{4 (1 - \tau + 1/(2B))}{1 + 1/B}}{C(tau, B) = 4 (1 - tau + 1/(2B)) / (1 + 1/B)}
#' for \eqn{\tau > 3/4}{tau > 3/4}, where \eqn{\theta = q/p}{theta = q/p}. The
#' first form holds for cutoffs above
#' \eqn{\min(1/2 + \theta^2, 1/2 + 1/(2B) + 3\theta^2/4)}{min(1/2 + theta^2, 1/2 + 1/(2B) + 3 theta^2 / 4)}
#' and where its denominator is positive (above \eqn{1/2 + 1/(4B)}{1/2 + 1/(4B)});
#' a lower `cutoff` is refused. This is the bound `stabs::stabsel()` reports
#' with `sampling.type = "SS", assumption = "unimodal"`.
#'
#' Two of `q`, `cutoff` and `pfer` determine the third: with `pfer` and
#' `cutoff`, `q` is the largest number of genes per fit whose bound stays
#' within `pfer`; with `pfer` and `q` (10 unless given), `cutoff` is the
#' smallest attainable selection probability (a multiple of `1/(2B)`) whose
#' bound stays within `pfer`; without `pfer`, `q` (default 10) and `cutoff`
#' (default 0.75) are used as given and the bound is computed. Giving all
#' three is an error.
#'
#' @section Fits and frame:
#' The fits run on the centred data, and with `standardize = TRUE` (the
#' default, as glmnet and stabs fit the lasso) on each gene divided by its
#' standard deviation over all samples, so that the penalty does not favour
#' genes of large spread; `standardize = FALSE` penalises the genes in the
#' units of `x`. The grid has `ngammas` points evenly spaced on a log scale
#' from the penalty at which a half's model is about to become empty (see
#' the section *The gamma grid* of [findcounts()], with `k = 2`) down to a
#' hundredth of it. A fit whose model holds fewer than `q` genes even at the
#' smallest gamma selects what it holds; the bound stays valid (each fit
#' selects at most `q` genes), and `print()` says how many fits stopped
#' short.
#'
#' @section Seeds and parallel runs:
#' The halves are drawn from the library's random stream, as the folds of
#' the other runs; `set.seed()` does not change any result. They are the
#' outer splits of `brevane_assess(folds = 2, repeats = B, seed = seed)`
#' (`seed = NULL` is seed 0): each class is dealt to the two halves in turn,
#' so the halves differ in size by at most one sample. The `2B` fits run on
#' `threads` worker threads, or on the workers of a BiocParallel back-end
#' (`BPPARAM`, as in [findcounts()]); the result is bitwise the same for any
#' number of threads and workers, and [identical()] for the same call.
#'
#' @inheritParams findcounts
#' @param q Number of genes each fit selects at most: a whole number from 1
#'   to the number of genes less one; 10 unless derived from `pfer` and
#'   `cutoff`.
#' @param cutoff Smallest selection probability of a stable gene, above 1/2
#'   and at most 1; 0.75 unless derived from `pfer` and `q`.
#' @param pfer `NULL`, or the largest expected number of falsely selected
#'   genes to allow: a positive number, from which `q` or `cutoff` is
#'   derived (see *Error control*).
#' @param B Number of complementary pairs of halves (`2B` fits).
#' @param ngammas Number of grid points of each fit's path.
#' @param standardize Whether the fits see each gene divided by its standard
#'   deviation (see *Fits and frame*).
#' @param seed `NULL` (the same as 0) or a whole number choosing the halves.
#' @param covariates Sample variables in every fit without a penalty, never
#'   selected, as in [findcounts()].
#' @param threads Worker threads for the fits, as in [findcounts()].
#' @param progress If `TRUE`, show a progress bar over the fits.
#'
#' @return A `brevane_stability`, a list with
#'   \describe{
#'   \item{`selected`}{data.frame of the stable genes (`gene`, `index`,
#'     `probability`), most often selected first.}
#'   \item{`probabilities`}{data.frame of every gene: `gene`, `index`,
#'     `probability` (share of the `2B` fits selecting it) and `selected`,
#'     by decreasing probability (ties in column order).}
#'   \item{`q`, `cutoff`, `pfer`, `B`}{the genes per fit, the cutoff, the
#'     bound on the expected number of false selections at that cutoff and
#'     the number of pairs; `pfer_requested` is the `pfer` given or `NA`.}
#'   \item{`fits`}{data.frame with one row per fit: `pair`, `half`,
#'     `nsamples` (its training samples), `size` (genes selected) and
#'     `gamma` (the penalty of its selected model; `NA` when even the first
#'     grid point's model holds more than `q` genes).}
#'   \item{`grid`, `parameters`, `classes`, `nsamples`, `ngenes`, `call`}{the
#'     gamma grid, the settings, the class names and the data's size.}
#'   }
#'   It has `print()`, `summary()`, `plot()`, `as.data.frame()` and, with
#'   broom, `tidy()` and `glance()` methods.
#' @references R. D. Shah and R. J. Samworth (2013). Variable selection with
#'   error control: another look at stability selection. *Journal of the
#'   Royal Statistical Society, Series B* 75, 55-80.
#' @seealso [brevane_assess()] for the honest error of [brevane()]'s
#'   selection.
#' @examples
#' data(golub)
#' s <- brevane_stability(golub$x[, 1:500], golub$y, q = 8, B = 10, ngammas = 40)
#' s
#' head(as.data.frame(s))
#' plot(s)
#' # The cutoff that keeps the expected number of false selections below 0.5:
#' brevane_stability(golub$x[, 1:500], golub$y, q = 8, pfer = 0.5, B = 10, ngammas = 40)
#' @export
brevane_stability <- function(x, y, q = NULL, cutoff = NULL, pfer = NULL, B = 50, ...,
                              ngammas = 100, tolerance = 1e-3, standardize = TRUE,
                              seed = NULL, positive = NULL, assay = NULL, covariates = NULL,
                              threads = default_threads(), progress = interactive(),
                              BPPARAM = NULL) {
  call <- sys.call()
  check_dots_empty(call, ...)
  options <- check_run_options(threads, !missing(threads), FALSE, progress, BPPARAM, call)
  seed <- check_seed(seed, call)
  B <- check_whole_number(B, "B", 1, call = call, what = "(complementary pairs)")
  ngammas <- check_whole_number(ngammas, "ngammas", 2, call = call)
  tolerance <- check_tolerance(tolerance, call)
  standardize <- check_flag(standardize, "standardize", call)
  problem <- prepare_problem(x, y, positive, assay, call)
  sizes <- problem$classes$sizes
  if (min(sizes) < 2) {
    abort_input(sprintf(paste(
      "Each class needs at least 2 samples, so that both halves of every split hold it;",
      "%s has %d."), names(sizes)[which.min(sizes)], min(sizes)), call)
  }
  if (problem$ngenes < 2) abort_input("`x` needs at least 2 genes for stability selection.", call)
  error_control <- check_error_control(q, cutoff, pfer, problem$ngenes, B, call)
  frame <- list(center = TRUE, standardize = standardize)
  frame$covariates <- check_covariates(covariates, x, problem, frame, call)
  check_tolerance_for_data(tolerance, problem, frame, call)
  cv <- c(frame, list(k = 2L, tolerance = tolerance))
  as_brevane_interrupt(
    select_stable_genes(problem, error_control, B, ngammas, cv, seed %||% 0L, options, call),
    call)
}

# --- error control -----------------------------------------------------------

# The factor C(cutoff, B) of the bound under unimodality; cutoff above 1/2.
unimodal_factor <- function(cutoff, B) {
  ifelse(cutoff > 0.75, 4 * (1 - cutoff + 1 / (2 * B)) / (1 + 1 / B),
         1 / (2 * (2 * cutoff - 1 - 1 / (2 * B))))
}

# The cutoff the bound needs to exceed, from theta = q / p: the range in
# which the unimodal bound holds, and no lower than where its factor's
# denominator 2 cutoff - 1 - 1/(2B) stays positive.
unimodal_lowest_cutoff <- function(theta, B) {
  pmax(0.5 + 1 / (4 * B), pmin(0.5 + theta^2, 0.5 + 1 / (2 * B) + 0.75 * theta^2))
}

# The bound on the expected number of falsely selected genes.
unimodal_bound <- function(q, p, cutoff, B) unimodal_factor(cutoff, B) * q^2 / p

# q, cutoff and the bound, from two of q, cutoff and pfer (see the section
# Error control of brevane_stability()).
check_error_control <- function(q, cutoff, pfer, ngenes, B, call) {
  given <- c(q = !is.null(q), cutoff = !is.null(cutoff), pfer = !is.null(pfer))
  if (all(given)) {
    abort_input(paste("Give at most two of `q`, `cutoff` and `pfer`: the third follows from",
                      "them."), call)
  }
  if (given[["q"]]) {
    q <- check_whole_number(q, "q", 1, ngenes - 1L, call = call,
                            what = "(genes per fit, fewer than the genes)")
  }
  if (given[["cutoff"]] && !(is_single_number(cutoff) && cutoff > 0.5 && cutoff <= 1)) {
    abort_input(sprintf("`cutoff` must be a number above 0.5 and at most 1; got %s.",
                        describe_value(cutoff)), call)
  }
  if (given[["pfer"]] && !(is_single_number(pfer) && pfer > 0)) {
    abort_input(sprintf("`pfer` must be a positive number; got %s.", describe_value(pfer)),
                call)
  }
  if (given[["pfer"]] && given[["cutoff"]]) {
    q <- derive_q(pfer, ngenes, cutoff, B, call)
  } else if (given[["pfer"]]) {
    q <- q %||% min(10L, ngenes - 1L)
    cutoff <- derive_cutoff(q, ngenes, pfer, B, call)
  } else {
    q <- q %||% min(10L, ngenes - 1L)
    cutoff <- cutoff %||% 0.75
  }
  lowest <- unimodal_lowest_cutoff(q / ngenes, B)
  if (cutoff <= lowest) {
    abort_input(sprintf(paste(
      "`cutoff` must be above %s for %d genes per fit among %d genes and B = %d: the bound",
      "on false selections holds only there; got %s. Raise `cutoff` or lower `q`."),
      format_number(lowest), q, ngenes, B, format_number(cutoff)), call)
  }
  list(q = q, cutoff = cutoff, pfer = unimodal_bound(q, ngenes, cutoff, B),
       pfer_requested = if (given[["pfer"]]) as.double(pfer) else NA_real_)
}

# The largest q whose bound at `cutoff` stays within `pfer`.
derive_q <- function(pfer, ngenes, cutoff, B, call) {
  q <- seq_len(ngenes - 1L)
  fits <- cutoff > unimodal_lowest_cutoff(q / ngenes, B) &
    unimodal_bound(q, ngenes, cutoff, B) <= pfer
  if (!any(fits)) {
    abort_input(sprintf(paste(
      "No number of genes per fit keeps the expected number of false selections within",
      "`pfer` = %s at `cutoff` = %s (%d genes, B = %d); raise `pfer` or `cutoff`."),
      format_number(pfer), format_number(cutoff), ngenes, B), call)
  }
  max(q[fits])
}

# The smallest cutoff whose bound for q stays within `pfer`. Selection
# probabilities are multiples of 1/(2B), and a cutoff between two of them
# selects what the next one up selects with a bound no larger, so the
# cutoff is taken among them.
derive_cutoff <- function(q, ngenes, pfer, B, call) {
  candidates <- seq(B + 1L, 2L * B) / (2 * B)
  fits <- candidates > unimodal_lowest_cutoff(q / ngenes, B) &
    unimodal_bound(q, ngenes, candidates, B) <= pfer
  if (!any(fits)) {
    abort_input(sprintf(paste(
      "No cutoff keeps the expected number of false selections within `pfer` = %s for",
      "`q` = %d genes per fit (%d genes, B = %d): the smallest bound is %s, at cutoff 1.",
      "Raise `pfer` or lower `q`."), format_number(pfer), q, ngenes, B,
      format_number(unimodal_bound(q, ngenes, 1, B))), call)
  }
  min(candidates[fits])
}

# --- the fits ----------------------------------------------------------------

select_stable_genes <- function(problem, control, B, ngammas, cv, seed, options, call,
                                envir = parent.frame()) {
  q <- control$q
  # Pair b's halves: fold 1 and fold 2 of repetition b of a balanced 2-fold
  # split; each half is fitted once, the other half is its test set.
  assignment <- call_library(outer_folds_(problem$labels, 2L, B, outer_seed_word(seed), TRUE),
                             call)
  halves <- vector("list", 2L * B)
  for (b in seq_len(B)) {
    for (h in 1:2) {
      train <- which(assignment[, b] == h)
      halves[[2L * (b - 1L) + h]] <- as.integer(c(length(train), train,
                                                  which(assignment[, b] != h)))
    }
  }
  top <- derive_gamma_max(problem, 2L, cv)
  grid <- exp(seq(log(top), log(top / 100), length.out = ngammas))
  values <- worker_columns(problem, cv, call)
  shared <- worker_settings(problem, values, grid, cv, options, record_active = TRUE)
  nfits <- 2L * B
  total <- as.double(nfits) * ngammas
  progress <- progress_reporter(options$progress, "Stability selection", total, envir)
  chains <- if (!is.null(options$bpparam)) {
    chains_on_workers(options$bpparam, halves, shared, progress, 0, total, call)
  } else {
    chains_in_process(halves, shared, progress, total, call)
  }
  progress_done(progress)
  new_stability(chains, halves, grid, problem, control, B, ngammas, cv, seed, call)
}

# The chains of `folds` in this process, a few threads' worth at a time so
# that the progress bar moves; the same results in chain order as
# chains_on_workers() gives.
chains_in_process <- function(folds, shared, progress, total, call) {
  per_call <- max(4L, 4L * shared$threads)
  pieces <- split(seq_along(folds), (seq_along(folds) - 1L) %/% per_call)
  if (is.function(progress)) progress(0, total)
  settings <- batch_settings(shared)
  results <- lapply(pieces, function(chains) {
    result <- call_library(run_batch_(settings, folds[chains], chains), call)
    if (is.function(progress)) progress(max(chains) * length(shared$grid), total)
    result
  })
  gather <- function(field) unlist(lapply(results, `[[`, field), use.names = FALSE)
  list(active_sizes = as.integer(gather("active_sizes")), active = as.integer(gather("active")))
}

new_stability <- function(chains, halves, grid, problem, control, B, ngammas, cv, seed, call) {
  nfits <- length(halves)
  q <- control$q
  sizes <- matrix(chains$active_sizes, nrow = ngammas, ncol = nfits)
  ends <- cumsum(chains$active_sizes)
  counts <- integer(problem$ngenes)
  chosen_point <- integer(nfits)
  fit_sizes <- integer(nfits)
  for (f in seq_len(nfits)) {
    # The last grid point before the model first holds more than q genes.
    over <- which(sizes[, f] > q)
    point <- if (length(over)) over[1] - 1L else ngammas
    chosen_point[f] <- point
    if (point == 0L) next
    cell <- (f - 1L) * ngammas + point
    genes <- chains$active[seq_len(sizes[point, f]) + ends[cell] - sizes[point, f]]
    counts[genes] <- counts[genes] + 1L
    fit_sizes[f] <- length(genes)
  }
  probability <- counts / nfits
  order <- order(-probability, seq_along(probability))
  selected <- probability >= control$cutoff
  table <- data.frame(gene = problem$genes[order], index = order,
                      probability = probability[order], selected = selected[order],
                      stringsAsFactors = FALSE)
  fits <- data.frame(
    pair = rep(seq_len(B), each = 2L), half = rep(1:2, B),
    nsamples = vapply(halves, function(h) h[[1]], integer(1)),
    size = fit_sizes,
    gamma = ifelse(chosen_point > 0L, grid[pmax(chosen_point, 1L)], NA_real_)
  )
  stable <- table[table$selected, c("gene", "index", "probability")]
  rownames(stable) <- NULL
  result <- structure(list(
    selected = stable,
    probabilities = table,
    q = q, cutoff = control$cutoff, pfer = control$pfer,
    pfer_requested = control$pfer_requested, B = B,
    assumption = "unimodal",
    fits = fits,
    short_fits = sum(fit_sizes < q),
    grid = grid,
    parameters = list(q = q, cutoff = control$cutoff, pfer = control$pfer_requested, B = B,
                      ngammas = ngammas, tolerance = cv$tolerance,
                      standardize = cv$standardize, seed = seed),
    classes = problem$classes, nsamples = problem$nsamples, ngenes = problem$ngenes,
    call = stored_call(call)
  ), class = "brevane_stability")
  if (!is.null(cv$covariates)) result$parameters$covariates <- cv$covariates$coding
  result
}

# --- methods -----------------------------------------------------------------

#' Print, summarise and tabulate a stability selection
#'
#' `print()` shows the stable genes with their selection probabilities, the
#' cutoff, the bound on the expected number of falsely selected genes, `q`
#' and `B`; `summary()` adds the per-fit set sizes and the most often
#' selected genes; `as.data.frame()` gives the selection probability of
#' every gene (or, with `what = "fits"`, one row per fit).
#'
#' @param x,object A [brevane_stability()] result.
#' @param n Number of genes to list beyond the stable ones.
#' @param what `"probabilities"` (every gene) or `"fits"` (one row per fit).
#' @param row.names,optional,... As in [as.data.frame()]; `print()` and
#'   `summary()` take nothing further.
#' @return `print()` returns `x` invisibly; `summary()` a
#'   `summary.brevane_stability` list; `as.data.frame()` a data.frame.
#' @examples
#' data(golub)
#' s <- brevane_stability(golub$x[, 1:300], golub$y, q = 6, B = 5, ngammas = 30)
#' summary(s)
#' head(as.data.frame(s, what = "fits"))
#' @export
print.brevane_stability <- function(x, ...) {
  check_method_dots(sys.call(), list(...))
  cat(sprintf("<brevane_stability> %d complementary pairs of halves (%d fits), at most %d genes per fit\n",
              x$B, 2L * x$B, x$q))
  cat(sprintf("%d samples, %d genes: %s\n", x$nsamples, x$ngenes, class_line(x$classes)))
  cat_adjustment(x$parameters$covariates)
  cat(sprintf(paste0("Cutoff %s; expected number of falsely selected genes at most %s",
                     " (unimodal bound%s)\n"),
              format_number(x$cutoff), format_number(x$pfer),
              if (is.na(x$pfer_requested)) "" else sprintf(", asked for %s",
                                                             format_number(x$pfer_requested))))
  cat(sprintf("Genes per fit: mean %s%s\n", format_number(mean(x$fits$size)),
              if (x$short_fits) sprintf("; %d of %d fits hold fewer than q = %d",
                                        x$short_fits, nrow(x$fits), x$q) else ""))
  stable <- x$selected
  if (nrow(stable)) {
    line <- sprintf("Stable genes (%d): %s", nrow(stable),
                    paste(sprintf("%s (%s)", stable$gene, format_number(stable$probability, 3)),
                          collapse = ", "))
  } else {
    best <- x$probabilities[1, ]
    line <- sprintf(paste("No gene reaches the cutoff; the most often selected is %s",
                          "(probability %s)."), best$gene, format_number(best$probability, 3))
  }
  cat(strwrap(line, width = 0.9 * getOption("width"), exdent = 2), sep = "\n")
  invisible(x)
}

#' @rdname print.brevane_stability
#' @export
summary.brevane_stability <- function(object, n = 20, ...) {
  check_method_dots(sys.call(), list(...))
  n <- check_whole_number(n, "n", 0, call = sys.call())
  structure(list(
    q = object$q, cutoff = object$cutoff, pfer = object$pfer,
    pfer_requested = object$pfer_requested, B = object$B,
    sizes = summary(object$fits$size), short_fits = object$short_fits,
    gamma_range = range(object$fits$gamma, na.rm = TRUE),
    top = utils::head(object$probabilities, max(n, nrow(object$selected))),
    classes = object$classes, nsamples = object$nsamples, ngenes = object$ngenes,
    parameters = object$parameters
  ), class = "summary.brevane_stability")
}

#' @export
print.summary.brevane_stability <- function(x, ...) {
  cat(sprintf("Stability selection: %d pairs of halves, q = %d, cutoff %s; %s\n", x$B, x$q,
              format_number(x$cutoff), class_line(x$classes)))
  cat(sprintf("Bound on the expected number of falsely selected genes (unimodal): %s%s\n",
              format_number(x$pfer),
              if (is.na(x$pfer_requested)) "" else sprintf(" (asked: %s)",
                                                            format_number(x$pfer_requested))))
  cat(sprintf("Data frame: centred%s\n",
              if (isTRUE(x$parameters$standardize)) ", each gene standardized" else ""))
  cat("\nGenes selected per fit:\n")
  print(x$sizes)
  if (x$short_fits) {
    cat(sprintf(paste("%d fits select fewer than q genes (their path skips past q between two",
                      "grid points, or ends below it)\n"), x$short_fits))
  }
  if (all(is.finite(x$gamma_range))) {
    cat(sprintf("Penalties of the selected models: %s to %s\n", format_number(x$gamma_range[1]),
                format_number(x$gamma_range[2])))
  }
  cat(sprintf("\nMost often selected, top %d:\n", nrow(x$top)))
  print(x$top, row.names = FALSE, digits = 3)
  invisible(x)
}

#' @rdname print.brevane_stability
#' @export
as.data.frame.brevane_stability <- function(x, row.names = NULL, optional = FALSE, ...,
                                            what = c("probabilities", "fits")) {
  what <- check_choice(what, "what", c("probabilities", "fits"), sys.call())
  result_table(if (what == "fits") x$fits else x$probabilities, row.names, list(...),
               sys.call())
}

#' @rdname brevane-broom
#' @exportS3Method generics::tidy
tidy.brevane_stability <- function(x, ...) {
  check_method_dots(sys.call(), list(...))
  as_broom_table(as.data.frame.brevane_stability(x))
}

#' @rdname brevane-broom
#' @exportS3Method generics::glance
glance.brevane_stability <- function(x, ...) {
  check_method_dots(sys.call(), list(...))
  as_broom_table(data.frame(
    selected = nrow(x$selected), q = x$q, cutoff = x$cutoff, pfer = x$pfer, B = x$B,
    mean_size = mean(x$fits$size), genes = x$ngenes, nobs = x$nsamples
  ))
}

#' Plot a stability selection
#'
#' The selection probabilities of the `top` most often selected genes, most
#' often selected on top, the stable genes highlighted and a dashed line at
#' the cutoff. The panel fits its device as the other plots do: names shrink
#' to the panel's height and, past a readable size, only the genes that fit
#' are drawn (the title says how many).
#'
#' @param x A [brevane_stability()] result.
#' @param top Number of genes to show: a whole number of at least 1.
#' @param ... Graphical arguments, by name, as for [plot.brevane_selection()].
#' @return `x`, invisibly.
#' @examples
#' data(golub)
#' s <- brevane_stability(golub$x[, 1:300], golub$y, q = 6, B = 5, ngammas = 30)
#' plot(s, top = 15)
#' @export
plot.brevane_stability <- function(x, top = 20, ...) {
  call <- sys.call()
  top <- check_whole_number(top, "top", 1, call = call)
  draw_panels("probabilities", list(...), call, function(panel, style) {
    plot_stability(x, top, style)
  })
  invisible(x)
}

plot_stability <- function(x, top, style) {
  table <- utils::head(x$probabilities, top)
  chosen <- style$col %||% plot_colours[["model"]]
  colours <- ifelse(table$selected, chosen, plot_colours[["other"]])
  legend <- list(labels = c(sprintf("selected (cutoff %s)", format_number(x$cutoff, 3)), "other"),
                 fill = c(chosen, plot_colours[["other"]]))
  asked <- nrow(table)
  name_bars(table$probability, table$gene, colours, style, xlim = c(0, 1),
            main = function(n) top_title(n, asked), xlab = "selection probability",
            legend = legend)
  graphics::abline(v = x$cutoff, lty = 2, col = plot_colours[["error"]])
  invisible()
}

# --- seed stability of a selection --------------------------------------------

# How firmly the ranking's repetitions back a selection's genes: each gene's
# share of the ranking's fold models (all repetitions and folds) that hold
# it at their repetition's best gamma. A gene most fold models hold stays
# under another seed; one few hold may not. NULL without a ranking run.
selection_stability_line <- function(selection) {
  ranking <- selection$ranking
  if (!inherits(ranking, "brevane_ranking") || !length(selection$genes)) return(NULL)
  p <- ranking_run(ranking)$parameters
  models <- p$nexperiments * p$k
  share <- ranking$count[match(unname(selection$genes), ranking$index)] / models
  weakest <- which.min(share)
  shown <- labelled_genes(names(selection$genes), selection$gene_labels[selection$genes])
  sprintf(paste("Seed stability: the genes are in %s of the ranking's %d fold models on",
                "average (%d repetitions x %d folds; fewest: %s, %s)%s"),
          format_percent(mean(share)), models, p$nexperiments, p$k,
          shown[weakest], format_percent(share[weakest]),
          if (min(share) < 0.5) "; genes in fewer than half may change with `seed`" else "")
}

format_percent <- function(share) sprintf("%.0f%%", 100 * share)
