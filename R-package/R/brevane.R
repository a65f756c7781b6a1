#' Rank genes by how often cross-validated models select them
#'
#' Repeats stratified `k`-fold cross-validation `nexperiments` times. In each
#' fold an L1-penalised logistic regression is fitted by coordinate descent
#' at every gamma of the grid, warm-started from the previous one, and
#' validated on the held-out samples. Each repetition's best gamma is the
#' grid point with the smallest validation error; a gene's selection count
#' is the number of folds, over all repetitions, whose model at that gamma
#' holds the gene.
#'
#' @section Data layout:
#' A matrix or data.frame `x` has samples in rows and genes in columns, as
#' in [stats::glm()]. An `ExpressionSet` (Biobase) or a
#' `SummarizedExperiment` has genes in rows and samples in columns, as
#' Bioconductor stores them; it is transposed for you. Integer and logical
#' values are taken as numbers. Gene names come from the column names (the
#' row names of a Bioconductor object), or are `gene1`, `gene2`, ... when
#' there are none.
#'
#' A sparse or dense matrix of the Matrix package (such as a `dgCMatrix`)
#' or a `DelayedMatrix` (DelayedArray; also one backed by an HDF5 file, from
#' HDF5Array) has samples in rows like a matrix; as an assay of a
#' `SummarizedExperiment`, genes in rows. The fits need the data dense: it
#' is read a block at a time (of whole chunks, for an HDF5 file) straight
#' into the fits' own working copy, the one dense copy of the data the run
#' holds beside the input, and gives the same results as the dense matrix.
#' A dense matrix is in memory already; the fits work from a copy of it
#' too. In the exact mode and with `BPPARAM`, a `Matrix` or `DelayedMatrix`
#' is first read into a dense matrix, then copied: two copies.
#'
#' @section Class labels:
#' `y` holds one label per sample: a factor, a character vector, a logical
#' vector, or numbers coding the classes 0/1 or -1/+1. Exactly two classes,
#' each with at least `k` samples (the number of folds). Factor levels no
#' sample has are dropped first (a subset of a Bioconductor object keeps
#' every level of the full data); the error for a label that does not have
#' two classes left names the levels dropped. The positive class is
#' `positive` if given, else the second class: the second factor level in
#' use (as [stats::glm()] takes it; for characters the second in sorted
#' order), `TRUE`, or the larger number.
#'
#' @section The gamma grid:
#' The grid has `ngammas` evenly spaced values from `gamma_min` to
#' `gamma_max`. By default `gamma_max` is where models stop being empty:
#' with the bias alone fitted on all samples (`n = npos + nneg`), gene g's
#' gradient is
#' \deqn{F_g = \frac{n_{neg}}{n} \sum_{s \in pos} x_{sg} - \frac{n_{pos}}{n} \sum_{s \in neg} x_{sg},}{F_g = (nneg/n) sum_{s positive} x[s, g] - (npos/n) sum_{s negative} x[s, g],}
#' no gene enters the model for gamma at or above
#' \eqn{\max_g |F_g|}{max_g |F_g|}, and since each fold trains on
#' `(k - 1)/k` of the samples this is scaled by `(k - 1)/k`. `gamma_min`
#' defaults to `gamma_max / 20`: the grid spans a factor of 20, from the
#' penalty at which the fold models are about to become empty down to one
#' that admits several genes. Centring does not change \eqn{F_g}{F_g} (the
#' residuals of the bias-only model sum to zero, so a gene's mean drops out);
#' with `standardize = TRUE` the fits see gene g divided by its standard
#' deviation \eqn{sd_g}{sd_g}, and the grid is derived from
#' \eqn{F_g / sd_g}{F_g / sd_g} (0 for a constant gene).
#'
#' @section Centring and scaling:
#' By default (`center = TRUE`) the fits run on the centred data: each
#' gene's mean over all samples is subtracted before fitting. The bias is
#' not penalised, so the penalised optimum is the same model, weights
#' equal and the bias moved by \eqn{\sum_g mean_g w_g}{sum_g mean_g * w_g};
#' but on raw expression values (log2 values of 2 to 14, say) the bias and
#' every weight are strongly coupled, and coordinate descent, moving one of
#' them at a time, takes many tiny steps. Centred, it converges in far fewer
#' steps: on microarray data a run is often several to tens of times
#' faster. Rankings and errors may then differ from the uncentred run
#' within what `tolerance` allows (a selection count by one or two).
#'
#' Centred alone (`standardize = FALSE`), the fits also divide every gene by
#' one common scale, the root mean square of the centred values over all
#' samples and genes, and map each gamma into those units the same way;
#' weights, bias and gammas are reported in the units of `x`. Standardized
#' (the default), every gene has unit spread and gammas are in those units,
#' the same for `x` and `x * s`. The fits, and so `tolerance`, are then
#' free of the units of `x`: counts (1e6), log2 values, z-scores or
#' proportions, `x * s` and `x + c` give the same genes, errors and
#' predictions as `x` (bitwise for `s` a power of two, up to rounding
#' otherwise), with the derived grid scaled by `s` when centred alone and
#' unchanged when standardized.
#'
#' `standardize = TRUE`, the default with `center = TRUE`, also divides each
#' gene by its standard deviation over all samples (population form), as
#' glmnet's `standardize` does: the penalty then weighs every gene on the
#' same scale, so a gene with a small spread but a clear shift between the
#' classes is as cheap to select as one with a large spread. On public
#' expression sets (nested cross-validation, the same outer splits) this
#' lowered the held-out error of [brevane()] on ALL BCR/ABL vs NEG from
#' 0.158 to 0.136 and on the Singh prostate set from 0.316 to 0.299, left
#' ALL B/T at 0 and Alon colon at 0.194 (AUC 0.78 to 0.86), cost Golub 0.013
#' (less than one sample per repeat), and made the selected set's size
#' vary less over seeds. `standardize = FALSE` keeps each gene's own
#' scale. A gene whose values are all equal is a zero column there and
#' never enters a model.
#'
#' Everything a run returns is on the original scale of `x`: weights (for
#' `standardize`, divided back by each gene's standard deviation), the bias
#' (shifted by the means), decision values and [predict()] on new raw data.
#' The means and deviations are computed once per run from all samples, in
#' one fixed order, so results stay bitwise the same for any number of
#' threads and on BiocParallel workers.
#'
#' `center = FALSE, standardize = FALSE` (or `exact = TRUE`) is the exact
#' mode: the fits read `x` as given, and results equal bitwise those of the
#' library's C entry points.
#'
#' @section Covariates:
#' A gene that differs between batches differs between the classes too when
#' the classes are unevenly spread over the batches, and a selection
#' without the batch picks it as readily as a gene of the biology. With
#' `covariates = ~ batch` the batch is in every fit (each fold's chain, each
#' forward-selection step, the final model, an assessment's inner and outer
#' fits and the workers' fits) as unpenalised terms, so that a gene enters
#' only for what it says beyond the batch. The models report the
#' covariates' weights beside the genes' (`coef(fit, covariates = TRUE)`,
#' `as.data.frame()` rows of kind `"covariate"`), and `print()` names them
#' as an adjustment.
#'
#' @section Default and exact mode:
#' The default mode departs from the library's C entry points where that
#' serves the answer: besides the frame above, each class's samples are
#' dealt to the folds in turn, so that no fold takes a class's whole
#' remainder (8 samples of a class in 5 folds split 2, 2, 2, 1, 1) and the
#' folds, and so the genes, do not depend on which class is `positive` (the
#' weights change sign); and [findgenes()] scores each step by its held-out
#' deviance (summed over the experiments, smallest over the grid), a smooth
#' score that picks the step and its gamma more steadily than the count of
#' misclassified samples, which is still reported as the step's error;
#' the selection keeps the largest step within one standard error of the
#' lowest score, or the smallest such step that separates the classes when
#' the lowest does (`step_rule = "1se_adaptive"`, see [findgenes()]).
#' `exact = TRUE` keeps every
#' specified behaviour: the C entry points' rank-block folds (the last fold
#' takes each class's remainder), steps scored by the misclassified count,
#' the step of the lowest error, the data as given.
#'
#' `grid = "log"` spaces the `ngammas` values evenly on a log scale between
#' the same ends instead (finer steps at small gammas; it needs a positive
#' `gamma_min`). `gammas` gives the grid itself, a numeric vector of
#' non-negative values tried in the order given, each fit warm-started from
#' the previous value's; it replaces `gamma_min`, `gamma_max`, `ngammas`
#' and `grid` (giving them too is an error). The default equal-step grid is
#' the one of the library's C entry points, and gives their results.
#'
#' When the smallest mean validation error over the experiments sits at
#' an end of the grid (strictly below every other point's), the grid
#' probably stops short of the best penalty: the run warns (a warning of
#' class `brevane_grid_end`), and `print()` and `summary()` of the ranking
#' (and of a selection whose best step's error is smallest at an end) say
#' which end and which argument to change (`gamma_min`, `gamma_max` or
#' `gammas`). The smallest end of a grid whose `gamma_min` took its default
#' is an exception in [brevane()] and in selections: there the ranking and
#' the steps mostly do best at it on expression data, and a grid reaching
#' 2.5 or 5 times lower held out no better (nested cross-validation on five
#' public sets: the same or a higher error on four), so [brevane()] does not
#' warn of it and a selection's `print()` does not advise it; the ranking's
#' own `print()` still notes it.
#'
#' @param x Expression data: a numeric matrix or data.frame with samples in
#'   rows and genes in columns, or an `ExpressionSet` or
#'   `SummarizedExperiment` with genes in rows, or a `Matrix` or
#'   `DelayedMatrix` with samples in rows. See *Data layout*.
#' @param y Class labels, one per sample (see *Class labels*). For a
#'   Bioconductor object also the name of a column of its sample data
#'   (`pData(x)` or `colData(x)`).
#' @param nexperiments Number of repetitions of k-fold cross-validation, or
#'   `NULL` (the default): 30 in the default mode, 10 in the exact mode (the
#'   library's C entry points' runs). A ranking from more repetitions counts
#'   each gene over more fold models, so genes selected almost always are
#'   told apart more finely and the order moves less with the seed; see
#'   *Repetitions* in [brevane()].
#' @param gamma_min,gamma_max Smallest and largest penalty of the grid, each
#'   `NULL` (derived from the data, see *The gamma grid*) or a non-negative
#'   number.
#' @param ngammas Number of grid points.
#' @param gammas `NULL`, or the grid itself: a numeric vector of
#'   non-negative penalties, in the order to try them (see *The gamma
#'   grid*).
#' @param grid `"equal"` (the default) for evenly spaced grid points,
#'   `"log"` for points evenly spaced on a log scale.
#' @param k Number of folds, from 2 to the size of the smaller class. Each
#'   fold tests about `1/k` of each class. With more folds than samples of
#'   a class, the split puts every sample of that class in the last fold's
#'   test set, which then trains on none of them and makes its error
#'   meaningless; such a `k` is refused with an error giving the largest
#'   allowed one.
#' @param tolerance Positive tolerance of the optimality conditions that end
#'   each fit: a fit ends once no gradient exceeds its bound by more than
#'   `tolerance`. In the default mode the gradients are those of the data
#'   divided by their spread (see *Centring and scaling*; standardized: by
#'   each gene's standard deviation), so `tolerance` is relative to the
#'   spread of `x`, at most 1; a value below the fits' rounding error (about
#'   `16 * n^2` times the machine epsilon, for `n` samples) acts as that
#'   floor, and a fit that rounding keeps from its tolerance ends at the best
#'   point it reached. In the exact mode `tolerance` is absolute, in the units
#'   of `x`, as the library's C entry points take it; a warning (class
#'   `brevane_tolerance`) says when the scale of `x` puts it beyond every
#'   gradient or below the fits' rounding error.
#' @param center,standardize Whether the fits run on the data centred gene
#'   by gene (the default, much faster) and scaled gene by gene to unit
#'   standard deviation (by default whenever they are centred); see
#'   *Centring and scaling*. `center = FALSE` alone, or both `FALSE`, is the
#'   exact mode; `center = TRUE, standardize = FALSE` centres without
#'   scaling each gene.
#' @param exact `TRUE` for the exact mode, the reference: every behaviour of
#'   the library's C entry points at once (the data as given, their fold
#'   splits, steps scored by the misclassified count), with their results
#'   bit for bit; the same as `center = FALSE, standardize = FALSE`, which
#'   it must not contradict. See *Default and exact mode*.
#' @param ... Must be empty: every setting after `y` is given by name.
#' @param seed `NULL` (the default) or a whole number: which fold splits the
#'   run draws. See *Seeds*.
#' @param foldid `NULL` (the default: the run draws its fold splits, see
#'   *Seeds*), or the splits themselves, to reproduce a published design or
#'   compare methods on the same splits: as cv.glmnet's `foldid`, a vector
#'   giving each sample's fold (numbers 1 to k, every fold non-empty, every
#'   training set holding both classes, at most as many folds as the smaller
#'   class has samples), or a list of such vectors, one per experiment. `k`
#'   and `nexperiments` then follow from it (given too, they must agree),
#'   `seed` plays no part in the splits, and [findgenes()] scores every step
#'   on the same splits.
#' @param positive The positive class: one of the classes of `y`.
#' @param assay For an `ExpressionSet`, the name of its `assayData` element
#'   (default `"exprs"`); for a `SummarizedExperiment`, the name or number of
#'   its assay (default the first).
#' @param gene_labels `NULL` (the default), or readable names of the genes
#'   (gene symbols, say) to show beside their IDs: the name of a column of
#'   the gene data of an `ExpressionSet` (`fData(x)`) or a
#'   `SummarizedExperiment` (`rowData(x)`), or a character vector with one
#'   label per gene, in the order of the genes of `x` or named by gene ID.
#'   Prints, summaries, tables (`as.data.frame()`, `tidy()`) and plots show
#'   them; the gene IDs stay the names of every result and what [predict()]
#'   matches new data by. A gene whose label is `NA` or empty shows its ID
#'   alone.
#' @param covariates `NULL` (the default), or sample variables to adjust
#'   for (batch, sex, age): terms in every model of the run, never
#'   penalised and never selected or counted as genes, as the intercept is.
#'   A data.frame with one row per sample (named by sample or in the order
#'   of the samples), or, when `x` is an `ExpressionSet` or
#'   `SummarizedExperiment`, a one-sided formula over the columns of its
#'   samples' data (`pData(x)` or `colData(x)`), such as `~ batch + sex`.
#'   They are coded as [stats::model.matrix()] codes them, with treatment
#'   contrasts and no intercept column (the model's intercept is its own);
#'   numeric terms are centred. Only the default mode takes them (there is
#'   no exact mode with covariates). [predict()] then needs them for new
#'   samples (its `covariates`). See *Covariates* in [findcounts()].
#' @param threads Number of worker threads for the fits, by default
#'   [default_threads()] (the cores this process may use). Results are
#'   bitwise the same for any number. With `BPPARAM`, the threads each BiocParallel
#'   worker uses, 1 unless given.
#' @param verbose `FALSE` prints nothing. `TRUE` reports one readable line
#'   per experiment of [findcounts()] (`"experiment 2: error 0.0526 at gamma
#'   9.5 (grid point 4 of 20)"`) or per step of [findgenes()] (`"step 5: 5
#'   genes (+ M27891_at), error 0.125 at gamma 1.4, best so far"`) as the
#'   stage ends, then its outcome, and says when `threads` exceeds the cores
#'   this process may use ([available_cores()]); the lines are messages, so
#'   [suppressMessages()] silences them. `"library"` prints the library's
#'   own console lines on the console as it runs, exactly those of its C
#'   entry points.
#' @param progress If `TRUE`, show a progress bar (cli) on long runs.
#' @param BPPARAM `NULL` (the default) to run in this R process, or a
#'   BiocParallel back-end, such as `BiocParallel::SnowParam(4)` or a
#'   `BatchtoolsParam` for a cluster, to run the fits on its workers; see the
#'   section *Running on BiocParallel workers* of [findcounts()].
#'
#' @return A `brevane_ranking`: a data.frame of every gene, most selected
#'   first, with columns `gene` (name), `index` (column of `x`) and `count`
#'   (selection count); ties keep the order the library's index sort gives
#'   them. Its attribute `"run"` holds the run: `parameters` (the settings,
#'   with the resolved grid ends, whether they were derived, and `center`
#'   and `standardize`), `grid` (the
#'   gamma values), `errors` (validation error rate of each experiment at
#'   each grid point, an `nexperiments` x `ngammas` matrix), and per
#'   experiment `best_grid_point`, `best_gamma` and `best_error`,
#'   `model_sizes` (genes in each experiment's fold models at each grid
#'   point, summed over the folds, an `nexperiments` x `ngammas` matrix),
#'   `persistence` (per column of `x`, the fold models and grid points, from
#'   each experiment's best point to the end of the grid, at which the gene
#'   is active: genes that stay in the models as the penalty grows score
#'   more), besides the
#'   gene and class names. Subsetting the table gives a plain data.frame.
#'   The run options (`threads`, `verbose`, `progress`, `BPPARAM`) are not
#'   stored: runs that differ only in them give [identical()] results.
#'
#' @section Memory:
#' Before it allocates anything, a run estimates the memory it needs (a
#' lower bound, growing with `nexperiments * k * ngammas`) and refuses to
#' start, with an error of class `brevane_memory_error` (also a
#' `brevane_input_error`) giving the estimate, when that exceeds the memory
#' available to the process; see [available_memory()].
#'
#' @section Seeds:
#' The fold splits are drawn from the library's own random stream, not from
#' R's: `set.seed()` does not change any result, and the same call gives the
#' same result every time. With `seed = NULL` the stream restarts from the
#' seed word -2 for [findcounts()] and -1 for [findgenes()], the words of the
#' library's C entry points, whose results these runs then equal. A whole
#' number `seed` gives another, equally reproducible set of splits: with
#' `m = seed %% 715827881`, `findcounts()` restarts the stream from the word
#' `-(3m + 3)` and `findgenes()` from `-(3m + 4)` (so seeds that differ by a
#' multiple of 715827881 are the same seed). The seed is kept in the result's
#' `parameters`. To see how much a result depends on the splits, run it with
#' a few seeds; [brevane_assess()] uses seeds of its own for its outer splits
#' and inner runs.
#'
#' @section Interrupting:
#' A run answers Ctrl-C (Esc in RStudio) within about a second: the worker
#' threads finish their current fit, everything is released, and the run
#' ends with an error "interrupted" of class
#' `c("brevane_interrupted", "interrupt", "error")`.
#'
#' @section Running on BiocParallel workers:
#' With `BPPARAM` (the BiocParallel package is needed), this process draws
#' every fold split, sends the chains of fits (one per experiment and fold)
#' to the workers in one batch per worker, each batch with one copy of the
#' data it reads, and combines the results in order: they are bitwise those
#' of a run in this process. Every worker needs this version of brevane
#' installed. The progress bar moves as batches come back; a chain that
#' fails on a worker ends the run with an error naming it
#' (`"chain 7 (experiment 2, fold 2): ..."`); a worker process that ends
#' under the run (killed, out of memory, crashed) ends it with an error
#' `"chains 1 to 13: worker stopped: ..."` of class
#' `c("brevane_worker_stopped", "brevane_library_error", "error")`, and the
#' run stops the back-end (its other workers end, `bpisup()` says `FALSE`,
#' `bpstop()` has nothing left to do; the next run or `bpstart()` starts it
#' afresh); Ctrl-C stops the run and the batches on the workers. A back-end
#' that is not started is started for the run and stopped after it, and
#' none of its worker processes outlives the run, however it ends (Ctrl-C
#' while the workers are still starting included); one already started
#' stays up, except after Ctrl-C, which stops it (results of the batches cut
#' short could still be on their way). One moment does not answer Ctrl-C:
#' while the system launches a worker process (a few milliseconds per
#' worker, longer on a loaded machine), R's `system()` ignores the
#' interrupt, and it is lost; press it again. `vignette("brevane")` shows a
#' set-up for a Slurm cluster.
#'
#' @seealso [findgenes()] to grow gene sets in this order, [brevane()] for
#'   both steps.
#' @examples
#' data(golub)
#' genes <- 1:300
#' ranking <- findcounts(golub$x[, genes], golub$y, nexperiments = 3, ngammas = 8)
#' ranking
#' head(ranking, 10)
#' plot(ranking)
#' @export
findcounts <- function(x, y, nexperiments = NULL, gamma_min = NULL, gamma_max = NULL,
                       ngammas = 20, k = 5, tolerance = 1e-3, ..., gammas = NULL,
                       grid = c("equal", "log"), center = TRUE, standardize = center,
                       exact = FALSE, seed = NULL, foldid = NULL, positive = NULL,
                       assay = NULL, gene_labels = NULL, covariates = NULL,
                       threads = default_threads(), verbose = FALSE, progress = interactive(),
                       BPPARAM = NULL) {
  call <- sys.call()
  check_dots_empty(call, ...)
  run <- check_run_arguments(environment(), !missing(ngammas), !missing(grid), !missing(threads),
                             call)
  problem <- run$problem
  on.exit(release_problem(problem), add = TRUE)
  cv <- run$cv
  options <- run$options
  labels <- prepare_gene_labels(gene_labels, x, problem, call)
  check_run_memory(problem, cv, options, call)
  label_ranking(as_brevane_interrupt(rank_genes(problem, cv, options, call), call), labels)
}

