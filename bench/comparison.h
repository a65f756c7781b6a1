// The drivers compared on real and synthetic data sets: the literal form,
// Brevane on one and on all threads, and glmnet (run by glmnet_bench.R from
// the splits and grid written here).
#pragma once

#include <string>

namespace bench {

// Runs the C++ side of the comparison on every data set in dir (the .bin
// files export_data.R writes, plus a synthetic one written here), prints it
// and leaves per-data-set results, splits and grids in dir. Nonzero when the
// literal form and Brevane disagree.
int RunDriverComparison(const std::string& dir);

// One findcounts run on one data set (threads workers, or the literal form),
// for profiling; prints its time.
int RunFindCounts(const std::string& dir, const std::string& name, int threads, bool literal);

// Writes the synthetic data set of the comparison into dir as synthetic.bin,
// for the R path's benchmark (r_path_bench.R).
int WriteSyntheticSet(const std::string& dir);

// The closing table: the C++ results and glmnet's, side by side.
int PrintReport(const std::string& dir);

}  // namespace bench
