// The experiment drivers through their C entry points and their C++ interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "brevane.h"
#include "console_double.h"
#include "experiments/chain_runner.h"
#include "experiments/count_ranking.h"
#include "experiments/drivers.h"
#include "experiments/forward_selection.h"
#include "experiments/worker_thread.h"
#include "fixtures.h"
#include "heap_failure.h"

namespace {

using fixtures::MakeProblem;

// Caller-side matrices made with the library's own allocators.
struct IntMatrix {
  // Indexed as m[row][col] with both bounds inclusive, so one type serves the one-based ranking
  // tables and the selection tables whose rows start at 0.
  int** m;
  int nrl, nrh, ncl, nch;
  // The parameters, not the members, go to imatrix: m is declared first and so is initialised
  // before nrl, nrh, ncl and nch hold anything.
  IntMatrix(int nrl_, int nrh_, int ncl_, int nch_, int fill)
      : m(imatrix(nrl_, nrh_, ncl_, nch_)), nrl(nrl_), nrh(nrh_), ncl(ncl_), nch(nch_) {
    // The fill value marks untouched cells. Tests pass a number that no gene or count can take,
    // such as -7 or -1, and later tell written rows from unwritten ones by it.
    for (int r = nrl; r <= nrh; ++r)
      for (int c = ncl; c <= nch; ++c) m[r][c] = fill;
  }
  // The object owns m and must give back the same bounds it allocated with, which is why the
  // bounds are kept. Tests hand out m itself and keep the IntMatrix in scope until the call under
  // test has returned.
  ~IntMatrix() { free_imatrix(m, nrl, nrh, ncl, nch); }
};

// Sets the fields the C entry points also take as arguments, so a run through either interface can
// be given the same values. Seed words, frame, step rule, scoring and stop count keep their
// defaults; a test that needs others changes them on the returned object.
brevane::CrossValidation Settings(int nexperiments, double gmin, double gmax, int ngammas, int k,
                                  int threads = 1) {
  brevane::CrossValidation cv;
  cv.nexperiments = nexperiments;
  cv.gamma_min = gmin;
  cv.gamma_max = gmax;
  cv.ngammas = ngammas;
  cv.k = k;
  // The same tolerance that the direct findcounts and findgenes calls pass. The test that compares
  // printed lines with the recorded ones needs the two to agree.
  cv.tolerance = 1e-3;
  cv.threads = threads;
  return cv;
}

// Hands over pointers into the fixture instead of building new data, so p must outlive the use of
// the result. Samples and genes are one-based in both rows and labels.
brevane::Problem AsProblem(fixtures::Problem& p) {
  return brevane::Problem{p.nsamples, p.ngenes, p.rows(), p.labels.data()};
}

// Joins the printed pieces into one string. Two runs can then be compared for content and order of
// output, however the text was cut into print calls.
class Recorder : public brevane::RunObserver {
 public:
  std::string text;
  void print(const std::string& t) override { text += t; }
};

// Compares bit patterns, not values: 0.0 and -0.0 differ, and a NaN equals a NaN with the same
// bits. With == a NaN rate would never match itself. The empty test keeps memcmp away from the
// data pointer of an empty vector.
bool SameDoubles(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Compares two selections bit for bit, including the work counters. The ASSERT lines guard the
// indexed loops below them; a failed one leaves this helper but not the calling test, which goes
// on with its next check.
void ExpectSameSelection(const brevane::GenesResult& a, const brevane::GenesResult& b,
                         const std::string& where) {
  EXPECT_EQ(a.steps, b.steps) << where;
  ASSERT_EQ(a.error_sums.size(), b.error_sums.size()) << where;
  // Compared step by step so that a failure names the first step where the sums part, which is
  // where a search for the cause should begin.
  for (std::size_t m = 0; m < a.error_sums.size(); ++m)
    EXPECT_TRUE(SameDoubles(a.error_sums[m], b.error_sums[m])) << where << " step " << m + 1;
  EXPECT_TRUE(SameDoubles(a.step_rates, b.step_rates)) << where;
  EXPECT_EQ(a.best_grid_point, b.best_grid_point) << where;
  EXPECT_EQ(a.best_step, b.best_step) << where;
  // Scalars are wrapped in one-element or two-element vectors so that they get the same bitwise
  // comparison as the arrays, NaN included.
  EXPECT_TRUE(SameDoubles({a.best_gamma, a.best_rate}, {b.best_gamma, b.best_rate})) << where;
  EXPECT_TRUE(SameDoubles(a.step_se, b.step_se)) << where;
  ASSERT_EQ(a.fold_scores.size(), b.fold_scores.size()) << where;
  for (std::size_t m = 0; m < a.fold_scores.size(); ++m)
    EXPECT_TRUE(SameDoubles(a.fold_scores[m], b.fold_scores[m])) << where << " step " << m + 1;
  EXPECT_EQ(a.chosen_step, b.chosen_step) << where;
  EXPECT_TRUE(SameDoubles({a.chosen_gamma}, {b.chosen_gamma})) << where;
  EXPECT_EQ(a.stopped, b.stopped) << where;
  EXPECT_EQ(a.stop_step, b.stop_step) << where;
  EXPECT_EQ(a.has_final_model, b.has_final_model) << where;
  EXPECT_EQ(a.final_model.genes, b.final_model.genes) << where;
  EXPECT_TRUE(SameDoubles(a.final_model.weights, b.final_model.weights)) << where;
  EXPECT_EQ(a.final_model.active, b.final_model.active) << where;
  EXPECT_TRUE(SameDoubles({a.final_model.bias}, {b.final_model.bias})) << where;
  // Equal counters show that the two runs did the same work, not merely that they arrived at the
  // same answer by different paths.
  EXPECT_EQ(a.exp_calls, b.exp_calls) << where;
  EXPECT_EQ(a.coordinate_steps, b.coordinate_steps) << where;
}

// ------------------------------------------------------------ ranking

TEST(Ranking, RowsAscendByCountAndSkipUnselectedGenes) {
  std::vector<std::uint32_t> order;
  // Counts 0, 5, 2 belong to genes 1, 2, 3. Ascending order is gene 1 (0), gene 3 (2), gene 2 (5).
  // The rows drop gene 1 because its count is 0, while the order output still lists it first.
  const std::vector<brevane::RankingRow> rows = brevane::rank_by_count({0, 5, 2}, &order);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].gene, 3);
  EXPECT_EQ(rows[0].count, 2);
  EXPECT_EQ(rows[1].gene, 2);
  EXPECT_EQ(rows[1].count, 5);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 3, 2}));
}

// Two experiments of two folds on a grid of three points: the counts come
// from each experiment's best point, the persistence from that point to the
// end of the grid, and a chain that stopped early adds only what it ran.
TEST(Ranking, PersistenceCountsTheBestPointAndTheLargerPenalties) {
  std::vector<brevane::ChainOutput> chains(4);
  // Chains lie experiment by experiment, fold by fold: 0 and 1 are the first experiment, 2 and 3
  // the second. The first one's errors add up to 2+1, 1+1 and 1+2, so 3, 2, 3 and its best point
  // is 2.
  chains[0].misclassified = {2, 1, 1};
  chains[0].active_columns = {{1, 2, 3, 4}, {1, 2}, {1}};
  chains[1].misclassified = {1, 1, 2};
  chains[1].active_columns = {{2, 3}, {2, 3}, {2, 3}};
  // The second experiment's errors add up to 0, 2, 2, so its best point is 1. Chain 2 lists active
  // columns for that point alone, as a chain that stopped early does.
  chains[2].misclassified = {0, 1, 1};
  chains[2].active_columns = {{4}};
  chains[3].misclassified = {0, 1, 1};
  chains[3].active_columns = {{4}, {}, {}};
  const brevane::CountsResult result = brevane::combine_counts({0.5, 1.0, 1.5}, 4, 5, 2, chains);
  EXPECT_EQ(result.best_grid_point, (std::vector<int>{2, 1}));
  // Point 2 of the first experiment holds {1, 2} and {2, 3}, point 1 of the second holds {4} and
  // {4}: gene 2 and gene 4 count twice, genes 1 and 3 once, gene 5 never.
  EXPECT_EQ(result.counts, (std::vector<int>{1, 2, 1, 2, 0}));
  // From point 2 on, chain 0 adds gene 1 twice and gene 2 once, and chain 1 adds genes 2 and 3
  // twice each. That gives 2, 3, 2. Gene 4 gets one from chain 2 and one from chain 3, whose later
  // points are empty.
  EXPECT_EQ(result.persistence, (std::vector<int>{2, 3, 2, 2, 0}));
}

TEST(FindCounts, SeparatingGeneRanksLastWithEveryFoldAndUntouchedRowsStay) {
  fixtures::Problem p = MakeProblem(24, 12, 0, 5);
  // Gene 7 becomes 3 for one class and -3 for the other without noise, so any training fold that
  // has both classes is separated by this gene alone.
  for (int s = 1; s <= 24; ++s) p.X[s][7] = p.labels[s] == 1 ? 3.0 : -3.0;
  // -7 is neither a gene number nor a count, so a cell that still holds it was not written.
  IntMatrix ranking(1, 12, 1, 2, -7);
  findcounts(24, 12, 3, 2.0, 6.0, 3, 4, 1e-3, p.rows(), p.labels.data(), ranking.m);
  EXPECT_EQ(ranking.m[12][1], 7);
  // The highest possible count: 3 experiments of 4 folds give 12 fold models, and gene 7 is in
  // each of them.
  EXPECT_EQ(ranking.m[12][2], 3 * 4);
  int written = 0;
  for (int r = 1; r <= 12; ++r) {
    // Selected genes fill the table from the bottom up. Once a written row has been seen, no
    // untouched row may follow, and an untouched row must be untouched in both columns.
    if (ranking.m[r][1] == -7) {
      EXPECT_EQ(written, 0) << "unwritten rows come first";
      EXPECT_EQ(ranking.m[r][2], -7);
    } else {
      ++written;
    }
  }
  // A second call writes the same ranking.
  IntMatrix again(1, 12, 1, 2, -7);
  // Equal tables also show that the random stream is restarted by the call and does not carry on
  // from where the first call left it.
  findcounts(24, 12, 3, 2.0, 6.0, 3, 4, 1e-3, p.rows(), p.labels.data(), again.m);
  for (int r = 1; r <= 12; ++r)
    for (int c = 1; c <= 2; ++c) EXPECT_EQ(again.m[r][c], ranking.m[r][c]);
}

// Runs with nothing to fit must return normally and leave the caller's table as it was. The sample
// data stay the same in the three table cases; only the sizes passed in shrink to zero.
TEST(FindCounts, DegenerateRunsWriteNothingAndEndCleanly) {
  fixtures::Problem p = MakeProblem(10, 4, 2, 5);
  struct Case {
    const char* name;
    int nsamples, ngenes, nexperiments, ngammas;
  } cases[] = {
      {"no experiments", 10, 4, 0, 3},
      {"no grid", 10, 4, 2, 0},
      {"no samples", 0, 4, 2, 3},
  };
  for (const Case& c : cases) {
    // A new table for each case, so a write made by one case can't hide behind or be blamed on
    // another.
    IntMatrix ranking(1, 4, 1, 2, -7);
    findcounts(c.nsamples, c.ngenes, c.nexperiments, 0.5, 1.0, c.ngammas, 3, 1e-3, p.rows(),
               p.labels.data(), ranking.m);
    for (int r = 1; r <= 4; ++r) EXPECT_EQ(ranking.m[r][1], -7) << c.name;
  }
  // No genes, and one empty class, end without a crash.
  IntMatrix ranking(1, 1, 1, 2, -7);
  findcounts(10, 0, 2, 0.5, 1.0, 3, 3, 1e-3, p.rows(), p.labels.data(), ranking.m);
  // Eleven entries for ten samples, since labels are one-based and slot 0 is unused. With every
  // label 0 the positive class has no samples.
  std::vector<int> all_negative(11, 0);
  findcounts(10, 4, 2, 0.5, 1.0, 3, 3, 1e-3, p.rows(), all_negative.data(), ranking.m);
}