#' Grow gene sets in ranking order and pick the best
#'
#' Step m takes the m most selected genes of `ranking` and scores them by
#' repeated stratified k-fold cross-validation along the gamma grid: the
#' step's score is its smallest held-out deviance (in the exact mode: error)
#' summed over the experiments, divided by `nsamples * nexperiments`, and
#' its error rate the error at that gamma. A step is worse when its score is
#' above the previous step's or above the lowest so far; after four worse
#' steps in a row the run stops and fits the final model: the genes of the
#' step that `step_rule` keeps, on all samples at that step's best gamma.
#'
#' If the rule never fires within `maxgenes` steps there is no final model
#' (`final` is `NULL`). So that a model is always at hand, `model` then holds
#' the kept step's genes fitted on all samples at its best gamma (with
#' [brevane_fit()]'s fit, the same fit the final model would have had);
#' `model_source` says which, and so do `print()` and `summary()`.
#'
#' @section The step rule:
#' The scores of neighbouring steps often differ by less than their noise,
#' so the step of the lowest score (`step_rule = "min"`, the exact mode's
#' rule) is partly chance, and it tends to stop at the first small set that
#' scores well. `step_rule = "1se_largest"` keeps the largest step, from
#' the lowest on, whose score is at most the lowest score plus its standard
#' error: the most genes the data cannot tell from the best set, each
#' further gene fitted with its step's own penalty. `step_rule = "1se"`
#' keeps the smallest such step instead, as [glmnet::cv.glmnet()]'s
#' `lambda.1se` does for the penalty. The stop rule decides how many steps
#' are run (four past the lowest score), and so bounds the largest step a
#' rule can keep.
#'
#' The default mode's default, `step_rule = "1se_adaptive"`, is
#' `"1se_largest"` unless the step of the lowest score misclassifies no
#' held-out sample (its `error` is 0, in every fold of every repetition).
#' Then the classes are separated: further genes can only sharpen
#' predictions that are already right, while which of the many genes that
#' separate as well enter the set is close to chance, so the selection
#' keeps the smallest step within one standard error of the lowest score
#' that misclassifies no held-out sample either. `print()` and `summary()`
#' say which of the two the rule did.
#'
#' On five public expression sets (`bench/README.md`: the honest error
#' of 5 x 4 outer folds, one draw of them, the same splits for every method;
#' rankings of 10 repetitions), `"1se_largest"` lowered the held-out error
#' from `"min"`'s on every set with errors to lose (Golub 0.086 to 0.053,
#' ALL BCR/ABL vs NEG 0.139 to 0.130, Singh prostate 0.311 to 0.275, Alon
#' colon 0.210 to 0.194; ALL B vs T stays 0), at the cost of a few more
#' genes (5.8, 11.8, 17.4, 9.7 and 7.7 on average, against 3.6, 8.3, 13.8,
#' 5.9 and 3.9), still fewer than cv.glmnet's lasso at `lambda.1se` on four
#' of the five sets. `"1se"` gives the smallest sets and the highest errors.
#'
#' On the same splits with the ranking of 30 repetitions, `"1se_adaptive"`
#' against `"1se_largest"`: on ALL B vs T, whose lowest step separated the
#' classes in every outer fit, 2.05 genes instead of 7.95, still without an
#' error, and a Jaccard stability of the 20 outer fits' sets of 0.93
#' instead of 0.40 (the lasso at `lambda.1se`: 15.5 genes, 0.46); on Golub
#' the same error (0.053) from 5.0 genes instead of 5.8; on ALL BCR/ABL vs
#' NEG, prostate and colon the lowest step never separated, so the same
#' selections (errors 0.117, 0.260 and 0.181). On all of Golub, seeds 1 to
#' 10 select the same 2 genes (6 to 8 genes under `"1se_largest"`).
#'
#' A step's standard error comes from its folds' held-out scores at its best
#' gamma (`fold_scores`): within each experiment, the spread of the k fold
#' means about the experiment's score, weighted by fold size, divided by
#' k - 1, as `cv.glmnet()`'s `cvsd`; the square root of the mean of these
#' variances over the experiments. The repetitions reuse the same samples,
#' so it is the error of one k-fold estimate and is not divided again by the
#' number of repetitions, which would pretend they were independent.
#'
#' @section The error is optimistic:
#' The genes are ranked, and the sets grown, on the very samples whose
#' cross-validated error then scores the sets, so the best step's error is
#' biased downwards, often far below the error on new samples (the
#' selection bias of gene-expression studies). [brevane_assess()] estimates
#' the honest error by repeating the whole selection inside an outer
#' cross-validation and predicting samples that took no part in it.
#'
#' @inheritParams findcounts
#' @inheritSection findcounts Memory
#' @param ranking The gene order to grow the sets in: the [findcounts()]
#'   result for the same genes, or any other order, as a character vector of
#'   gene names, an integer vector of columns of `x`, or a data.frame with a
#'   `gene` column of gene names (a limma `topTable()` with a `gene` column,
#'   a t-test ranking, a ranking with control probes removed), most
#'   important first. A gene order may name only some genes: the others
#'   follow as the genes a ranking never selected do (count 0), which
#'   matters only if `maxgenes` exceeds the genes named. Along a gene order
#'   the settings not given are [findcounts()]'s defaults, and the
#'   selection's `ranking` is a data.frame of the genes in order (`listed`
#'   says which were given); its plot has the steps panel only.
#' @param step_rule Which scored step makes the selection:
#'   `"1se_adaptive"` (the default in the default mode), the largest step
#'   within one standard error of the lowest score, or the smallest one that
#'   misclassifies no held-out sample when the lowest misclassifies none;
#'   `"1se_largest"`, always the largest step within one standard error;
#'   `"min"` (the exact mode's default and only rule), the step of the
#'   lowest score; or `"1se"`, the smallest step within one standard error
#'   of the lowest score. `NULL` takes the mode's default. See *The step
#'   rule*.
#' @param maxgenes Largest gene set to try: a whole number from 1 to the
#'   number of genes, used as given. By default (`NULL`) the number of genes
#'   `ranking` selected at least once, at most 50 and at least 1: the genes
#'   after those have count 0 and follow in arbitrary tie order, so the
#'   steps that add them only spend time (along a gene order: the genes it
#'   names, at most 50).
#' @param nexperiments Repetitions of k-fold cross-validation for each step.
#'   `NULL` (the default): those `ranking` was made with when they were
#'   given to [findcounts()]; 10 when it took its default (30 in the default
#'   mode), since a step's score already pools the folds of every repetition
#'   and every step pays for its repetitions.
#' @param gamma_min,gamma_max,ngammas,k,tolerance,gammas,grid,center,standardize,exact
#'   As in [findcounts()]; `NULL` (the default) takes the value `ranking`
#'   was made with (its explicit `gammas` too, unless another grid setting
#'   is given), except that `center = FALSE` turns `standardize` off with
#'   it, as in [findcounts()].
#' @param positive The positive class; by default the one `ranking` used
#'   when it is a class of `y`, else as in [findcounts()].
#' @param foldid `NULL` (the default) takes the folds `ranking` was made with
#'   when it was given them and neither `k` nor `nexperiments` is given;
#'   otherwise given folds as in [findcounts()], on which every step is
#'   scored.
#' @param seed `NULL` (the default) takes the seed `ranking` was made with
#'   (so `brevane(seed = s)` is `findcounts(seed = s)` followed by
#'   `findgenes()`); a whole number chooses another set of splits. See the
#'   section *Seeds* of [findcounts()]: `set.seed()` does not change results.
#'
#' @return A `brevane_selection`, a list with
#'   \describe{
#'   \item{`steps`}{data.frame with one row per step: `size`, the `gene` it
#'     added (and its `index`), its cross-validated `error` rate and best
#'     `gamma`; in the default mode its `deviance` (held-out, per sample, the
#'     step's score); and `se`, the standard error of the step's score.}
#'   \item{`fold_scores`}{matrix of each step's held-out score in every
#'     experiment's folds at the step's best gamma, summed over the fold's
#'     samples (deviance, or misclassified samples in the exact mode): the
#'     values behind `se`.}
#'   \item{`sets`}{list of each step's genes: column indices named by gene,
#'     most selected first.}
#'   \item{`cv_errors`}{matrix of each step's error rate at every grid point.}
#'   \item{`grid`}{the gamma grid.}
#'   \item{`best_step`, `best_error`, `best_gamma`, `genes`}{the step the
#'     step rule kept, its error rate, its gamma and its genes.}
#'   \item{`step_rule`, `min_step`}{the step rule (`"1se_adaptive"`,
#'     `"1se_largest"`, `"min"` or `"1se"`) and the step of the lowest
#'     score.}
#'   \item{`stopped`, `stop_step`}{whether the four-worse-steps rule fired,
#'     and at which step (`NA` if not).}
#'   \item{`final`}{the final model, a [brevane_fit()] object, or `NULL` if
#'     the rule never fired.}
#'   \item{`model`}{the model that `coef()` and `predict()` use: `final`, or
#'     the refit described above (`model_source` is `"final"` or
#'     `"refit"`).}
#'   \item{`ranking`, `parameters`, `classes`}{the ranking, the settings and
#'     the class names.}
#'   }
#' @seealso [brevane()] runs [findcounts()] and `findgenes()` together.
#' @examples
#' data(golub)
#' x <- golub$x[, 1:300]
#' ranking <- findcounts(x, golub$y, nexperiments = 3, ngammas = 8)
#' selection <- findgenes(x, golub$y, ranking, maxgenes = 15)
#' selection
#' coef(selection)
#' @export
findgenes <- function(x, y, ranking, maxgenes = NULL, nexperiments = NULL,
                      gamma_min = NULL, gamma_max = NULL, ngammas = NULL, k = NULL,
                      tolerance = NULL, ..., gammas = NULL, grid = NULL, step_rule = NULL,
                      center = NULL,
                      standardize = NULL, exact = NULL, seed = NULL, foldid = NULL,
                      positive = NULL, assay = NULL, gene_labels = NULL, covariates = NULL,
                      threads = default_threads(), verbose = FALSE,
                      progress = interactive(), BPPARAM = NULL) {
  call <- sys.call()
  check_dots_empty(call, ...)
  if (missing(ranking)) {
    abort_input("`ranking` is missing: give the findcounts() result for `x`.", call)
  }
  options <- check_run_options(threads, !missing(threads), verbose, progress, BPPARAM, call)
  seed <- check_seed(seed, call)
  problem <- prepare_problem(x, y, positive, assay, call)
  labels <- prepare_gene_labels(gene_labels, x, problem, call)
  order <- NULL
  if (inherits(ranking, "brevane_ranking")) {
    run <- check_ranking(ranking, call)
    if (is.null(positive)) problem <- use_positive_class(problem, run$classes$positive)
    check_ranking_fits(ranking, run, problem, call)
    stored <- run$parameters
  } else {
    order <- gene_order_columns(ranking, problem, call)
    ranking <- order_as_ranking(order, problem)
    stored <- order_defaults
  }
  ngenes <- problem$ngenes
  maxgenes <- check_whole_number(maxgenes %||% default_maxgenes(ranking), "maxgenes", 1, ngenes,
                                 call, what = "(at most the number of genes)")
  # A ranking without these settings comes from the exact mode. `exact`
  # given either way overrides the ranking's mode (FALSE: the default mode).
  stored_exact <- is_exact_frame(stored)
  default_center <- if (isFALSE(exact) && stored_exact) TRUE else isTRUE(stored$center)
  frame <- check_frame(center %||% default_center,
                       standardize %||% (!isTRUE(exact) && !isFALSE(center) &&
                                           isTRUE(stored$standardize)), call,
                       exact = exact %||% FALSE,
                       given = c(center = !is.null(center), standardize = !is.null(standardize)))
  check_grid_conflict(gammas, gamma_min, gamma_max, !is.null(ngammas), !is.null(grid), call)
  stored_kind <- stored$grid %||% "equal"
  if (is.null(gammas) && is.null(gamma_min) && is.null(gamma_max) && is.null(ngammas) &&
      is.null(grid) && identical(stored_kind, "explicit")) {
    gammas <- stored$gammas
  }
  grid <- check_choice(grid %||% (if (stored_kind %in% grid_kinds) stored_kind else "equal"),
                       "grid", grid_kinds, call)
  # Given folds, or those the ranking ran on unless its fold settings are
  # changed.
  folds <- NULL
  foldid <- foldid %||% (if (is.null(nexperiments) && is.null(k)) stored$foldid)
  if (!is.null(foldid)) {
    folds <- run_foldid(foldid, problem, nexperiments, k, call)
    nexperiments <- folds$nexperiments
    k <- folds$k
  }
  # The ranking's covariates unless others are given.
  frame$covariates <- if (!is.null(covariates)) {
    check_covariates(covariates, x, problem, frame, call)
  } else stored_covariates(stored$covariates, problem, frame, call)
  cv <- check_cross_validation(
    problem,
    nexperiments %||% stored$step_nexperiments %||% stored$nexperiments,
    gamma_min %||% stored$gamma_min,
    gamma_max %||% stored$gamma_max,
    ngammas %||% stored$ngammas,
    k %||% stored$k,
    tolerance %||% stored$tolerance,
    call, frame, gammas, grid
  )
  step_rule <- check_step_rule(step_rule, frame, call)
  cv$grid_derived <- is.null(gamma_max) && isTRUE(stored$grid_derived)
  cv$gamma_min_derived <- is.null(gamma_min) && is.null(gamma_max) && is.null(gammas) &&
    isTRUE(stored$gamma_min_derived)
  cv$foldid <- folds$fold_ids
  cv <- with_seed(cv, seed %||% stored$seed)
  cv$step_rule <- step_rule
  check_run_memory(problem, cv, options, call, ranking = FALSE, steps = maxgenes)
  selection <- as_brevane_interrupt(select_genes(problem, ranking, cv, maxgenes, options, call),
                                    call)
  if (!is.null(order)) selection$ranking <- order_table(order, problem, selection$sets)
  label_selection(selection, labels %||% ranking_labels(ranking))
}

