// The drivers compared on real and synthetic data sets: the literal form,
// Brevane on one and on all threads, and glmnet (run by glmnet_bench.R from
// the splits and grid written here).
#pragma once

#include <string>
#include <vector>

namespace bench {

// Runs the C++ side of the comparison on every data set in dir (the .bin
// files export_data.R writes, plus a synthetic one written here), or on the
// named ones, prints it and leaves per-data-set results, splits, grids and
// forward-selection plans in dir. Nonzero when two forms disagree.
int RunDriverComparison(const std::string& dir, const std::vector<std::string>& only = {});

// One findcounts run on one data set (threads workers, or the literal form),
// for profiling; prints its time.
int RunFindCounts(const std::string& dir, const std::string& name, int threads, bool literal);

// find_genes on one data set from find_counts' ranking, once per thread
// count; prints each time.
int RunFindGenes(const std::string& dir, const std::string& name,
                 const std::vector<int>& thread_counts);

// Time per coordinate step (wall time / steps) of one thread in the exact
// mode on one data set: a findcounts job of two experiments and find_genes
// from its ranking. ntrain is the typical training-list size (for the
// floor). False when the data set cannot be read.
struct StepCost {
  int ntrain = 0;
  double counts_ns = 0.0;
  double genes_ns = 0.0;
};
bool MeasureStepCost(const std::string& dir, const std::string& name, StepCost* cost);

// Writes the synthetic data set of the comparison into dir as synthetic.bin,
// for the R path's benchmark (r_path_bench.R).
int WriteSyntheticSet(const std::string& dir);

// The closing table: the C++ results and glmnet's, side by side.
int PrintReport(const std::string& dir);

}  // namespace bench