TEST(FindCounts, SameResultsForAnyThreadCount) {
  fixtures::Problem p = MakeProblem(30, 80, 6, 9, 0.8);
  brevane::RunObserver quiet;
  // The single-threaded run is the reference. The others must reproduce it exactly, so results may
  // not depend on which chain finishes first.
  const brevane::CountsResult one =
      brevane::find_counts(AsProblem(p), Settings(4, 1.0, 8.0, 6, 5, 1), quiet);
  for (int threads : {2, 7}) {
    const brevane::CountsResult many =
        brevane::find_counts(AsProblem(p), Settings(4, 1.0, 8.0, 6, 5, threads), quiet);
    EXPECT_EQ(many.counts, one.counts);
    EXPECT_EQ(many.order, one.order);
    // The size check must stop the test on failure, because memcmp below reads as many doubles
    // from many.errors as one.errors has.
    ASSERT_EQ(many.errors.size(), one.errors.size());
    EXPECT_EQ(
        0, std::memcmp(many.errors.data(), one.errors.data(), one.errors.size() * sizeof(double)));
    EXPECT_EQ(many.best_grid_point, one.best_grid_point);
    EXPECT_EQ(many.model_sizes, one.model_sizes);
  }
  // The fold models at each experiment's best grid point hold the counts.
  ASSERT_EQ(one.model_sizes.size(), 4u * 6u);
  // model_sizes holds 6 grid points per experiment, one experiment after another, and
  // best_grid_point is one-based. For experiment index 1 with best point 3 the entry is 1 * 6 + 3
  // - 1 = 8.
  long long at_best = 0;
  for (int e = 0; e < 4; ++e) at_best += one.model_sizes[e * 6 + one.best_grid_point[e] - 1];
  long long counted = 0;
  for (int count : one.counts) counted += count;
  EXPECT_EQ(at_best, counted);
  // Without a selected gene the equality above would hold as 0 = 0 and prove nothing.
  EXPECT_GT(counted, 0);
}

// A worker's chains reuse one model state and workspace, and every chain's
// screen reads centres and norms shared by all: on one thread every chain
// after the first runs in a reused state, on 16 threads (more than the 12
// chains) every chain in a fresh one. Gene counts below the thread count
// and past the screen's stretches of verdicts, none a multiple of a block.
TEST(FindCounts, ReusedStatesAndSharedScreenStatisticsKeepEveryThreadCountBitwise) {
  // Four experiments of three folds make the 12 chains. Five genes are fewer than 16 threads, and
  // 4109 leaves a remainder of 5 when divided by 8, so the last block is a short one.
  for (int ngenes : {5, 4109}) {
    fixtures::Problem p = MakeProblem(40, ngenes, 3, 17, 0.9);
    for (bool framed : {false, true}) {
      // Built anew for each mode, which also puts the thread count back to 1 for the reference run
      // after the loop below has raised it.
      brevane::CrossValidation cv = Settings(4, 0.4, 6.0, 6, 3);
      // The framed mode switches the solver as well as the centring, so the two passes cover two
      // different ways through the fits.
      if (framed) {
        cv.frame.center = true;
        cv.frame.solver = brevane::Solver::cyclic;
      }
      const std::string where =
          std::to_string(ngenes) + " genes, " + (framed ? "centred" : "exact");
      brevane::RunObserver quiet;
      const brevane::CountsResult one = brevane::find_counts(AsProblem(p), cv, quiet);
      long long counted = 0;
      for (int count : one.counts) counted += count;
      // Guards against a grid so strict that no gene is selected, where all thread counts would
      // agree trivially.
      EXPECT_GT(counted, 0) << where;
      for (int threads : {3, 16}) {
        cv.threads = threads;
        const brevane::CountsResult many = brevane::find_counts(AsProblem(p), cv, quiet);
        const std::string at = where + ", " + std::to_string(threads) + " threads";
        EXPECT_EQ(many.counts, one.counts) << at;
        EXPECT_EQ(many.order, one.order) << at;
        EXPECT_TRUE(SameDoubles(many.errors, one.errors)) << at;
        EXPECT_EQ(many.model_sizes, one.model_sizes) << at;
        // Work counters are summed over chains that run at the same time. Equality shows that no
        // chain is lost or counted twice and that a reused state does not change the number of
        // steps.
        EXPECT_EQ(many.exp_calls, one.exp_calls) << at;
        EXPECT_EQ(many.coordinate_steps, one.coordinate_steps) << at;
      }
    }
  }
}

// ---------------------------------------------------------- stop rule

TEST(StopRule, TableOfStepRates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A step is worse when its rate is above the best so far or above the step before; four worse
  // steps in a row stop the run. For 0.5, 0.4, 0.5, 0.5, 0.45, 0.6 the best is step 2. Step 5
  // improves on step 4 but is still above 0.4, so steps 3 to 6 count 1, 2, 3, 4 and the stop is 6.
  struct Case {
    const char* name;
    std::vector<double> rates;
    int stop_step;  // 0: never stops
    // One-based, and 0 when no step had a rate. A tie keeps the earlier step: with 0.3, 0.2, 0.2
    // the best stays step 2, although the tie does set the count of worse steps back to zero.
    int best_step;
  } cases[] = {
      {"earliest stop", {0.2, 0.3, 0.3, 0.4, 0.5}, 5, 1},
      {"stop after a later best", {0.5, 0.4, 0.5, 0.5, 0.45, 0.6}, 6, 2},
      {"a tie with the best resets the count", {0.2, 0.3, 0.2, 0.3, 0.4, 0.5, 0.6}, 7, 1},
      {"tie does not become best", {0.3, 0.2, 0.2, 0.25, 0.3, 0.3, 0.3}, 7, 2},
      {"one step", {0.4}, 0, 1},
      {"four steps cannot stop", {0.1, 0.5, 0.6, 0.7}, 0, 1},
      {"improving steps", {0.5, 0.4, 0.3, 0.2, 0.1, 0.05}, 0, 6},
      {"steps without a rate", {nan, nan, nan, nan, nan}, 0, 0},
  };
  for (const Case& c : cases) {
    // The selector carries state from step to step, so each table row needs its own, fed in order
    // and left alone once it has asked to stop.
    brevane::StepSelector selector;
    int stop = 0;
    for (std::size_t m = 0; m < c.rates.size() && stop == 0; ++m)
      if (selector.add_step(c.rates[m], 10.0 + m)) stop = static_cast<int>(m) + 1;
    EXPECT_EQ(stop, c.stop_step) << c.name;
    EXPECT_EQ(selector.best_step(), c.best_step) << c.name;
    // Step m + 1 was added with gamma 10 + m, so each gamma names its step: best step 2 must
    // report 11. Without a best step there is no gamma to check.
    if (c.best_step > 0) {
      EXPECT_EQ(selector.best_gamma(), 10.0 + c.best_step - 1) << c.name;
    }
  }
}

// ------------------------------------------------------- step choice

TEST(StepRule, StandardErrorOfTheFoldMeans) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // For each experiment the squared distances of the fold means from the overall mean are weighted
  // by fold size and divided by N * (k - 1), with N the sum of the sizes. These variances are
  // averaged over the experiments and the root is taken.
  struct Case {
    const char* name;
    // Error sums, not means, listed experiment by experiment and fold by fold, with sizes in the
    // same layout. In the empty-fold row the means are 1 and 3 about 8 / 4 = 2, so (2 + 2) / (4 *
    // 2) = 0.5 under the root; k stays 3.
    std::vector<double> sums;
    std::vector<int> sizes;
    int nexperiments, k;
    double se;
  } cases[] = {
      // Fold means 1 and 3 about 2: 2 * 1 + 2 * 1 over 4 * (2 - 1).
      {"one experiment", {2, 6}, {2, 2}, 1, 2, 1.0},
      // The second: means 3 and 1 about 1.5, (2.25 + 3 * 0.25) / 4 = 0.75.
      {"variances averaged over experiments", {2, 6, 3, 3}, {2, 2, 1, 3}, 2, 2, std::sqrt(0.875)},
      {"equal fold means", {1, 2, 3}, {2, 4, 6}, 1, 3, 0.0},
      // A fold without test samples weighs nothing; k still counts it.
      {"an empty fold", {2, 0, 6}, {2, 0, 2}, 1, 3, std::sqrt(0.5)},
      {"no experiments", {}, {}, 0, 3, nan},
  };
  for (const Case& c : cases) {
    const double se = brevane::step_standard_error(c.sums, c.sizes, c.nexperiments, c.k);
    // NaN compares unequal to everything, itself included, so the case without experiments needs
    // its own branch.
    if (std::isnan(c.se)) {
      EXPECT_TRUE(std::isnan(se)) << c.name;
    } else {
      EXPECT_DOUBLE_EQ(se, c.se) << c.name;
    }
  }
}

TEST(StepRule, TableOfChosenSteps) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The bound is the best step's score plus the best step's own error; the errors of other steps
  // play no part. In the first row it is 0.4 + 0.03 = 0.43, which lets in step 2 (0.42) and step 4
  // (0.41) and keeps out step 1 (0.5).
  struct Case {
    const char* name;
    // The values 0.25 and 0.5 are exact in binary, so the row about a score equal to the bound
    // really tests equality and not rounding. A NaN score or a NaN bound makes the comparison
    // false, which leaves the step out.
    std::vector<double> scores, se;
    int best_step;
    // The smallest step from 1 up to the best that lies within the bound. Steps after the best are
    // not looked at, and the best step itself is the fallback.
    int one_se_step;
    // Steps outside the bound do not end the search: with bound 0.4, step 2 at 0.45 is passed over
    // and step 3 at 0.38 is still taken.
    int largest_step;  // the largest step within one error, from the best on
  } cases[] = {
      {"an earlier step within one error", {0.5, 0.42, 0.4, 0.41}, {0, 0, 0.03, 0}, 3, 2, 4},
      {"the first step within wins", {0.41, 0.5, 0.4}, {0, 0, 0.02, 0}, 3, 1, 3},
      {"equal to the bound is within", {0.5, 0.25, 0.5}, {0, 0.25, 0}, 2, 1, 3},
      {"none within", {0.6, 0.5, 0.4, 0.5}, {0.5, 0.5, 0.05, 0}, 3, 3, 3},
      {"the best step first", {0.3, 0.35, 0.4}, {0.1, 0.1, 0.1}, 1, 1, 3},
      {"the last step within, past one outside", {0.3, 0.45, 0.38, 0.5}, {0.1, 0, 0, 0}, 1, 1, 3},
      {"later steps never count for the smallest", {0.6, 0.4, 0.41}, {0.01, 0.05, 0}, 2, 2, 3},
      {"earlier steps never count for the largest", {0.41, 0.4, 0.6}, {0, 0.02, 0}, 2, 1, 2},
      {"steps without a score never count", {nan, 0.405, 0.4, nan}, {nan, 0, 0.01, nan}, 3, 2, 3},
      {"without an error the best step", {0.401, 0.4, 0.4}, {0, nan, 0}, 2, 2, 2},
      {"no best step", {nan, nan}, {nan, nan}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Every step misclassifies some held-out sample: the adaptive rule is
    // the largest within one error.
    const std::vector<double> rates(c.scores.size(), 0.1);
    EXPECT_EQ(brevane::chosen_step(brevane::StepRule::kMinimum, c.scores, c.se, rates, c.best_step),
              c.best_step)
        << c.name;
    EXPECT_EQ(brevane::chosen_step(brevane::StepRule::kOneStandardError, c.scores, c.se, rates,
                                   c.best_step),
              c.one_se_step)
        << c.name;
    EXPECT_EQ(brevane::chosen_step(brevane::StepRule::kLargestWithinOneStandardError, c.scores,
                                   c.se, rates, c.best_step),
              c.largest_step)
        << c.name;
    EXPECT_EQ(brevane::chosen_step(brevane::StepRule::kAdaptiveOneStandardError, c.scores, c.se,
                                   rates, c.best_step),
              c.largest_step)
        << c.name;
  }
}