#' Select informative genes: ranking, forward selection and final model
#'
#' Runs [findcounts()] and then [findgenes()] on the same data, and returns
#' the selection with its model. The model is the run's final model, or, if
#' the stop rule did not fire within `maxgenes` steps, the kept step's genes
#' fitted on all samples at its best gamma (see [findgenes()]).
#'
#' The selection's cross-validated error is optimistic: the genes were ranked
#' and chosen on the same samples whose held-out error scores the sets, so it
#' understates the error on new samples, often by much. [brevane_assess()]
#' runs the whole of `brevane()` inside an outer cross-validation and reports
#' the honest error.
#'
#' @section Repetitions:
#' With `nexperiments = NULL` (the default) the ranking runs 30
#' repetitions of k-fold cross-validation in the default mode and the
#' forward selection's steps 10 each (the exact mode: 10 and 10); a number
#' sets both. On five public expression sets (`bench/README.md`, one draw of
#' 5 x 4 outer splits, the same for every method) the ranking's 30
#' repetitions, against 10, lowered the held-out error on ALL BCR/ABL vs NEG
#' from 0.130 to 0.114, on Singh prostate from 0.275 to 0.257 and on Alon
#' colon from 0.194 to 0.181, left Golub at 0.053 and ALL B vs T at 0, and
#' narrowed the selected set's size over seeds 1..10 on ALL BCR/ABL vs NEG
#' from 10-15 genes to 10-12. They cost about 1.5-2 times the seconds of a
#' run (on 4 threads, Golub 0.04 to 0.06 s, ALL BCR/ABL vs NEG 0.15 to
#' 0.27 s).
#'
#' @inheritParams findcounts
#' @inheritSection findcounts Memory
#' @param nexperiments Repetitions of k-fold cross-validation: a number for
#'   the ranking and the forward selection's steps alike, or `NULL` (the
#'   default) for 30 in the ranking and 10 in each step in the default mode,
#'   10 and 10 in the exact mode. See *Repetitions*.
#' @param maxgenes Largest gene set to try, used as given; by default the
#'   number of genes the ranking selected at least once, at most 50 and at
#'   least 1 (see [findgenes()]).
#' @param seed `NULL` (the default) or a whole number choosing the fold
#'   splits of both stages, as in [findcounts()] (section *Seeds*).
#'   `set.seed()` does not change results.
#' @param step_rule `"1se_adaptive"` (the default mode's default) keeps the
#'   largest step within one standard error of the lowest score, or the
#'   smallest one that misclassifies no held-out sample when the lowest
#'   misclassifies none; `"1se_largest"` always the largest such step,
#'   `"min"` (the exact mode's, and its only rule) the step of the lowest
#'   score, `"1se"` the smallest step within one standard error of it (see
#'   [findgenes()], *The step rule*).
#' @return A `brevane_selection` (see [findgenes()]) whose `ranking` is the
#'   [findcounts()] result. It has `print()`, `summary()`, `coef()`,
#'   `predict()` and `plot()` methods.
#' @examples
#' data(golub)
#' r <- brevane(golub$x[, 1:300], golub$y, nexperiments = 3, ngammas = 8, maxgenes = 15)
#' r
#' coef(r)
#' table(predicted = predict(r, golub$x[, 1:300], type = "class"), actual = golub$y)
#' plot(r)
#' @export
brevane <- function(x, y, nexperiments = NULL, gamma_min = NULL, gamma_max = NULL,
                    ngammas = 20, k = 5, tolerance = 1e-3, maxgenes = NULL, ...,
                    gammas = NULL, grid = c("equal", "log"), step_rule = NULL,
                    center = TRUE, standardize = center, exact = FALSE, seed = NULL,
                    foldid = NULL, positive = NULL, assay = NULL, gene_labels = NULL,
                    covariates = NULL, threads = default_threads(), verbose = FALSE,
                    progress = interactive(),
                    BPPARAM = NULL) {
  call <- sys.call()
  check_dots_empty(call, ...)
  run <- check_brevane_arguments(environment(), !missing(ngammas), !missing(grid),
                                 !missing(threads), call)
  problem <- run$problem
  on.exit(release_problem(problem), add = TRUE)
  cv <- run$cv
  options <- run$options
  maxgenes <- run$maxgenes
  labels <- prepare_gene_labels(gene_labels, x, problem, call)
  # One start of the workers serves both stages.
  backend <- backend_holder()
  on.exit(stop_backend(backend), add = TRUE)
  as_brevane_interrupt({
    if (!is.null(options$bpparam)) start_backend(options$bpparam, backend)
    ranking <- rank_genes(problem, cv, c(options, whole_run = TRUE), call)
    cv$nexperiments <- cv$step_nexperiments %||% cv$nexperiments
    cv$step_nexperiments <- NULL
    cv$step_rule <- run$step_rule
    selection <- select_genes(problem, ranking, cv, maxgenes %||% default_maxgenes(ranking),
                              options, call)
    label_selection(selection, labels)
  }, call)
}

