// The C++ interface of the experiment drivers.
//
// findcounts() and findgenes() (the C entry points) are thin wrappers over
// find_counts() and find_genes(): these take a problem and the run's
// settings, return every result as data, report console lines and progress to
// an observer, and raise exceptions instead of ending the process.
//
// Random draws, console lines and observer calls all happen on the calling
// thread, in one fixed order; the fits run on `threads` worker threads and
// give bitwise the same results for any thread count.
#pragma once

#include <vector>

#include "experiments/chain.h"
#include "experiments/column_frame.h"
#include "experiments/run_types.h"

namespace brevane {

// Gene ranking by selection frequency over nexperiments repetitions of
// stratified k-fold cross-validation along the gamma grid.
CountsResult find_counts(const Problem& problem, const CrossValidation& settings,
                         RunObserver& observer);

// Forward selection in ranking order. ranking holds (gene, count) rows as
// findcounts writes them; a gene no valid row names gets count 0.
GenesResult find_genes(const Problem& problem, const CrossValidation& settings, int maxgenes,
                       const std::vector<RankingRow>& ranking, RunObserver& observer);

// One fit on all samples at gamma, cold started; the observer may interrupt it.
FinalModel fit_all_samples(const Problem& problem, double gamma, double tolerance);
FinalModel fit_all_samples(const Problem& problem, double gamma, double tolerance,
                           RunObserver& observer);
// The same fit in the given frame; the model comes back on the original scale.
FinalModel fit_all_samples(const Problem& problem, double gamma, double tolerance,
                           const FrameSettings& frame, RunObserver& observer);

// The model of a gene set fitted on all samples at gamma from a cold start,
// as a forward selection's final model is fitted: the set's columns in
// ascending gene order (every gene's column, zeros outside the set, when
// gamma is negative: a gene outside the set could then enter), in the frame
// of the whole problem; the model comes back on the original scale with
// genes as given.
FinalModel fit_gene_set(const Problem& problem, const std::vector<int>& genes, double gamma,
                        double tolerance, const FrameSettings& frame, RunObserver& observer);

// ---------------------------------------------------------------------------
// The stages beneath the drivers. find_counts and find_genes are built from
// these; a host that runs chains elsewhere (other processes, other machines)
// calls them directly: plan on the calling process, chains anywhere, combine
// on the calling process. Only planning draws random numbers.

// The gamma grid of the settings, in the order it is tried: settings.gammas
// when given, else the equal-step grid.
std::vector<double> gamma_grid(const CrossValidation& settings);

// Class labels as the fits use them: y[1..nsamples] is +1 where the caller's
// label is 1 and -1 elsewhere (element 0 unused).
std::vector<int> class_labels(int nsamples, const int* labels);

// Draws nexperiments stratified k-fold splits, one after another, from the
// random stream with seed word *seed (k >= 2): rank blocks as the C entry
// points draw them, or balanced (CrossValidation::balanced_folds).
std::vector<ExperimentSplit> draw_splits(int nsamples, const int* labels, int k, int nexperiments,
                                         int* seed, bool balanced = false);

// The splits find_counts runs on: draw_splits from find_counts' seed word
// (CrossValidation::counts_seed, negative), so a run planned elsewhere (worker
// processes, the benchmark) fits the very same folds.
std::vector<ExperimentSplit> counts_splits(int nsamples, const int* labels, int k, int nexperiments,
                                           int seed_word = -2, bool balanced = false);

// The caller's splits (CrossValidation::fold_ids), one per experiment; throws
// InvalidRun unless there are nexperiments of them, each of nsamples folds
// numbered 1 to k.
std::vector<ExperimentSplit> given_splits(const CrossValidation& cv, int nsamples);

// The splits of a ranking run: the caller's when cv.fold_ids holds them,
// else counts_splits() from cv's seed word and fold kind.
std::vector<ExperimentSplit> ranking_splits(const CrossValidation& cv, int nsamples,
                                            const int* labels);

// Runs chains for folds[c] on `threads` worker threads; results in the
// order of folds. Progress goes to the observer as done_before + finished
// fits out of total_fits.
std::vector<ChainOutput> run_fold_chains(const ChainData& data,
                                         const std::vector<const Fold*>& folds,
                                         const std::vector<double>& grid, double tolerance,
                                         bool record_active, int threads, RunObserver& observer,
                                         long long done_before, long long total_fits);

// Combines the chains of find_counts, chains[e * k + f - 1] for experiment
// e (0-based) and fold f, into the ranking.
CountsResult combine_counts(const std::vector<double>& grid, int nsamples, int ngenes, int k,
                            const std::vector<ChainOutput>& chains);

// The first grid point with the smallest value (strictly smaller wins, so
// ties keep the lower index), 1-based; 0 when none is below the largest
// double.
int first_smallest(const std::vector<double>& values);

// Whether every gamma is 0 or above (NaN is not).
bool all_at_least_zero(const std::vector<double>& gammas);

// k is the one setting a run cannot do without: InvalidRun for k < 2.
void check_folds(int k);

// A seed word of zero or above would continue the stream from wherever the
// last draw left it instead of restarting it: InvalidRun names the setting.
void check_seed_word(int seed_word, const char* name);

}  // namespace brevane