TEST(StepRule, AdaptiveRuleKeepsTheSmallestSeparatingStepWhenTheLowestSeparates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The adaptive rule first looks at the rate of the lowest-scoring step. If it is 0, the choice
  // is the smallest step up to it that is within the bound and also has rate 0. Otherwise, the
  // choice is the largest step within the bound, from the best on.
  struct Case {
    const char* name;
    // In the first row the bound is 0.43: step 1 is outside it, step 2 has score 0.42 and rate 0,
    // so 2 wins. A missing or NaN rate does not count as 0, so the row with one rate and best step
    // 2 falls to the largest step within, which is 3.
    std::vector<double> scores, se, rates;
    int best_step;
    int chosen;
  } cases[] = {
      {"the smallest separating step within one error",
       {0.5, 0.42, 0.4, 0.41, 0.405},
       {0, 0, 0.03, 0, 0},
       {0.2, 0, 0, 0, 0},
       3,
       2},
      {"a step within that misclassifies is passed over",
       {0.41, 0.42, 0.4, 0.41},
       {0, 0, 0.03, 0},
       {0.05, 0, 0, 0},
       3,
       2},
      {"no earlier step separates: the lowest",
       {0.41, 0.42, 0.4, 0.41},
       {0, 0, 0.03, 0},
       {0.05, 0.05, 0, 0},
       3,
       3},
      {"separating but outside the bound",
       {0.6, 0.5, 0.4, 0.41},
       {0, 0, 0.05, 0},
       {0, 0, 0, 0},
       3,
       3},
      {"the lowest misclassifies: the largest within",
       {0.42, 0.4, 0.41, 0.405},
       {0, 0.03, 0, 0},
       {0, 0.01, 0, 0},
       2,
       4},
      {"a step without a rate never separates",
       {0.41, 0.4, 0.405},
       {0, 0.03, 0},
       {nan, 0, 0},
       2,
       2},
      {"rates shorter than the steps", {0.41, 0.4, 0.405}, {0, 0.03, 0}, {0}, 2, 3},
      {"without an error the best step", {0.401, 0.4, 0.4}, {0, nan, 0}, {0, 0, 0}, 2, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(brevane::chosen_step(brevane::StepRule::kAdaptiveOneStandardError, c.scores, c.se,
                                   c.rates, c.best_step),
              c.chosen)
        << c.name;
  }
}

// ----------------------------------------------------------- findgenes

TEST(FindGenes, ExactLinesWhenNoGeneCarriesData) {
  // All-zero genes and equal classes: every fit is the zero model, every
  // decision value 0, every error 0: no step is ever worse.
  fixtures::Problem p = MakeProblem(8, 3, 0, 1);
  // With no data in the genes nothing can be learned, which makes the validation error exactly 0
  // and lets the printed text be written out by hand below.
  for (int s = 1; s <= 8; ++s)
    for (int g = 1; g <= 3; ++g) p.X[s][g] = 0.0;
  IntMatrix ranking(1, 3, 1, 2, 0);
  // Gene r gets count r, so gene 3 is at the top of the ranking and enters first, then 2, then 1.
  for (int r = 1; r <= 3; ++r) ranking.m[r][1] = r, ranking.m[r][2] = r;
  // Rows 0 to 3: one for each of the three steps and one more that is used for the final set when
  // the run stops.
  IntMatrix selected(0, 3, 1, 3, -1);
  // The console double keeps what was printed before, so it must be emptied for the comparison
  // with this call's output alone.
  console_double::clear();
  findgenes(8, 3, 2, 0.5, 1.5, 2, 2, 1e-3, 3, p.rows(), p.labels.data(), ranking.m, selected.m);
  // One step's output: both experiments, each with its two gamma values. Three steps repeat it
  // three times. No final model follows, since the stop rule has not fired.
  const std::string block =
      "\n\n######\nExpt 1 ::\ngamma 0.5\nvalidation error 0\n--\ngamma 1.5\nvalidation error "
      "0\n--\n\n\n######\nExpt 2 ::\ngamma 0.5\nvalidation error 0\n--\ngamma 1.5\nvalidation "
      "error 0\n--\n";
  EXPECT_EQ(console_double::printed(), block + block + block);
  // Row m - 1 holds step m's genes: the newest first, the top-ranked last.
  EXPECT_EQ(selected.m[0][1], 3);
  // Row 1 belongs to step 2, which puts gene 2 in front of gene 3. Adding at the front shifts the
  // earlier genes one column to the right.
  EXPECT_EQ(selected.m[1][1], 2);
  EXPECT_EQ(selected.m[1][2], 3);
  EXPECT_EQ(selected.m[2][1], 1);
  EXPECT_EQ(selected.m[2][2], 2);
  EXPECT_EQ(selected.m[2][3], 3);
  // Cells past a step's last gene keep the caller's value, and so does row 3, because a run that
  // does not stop writes no final row.
  EXPECT_EQ(selected.m[0][2], -1);
  EXPECT_EQ(selected.m[3][1], -1);
}

// Runs one problem through the C entry point and the C++ interface, then uses the structured
// result of the second to check the table and text written by the first.
TEST(FindGenes, StopsAndPrintsTheFinalModelOfItsResult) {
  // One separating gene on top, then pure noise genes that only hurt.
  fixtures::Problem p = MakeProblem(20, 9, 0, 17);
  // Gene 4 becomes plus or minus 1 by class with 0.6 times its old value kept as noise:
  // informative but not perfect.
  for (int s = 1; s <= 20; ++s) p.X[s][4] = (p.labels[s] == 1 ? 1.0 : -1.0) + 0.6 * p.X[s][4];
  IntMatrix ranking(1, 9, 1, 2, 0);
  // Gene 4 gets count 100 and the others their own number, so the order of entry is 4, 9, 8, 7, 6,
  // 5, 3, 2, 1.
  for (int r = 1; r <= 9; ++r) ranking.m[r][1] = r, ranking.m[r][2] = r == 4 ? 100 : r;
  IntMatrix selected(0, 9, 1, 9, -1);
  console_double::clear();
  findgenes(20, 9, 3, 0.05, 0.3, 3, 4, 1e-3, 9, p.rows(), p.labels.data(), ranking.m, selected.m);
  const std::string printed = console_double::printed();

  std::vector<brevane::RankingRow> rows;
  // Copies the same ranking into the form find_genes takes. The comparison of the two texts
  // depends on both runs seeing equal counts.
  for (int r = 1; r <= 9; ++r) rows.push_back({ranking.m[r][1], ranking.m[r][2]});
  Recorder recorder;
  const brevane::GenesResult result =
      brevane::find_genes(AsProblem(p), Settings(3, 0.05, 0.3, 3, 4), 9, rows, recorder);
  EXPECT_EQ(printed, recorder.text);
  // The checks below index by stop_step and best_step and look for a final block, so the test ends
  // here if the rule did not fire.
  ASSERT_TRUE(result.stopped);
  ASSERT_TRUE(result.has_final_model);
  const int stop = result.stop_step;
  // Steps are one-based while the vector starts at 0, hence the minus 1. The selected table has
  // the same shift for step rows, but its final row is stop_step itself, right after the last
  // step's row.
  const std::vector<int>& best_set = result.steps[result.best_step - 1];
  ASSERT_EQ(result.final_model.genes, best_set);
  for (std::size_t t = 0; t < best_set.size(); ++t) {
    EXPECT_EQ(selected.m[stop][t + 1], best_set[t]);  // the final row repeats the best set
    EXPECT_EQ(selected.m[result.best_step - 1][t + 1], best_set[t]);
  }
  // The final row is as long as the best set, not as long as the last step's set; the next cell
  // must still hold the fill value.
  EXPECT_EQ(selected.m[stop][best_set.size() + 1], -1);
  for (int r = stop + 1; r <= 9; ++r) EXPECT_EQ(selected.m[r][1], -1) << "row " << r;
  // Steps before the stop: each row is the one before with one more gene in front.
  for (int m = 2; m <= stop; ++m)
    for (int t = 2; t <= m; ++t) EXPECT_EQ(selected.m[m - 1][t], selected.m[m - 2][t - 1]);
  // The final block: header, one line per active gene in gene order, the negated bias.
  char head[64];
  // Built with %g from the result's own gamma, so the header search also checks the gamma that was
  // printed.
  std::snprintf(head, sizeof head, "\n\nFinal Model at gamma = %g\n", result.best_gamma);
  const std::size_t at = printed.rfind(head);
  ASSERT_NE(at, std::string::npos);
  std::string tail;
  for (int g = 1; g <= 9; ++g) {
    // Genes with zero weight have no line. active and weights are indexed from 0, while the
    // printed gene numbers start at 1.
    if (result.final_model.active[g - 1] == 0) continue;
    char line[64];
    std::snprintf(line, sizeof line, "%d %g\n", g, result.final_model.weights[g - 1]);
    tail += line;
  }
  char bias[64];
  // The printed sign is the opposite of the stored one. Code that reads the text back must turn it
  // round again.
  std::snprintf(bias, sizeof bias, "Bias %g\n", -result.final_model.bias);
  // The substring runs to the end of the output, so nothing may be printed after the bias line.
  EXPECT_EQ(printed.substr(at + std::strlen(head)), tail + bias);
  // A final model without active genes would make the comparison above check just the bias.
  EXPECT_NE(tail, "");
  // Every step printed its nexperiments blocks of ngammas gamma lines.
  std::size_t blocks = 0;
  for (std::size_t pos = printed.find("######"); pos != std::string::npos;
       pos = printed.find("######", pos + 1))
    ++blocks;
  // The count uses the stop step, not the 9 steps allowed: steps after the stop must leave no text
  // behind.
  EXPECT_EQ(blocks, 3u * stop);
}

TEST(FindGenes, CompactWorkingMatrixIsBitwiseTheFullWidthOne) {
  fixtures::Problem p = MakeProblem(26, 40, 5, 23, 0.7);
  std::vector<brevane::RankingRow> rows;
  // Counts lie between 0 and 10 for 40 genes, so many are tied and the order among ties matters.
  // Both runs must break ties in the same way to reach the same sets.
  for (int g = 1; g <= 40; ++g) rows.push_back({g, (g * 7) % 11});
  // A grid that begins at 0 also covers fits without a penalty, where genes are not held at zero
  // by it.
  for (double gmin : {0.0, 0.5}) {
    brevane::CrossValidation compact = Settings(2, gmin, 4.0, 4, 3);
    brevane::CrossValidation full = compact;
    // The single difference between the two settings, so any mismatch comes from the layout of the
    // working matrix.
    full.compact_working_matrix = false;
    Recorder a, b;
    const brevane::GenesResult ra = brevane::find_genes(AsProblem(p), compact, 12, rows, a);
    const brevane::GenesResult rb = brevane::find_genes(AsProblem(p), full, 12, rows, b);
    EXPECT_EQ(a.text, b.text);
    ExpectSameSelection(ra, rb, "gamma_min " + std::to_string(gmin));
  }
}

// The recorded text must match as well as the result, so lines have to come out in step order even
// when fits finish in another order.
TEST(FindGenes, SameLinesForAnyThreadCount) {
  fixtures::Problem p = MakeProblem(30, 25, 4, 41, 0.6);
  std::vector<brevane::RankingRow> rows;
  // Gene 1 gets the highest count, 24, and gene 25 gets 0, which leaves no ties.
  for (int g = 1; g <= 25; ++g) rows.push_back({g, 25 - g});
  Recorder one;
  const brevane::GenesResult r1 =
      brevane::find_genes(AsProblem(p), Settings(3, 0.5, 3.0, 4, 5, 1), 10, rows, one);
  for (int threads : {2, 5}) {
    Recorder many;
    const brevane::GenesResult rn =
        brevane::find_genes(AsProblem(p), Settings(3, 0.5, 3.0, 4, 5, threads), 10, rows, many);
    EXPECT_EQ(many.text, one.text);
    ExpectSameSelection(rn, r1, std::to_string(threads) + " threads");
  }
}

TEST(FindGenes, RankingsWithUnnamedGenesAndInvalidRows) {
  fixtures::Problem p = MakeProblem(12, 5, 2, 3);
  // Gene 2 is named twice (the last row counts), genes 1 and 5 by no row,
  // and rows naming 0 and 9 are skipped.
  const std::vector<brevane::RankingRow> rows = {{2, 50}, {0, 99}, {3, 4}, {9, 99}, {2, 7}, {4, 9}};
  brevane::RunObserver quiet;
  // With no experiments there are no fits and no errors, so no step can stop the run and the five
  // gene sets follow from the ranking alone.
  const brevane::GenesResult result =
      brevane::find_genes(AsProblem(p), Settings(0, 1.0, 1.0, 1, 2), 5, rows, quiet);
  // Counts 0, 7, 4, 9, 0: ascending order 1, 5, 3, 2, 4 (ties as the sort leaves them).
  ASSERT_EQ(result.steps.size(), 5u);
  EXPECT_EQ(result.steps[0], (std::vector<int>{4}));
  EXPECT_EQ(result.steps[1], (std::vector<int>{2, 4}));
  EXPECT_EQ(result.steps[2], (std::vector<int>{3, 2, 4}));
  // Genes 1 and 5 both have count 0 and their order is left to the sort, so just the size of the
  // last set is checked. The earlier sets hold the three genes with distinct counts.
  EXPECT_EQ(result.steps[4].size(), 5u);
}

// Covers maxgenes at or below 0 and above the number of genes, and runs without experiments or
// without a grid. None of them may reach a final model.
TEST(FindGenes, DegenerateSettingsEndQuietly) {
  fixtures::Problem p = MakeProblem(12, 5, 2, 3);
  IntMatrix ranking(1, 5, 1, 2, 0);
  for (int r = 1; r <= 5; ++r) ranking.m[r][1] = r, ranking.m[r][2] = r;
  struct Case {
    const char* name;
    int nexperiments, ngammas, maxgenes;
    bool prints;
    // Gene sets are written even when nothing is fitted: without experiments all 5 rows appear. A
    // maxgenes of 8 with 5 genes gives 5 rows, not 8.
    int rows_written;
  } cases[] = {
      {"maxgenes 0", 2, 2, 0, false, 0},          {"maxgenes -3", 2, 2, -3, false, 0},
      {"no experiments", 0, 2, 5, false, 5},      {"no grid", 2, 0, 5, true, 5},
      {"maxgenes past ngenes", 1, 1, 8, true, 5},
  };
  for (const Case& c : cases) {
    // At least 1, so that the table has a cell to check when maxgenes is 0 or negative.
    const int width = c.maxgenes > 0 ? c.maxgenes : 1;
    IntMatrix selected(0, width, 1, width, -1);
    console_double::clear();
    findgenes(12, 5, c.nexperiments, 0.5, 1.0, c.ngammas, 3, 1e-3, c.maxgenes, p.rows(),
              p.labels.data(), ranking.m, selected.m);
    // Without experiments nothing is printed. Without a grid the experiments still print, though
    // they have no gamma lines.
    EXPECT_EQ(!console_double::printed().empty(), c.prints) << c.name;
    EXPECT_EQ(console_double::printed().find("Final Model"), std::string::npos) << c.name;
    // A row counts as written when its first cell changed. The test goes both ways: rows below
    // rows_written must have changed and the others must not.
    for (int r = 0; r <= width; ++r)
      EXPECT_EQ(selected.m[r][1] != -1, r < c.rows_written) << c.name << " row " << r;
  }
}

// ---------------------------------------------------------- k below 2

TEST(DriversDeathTest, FoldCountBelowTwoEndsTheProcess) {
  fixtures::Problem p = MakeProblem(6, 2, 1, 3);
  IntMatrix ranking(1, 2, 1, 2, 0);
  IntMatrix selected(0, 2, 1, 2, 0);
  // EXPECT_EXIT runs each call in a child process, so the exit ends the child and the loop goes
  // on. The two patterns cover the whole message and differ by a comma, which belongs to
  // findgenes.
  for (int k : {1, 0, -4}) {
    // The process ends holding the caller's arrays, by design.
    EXPECT_EXIT((heap_failure::ignore_leaks(),
                 findcounts(6, 2, 1, 1.0, 2.0, 2, k, 1e-3, p.rows(), p.labels.data(), ranking.m)),
                ::testing::ExitedWithCode(1), "^For k-fold experiments ensure that k > 1\n$");
    EXPECT_EXIT((heap_failure::ignore_leaks(), findgenes(6, 2, 1, 1.0, 2.0, 2, k, 1e-3, 2, p.rows(),
                                                         p.labels.data(), ranking.m, selected.m)),
                ::testing::ExitedWithCode(1), "^For k-fold experiments, ensure that k > 1\n$");
  }
  brevane::RunObserver quiet;
  // The C++ interface reports the same mistake as an exception and leaves the process running;
  // ending it is left to the C entry points.
  EXPECT_THROW(brevane::find_counts(AsProblem(p), Settings(1, 1, 2, 2, 1), quiet),
               brevane::InvalidRun);
}

// Says no on the first poll and yes from the second on, so the interrupt comes after the run has
// already asked once and gone on.
class InterruptingObserver : public brevane::RunObserver {
 public:
  int polls = 0;
  bool interrupted() override { return ++polls > 1; }
};

TEST(Drivers, AnInterruptStopsTheRun) {
  // 50 experiments of 5 folds on 20 grid points are 5000 fits on 3000 genes, enough work for the
  // run to poll again before it is done.
  fixtures::Problem p = MakeProblem(60, 3000, 10, 3, 0.3);
  InterruptingObserver observer;
  EXPECT_THROW(brevane::find_counts(AsProblem(p), Settings(50, 0.1, 5.0, 20, 5, 2), observer),
               brevane::RunInterrupted);
}

}  // namespace