#' Fit one model on all samples
#'
#' Fits the L1-penalised logistic regression on every sample at one
#' `gamma`, from a cold start, by the library's coordinate descent: it
#' minimises \eqn{\sum_s \log(1 + \exp(-y_s (x_s \cdot w - b))) + \gamma
#' \sum_g |w_g|}{sum_s log(1 + exp(-y_s (x_s . w - b))) + gamma sum_g |w_g|}
#' with \eqn{y_s = \pm 1}{y_s = +1 or -1}. By default the fit runs on the
#' centred data and comes back on the original scale (see *Centring and
#' scaling* in [findcounts()]).
#'
#' @inheritParams findcounts
#' @param gamma The penalty: a non-negative number.
#' @param verbose If `TRUE`, report one line on the fit (its genes and
#'   training error) as a message; `FALSE` (the default) or `"library"` print
#'   nothing (the library has no console lines for a single fit).
#' @return A `brevane_fit`, a list with `coefficients` (the weights of the
#'   genes in the model, named), `intercept` and `bias` (the decision value
#'   of sample s is `x[s, ] %*% weights - bias = intercept + ...`; positive
#'   means the positive class), `weights` (every gene's weight), `genes`
#'   (the model's column indices), `link` (the decision values of the
#'   training samples), `gamma`, `tolerance`, `center`, `standardize` and
#'   `classes`. It has
#'   `print()`, `summary()`, `coef()` and `predict()` methods.
#' @examples
#' data(golub)
#' fit <- brevane_fit(golub$x, golub$y, gamma = 5)
#' fit
#' head(predict(fit, golub$x, type = "response"))
#' @export
brevane_fit <- function(x, y, gamma, tolerance = 1e-3, ..., center = TRUE, standardize = center,
                        exact = FALSE, positive = NULL, assay = NULL, gene_labels = NULL,
                        covariates = NULL, verbose = FALSE) {
  call <- sys.call()
  check_dots_empty(call, ...)
  verbose <- check_verbose(verbose, call)
  if (missing(gamma)) abort_input("`gamma` is missing: give the penalty to fit at.", call)
  gamma <- check_gamma(gamma, "gamma", call, allow_null = FALSE)
  tolerance <- check_tolerance(tolerance, call)
  frame <- check_frame(center, standardize, call, exact,
                       given_arguments(environment(), c("center", "standardize")))
  problem <- prepare_problem(x, y, positive, assay, call, hold = frame)
  on.exit(release_problem(problem), add = TRUE)
  labels <- prepare_gene_labels(gene_labels, x, problem, call)
  check_tolerance_for_data(tolerance, problem, frame, call)
  frame$covariates <- check_covariates(covariates, x, problem, frame, call)
  collect_before_copy()
  model <- call_library(fit_all_samples_(problem$x, problem$nsamples, problem$ngenes,
                                         problem$labels, gamma, tolerance, run_frame(frame)),
                        call)
  fit <- label_fit(new_fit(model, problem, tolerance, call, frame), labels)
  if (isTRUE(verbose)) {
    say("fit at gamma %s: %d gene%s, training error %s", format_number(gamma),
        length(fit$coefficients), if (length(fit$coefficients) == 1) "" else "s",
        format_number(mean(predict(fit, type = "class") != fit$y)))
  }
  fit
}

