// Runs on folds the caller gives: the splits are those folds, the same run
// as on drawn folds when they are the drawn ones, and every forward-selection
// step reuses them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "experiments/drivers.h"
#include "experiments/fold_split.h"
#include "experiments/forward_selection.h"
#include "fixtures.h"

namespace {

using fixtures::MakeProblem;

// Rows and labels are passed by pointer into the fixture, so p has to stay alive while the result
// is in use.
brevane::Problem AsProblem(fixtures::Problem& p) {
  return brevane::Problem{p.nsamples, p.ngenes, p.rows(), p.labels.data()};
}

brevane::CrossValidation Settings(int nexperiments, int k) {
  brevane::CrossValidation cv;
  cv.nexperiments = nexperiments;
  cv.gamma_min = 0.5;
  cv.gamma_max = 6.0;
  cv.ngammas = 5;
  cv.k = k;
  cv.balanced_folds = true;
  return cv;
}

// The fold that tests each sample, per experiment, as the caller gives them.
std::vector<std::vector<int>> FoldIds(const std::vector<brevane::ExperimentSplit>& splits,
                                      int nsamples) {
  // Inverts the splits: test lists hold 1-based sample numbers from element 1, while the result is
  // indexed from 0 and holds 1-based fold numbers. If the second fold's list starts with sample 4,
  // fold_of[3] becomes 2. A sample that no fold tests would keep 0, which is not a valid fold
  // number.
  std::vector<std::vector<int>> ids;
  for (const brevane::ExperimentSplit& split : splits) {
    std::vector<int> fold_of(static_cast<std::size_t>(nsamples), 0);
    for (std::size_t f = 0; f < split.size(); ++f)
      for (int i = 1; i <= split[f].ntest; ++i)
        fold_of[static_cast<std::size_t>(split[f].test[i] - 1)] = static_cast<int>(f) + 1;
    ids.push_back(fold_of);
  }
  return ids;
}

TEST(GivenFolds, SplitListsEachFoldsSamplesInAscendingOrder) {
  // Entry i belongs to sample i + 1, so fold 1 tests samples 2 and 6, fold 2 tests 1, 4 and 5, and
  // fold 3 tests 3 and 7. The 0 that opens each expected list is the unused slot.
  const std::vector<int> fold_of = {2, 1, 3, 2, 2, 1, 3};
  const brevane::ExperimentSplit split = brevane::SplitFromFoldIds(7, fold_of, 3);
  ASSERT_EQ(split.size(), 3u);
  EXPECT_EQ(split[0].test, (std::vector<int>{0, 2, 6}));
  EXPECT_EQ(split[0].training, (std::vector<int>{0, 1, 3, 4, 5, 7}));
  EXPECT_EQ(split[1].test, (std::vector<int>{0, 1, 4, 5}));
  EXPECT_EQ(split[2].ntest, 2);
  EXPECT_EQ(split[2].ntrain, 5);
  // Malformed folds do not reach the fits.
  EXPECT_THROW(brevane::SplitFromFoldIds(6, fold_of, 3), brevane::InvalidRun);
  // Fold numbers must lie in 1..k: 4 is past the last of three folds, and 0 in the next call is
  // below the first.
  EXPECT_THROW(brevane::SplitFromFoldIds(7, {2, 1, 4, 2, 2, 1, 3}, 3), brevane::InvalidRun);
  EXPECT_THROW(brevane::SplitFromFoldIds(7, {2, 1, 0, 2, 2, 1, 3}, 3), brevane::InvalidRun);
  brevane::CrossValidation cv = Settings(2, 3);
  // One fold list for two experiments is refused; each experiment needs its own.
  cv.fold_ids = {fold_of};
  EXPECT_THROW(brevane::given_splits(cv, 7), brevane::InvalidRun);
}

TEST(GivenFolds, TheDrawnFoldsGivenBackGiveBitwiseTheSameRanking) {
  fixtures::Problem p = MakeProblem(30, 60, 5, 17, 0.8);
  brevane::RunObserver quiet;
  const brevane::CrossValidation drawn = Settings(3, 4);
  brevane::CrossValidation given = drawn;
  // The arguments 4, 3 and true repeat k, nexperiments and balanced_folds of drawn. They must
  // change together with the Settings call, or the given folds would no longer be the ones the
  // first run draws.
  given.fold_ids =
      FoldIds(brevane::counts_splits(p.nsamples, p.labels.data(), 4, 3, drawn.counts_seed, true),
              p.nsamples);
  // Another seed word changes nothing once the folds are given.
  given.counts_seed = -99;
  const brevane::CountsResult a = brevane::find_counts(AsProblem(p), drawn, quiet);
  const brevane::CountsResult b = brevane::find_counts(AsProblem(p), given, quiet);
  EXPECT_EQ(a.counts, b.counts);
  EXPECT_EQ(a.order, b.order);
  // The sizes have to match before memcmp, which reads as many bytes from b as a holds. Comparing
  // bytes makes even a last-bit difference in an error fail.
  ASSERT_EQ(a.errors.size(), b.errors.size());
  EXPECT_EQ(0, std::memcmp(a.errors.data(), b.errors.data(), a.errors.size() * sizeof(double)));
  EXPECT_EQ(a.model_sizes, b.model_sizes);
}

TEST(GivenFolds, EveryForwardSelectionStepRunsOnTheGivenFolds) {
  fixtures::Problem p = MakeProblem(24, 30, 4, 5, 0.9);
  brevane::CrossValidation cv = Settings(2, 3);
  std::vector<int> first(24), second(24);
  for (int s = 0; s < 24; ++s) {
    // The two experiments get different folds of 8 samples each: first cycles 1, 2, 3, 1, ... and
    // second runs 1, 1, 2, 2, 3, 3, .... A step that used one experiment's folds for both would be
    // noticed.
    first[static_cast<std::size_t>(s)] = s % 3 + 1;
    second[static_cast<std::size_t>(s)] = (s / 2) % 3 + 1;
  }
  cv.fold_ids = {first, second};
  std::vector<brevane::RankingRow> rows;
  for (int g = 1; g <= 30; ++g) rows.push_back({g, g});
  brevane::ForwardSelection selection(AsProblem(p), cv, 3, rows);
  const std::vector<brevane::ExperimentSplit> expected = brevane::given_splits(cv, 24);
  for (int step = 1; step <= 3; ++step) {
    brevane::StepPlan plan;
    // No results are handed back between steps; the loop looks just at the splits each plan
    // carries.
    ASSERT_TRUE(selection.begin_step(&plan));
    ASSERT_EQ(plan.splits.size(), expected.size());
    for (std::size_t e = 0; e < expected.size(); ++e) {
      // Stops the test before the loop below could index a missing fold.
      ASSERT_EQ(plan.splits[e].size(), 3u);
      for (std::size_t f = 0; f < 3; ++f) {
        EXPECT_EQ(plan.splits[e][f].test, expected[e][f].test) << "step " << step;
        EXPECT_EQ(plan.splits[e][f].training, expected[e][f].training);
      }
    }
  }
}

}  // namespace