namespace {

// Throws as soon as some work is reported done, so the error arises while worker threads may still
// be busy with other chains.
class ThrowingObserver : public brevane::RunObserver {
 public:
  void progress(long long done, long long) override {
    if (done > 0) throw std::runtime_error("host error");
  }
};

TEST(Drivers, AnObserverErrorStopsTheWorkersAndComesBack) {
  fixtures::Problem p = MakeProblem(40, 500, 10, 3, 0.3);
  ThrowingObserver observer;
  // The exception must arrive with its own type, not wrapped or swallowed. Getting here at all
  // also shows that the workers were brought to an end, as a joinable std::thread that is
  // destroyed ends the program.
  EXPECT_THROW(brevane::find_counts(AsProblem(p), Settings(20, 0.1, 5.0, 10, 5, 3), observer),
               std::runtime_error);
}

}  // namespace

namespace {

// On finite data validation skips the genes with weight 0; the counts must be
// those of the full sum over every gene.
TEST(Drivers, SkippingZeroWeightsInValidationKeepsTheCounts) {
  fixtures::Problem p = MakeProblem(30, 60, 6, 12, 0.6);
  const std::vector<int> y = brevane::class_labels(30, p.labels.data());
  int seed = -3;
  // Two experiments of four folds, indexed first by experiment and then by fold. Both data sets
  // below are run on these same folds.
  const std::vector<brevane::ExperimentSplit> splits =
      brevane::draw_splits(30, p.labels.data(), 4, 2, &seed);
  brevane::CrossValidation cv = Settings(1, 0.2, 4.0, 8, 4);
  const std::vector<double> grid = brevane::gamma_grid(cv);
  // The last field is the finite flag. False makes validation sum over all 60 genes, whatever the
  // data hold.
  brevane::ChainData full{30, 60, p.rows(), y.data(), false};
  brevane::ChainData skipping = full;
  skipping.finite = brevane::all_finite(30, 60, p.rows());
  // If the data were not finite, both runs would take the full sum and the comparison would say
  // nothing about skipping.
  ASSERT_TRUE(skipping.finite);
  for (const brevane::ExperimentSplit& split : splits) {
    for (const brevane::Fold& fold : split) {
      const brevane::ChainOutput a = brevane::run_chain(full, fold, grid, 1e-3, true);
      const brevane::ChainOutput b = brevane::run_chain(skipping, fold, grid, 1e-3, true);
      EXPECT_EQ(a.misclassified, b.misclassified);
      // Active columns come from the fits, which the flag must not affect; equal counts alone
      // could hide a difference there.
      EXPECT_EQ(a.active_columns, b.active_columns);
    }
  }
  // Zero times infinity is NaN, so a gene with weight 0 does change the full sum once its value is
  // infinite. One such value must turn the shortcut off.
  p.X[3][5] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(brevane::all_finite(30, 60, p.rows()));
}

// --------------------------------------------------------- explicit grid

TEST(GammaGrid, AnExplicitGridIsTriedAsGivenAndTheEqualStepsStayTheDefault) {
  // Eight points from 1 to 8 give a step of exactly 1, and both ends must be the given limits
  // without rounding.
  brevane::CrossValidation cv = Settings(2, 1.0, 8.0, 8, 3);
  const std::vector<double> equal = brevane::gamma_grid(cv);
  ASSERT_EQ(equal.size(), 8u);
  EXPECT_EQ(equal.front(), 1.0);
  EXPECT_EQ(equal.back(), 8.0);
  // Neither sorted nor evenly spaced, and of another length than ngammas: the list must come back
  // as it is, ahead of the range settings.
  cv.gammas = {6.0, 0.25, 3.0};
  EXPECT_EQ(brevane::gamma_grid(cv), cv.gammas);
}

TEST(GammaGrid, TheEqualStepGridGivenExplicitlyGivesBitwiseTheSameRuns) {
  fixtures::Problem p = MakeProblem(30, 60, 5, 17, 0.7);
  brevane::RunObserver quiet;
  const brevane::CrossValidation derived = Settings(3, 0.5, 6.0, 5, 4, 2);
  // The range 99 to 100 with one point is far from the derived grid. If any part of the run still
  // read these fields instead of the list, the results would differ.
  brevane::CrossValidation given = Settings(3, 99.0, 100.0, 1, 4, 2);
  given.gammas = brevane::gamma_grid(derived);
  const brevane::CountsResult a = brevane::find_counts(AsProblem(p), derived, quiet);
  const brevane::CountsResult b = brevane::find_counts(AsProblem(p), given, quiet);
  EXPECT_EQ(b.grid, a.grid);
  EXPECT_EQ(b.counts, a.counts);
  EXPECT_EQ(0, std::memcmp(a.errors.data(), b.errors.data(), a.errors.size() * sizeof(double)));
  std::vector<brevane::RankingRow> rows;
  // Genes that were never selected get a row too, with count 0; counts start at index 0 for gene
  // 1.
  for (int g = 1; g <= 60; ++g) rows.push_back({g, a.counts[static_cast<std::size_t>(g - 1)]});
  Recorder ra, rb;
  const brevane::GenesResult ga = brevane::find_genes(AsProblem(p), derived, 12, rows, ra);
  const brevane::GenesResult gb = brevane::find_genes(AsProblem(p), given, 12, rows, rb);
  EXPECT_EQ(ra.text, rb.text);
  ExpectSameSelection(ga, gb, "the grid given");

  // A descending grid is another run: its own grid, warm-started downwards.
  brevane::CrossValidation descending = derived;
  // The same points in reverse. Fits start from the previous point's solution, so the errors need
  // not match those of the ascending run; the grid and the number of errors are what must agree.
  descending.gammas.assign(a.grid.rbegin(), a.grid.rend());
  const brevane::CountsResult c = brevane::find_counts(AsProblem(p), descending, quiet);
  EXPECT_EQ(c.grid, descending.gammas);
  EXPECT_EQ(c.errors.size(), a.errors.size());
}

}  // namespace