# The checks findcounts() and brevane() share: their arguments, read from
# the calling function's frame `args`, as the problem, the cross-validation
# settings and the run options. The flags say which arguments the caller gave.
check_run_arguments <- function(args, ngammas_given, grid_given, threads_given, call) {
  a <- function(name) get(name, envir = args, inherits = FALSE)
  check_grid_conflict(a("gammas"), a("gamma_min"), a("gamma_max"), ngammas_given, grid_given,
                      call)
  grid <- check_choice(a("grid"), "grid", grid_kinds, call)
  options <- check_run_options(a("threads"), threads_given, a("verbose"), a("progress"),
                               a("BPPARAM"), call)
  frame <- check_frame(a("center"), a("standardize"), call, a("exact"),
                       given_arguments(args, c("center", "standardize")))
  seed <- check_seed(a("seed"), call)
  # A run in this process in a frame reads its data straight into the
  # library's working matrix, checked and framed in one pass for all its
  # stages.
  problem <- prepare_problem(a("x"), a("y"), a("positive"), a("assay"), call,
                             hold = if (is.null(options$bpparam)) frame,
                             threads = options$threads)
  nexperiments <- a("nexperiments")
  k <- a("k")
  folds <- NULL
  if (!is.null(a("foldid"))) {
    given <- given_arguments(args, c("nexperiments", "k"))
    folds <- run_foldid(a("foldid"), problem, if (given[["nexperiments"]]) nexperiments,
                        if (given[["k"]]) k, call)
    nexperiments <- folds$nexperiments
    k <- folds$k
  }
  repetitions <- run_repetitions(nexperiments, frame)
  # The covariates go with the frame: the derived grid starts where a gene
  # would enter the model of the bias and the covariates.
  frame$covariates <- check_covariates(a("covariates"), a("x"), problem, frame, call)
  cv <- check_cross_validation(problem, repetitions$ranking, a("gamma_min"), a("gamma_max"),
                               a("ngammas"), k, a("tolerance"), call, frame, a("gammas"),
                               grid)
  # What findgenes() gives each step by default, where it is not the ranking's.
  if (!identical(repetitions$steps, repetitions$ranking)) {
    cv$step_nexperiments <- check_whole_number(repetitions$steps, "nexperiments", 1, call = call)
  }
  cv$foldid <- folds$fold_ids
  # The checks' per-gene temporaries are garbage now; collected here, they
  # do not sit beside the working matrix and the run's own buffers.
  collect_before_copy()
  list(problem = problem, cv = with_seed(cv, seed), options = options)
}

