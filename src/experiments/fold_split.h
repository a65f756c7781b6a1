// Stratified random k-fold splits.
//
// Within each class the samples are ranked by one uniform deviate each
// (positives first) and consecutive rank blocks form the folds' test lists:
// folds 1..k-1 test P positives and N negatives each, fold k what is left.
#pragma once

#include <cstdint>
#include <vector>

#include "experiments/run_types.h"
#include "numeric/one_based.h"

namespace brevane {

struct ClassLabels {
  OneBasedVector<int> y;  // +1 for the positive class (caller's label 1), -1 otherwise
  int npos = 0;
  int nneg = 0;
};

ClassLabels DeriveClassLabels(int nsamples, const int* labels);

struct FoldPlan {
  int k = 0;
  int nsamples = 0;
  int npos = 0, nneg = 0;
  int P = 0, N = 0;          // per-class test counts of folds 1..k-1
  int Plast = 0, Nlast = 0;  // per-class test counts of fold k
  int maxtest = 0;
  OneBasedVector<int> positives, negatives;  // sample numbers, ascending
  OneBasedVector<int> ntrain;                // [1..k]
  OneBasedMatrix<int> training;              // [1..k][1..nsamples]
  OneBasedMatrix<int> test;                  // [1..k][1..maxtest]
  OneBasedVector<float> positive_deviates, negative_deviates;
  OneBasedVector<std::uint32_t> positive_order, negative_order;

  int ntest(int fold) const { return nsamples - ntrain[fold]; }
};

// Needs k >= 2. A class without samples simply contributes no deviates and
// no list entries.
FoldPlan PrepareFoldPlan(int nsamples, const int* y, int k);

// Draws one experiment's split from the random stream (seed word *seed) and
// fills every fold's training and test list.
void DrawFoldSplit(FoldPlan& plan, int* seed);

// One experiment's balanced split of the samples with class labels
// y[1..nsamples] (+1 / -1) into k >= 2 folds. Each sample draws one deviate,
// in sample order; within each class the samples are ranked by deviate and
// dealt to the folds in turn, the class of sample 1 first and the other
// class continuing where it left off. So every fold tests the floor or the
// ceiling of its share of each class and of all samples (8 samples of a
// class in 5 folds: 2, 2, 2, 1, 1), and the split depends on the partition
// into classes alone, not on which class is called positive. Training and
// test lists are in ascending sample order, so a fit's sums run over the
// samples in the same order whichever class is positive.
void DrawBalancedSplit(int nsamples, const int* y, int k, int* seed, std::vector<Fold>* folds);

// The split a caller gives: fold_of[s - 1] (1..k) is the fold that tests
// sample s. Training and test lists are in ascending sample order, as
// DrawBalancedSplit leaves them. Throws InvalidRun unless fold_of has
// nsamples entries, each from 1 to k.
ExperimentSplit SplitFromFoldIds(int nsamples, const std::vector<int>& fold_of, int k);

}  // namespace brevane