namespace {

// A problem whose one separating gene stands at position `signal_rank` from
// the top of the ranking, below and above it noise genes that only hurt.
struct RankedProblem {
  // Owns the data that the later AsProblem calls point into, so it has to stay alive while a run
  // uses them.
  fixtures::Problem p;
  std::vector<brevane::RankingRow> rows;
};

// signal_rank is counted from the top, starting at 1, and must not exceed ngenes. The seed fixes
// the data, so a case in a table always gives the same stop step.
RankedProblem SignalAtRank(int nsamples, int ngenes, int signal_rank, std::uint64_t seed) {
  RankedProblem r{MakeProblem(nsamples, ngenes, 0, seed), {}};
  const int signal_gene = 2;
  for (int s = 1; s <= nsamples; ++s)
    r.p.X[s][signal_gene] = (r.p.labels[s] == 1 ? 1.0 : -1.0) + 0.6 * r.p.X[s][signal_gene];
  // Gene g's count puts it at a fixed place: the signal gene signal_rank-th from the top.
  std::vector<int> by_place;
  // Lists the noise genes from the lowest place to the highest in order of their number, leaving
  // the signal gene out for now.
  for (int g = 1; g <= ngenes; ++g)
    if (g != signal_gene) by_place.push_back(g);
  // Counts back from the end because the end is the top. With 5 genes and rank 2 the list 1, 3, 4,
  // 5 becomes 1, 3, 4, 2, 5.
  by_place.insert(by_place.end() - (signal_rank - 1), signal_gene);
  // Counts are place + 1, so they are distinct and the order has no ties. In that example gene 2
  // gets count 4 and gene 5 count 5.
  for (int place = 0; place < ngenes; ++place) r.rows.push_back({by_place[place], place + 1});
  return r;
}

// Keeps the printed text of Recorder and adds the progress reports in the order they came, so a
// test can check that they rise and where they end.
class ProgressRecorder : public Recorder {
 public:
  std::vector<std::pair<long long, long long>> reports;
  void progress(long long done, long long total) override { reports.push_back({done, total}); }
};

// Steps run ahead give what one step after another gives: the same results,
// the same lines in the same order, and progress that only counts scored
// steps (never backwards, never past the total, ending where the step-by-step
// run ends).
TEST(FindGenes, StepsAheadAreBitwiseStepByStep) {
  // Varies where the stop falls, because the step at which unfinished later steps are dropped is
  // where running ahead could differ from running in order.
  struct Case {
    const char* name;
    int signal_rank;
    std::uint64_t seed;
    int nexperiments, maxgenes;
    bool compact;
    // Needs at least four worse steps after the first, so 5 is the earliest value and a run of 4
    // genes can't stop.
    int stop_step;  // in the step-by-step run; 0: the rule never fires
  } cases[] = {
      {"earliest stop", 1, 17, 3, 16, true, 5},
      {"stop at 6", 2, 5, 3, 16, true, 6},
      {"stop at 7", 3, 17, 3, 16, true, 7},
      {"stop at 8, full width", 1, 9, 3, 16, false, 8},
      {"stop at 9", 3, 5, 3, 16, true, 9},
      {"never stops", 6, 17, 3, 16, true, 0},
      {"too few steps to stop", 1, 17, 3, 4, true, 0},
      {"no experiments", 1, 17, 0, 16, true, 0},
  };
  for (const Case& c : cases)
    for (brevane::StepRule rule :
         {brevane::StepRule::kMinimum, brevane::StepRule::kOneStandardError,
          brevane::StepRule::kLargestWithinOneStandardError}) {
      // The data and settings are rebuilt for each rule, so the step-by-step reference runs with
      // the default of one thread.
      RankedProblem r = SignalAtRank(24, 16, c.signal_rank, c.seed);
      brevane::CrossValidation cv = Settings(c.nexperiments, 0.05, 0.3, 3, 4);
      cv.compact_working_matrix = c.compact;
      cv.step_rule = rule;
      cv.steps_ahead = false;
      ProgressRecorder stepwise;
      const brevane::GenesResult expected =
          brevane::find_genes(AsProblem(r.p), cv, c.maxgenes, r.rows, stepwise);
      // Pins the place of the stop. If the data ever changed, the case would no longer test what
      // its name says, and the comparison below would not notice.
      ASSERT_EQ(expected.stop_step, c.stop_step) << c.name;
      // Every step's fits, and those of the steps that were scored.
      const long long fits_per_step = c.nexperiments * 4 * 3;
      // With 3 experiments, 4 folds and 3 grid points a step has 36 fits and 16 steps have 576. A
      // stop at step 5 leaves 5 * 36 = 180 as the last report.
      const long long total = c.maxgenes * fits_per_step;
      const long long scored = static_cast<long long>(expected.steps.size()) * fits_per_step;
      // Without experiments there are no fits, and the step-by-step run is not required to report
      // any progress.
      if (c.nexperiments > 0) {
        ASSERT_FALSE(stepwise.reports.empty()) << c.name;
        EXPECT_EQ(stepwise.reports.back(), std::make_pair(scored, total)) << c.name;
      }
      // One thread is included on purpose: the schedule with steps ahead must work without a
      // second worker.
      for (int threads : {1, 2, 3, 8}) {
        const std::string where = std::string(c.name) + ", " + std::to_string(threads) + " threads";
        cv.threads = threads;
        cv.steps_ahead = true;
        ProgressRecorder ahead;
        const brevane::GenesResult result =
            brevane::find_genes(AsProblem(r.p), cv, c.maxgenes, r.rows, ahead);
        ExpectSameSelection(result, expected, where);
        EXPECT_EQ(ahead.text, stepwise.text) << where;
        ASSERT_FALSE(ahead.reports.empty()) << where;
        for (std::size_t i = 0; i < ahead.reports.size(); ++i) {
          EXPECT_EQ(ahead.reports[i].second, total) << where;
          EXPECT_LE(ahead.reports[i].first, total) << where;
          if (i > 0) {
            EXPECT_GE(ahead.reports[i].first, ahead.reports[i - 1].first) << where;
          }
        }
        // Steps started beyond the stop may have done fits, but these must not show in the last
        // report.
        EXPECT_EQ(ahead.reports.back().first, scored) << where;
      }
    }
}

// A gene set fitted on all samples is the selection's final model, bitwise,
// in the exact and in the centred frame; a gene outside the problem is
// refused.
TEST(FindGenes, FittingTheBestSetGivesTheFinalModel) {
  RankedProblem r = SignalAtRank(24, 16, 2, 5);
  // The centred frame shifts the columns before the fit, and the fit of a given gene set has to
  // apply the same shift to arrive at the same bits.
  for (bool center : {false, true}) {
    brevane::CrossValidation cv = Settings(3, 0.05, 0.3, 3, 4);
    cv.frame.center = center;
    brevane::RunObserver quiet;
    const brevane::GenesResult run = brevane::find_genes(AsProblem(r.p), cv, 16, r.rows, quiet);
    ASSERT_TRUE(run.has_final_model);
    const brevane::FinalModel& expected = run.final_model;
    // Takes just the gene list and the gamma from the run, so equal weights show that the final
    // model depends on nothing else from the selection.
    const brevane::FinalModel fitted = brevane::fit_gene_set(
        AsProblem(r.p), expected.genes, run.best_gamma, cv.tolerance, cv.frame, quiet);
    EXPECT_EQ(fitted.genes, expected.genes);
    EXPECT_TRUE(SameDoubles(fitted.weights, expected.weights)) << center;
    EXPECT_EQ(fitted.active, expected.active);
    EXPECT_TRUE(SameDoubles({fitted.bias, fitted.gamma}, {expected.bias, expected.gamma}));
    // The fit that steps ahead run on a thread of their own, with a stop
    // flag instead of the observer, is the same fit.
    const std::vector<int> columns =
        brevane::gene_set_columns(16, expected.genes, cv.compact_working_matrix);
    // A flag that is never raised, so this fit runs to its end.
    const std::atomic<bool> keep_going{false};
    const brevane::FinalModel ahead = brevane::fit_columns_on_all_samples(
        AsProblem(r.p), columns, run.best_gamma, cv.tolerance,
        brevane::column_frame(AsProblem(r.p), cv.frame), keep_going);
    EXPECT_TRUE(SameDoubles(ahead.weights, expected.weights)) << center;
    EXPECT_EQ(ahead.active, expected.active);
    EXPECT_TRUE(SameDoubles({ahead.bias}, {expected.bias}));
  }
  brevane::RunObserver quiet;
  // The problem has 16 genes, so 17 is the first number outside. Gene 3 is valid, which shows that
  // one bad gene is enough for the refusal.
  EXPECT_THROW(brevane::fit_gene_set(AsProblem(r.p), {3, 17}, 0.1, 1e-3, {}, quiet),
               brevane::InvalidRun);
}

// Interrupts at different points of a run (before any fit ends, within the
// first step, with steps scored and later ones running): the run ends in
// RunInterrupted with every worker joined and every step released (the
// sanitizer build checks the release).
TEST(FindGenes, AnInterruptStopsStepsAhead) {
  RankedProblem r = SignalAtRank(40, 60, 3, 11);
  brevane::CrossValidation cv = Settings(6, 0.01, 2.0, 10, 5);
  const long long fits_per_step = 6 * 5 * 10;
  brevane::RunObserver quiet;
  // Uninterrupted, the run scores more steps than the latest interrupt waits for.
  ASSERT_GE(brevane::find_genes(AsProblem(r.p), cv, 12, r.rows, quiet).steps.size(), 4u);
  // Links the two hooks: progress stores how many fits are done and interrupted compares this with
  // the limit. With limit 0 the first poll already says yes, before any fit has been reported.
  class InterruptAfter : public brevane::RunObserver {
   public:
    explicit InterruptAfter(long long fits) : fits_(fits) {}
    void progress(long long done, long long) override { done_ = done; }
    bool interrupted() override { return done_ >= fits_; }

   private:
    long long fits_, done_ = 0;
  };
  for (int threads : {1, 3}) {
    // A step has 300 fits, so the limits are 0, 150 and 750. The last is two and a half steps; the
    // four steps asserted above amount to 1200 fits and leave room for it.
    for (long long fits : {0LL, fits_per_step / 2, 5 * fits_per_step / 2}) {
      cv.threads = threads;
      InterruptAfter observer(fits);
      EXPECT_THROW(brevane::find_genes(AsProblem(r.p), cv, 12, r.rows, observer),
                   brevane::RunInterrupted)
          << threads << " threads, after " << fits << " fits";
    }
  }
}

// A sequence of batches that checks the order it sees and what ran.
class CheckedBatches : public brevane::BatchSequence {
 public:
  // Batches are numbered from 0. A last_batch of -1 never matches, so the sequence runs to its
  // end, and a failing_batch of -1 means that no chain throws.
  CheckedBatches(int nbatches, int nchains, int last_batch, int failing_batch)
      : nbatches_(nbatches),
        nchains_(nchains),
        last_batch_(last_batch),
        failing_batch_(failing_batch) {}

