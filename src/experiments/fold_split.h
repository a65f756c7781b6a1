// Stratified random k-fold splits.
//
// Within each class the samples are ranked by one uniform deviate each
// (positives first) and consecutive rank blocks form the folds' test lists:
// folds 1..k-1 test P positives and N negatives each, fold k what is left.
#pragma once

#include <cstdint>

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

}  // namespace brevane
