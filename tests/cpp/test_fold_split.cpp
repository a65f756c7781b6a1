// Stratified fold splits: sizes, the worked layout and the split invariants.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "brevane.h"
#include "experiments/fold_split.h"
#include "experiments/run_types.h"

namespace {

// Slot 0 is a dummy 0, so samples count from 1. Without interleave all positives come first. With
// it, odd positions take positives and even ones negatives until one class runs out, and the other
// fills the rest: Labels(2, 3, true) gives +1, -1, +1, -1, -1 at positions 1 to 5.
std::vector<int> Labels(int npos, int nneg, bool interleave) {
  std::vector<int> labels(1, 0);
  int p = npos, n = nneg;
  while (p + n > 0) {
    if (p > 0 && (!interleave || labels.size() % 2 == 1 || n == 0)) {
      labels.push_back(1), --p;
    } else {
      labels.push_back(-1), --n;
    }
  }
  return labels;
}

TEST(FoldSplit, WorkedExample) {
  // Samples 1..4 positive, 5..10 negative, three folds.
  std::vector<int> y = Labels(4, 6, false);
  // The sizes are known before any draw. Each fold but the last tests 4 / 3 = 1 positive and 6 / 3
  // = 2 negatives; the last takes what remains, 4 - 2 * 1 = 2 and 6 - 2 * 2 = 2. Training sizes
  // are therefore 10 - 3 = 7 twice and 10 - 4 = 6.
  brevane::FoldPlan plan = brevane::PrepareFoldPlan(10, y.data(), 3);
  EXPECT_EQ(plan.P, 1);
  EXPECT_EQ(plan.N, 2);
  EXPECT_EQ(plan.Plast, 2);
  EXPECT_EQ(plan.Nlast, 2);
  EXPECT_EQ(plan.ntrain[1], 7);
  EXPECT_EQ(plan.ntrain[2], 7);
  EXPECT_EQ(plan.ntrain[3], 6);
  EXPECT_EQ(plan.maxtest, 4);
  int seed = -1;
  brevane::DrawFoldSplit(plan, &seed);
  // Maps a rank in the drawn order to a sample number: the order array gives a position within the
  // class list, and the class list gives the sample. The expected folds are written in ranks, so
  // they hold whatever order the seed produces.
  auto positive = [&](int rank) {
    return plan.positives[static_cast<int>(plan.positive_order[rank])];
  };
  auto negative = [&](int rank) {
    return plan.negatives[static_cast<int>(plan.negative_order[rank])];
  };
  const std::vector<std::vector<int>> expected_tests = {
      {positive(1), negative(1), negative(2)},
      {positive(2), negative(3), negative(4)},
      {positive(3), positive(4), negative(5), negative(6)},
  };
  for (int f = 1; f <= 3; ++f) {
    // The lists are 1-based, so the copy runs from element 1 up to and including element ntest(f).
    std::vector<int> test(plan.test[f] + 1, plan.test[f] + 1 + plan.ntest(f));
    EXPECT_EQ(test, expected_tests[f - 1]) << "fold " << f;
  }
  // Training lists: positives in rank order, then negatives in rank order.
  std::vector<int> train1(plan.training[1] + 1, plan.training[1] + 8);
  EXPECT_EQ(train1, (std::vector<int>{positive(2), positive(3), positive(4), negative(3),
                                      negative(4), negative(5), negative(6)}));
  // The first draw of the stream: 4 + 6 deviates, positives first.
  int replay = -1;
  // The negative word in replay restarts the process-wide stream, so these ten draws repeat the
  // ones DrawFoldSplit took from seed -1. The two loops must stay in this order, since the
  // positives' deviates come first in the stream.
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(plan.positive_deviates[i], ran1(&replay));
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(plan.negative_deviates[i], ran1(&replay));
}

TEST(FoldSplit, InvariantsOverClassSizesAndFoldCounts) {
  for (int npos = 0; npos <= 9; ++npos) {
    for (int nneg = 0; nneg <= 9; ++nneg) {
      // Going up to 12 folds exceeds either class size, which covers quotas of 0, and the 0 + 0
      // case covers a plan with no samples at all.
      for (int k = 2; k <= 12; k += 1) {
        for (bool interleave : {false, true}) {
          const int n = npos + nneg;
          std::vector<int> y = Labels(npos, nneg, interleave);
          brevane::FoldPlan plan = brevane::PrepareFoldPlan(n, y.data(), k);
          int seed = -7 - npos;
          // The second round draws into the same plan and goes on from the seed word the first one
          // left, so a list entry surviving from the first split would break the counts below.
          for (int experiment = 0; experiment < 2; ++experiment) {
            brevane::DrawFoldSplit(plan, &seed);
            std::vector<int> times_tested(n + 1, 0);
            for (int f = 1; f <= k; ++f) {
              // The last fold absorbs the whole remainder instead of sharing it out: 5 positives
              // in 3 folds are tested as 1, 1 and 3.
              const int want_pos = f < k ? npos / k : npos - (k - 1) * (npos / k);
              const int want_neg = f < k ? nneg / k : nneg - (k - 1) * (nneg / k);
              ASSERT_EQ(plan.ntest(f), want_pos + want_neg);
              // Counts a sample's appearances in the test and training lists together. Exactly one
              // for each sample means that the two lists are disjoint and leave nobody out.
              std::vector<int> seen(n + 1, 0);
              int test_pos = 0;
              bool negatives_started = false;
              for (int i = 1; i <= plan.ntest(f); ++i) {
                const int s = plan.test[f][i];
                ++seen[s], ++times_tested[s];
                if (y[s] == 1) {
                  ++test_pos;
                  ASSERT_FALSE(negatives_started) << "positives first";
                } else {
                  negatives_started = true;
                }
              }
              ASSERT_EQ(test_pos, want_pos);
              // The training list has its own positives-then-negatives order, so the flag starts
              // afresh.
              negatives_started = false;
              for (int i = 1; i <= plan.ntrain[f]; ++i) {
                const int s = plan.training[f][i];
                ++seen[s];
                if (y[s] == 1)
                  ASSERT_FALSE(negatives_started);
                else
                  negatives_started = true;
              }
              for (int s = 1; s <= n; ++s) ASSERT_EQ(seen[s], 1) << "fold " << f << " sample " << s;
            }
            // Across the folds the test lists must also partition the samples: each one is tested
            // once per experiment.
            for (int s = 1; s <= n; ++s) ASSERT_EQ(times_tested[s], 1);
          }
        }
      }
    }
  }
}

TEST(FoldSplit, OnlyLabelOneIsPositive) {
  // Element 0 is the unused slot, so the samples are 1, 0, 2, -1, 1, 7. Samples 1 and 5 are
  // positive; 0, 2 and 7 become -1 just as -1 itself does.
  const int labels[] = {0, 1, 0, 2, -1, 1, 7};
  brevane::ClassLabels classes = brevane::DeriveClassLabels(6, labels);
  EXPECT_EQ(classes.npos, 2);
  EXPECT_EQ(classes.nneg, 4);
  const int expected[] = {0, 1, -1, -1, -1, 1, -1};
  for (int s = 1; s <= 6; ++s) EXPECT_EQ(classes.y[s], expected[s]);
}

TEST(FoldSplit, MoreFoldsThanSamples) {
  std::vector<int> y = Labels(2, 3, true);
  brevane::FoldPlan plan = brevane::PrepareFoldPlan(5, y.data(), 7);
  // With 7 folds both quotas, 2 / 7 and 3 / 7, round down to 0. Folds 1 to 6 test nothing and
  // train on all 5 samples, while fold 7 tests all 5 and has an empty training list.
  for (int f = 1; f < 7; ++f) EXPECT_EQ(plan.ntrain[f], 5);
  EXPECT_EQ(plan.ntrain[7], 0);
  EXPECT_EQ(plan.maxtest, 5);
}

// Balanced splits: each fold tests the floor or the ceiling of its share of
// each class and of all samples; the lists partition the samples in
// ascending order; the draw takes one deviate per sample; and the folds are
// the same whichever class is positive.
TEST(BalancedSplit, SharesListsStreamAndCoding) {
  for (int npos = 1; npos <= 9; ++npos) {
    for (int nneg = 1; nneg <= 9; ++nneg) {
      for (int k = 2; k <= 7; ++k) {
        for (bool interleave : {false, true}) {
          const int n = npos + nneg;
          const std::vector<int> y = Labels(npos, nneg, interleave);
          std::vector<int> flipped(y);
          for (int s = 1; s <= n; ++s) flipped[s] = -y[s];
          int seed = -3 - k;
          // Both calls need the same negative word in a variable of their own: each then restarts
          // the shared stream and sees the same deviates, so a difference between the folds can
          // come only from the label coding.
          int flipped_seed = seed;
          std::vector<brevane::Fold> folds, flipped_folds;
          brevane::DrawBalancedSplit(n, y.data(), k, &seed, &folds);
          brevane::DrawBalancedSplit(n, flipped.data(), k, &flipped_seed, &flipped_folds);
          ASSERT_EQ(folds.size(), static_cast<std::size_t>(k));
          std::vector<int> times_tested(n + 1, 0);
          for (int f = 0; f < k; ++f) {
            const brevane::Fold& fold = folds[f];
            ASSERT_EQ(fold.test, flipped_folds[f].test) << "fold " << f + 1;
            ASSERT_EQ(fold.training, flipped_folds[f].training);
            ASSERT_EQ(fold.ntrain + fold.ntest, n);
            int test_pos = 0;
            for (int i = 1; i <= fold.ntest; ++i) {
              ++times_tested[fold.test[i]];
              if (y[fold.test[i]] == 1) ++test_pos;
            }
            // The second value is the ceiling in integer arithmetic: for 8 positives in 5 folds
            // the two are 1 and (8 + 4) / 5 = 2.
            EXPECT_TRUE(test_pos == npos / k || test_pos == (npos + k - 1) / k);
            const int test_neg = fold.ntest - test_pos;
            EXPECT_TRUE(test_neg == nneg / k || test_neg == (nneg + k - 1) / k);
            // The class bounds do not imply this one. With 3 positives and 3 negatives in 2 folds
            // they would allow tests of 2 + 2 and 1 + 1, but the total must be 3 in each.
            EXPECT_TRUE(fold.ntest == n / k || fold.ntest == (n + k - 1) / k);
            std::vector<int> all(fold.training.begin() + 1, fold.training.end());
            all.insert(all.end(), fold.test.begin() + 1, fold.test.end());
            // Order is checked on the lists themselves, before all is sorted for the partition
            // check.
            EXPECT_TRUE(std::is_sorted(fold.training.begin() + 1, fold.training.end()));
            EXPECT_TRUE(std::is_sorted(fold.test.begin() + 1, fold.test.end()));
            std::sort(all.begin(), all.end());
            for (int s = 1; s <= n; ++s) ASSERT_EQ(all[s - 1], s);
          }
          for (int s = 1; s <= n; ++s) ASSERT_EQ(times_tested[s], 1);
          // The stream moved on by exactly one deviate per sample.
          const float next = ran1(&seed);
          // Restarting here resets the process-wide stream, so next has to be drawn beforehand.
          // After n discarded deviates the reference draw equals next only if the split used n as
          // well.
          int reference = -3 - k;
          for (int s = 1; s <= n; ++s) ran1(&reference);
          EXPECT_EQ(next, ran1(&reference));
        }
      }
    }
  }
}

TEST(BalancedSplit, EightOfAClassInFiveFoldsSplitTwoTwoTwoOneOne) {
  const std::vector<int> y = Labels(8, 30, true);
  int seed = -11;
  std::vector<brevane::Fold> folds;
  // 8 positives in 5 folds leave a remainder of 3, so three folds test 2 and two test 1. Giving
  // the remainder to the last fold, as FoldPlan does, would yield 1, 1, 1, 1, 4.
  brevane::DrawBalancedSplit(38, y.data(), 5, &seed, &folds);
  std::vector<int> positives;
  for (const brevane::Fold& fold : folds)
    positives.push_back(static_cast<int>(
        std::count_if(fold.test.begin() + 1, fold.test.end(), [&](int s) { return y[s] == 1; })));
  // Sorting drops the fold numbers: the test fixes how many folds get an extra positive, not which
  // ones.
  std::sort(positives.begin(), positives.end());
  EXPECT_EQ(positives, (std::vector<int>{1, 1, 2, 2, 2}));
}

}  // namespace