  bool plan_next(brevane::ChainBatch* batch) override {
    if (planned == nbatches_) return false;
    const int b = planned++;
    // Each batch's marks live in a heap vector of their own. Workers keep a pointer to it, which
    // must stay valid when ran_ grows as further batches are planned.
    ran_.emplace_back(new std::vector<int>(static_cast<std::size_t>(nchains_), 0));
    std::vector<int>* ran = ran_.back().get();
    batch->nchains = nchains_;
    // b and the pointer are captured by value because the function runs after plan_next has
    // returned. Each chain writes its own int, so chains of one batch can run at the same time
    // without a lock.
    batch->run = [this, b, ran](int chain, const std::atomic<bool>&) {
      if (b == failing_batch_) throw std::runtime_error("chain failed");
      (*ran)[static_cast<std::size_t>(chain)] = 1;
    };
    // planned was raised above, so the difference includes the batch being planned now. The
    // highest value is kept for comparison with the limit.
    most_in_flight = std::max(most_in_flight, planned - taken);
    return true;
  }

  // Checks that the batch now being taken has finished: each of its chains must have left a 1. A
  // batch without chains passes, as 0 equals 0.
  bool take_next() override {
    const std::vector<int>& ran = *ran_[static_cast<std::size_t>(taken)];
    all_ran_when_taken = all_ran_when_taken &&
                         std::count(ran.begin(), ran.end(), 1) == static_cast<long>(ran.size());
    // Compares the old value and then counts the take. With last_batch 4 the fifth take returns
    // true, and taken is then 5.
    return taken++ == last_batch_;
  }

  void after_last() override {
    // Counted rather than flagged, so a second call would show. The number of takes at that moment
    // tells whether the closing came after the last one.
    ++closings;
    taken_before_closing = taken;
  }

  int planned = 0, taken = 0, most_in_flight = 0;
  int closings = 0, taken_before_closing = -1;
  bool all_ran_when_taken = true;

 private:
  int nbatches_, nchains_, last_batch_, failing_batch_;
  std::vector<std::unique_ptr<std::vector<int>>> ran_;
};

TEST(BatchesAhead, TakenInOrderBoundedAndFailuresOnlyOfTakenBatches) {
  struct Case {
    const char* name;
    int nbatches, nchains, last_batch, failing_batch;
    // With a failure in batch 2 just batches 0 and 1 are taken. With the failure in batch 5 and
    // the stop at batch 4 the failing one is never taken, so its error must not come out.
    int taken;  // batches taken before the run ends
    bool fails;
  } cases[] = {
      {"every batch", 9, 5, -1, -1, 9, false},
      {"batches without chains", 4, 0, -1, -1, 4, false},
      {"the stop abandons the rest", 30, 3, 4, -1, 5, false},
      {"a failure past the stop is dropped", 30, 3, 4, 5, 5, false},
      {"a failure before the stop comes back", 30, 3, 4, 2, 2, true},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 2, 5}) {
      for (int max_in_flight : {1, 3}) {
        const std::string where = std::string(c.name) + ", " + std::to_string(threads) +
                                  " threads, " + std::to_string(max_in_flight) + " in flight";
        CheckedBatches batches(c.nbatches, c.nchains, c.last_batch, c.failing_batch);
        ProgressRecorder progress;
        bool failed = false;
        try {
          // The last two arguments are the progress units per chain and the overall total, 10 for
          // each chain. A stop after 5 batches of 3 chains ends at 150 of 900.
          EXPECT_TRUE(brevane::run_batches_ahead(batches, threads, max_in_flight, progress, 10,
                                                 10LL * c.nbatches * c.nchains));
        } catch (const std::runtime_error&) {
          failed = true;
        }
        EXPECT_EQ(failed, c.fails) << where;
        EXPECT_EQ(batches.taken, c.taken) << where;
        EXPECT_TRUE(batches.all_ran_when_taken) << where;
        // Two limits: the number of batches open at any moment, and the number planned in all. The
        // second shows that planning ends with the stop and does not run on through the 30
        // batches.
        EXPECT_LE(batches.most_in_flight, max_in_flight) << where;
        EXPECT_LE(batches.planned, c.taken + max_in_flight) << where;
        // The closing work runs once, after the last take, unless the run failed.
        EXPECT_EQ(batches.closings, c.fails ? 0 : 1) << where;
        // After a failure there was no closing, so taken_before_closing still has its starting
        // value of -1.
        if (!c.fails) {
          EXPECT_EQ(batches.taken_before_closing, c.taken) << where;
        }
        if (!c.fails && !progress.reports.empty()) {
          EXPECT_EQ(progress.reports.back().first, 10LL * c.taken * c.nchains) << where;
        }
      }
    }
  }
}

// Throws on the third take, before the base class counts it, so taken stays at 2. This is an error
// in the calling code and not in a chain, and its type differs from the one the chains throw.
class ThrowingTake : public CheckedBatches {
 public:
  ThrowingTake() : CheckedBatches(6, 4, -1, -1) {}
  bool take_next() override {
    if (taken == 2) throw std::logic_error("host error");
    return CheckedBatches::take_next();
  }
};

TEST(BatchesAhead, AnErrorWhileTakingStopsTheWorkersAndComesBack) {
  ThrowingTake batches;
  brevane::RunObserver quiet;
  EXPECT_THROW(brevane::run_batches_ahead(batches, 3, 2, quiet, 1, 24), std::logic_error);
  EXPECT_EQ(batches.taken, 2);
  // The closing work belongs to a run that came to its regular end, so an error while taking
  // leaves it out.
  EXPECT_EQ(batches.closings, 0);
}

// Compares the sample lists in order, so the same fold listed in another order counts as
// different. The inner loop goes by the folds of a, so both sides must have been drawn with the
// same k.
bool SameSplits(const std::vector<brevane::ExperimentSplit>& a,
                const std::vector<brevane::ExperimentSplit>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t e = 0; e < a.size(); ++e)
    for (std::size_t f = 0; f < a[e].size(); ++f)
      if (a[e][f].training != b[e][f].training || a[e][f].test != b[e][f].test) return false;
  return true;
}

// The default seed words are those of the C entry points; other negative
// words give other splits, reproducibly, in both drivers.
TEST(Drivers, SeedWordsChooseTheSplits) {
  fixtures::Problem p = MakeProblem(30, 40, 5, 21, 0.7);
  const brevane::CrossValidation defaults = Settings(3, 0.5, 6.0, 5, 5);
  // Pins the defaults: -2 for the counts and -1 for the genes. Different words give the two
  // drivers different splits of the same samples.
  EXPECT_EQ(defaults.counts_seed, -2);
  EXPECT_EQ(defaults.genes_seed, -1);
  // draw_splits takes the seed by address, so it needs a variable. The same holds for minus_one
  // and minus_eight below.
  int minus_two = -2;
  EXPECT_TRUE(SameSplits(brevane::counts_splits(30, p.labels.data(), 5, 3),
                         brevane::draw_splits(30, p.labels.data(), 5, 3, &minus_two)));
  EXPECT_FALSE(SameSplits(brevane::counts_splits(30, p.labels.data(), 5, 3),
                          brevane::counts_splits(30, p.labels.data(), 5, 3, -7)));
  EXPECT_TRUE(SameSplits(brevane::counts_splits(30, p.labels.data(), 5, 3, -7),
                         brevane::counts_splits(30, p.labels.data(), 5, 3, -7)));

  brevane::RunObserver quiet;
  brevane::CrossValidation other = defaults;
  other.counts_seed = -7;
  other.genes_seed = -8;
  const brevane::CountsResult c1 = brevane::find_counts(AsProblem(p), defaults, quiet);
  const brevane::CountsResult c2 = brevane::find_counts(AsProblem(p), other, quiet);
  const brevane::CountsResult c3 = brevane::find_counts(AsProblem(p), other, quiet);
  // Other splits should give other errors, while the repeated run with the same word must give
  // equal ones. Together they show that the word is used and that nothing else random comes in.
  EXPECT_NE(c1.errors, c2.errors);
  EXPECT_EQ(c2.errors, c3.errors);
  EXPECT_EQ(c2.counts, c3.counts);

  // find_genes draws its first step's splits from genes_seed.
  std::vector<brevane::RankingRow> rows;
  for (int g = 1; g <= 40; ++g) rows.push_back({g, g});
  // Uses the step interface directly, since the splits of a step are found in its plan and a
  // finished GenesResult is not needed to compare them.
  brevane::ForwardSelection a(AsProblem(p), defaults, 3, rows);
  brevane::ForwardSelection b(AsProblem(p), other, 3, rows);
  brevane::StepPlan plan_a, plan_b;
  ASSERT_TRUE(a.begin_step(&plan_a));
  ASSERT_TRUE(b.begin_step(&plan_b));
  int minus_one = -1, minus_eight = -8;
  EXPECT_TRUE(
      SameSplits(plan_a.splits, brevane::draw_splits(30, p.labels.data(), 5, 3, &minus_one)));
  EXPECT_TRUE(
      SameSplits(plan_b.splits, brevane::draw_splits(30, p.labels.data(), 5, 3, &minus_eight)));
}

// A seed word of zero or above would not restart the stream: the run refuses it.
TEST(Drivers, SeedWordsMustBeNegative) {
  fixtures::Problem p = MakeProblem(20, 6, 2, 4);
  brevane::RunObserver quiet;
  std::vector<brevane::RankingRow> rows = {{1, 1}};
  for (int word : {0, 5}) {
    brevane::CrossValidation cv = Settings(2, 0.5, 2.0, 3, 4);
    // Just one seed is wrong at a time. counts_seed is put back to a valid value before genes_seed
    // is spoiled, so each refusal can be traced to one field.
    cv.counts_seed = word;
    EXPECT_THROW(brevane::find_counts(AsProblem(p), cv, quiet), brevane::InvalidRun);
    EXPECT_THROW(brevane::counts_splits(20, p.labels.data(), 4, 2, word), brevane::InvalidRun);
    cv.counts_seed = -2;
    cv.genes_seed = word;
    EXPECT_THROW(brevane::find_genes(AsProblem(p), cv, 3, rows, quiet), brevane::InvalidRun);
  }
}

// The inactive-gene screen reading the genes it cannot skip from a
// gene-major copy gives bitwise the chains of reading them row by row, in
// the exact mode and from raw columns that it frames as it reads them.
TEST(Drivers, GeneMajorColumnsKeepTheChainsBitwise) {
  // The two frame fields are centring and standardizing, in that order.
  struct Mode {
    const char* name;
    brevane::FrameSettings frame;
  } modes[] = {
      {"exact", {false, false}}, {"centred", {true, false}}, {"standardized", {true, true}}};
  for (const Mode& mode : modes) {
    for (bool with_nan : {false, true}) {
      SCOPED_TRACE(std::string(mode.name) + (with_nan ? ", with a NaN" : ", finite"));
      fixtures::Problem p = MakeProblem(34, 500, 6, 31, 0.7);
      // One NaN makes the data not finite, which leads validation through the full sum and the
      // screen through values that fail every comparison.
      if (with_nan) p.X[5][40] = std::numeric_limits<double>::quiet_NaN();
      for (int s = 1; s <= 34; ++s) p.X[s][77] = 2.5;  // a zero column once standardized
      // Gene-major copy of the raw values: sample s of gene g is at (g - 1) * 34 + s - 1, so gene
      // 2 begins at index 34.
      std::vector<double> values(500 * 34);
      // Indexed by gene number, so slot 0 stays null. Within a column the samples start at 0,
      // unlike the one-based rows.
      std::vector<const double*> columns(501, nullptr);
      for (int g = 1; g <= 500; ++g) {
        columns[g] = values.data() + (g - 1) * 34;
        for (int s = 1; s <= 34; ++s) values[(g - 1) * 34 + s - 1] = p.X[s][g];
      }
      std::vector<int> all_genes(500);
      for (int g = 1; g <= 500; ++g) all_genes[g - 1] = g;
      const brevane::ColumnFrame frame = brevane::column_frame(AsProblem(p), mode.frame);
      // The row matrix is framed beforehand, whereas the gene-major copy stays raw. The two must
      // agree after the mean and scale are applied during reading.
      const brevane::OneBasedColumns framed =
          brevane::working_matrix(AsProblem(p), all_genes, frame);
      const std::vector<int> y = brevane::class_labels(34, p.labels.data());
      int seed = -5;
      const std::vector<brevane::ExperimentSplit> splits =
          brevane::draw_splits(34, p.labels.data(), 5, 2, &seed);
      const std::vector<double> grid = brevane::gamma_grid(Settings(1, 0.3, 6.0, 10, 5));
      brevane::ChainData rows{34, 500, framed.rows(), y.data(),
                              brevane::all_finite(34, 500, framed.rows())};
      // A copy of the row settings with the columns added, so both chains share the rows, the
      // labels and the finite flag.
      brevane::ChainData genes = rows;
      genes.columns.values = columns.data();
      // In the exact mode the raw values are used as they are, and mean and scale are left unset.
      if (!frame.identity) {
        genes.columns.mean = frame.mean.data();
        genes.columns.scale = frame.scale.data();
      }
      long long steps = 0;
      for (const brevane::ExperimentSplit& split : splits) {
        for (const brevane::Fold& fold : split) {
          const brevane::ChainOutput a = brevane::run_chain(rows, fold, grid, 1e-3, true);
          const brevane::ChainOutput b = brevane::run_chain(genes, fold, grid, 1e-3, true);
          EXPECT_EQ(0, std::memcmp(a.misclassified.data(), b.misclassified.data(),
                                   a.misclassified.size() * sizeof(double)));
          EXPECT_EQ(a.active_columns, b.active_columns);
          EXPECT_EQ(a.coordinate_steps, b.coordinate_steps);
          EXPECT_EQ(a.exp_calls, b.exp_calls);
          steps += b.coordinate_steps;
        }
      }
      // Makes sure the chains did real coordinate work; chains in which no gene moved would agree
      // without having used the columns.
      EXPECT_GT(steps, 100);
    }
  }
}

}  // namespace