# Every check brevane() makes before its run, memory included, on the
# arguments in the frame `args` (brevane_assess() checks its inner runs with
# it before any fit). `maxgenes` stays NULL when not given.
check_brevane_arguments <- function(args, ngammas_given, grid_given, threads_given, call) {
  run <- check_run_arguments(args, ngammas_given, grid_given, threads_given, call)
  # The ranking has no steps: the rule joins the settings of the selection.
  run$step_rule <- check_step_rule(get("step_rule", envir = args, inherits = FALSE), run$cv,
                                   call)
  maxgenes <- get("maxgenes", envir = args, inherits = FALSE)
  if (!is.null(maxgenes)) {
    maxgenes <- check_whole_number(maxgenes, "maxgenes", 1, run$problem$ngenes, call,
                                   what = "(at most the number of genes)")
  }
  # The default set size is known only after the ranking: one step is the
  # least the run needs.
  check_run_memory(run$problem, run$cv, run$options, call, steps = maxgenes %||% 1L)
  run$maxgenes <- maxgenes
  run
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# A ranking's covariates for a selection on the same samples.
stored_covariates <- function(covariates, problem, frame, call) {
  if (is.null(covariates)) return(NULL)
  if (nrow(covariates$matrix) != problem$nsamples) {
    abort_input(sprintf(paste(
      "The ranking is adjusted for %s on %d samples, and `x` has %d: give `covariates` for",
      "these samples."), describe_adjustment(covariates$coding), nrow(covariates$matrix),
      problem$nsamples), call)
  }
  if (!isTRUE(frame$center) && !isTRUE(frame$standardize)) {
    abort_input(paste(
      "The ranking is adjusted for covariates, which the exact mode cannot take: use the",
      "default mode (center = TRUE), or a ranking without `covariates`."), call)
  }
  covariates
}

# The default largest gene set: the genes the ranking selected at least once
# (later steps only add count-0 genes in arbitrary tie order), at most 50,
# at least 1.
default_maxgenes <- function(ranking) {
  max(1L, min(50L, sum(ranking$count > 0)))
}

# Makes `positive` the positive class of the problem when it is one of its
# classes (the ranking's choice carries over to the selection).
use_positive_class <- function(problem, positive) {
  classes <- problem$classes
  if (!positive %in% classes$levels || identical(positive, classes$positive)) return(problem)
  problem$labels <- -problem$labels
  classes$negative <- classes$positive
  classes$positive <- positive
  problem$classes <- classes
  problem
}