namespace {

// With balanced folds the runs do not depend on which class is positive:
// the same counts and errors, the same steps, and the final model with
// its signs flipped.
TEST(Drivers, BalancedFoldsGiveTheSameRunWhicheverClassIsPositive) {
  fixtures::Problem p = MakeProblem(27, 12, 3, 5, 0.8, 0.4);
  // Made with the same arguments, so the genes are identical and the labels are the single
  // difference once they are flipped.
  fixtures::Problem flipped = MakeProblem(27, 12, 3, 5, 0.8, 0.4);
  for (int s = 1; s <= 27; ++s) flipped.labels[s] = p.labels[s] == 1 ? 0 : 1;
  brevane::CrossValidation cv = Settings(3, 0.5, 4.0, 5, 4);
  cv.frame.center = true;
  // Centring and balanced folds are both set because the symmetry is claimed for runs where the
  // folds do not depend on the coding.
  cv.balanced_folds = true;
  brevane::RunObserver quiet;
  const brevane::CountsResult a = brevane::find_counts(AsProblem(p), cv, quiet);
  const brevane::CountsResult b = brevane::find_counts(AsProblem(flipped), cv, quiet);
  EXPECT_EQ(a.counts, b.counts);
  EXPECT_EQ(a.errors, b.errors);

  // Each run gets the ranking from its own counts. These are equal by the checks above, so the
  // selections start from the same order.
  const brevane::GenesResult ga = brevane::find_genes(AsProblem(p), cv, 12, a.ranking, quiet);
  const brevane::GenesResult gb = brevane::find_genes(AsProblem(flipped), cv, 12, b.ranking, quiet);
  EXPECT_EQ(ga.steps, gb.steps);
  EXPECT_EQ(ga.step_rates, gb.step_rates);
  ASSERT_EQ(ga.has_final_model, gb.has_final_model);
  ASSERT_TRUE(ga.has_final_model);
  EXPECT_EQ(ga.final_model.genes, gb.final_model.genes);
  // Exact negation, not closeness: the two fits must take mirrored steps with the same rounding.
  // The == comparison also lets a zero weight match its negative, which a bitwise one would not.
  EXPECT_EQ(ga.final_model.bias, -gb.final_model.bias);
  for (std::size_t g = 0; g < ga.final_model.weights.size(); ++g)
    EXPECT_EQ(ga.final_model.weights[g], -gb.final_model.weights[g]) << "gene " << g + 1;

  // The rank blocks of the C entry points draw the positives first, so
  // there the coding changes the folds.
  cv.balanced_folds = false;
  EXPECT_NE(brevane::find_counts(AsProblem(p), cv, quiet).errors,
            brevane::find_counts(AsProblem(flipped), cv, quiet).errors);
}

}  // namespace

namespace {

// Scoring the steps by held-out deviance changes which step is best, never
// the fits: the misclassification rates are those of the count-scored run,
// each step's score is its smallest deviance over the grid, and the best
// step holds the smallest score.
TEST(FindGenes, DevianceScoringScoresTheSameFits) {
  fixtures::Problem p = MakeProblem(30, 14, 4, 23, 0.7);
  brevane::CrossValidation cv = Settings(3, 0.2, 3.0, 5, 3);
  cv.frame.center = true;
  brevane::RunObserver quiet;
  const brevane::CountsResult counts = brevane::find_counts(AsProblem(p), cv, quiet);
  // The first step has nothing to be worse than, so at most 13 of the 14 steps can be worse and
  // the limit of 14 is out of reach.
  cv.worse_steps_to_stop = 14;  // every step, so that both runs score the same steps
  const brevane::GenesResult by_count =
      brevane::find_genes(AsProblem(p), cv, 14, counts.ranking, quiet);
  cv.score_deviance = true;
  // The deviances have to come out the same whether the steps are run ahead or one by one, so both
  // are held against the single run scored by counts.
  for (bool ahead : {true, false}) {
    cv.steps_ahead = ahead;
    const brevane::GenesResult by_deviance =
        brevane::find_genes(AsProblem(p), cv, 14, counts.ranking, quiet);
    ASSERT_EQ(by_deviance.steps, by_count.steps);
    EXPECT_EQ(by_deviance.error_sums, by_count.error_sums);
    ASSERT_EQ(by_deviance.step_deviance.size(), by_deviance.steps.size());
    // In each experiment a sample is held out once, so 30 samples and 3 experiments give 90
    // held-out predictions per grid point.
    const double denominator = 30.0 * 3;
    for (std::size_t m = 0; m < by_deviance.steps.size(); ++m) {
      const std::vector<double>& sums = by_deviance.deviance_sums[m];
      // min_element returns the first of equal values, so a tie goes to the earlier grid point;
      // the driver must choose likewise.
      const std::size_t best = std::min_element(sums.begin(), sums.end()) - sums.begin();
      EXPECT_EQ(by_deviance.best_grid_point[m], static_cast<int>(best) + 1);
      EXPECT_EQ(by_deviance.step_deviance[m], sums[best] / denominator);
      // The rate is read at the point with the lowest deviance, which need not be the point with
      // the fewest errors.
      EXPECT_EQ(by_deviance.step_rates[m], by_count.error_sums[m][best] / denominator);
      EXPECT_GT(by_deviance.step_deviance[m], 0.0);
    }
    const std::vector<double>& scores = by_deviance.step_deviance;
    const int best_step =
        static_cast<int>(std::min_element(scores.begin(), scores.end()) - scores.begin()) + 1;
    EXPECT_EQ(by_deviance.best_step, best_step);
    EXPECT_EQ(by_deviance.best_rate, by_deviance.step_rates[best_step - 1]);
  }
  // The stop rule on the scores, with two worse steps: recomputed here.
  cv.worse_steps_to_stop = 2;
  // steps_ahead is still false here from the last pass of the loop, so this run goes step by step.
  const brevane::GenesResult early =
      brevane::find_genes(AsProblem(p), cv, 14, counts.ranking, quiet);
  // Starts at the largest double so that the first score becomes the best at once.
  double best = std::numeric_limits<double>::max();
  int worse = 0, expected_stop = 0;
  for (std::size_t m = 0; m < early.step_deviance.size() && !expected_stop; ++m) {
    const double score = early.step_deviance[m];
    best = std::min(best, score);
    // best is updated first, so a new lowest score is never above it. For scores 0.30, 0.32, 0.31
    // step 2 is worse than both; step 3 improves on step 2 but is above 0.30, so the count reaches
    // 2 and the stop is step 3.
    worse = (m > 0 && score > early.step_deviance[m - 1]) || score > best ? worse + 1 : 0;
    if (worse == 2) expected_stop = static_cast<int>(m) + 1;
  }
  EXPECT_EQ(early.stopped, expected_stop > 0);
  if (expected_stop) {
    EXPECT_EQ(early.stop_step, expected_stop);
  }
}

}  // namespace

namespace {

// The one-standard-error rule changes only which step makes the final
// model: the steps, their scores and the stop are those of the minimum.
// Each step's folds give its deviance sum and its standard error, which
// is recomputed here from the given folds' sizes; the final model is the
// chosen step's genes fitted at that step's gamma.
TEST(FindGenes, OneStandardErrorRuleKeepsTheSmallestStepNearTheBest) {
  struct Case {
    const char* name;
    int signal_rank;
    std::uint64_t seed;
    // Fixes which of the two outcomes a case stands for, so that one case really has an earlier
    // step within the bound and the other has none.
    bool earlier;  // the rule keeps a step before the best
  } cases[] = {
      {"the best step itself", 1, 17, false},
      {"an earlier step", 3, 5, true},
  };
  for (const Case& c : cases) {
    RankedProblem r = SignalAtRank(24, 16, c.signal_rank, c.seed);
    const int k = 4;
    brevane::CrossValidation cv = Settings(2, 0.05, 0.3, 3, k);
    cv.frame.center = true;
    cv.score_deviance = true;
    // Sample s is counted from 0 here and folds from 1. The first list gives four folds of 6. The
    // second gives sizes 7, 7, 7 and 3, so the weighting by fold size makes a difference in the
    // standard error.
    std::vector<int> first(24), second(24);
    for (int s = 0; s < 24; ++s) {
      first[static_cast<std::size_t>(s)] = s % k + 1;
      second[static_cast<std::size_t>(s)] = (s * 5 + 2) % 7 % k + 1;
    }
    cv.fold_ids = {first, second};
    // Listed experiment by experiment and fold by fold, the layout of fold_scores, so one index e
    // * k + f reads both.
    std::vector<int> sizes;
    for (const std::vector<int>& fold_of : cv.fold_ids)
      for (int f = 1; f <= k; ++f)
        sizes.push_back(static_cast<int>(std::count(fold_of.begin(), fold_of.end(), f)));
    brevane::RunObserver quiet;
    // The reference with the default rule. Apart from the choice of step and what follows from it,
    // the second run has to repeat it.
    const brevane::GenesResult by_minimum =
        brevane::find_genes(AsProblem(r.p), cv, 16, r.rows, quiet);
    cv.step_rule = brevane::StepRule::kOneStandardError;
    const brevane::GenesResult run = brevane::find_genes(AsProblem(r.p), cv, 16, r.rows, quiet);

    EXPECT_EQ(by_minimum.chosen_step, by_minimum.best_step) << c.name;
    EXPECT_EQ(run.steps, by_minimum.steps) << c.name;
    EXPECT_TRUE(SameDoubles(run.step_deviance, by_minimum.step_deviance)) << c.name;
    EXPECT_TRUE(SameDoubles(run.step_se, by_minimum.step_se)) << c.name;
    EXPECT_EQ(run.best_step, by_minimum.best_step) << c.name;
    EXPECT_EQ(run.stop_step, by_minimum.stop_step) << c.name;
    ASSERT_TRUE(run.stopped) << c.name;

    ASSERT_EQ(run.fold_scores.size(), run.steps.size()) << c.name;
    for (std::size_t m = 0; m < run.steps.size(); ++m) {
      const std::vector<double>& folds = run.fold_scores[m];
      ASSERT_EQ(folds.size(), sizes.size()) << c.name;
      const int point = run.best_grid_point[m];
      double total = 0.0;
      for (double fold : folds) total += fold;
      // Exact equality holds because the folds are added here in the same order as in the sum it
      // is compared with.
      EXPECT_EQ(total, run.deviance_sums[m][static_cast<std::size_t>(point - 1)]) << c.name;
      // Each experiment's variance of the fold means, the mean of the two.
      double variances = 0.0;
      for (int e = 0; e < 2; ++e) {
        double mean = 0.0;
        // Each fold score is a sum over its samples, so dividing the total by 24 gives the mean
        // over samples, in which larger folds weigh more.
        for (int f = 0; f < k; ++f) mean += folds[static_cast<std::size_t>(e * k + f)] / 24.0;
        double spread = 0.0;
        for (int f = 0; f < k; ++f) {
          const double n = sizes[static_cast<std::size_t>(e * k + f)];
          const double d = folds[static_cast<std::size_t>(e * k + f)] / n - mean;
          spread += n * d * d;
        }
        // Divided by 24 * 3 = 72: the sample count times one less than the number of folds.
        variances += spread / (24.0 * (k - 1));
      }
      // A small tolerance, since this calculation rounds in another order than the driver's.
      EXPECT_NEAR(run.step_se[m], std::sqrt(variances / 2), 1e-12) << c.name << " step " << m + 1;
    }

    const int best = run.best_step;
    const double bound = run.step_deviance[static_cast<std::size_t>(best - 1)] +
                         run.step_se[static_cast<std::size_t>(best - 1)];
    int expected = best;
    // Goes down from the step before the best to step 1 and overwrites each hit, so the smallest
    // step within the bound remains, even if a step in between is outside.
    for (int m = best - 1; m >= 1; --m)
      if (run.step_deviance[static_cast<std::size_t>(m - 1)] <= bound) expected = m;
    EXPECT_EQ(run.chosen_step, expected) << c.name;
    EXPECT_EQ(run.chosen_step < best, c.earlier) << c.name;
    // Each step has its own best grid point. The final fit uses the gamma of the chosen step, not
    // that of the step with the lowest score.
    const int point = run.best_grid_point[static_cast<std::size_t>(expected - 1)];
    EXPECT_EQ(run.chosen_gamma, run.grid[static_cast<std::size_t>(point - 1)]) << c.name;

    ASSERT_TRUE(run.has_final_model) << c.name;
    // An independent fit of the chosen genes, compared bit for bit with what the run returned.
    const brevane::FinalModel fitted =
        brevane::fit_gene_set(AsProblem(r.p), run.steps[static_cast<std::size_t>(expected - 1)],
                              run.chosen_gamma, cv.tolerance, cv.frame, quiet);
    EXPECT_EQ(run.final_model.genes, run.steps[static_cast<std::size_t>(expected - 1)]) << c.name;
    EXPECT_EQ(run.final_model.gamma, run.chosen_gamma) << c.name;
    EXPECT_TRUE(SameDoubles(run.final_model.weights, fitted.weights)) << c.name;
    EXPECT_TRUE(SameDoubles({run.final_model.bias}, {fitted.bias})) << c.name;
  }
}

// The largest step within one standard error of the lowest score changes
// only which step makes the final model, as the smallest does: the last
// step from the best on whose deviance is within the bound, fitted at its
// own gamma.
TEST(FindGenes, LargestWithinOneStandardErrorKeepsTheLastStepNearTheBest) {
  // On each problem a step after the best is within the bound (the table
  // of chosen steps above covers the best step kept itself).
  struct Case {
    const char* name;
    int signal_rank;
    std::uint64_t seed;
  } cases[] = {
      {"signal at rank 1", 1, 17},
      {"signal at rank 3", 3, 5},
      {"signal at rank 2", 2, 9},
  };
  for (const Case& c : cases) {
    RankedProblem r = SignalAtRank(24, 16, c.signal_rank, c.seed);
    brevane::CrossValidation cv = Settings(2, 0.05, 0.3, 3, 4);
    cv.frame.center = true;
    // Standardized columns and drawn balanced folds, where the test of the smallest step uses
    // centring and given folds, so the two rules are tried on different settings.
    cv.frame.standardize = true;
    cv.score_deviance = true;
    cv.balanced_folds = true;
    brevane::RunObserver quiet;
    const brevane::GenesResult by_minimum =
        brevane::find_genes(AsProblem(r.p), cv, 16, r.rows, quiet);
    cv.step_rule = brevane::StepRule::kLargestWithinOneStandardError;
    const brevane::GenesResult run = brevane::find_genes(AsProblem(r.p), cv, 16, r.rows, quiet);

    EXPECT_EQ(run.steps, by_minimum.steps) << c.name;
    EXPECT_TRUE(SameDoubles(run.step_deviance, by_minimum.step_deviance)) << c.name;
    EXPECT_TRUE(SameDoubles(run.step_se, by_minimum.step_se)) << c.name;
    EXPECT_EQ(run.best_step, by_minimum.best_step) << c.name;
    EXPECT_EQ(run.stop_step, by_minimum.stop_step) << c.name;
    ASSERT_TRUE(run.stopped) << c.name;

    const int best = run.best_step;
    const double bound = run.step_deviance[static_cast<std::size_t>(best - 1)] +
                         run.step_se[static_cast<std::size_t>(best - 1)];
    // Searches upwards from the step after the best to the last scored step. The last hit wins, so
    // a step outside the bound does not end the search.
    int expected = best;
    for (int m = best + 1; m <= static_cast<int>(run.steps.size()); ++m)
      if (run.step_deviance[static_cast<std::size_t>(m - 1)] <= bound) expected = m;
    EXPECT_EQ(run.chosen_step, expected) << c.name;
    // Strictly later than the best in these three problems, so a rule that simply returned the
    // best step would fail here.
    EXPECT_GT(run.chosen_step, best) << c.name;
    const int point = run.best_grid_point[static_cast<std::size_t>(expected - 1)];
    EXPECT_EQ(run.chosen_gamma, run.grid[static_cast<std::size_t>(point - 1)]) << c.name;

    ASSERT_TRUE(run.has_final_model) << c.name;
    // Fitted anew from the chosen genes and gamma; this would differ if the run had kept the final
    // model of the lowest-scoring step.
    const brevane::FinalModel fitted =
        brevane::fit_gene_set(AsProblem(r.p), run.steps[static_cast<std::size_t>(expected - 1)],
                              run.chosen_gamma, cv.tolerance, cv.frame, quiet);
    EXPECT_EQ(run.final_model.genes, run.steps[static_cast<std::size_t>(expected - 1)]) << c.name;
    EXPECT_TRUE(SameDoubles(run.final_model.weights, fitted.weights)) << c.name;
    EXPECT_TRUE(SameDoubles({run.final_model.bias}, {fitted.bias})) << c.name;
  }
}

}  // namespace

// Work split over threads covers every item once, in contiguous blocks that
// start at 8k + 1 (no two threads write one cache line of doubles); work
// too small for a thread, or fewer items than a block, stays on one block;
// a block's exception comes back after every block has ended.
TEST(SplitOverThreads, BlocksCoverEveryItemOnceAndPassOnTheirFailure) {
  struct Case {
    int count, threads;
    // An estimate of the work per item. It decides whether a further thread is worth starting:
    // 1000 items of one value each stay on a single block.
    long long values_per_item;
    // An upper limit on the number of blocks. Blocks start at multiples of 8 plus 1, so 21 items
    // can use at most three, starting at 1, 9 and 17, even with 7 threads.
    int most_blocks;
  };
  const Case cases[] = {
      {21, 7, 1 << 16, 3},  // 21 items: blocks of 8, 8 and 5
      {5, 7, 1 << 20, 1},   // fewer items than threads
      {1000, 7, 1, 1},      // too little work for a second thread
      {13107, 7, 40, 7},    // blocks of unequal length
      {13107, 1, 40, 1},    // one thread
      {0, 4, 100, 0},       // nothing to do
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " items on " << c.threads << " threads");
    // One counter per item with slot 0 unused, as items are numbered from 1. A gap leaves 0 and an
    // overlap gives 2, so testing for exactly 1 finds both.
    std::vector<std::atomic<int>> visits(static_cast<std::size_t>(c.count) + 1);
    std::atomic<int> blocks{0};
    // Atomic because the blocks may run on several threads at once and each may clear the flag.
    std::atomic<bool> aligned{true};
    brevane::split_over_threads(c.count, c.threads, c.values_per_item, [&](int first, int last) {
      ++blocks;
      if ((first - 1) % 8 != 0 || first > last) aligned = false;
      for (int i = first; i <= last; ++i) ++visits[static_cast<std::size_t>(i)];
    });
    bool once = true;
    for (int i = 1; i <= c.count; ++i) once = once && visits[static_cast<std::size_t>(i)] == 1;
    EXPECT_TRUE(once);
    EXPECT_TRUE(aligned);
    EXPECT_LE(blocks, c.most_blocks);
    // Where several blocks are allowed there must be more than one, or a function that never split
    // the work would pass.
    if (c.most_blocks > 1) {
      EXPECT_GT(blocks, 1);
    }
  }
  std::atomic<int> ended{0};
  EXPECT_THROW(brevane::split_over_threads(13107, 7, 40,
                                           [&](int first, int) {
                                             // Counted before the throw, so failing blocks are
                                             // included. Six of the seven blocks throw, and one
                                             // exception reaches the caller.
                                             ++ended;
                                             if (first > 1) throw std::runtime_error("block");
                                           }),
               std::runtime_error);
  // Seven when the call has returned: the first failure neither keeps the other blocks from
  // running nor returns before they are through.
  EXPECT_EQ(ended, 7);
}

// In a frame, where the chains' fits start from their extrapolated paths
// (ten grid points: eight extrapolated starts per chain), the ranking and the
// forward selection are bitwise the same for any thread count, step by step
// or with steps ahead.
TEST(Drivers, ExtrapolatedStartsGiveBitwiseTheSameRunsForAnyThreadCount) {
  fixtures::Problem p = MakeProblem(60, 40, 6, 13, 0.7);
  brevane::CrossValidation cv = Settings(3, 0.5, 6.0, 10, 4);
  cv.frame.center = cv.frame.standardize = true;
  cv.frame.solver = brevane::Solver::cyclic;
  cv.balanced_folds = true;
  cv.score_deviance = true;
  brevane::RunObserver quiet;
  const brevane::CountsResult counts = brevane::find_counts(AsProblem(p), cv, quiet);
  // Makes sure there are enough ranked genes for a selection of several steps.
  ASSERT_GT(counts.ranking.size(), 6u);
  cv.steps_ahead = false;
  // The reference is the plainest schedule: one thread, one step after another.
  const brevane::GenesResult expected =
      brevane::find_genes(AsProblem(p), cv, 12, counts.ranking, quiet);
  ASSERT_GE(expected.steps.size(), 5u);
  for (int threads : {2, 3, 8}) {
    const std::string where = std::to_string(threads) + " threads";
    cv.threads = threads;
    // steps_ahead is left from the previous pass when this runs. It belongs to the selection, and
    // the counts are compared with the same reference each time.
    const brevane::CountsResult many = brevane::find_counts(AsProblem(p), cv, quiet);
    EXPECT_EQ(many.counts, counts.counts) << where;
    EXPECT_TRUE(SameDoubles(many.errors, counts.errors)) << where;
    EXPECT_EQ(many.exp_calls, counts.exp_calls) << where;
    for (bool ahead : {false, true}) {
      cv.steps_ahead = ahead;
      // The reference ranking is passed on purpose, so a difference here comes from the selection
      // and not from the counts.
      ExpectSameSelection(brevane::find_genes(AsProblem(p), cv, 12, counts.ranking, quiet),
                          expected, where + (ahead ? ", steps ahead" : ", step by step"));
    }
  }
}
