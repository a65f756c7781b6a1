// The experiment drivers through their C entry points and their C++ interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "brevane.h"
#include "console_double.h"
#include "experiments/drivers.h"
#include "experiments/selection.h"
#include "fixtures.h"
#include "heap_failure.h"

namespace {

using fixtures::MakeProblem;

// Caller-side matrices made with the library's own allocators.
struct IntMatrix {
  int** m;
  int nrl, nrh, ncl, nch;
  IntMatrix(int nrl_, int nrh_, int ncl_, int nch_, int fill)
      : m(imatrix(nrl_, nrh_, ncl_, nch_)), nrl(nrl_), nrh(nrh_), ncl(ncl_), nch(nch_) {
    for (int r = nrl; r <= nrh; ++r)
      for (int c = ncl; c <= nch; ++c) m[r][c] = fill;
  }
  ~IntMatrix() { free_imatrix(m, nrl, nrh, ncl, nch); }
};

brevane::CrossValidation Settings(int nexperiments, double gmin, double gmax, int ngammas, int k,
                                  int threads = 1) {
  brevane::CrossValidation cv;
  cv.nexperiments = nexperiments;
  cv.gamma_min = gmin;
  cv.gamma_max = gmax;
  cv.ngammas = ngammas;
  cv.k = k;
  cv.tolerance = 1e-3;
  cv.threads = threads;
  return cv;
}

brevane::Problem AsProblem(fixtures::Problem& p) {
  return brevane::Problem{p.nsamples, p.ngenes, p.rows(), p.labels.data()};
}

class Recorder : public brevane::RunObserver {
 public:
  std::string text;
  void print(const std::string& t) override { text += t; }
};

// ------------------------------------------------------------ ranking

TEST(Ranking, RowsAscendByCountAndSkipUnselectedGenes) {
  std::vector<std::uint32_t> order;
  const std::vector<brevane::RankingRow> rows = brevane::RankByCount({0, 5, 2}, &order);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].gene, 3);
  EXPECT_EQ(rows[0].count, 2);
  EXPECT_EQ(rows[1].gene, 2);
  EXPECT_EQ(rows[1].count, 5);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 3, 2}));
}

TEST(FindCounts, SeparatingGeneRanksLastWithEveryFoldAndUntouchedRowsStay) {
  fixtures::Problem p = MakeProblem(24, 12, 0, 5);
  for (int s = 1; s <= 24; ++s) p.X[s][7] = p.labels[s] == 1 ? 3.0 : -3.0;
  IntMatrix ranking(1, 12, 1, 2, -7);
  findcounts(24, 12, 3, 2.0, 6.0, 3, 4, 1e-3, p.rows(), p.labels.data(), ranking.m);
  EXPECT_EQ(ranking.m[12][1], 7);
  EXPECT_EQ(ranking.m[12][2], 3 * 4);
  int written = 0;
  for (int r = 1; r <= 12; ++r) {
    if (ranking.m[r][1] == -7) {
      EXPECT_EQ(written, 0) << "unwritten rows come first";
      EXPECT_EQ(ranking.m[r][2], -7);
    } else {
      ++written;
    }
  }
  // A second call writes the same ranking.
  IntMatrix again(1, 12, 1, 2, -7);
  findcounts(24, 12, 3, 2.0, 6.0, 3, 4, 1e-3, p.rows(), p.labels.data(), again.m);
  for (int r = 1; r <= 12; ++r)
    for (int c = 1; c <= 2; ++c) EXPECT_EQ(again.m[r][c], ranking.m[r][c]);
}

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
    IntMatrix ranking(1, 4, 1, 2, -7);
    findcounts(c.nsamples, c.ngenes, c.nexperiments, 0.5, 1.0, c.ngammas, 3, 1e-3, p.rows(),
               p.labels.data(), ranking.m);
    for (int r = 1; r <= 4; ++r) EXPECT_EQ(ranking.m[r][1], -7) << c.name;
  }
  // No genes, and one empty class, end without a crash.
  IntMatrix ranking(1, 1, 1, 2, -7);
  findcounts(10, 0, 2, 0.5, 1.0, 3, 3, 1e-3, p.rows(), p.labels.data(), ranking.m);
  std::vector<int> all_negative(11, 0);
  findcounts(10, 4, 2, 0.5, 1.0, 3, 3, 1e-3, p.rows(), all_negative.data(), ranking.m);
}

TEST(FindCounts, SameResultsForAnyThreadCount) {
  fixtures::Problem p = MakeProblem(30, 80, 6, 9, 0.8);
  brevane::RunObserver quiet;
  const brevane::CountsResult one =
      brevane::find_counts(AsProblem(p), Settings(4, 1.0, 8.0, 6, 5, 1), quiet);
  for (int threads : {2, 7}) {
    const brevane::CountsResult many =
        brevane::find_counts(AsProblem(p), Settings(4, 1.0, 8.0, 6, 5, threads), quiet);
    EXPECT_EQ(many.counts, one.counts);
    EXPECT_EQ(many.order, one.order);
    ASSERT_EQ(many.errors.size(), one.errors.size());
    EXPECT_EQ(0, std::memcmp(many.errors.data(), one.errors.data(),
                             one.errors.size() * sizeof(double)));
    EXPECT_EQ(many.best_grid_point, one.best_grid_point);
  }
}

// ---------------------------------------------------------- stop rule

TEST(StopRule, TableOfStepRates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> rates;
    int stop_step;  // 0: never stops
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
    brevane::StepSelector selector;
    int stop = 0;
    for (std::size_t m = 0; m < c.rates.size() && stop == 0; ++m)
      if (selector.add_step(c.rates[m], 10.0 + m)) stop = static_cast<int>(m) + 1;
    EXPECT_EQ(stop, c.stop_step) << c.name;
    EXPECT_EQ(selector.best_step(), c.best_step) << c.name;
    if (c.best_step > 0) {
      EXPECT_EQ(selector.best_gamma(), 10.0 + c.best_step - 1) << c.name;
    }
  }
}

// ----------------------------------------------------------- findgenes

TEST(FindGenes, ExactLinesWhenNoGeneCarriesData) {
  // All-zero genes and equal classes: every fit is the zero model, every
  // decision value 0, every error 0: no step is ever worse.
  fixtures::Problem p = MakeProblem(8, 3, 0, 1);
  for (int s = 1; s <= 8; ++s)
    for (int g = 1; g <= 3; ++g) p.X[s][g] = 0.0;
  IntMatrix ranking(1, 3, 1, 2, 0);
  for (int r = 1; r <= 3; ++r) ranking.m[r][1] = r, ranking.m[r][2] = r;
  IntMatrix selected(0, 3, 1, 3, -1);
  console_double::clear();
  findgenes(8, 3, 2, 0.5, 1.5, 2, 2, 1e-3, 3, p.rows(), p.labels.data(), ranking.m, selected.m);
  const std::string block =
      "\n\n######\nExpt 1 ::\ngamma 0.5\nvalidation error 0\n--\ngamma 1.5\nvalidation error "
      "0\n--\n\n\n######\nExpt 2 ::\ngamma 0.5\nvalidation error 0\n--\ngamma 1.5\nvalidation "
      "error 0\n--\n";
  EXPECT_EQ(console_double::printed(), block + block + block);
  // Row m - 1 holds step m's genes: the newest first, the top-ranked last.
  EXPECT_EQ(selected.m[0][1], 3);
  EXPECT_EQ(selected.m[1][1], 2);
  EXPECT_EQ(selected.m[1][2], 3);
  EXPECT_EQ(selected.m[2][1], 1);
  EXPECT_EQ(selected.m[2][2], 2);
  EXPECT_EQ(selected.m[2][3], 3);
  EXPECT_EQ(selected.m[0][2], -1);
  EXPECT_EQ(selected.m[3][1], -1);
}

TEST(FindGenes, StopsAndPrintsTheFinalModelOfItsResult) {
  // One separating gene on top, then pure noise genes that only hurt.
  fixtures::Problem p = MakeProblem(20, 9, 0, 17);
  for (int s = 1; s <= 20; ++s) p.X[s][4] = (p.labels[s] == 1 ? 1.0 : -1.0) + 0.6 * p.X[s][4];
  IntMatrix ranking(1, 9, 1, 2, 0);
  for (int r = 1; r <= 9; ++r) ranking.m[r][1] = r, ranking.m[r][2] = r == 4 ? 100 : r;
  IntMatrix selected(0, 9, 1, 9, -1);
  console_double::clear();
  findgenes(20, 9, 3, 0.05, 0.3, 3, 4, 1e-3, 9, p.rows(), p.labels.data(), ranking.m,
            selected.m);
  const std::string printed = console_double::printed();

  std::vector<brevane::RankingRow> rows;
  for (int r = 1; r <= 9; ++r) rows.push_back({ranking.m[r][1], ranking.m[r][2]});
  Recorder recorder;
  const brevane::GenesResult result =
      brevane::find_genes(AsProblem(p), Settings(3, 0.05, 0.3, 3, 4), 9, rows, recorder);
  EXPECT_EQ(printed, recorder.text);
  ASSERT_TRUE(result.stopped);
  ASSERT_TRUE(result.has_final_model);
  const int stop = result.stop_step;
  const std::vector<int>& best_set = result.steps[result.best_step - 1];
  ASSERT_EQ(result.final_model.genes, best_set);
  for (std::size_t t = 0; t < best_set.size(); ++t) {
    EXPECT_EQ(selected.m[stop][t + 1], best_set[t]);  // the final row repeats the best set
    EXPECT_EQ(selected.m[result.best_step - 1][t + 1], best_set[t]);
  }
  EXPECT_EQ(selected.m[stop][best_set.size() + 1], -1);
  for (int r = stop + 1; r <= 9; ++r) EXPECT_EQ(selected.m[r][1], -1) << "row " << r;
  // Steps before the stop: each row is the one before with one more gene in front.
  for (int m = 2; m <= stop; ++m)
    for (int t = 2; t <= m; ++t) EXPECT_EQ(selected.m[m - 1][t], selected.m[m - 2][t - 1]);
  // The final block: header, one line per active gene in gene order, the negated bias.
  char head[64];
  std::snprintf(head, sizeof head, "\n\nFinal Model at gamma = %g\n", result.best_gamma);
  const std::size_t at = printed.rfind(head);
  ASSERT_NE(at, std::string::npos);
  std::string tail;
  for (int g = 1; g <= 9; ++g) {
    if (result.final_model.active[g - 1] == 0) continue;
    char line[64];
    std::snprintf(line, sizeof line, "%d %g\n", g, result.final_model.weights[g - 1]);
    tail += line;
  }
  char bias[64];
  std::snprintf(bias, sizeof bias, "Bias %g\n", -result.final_model.bias);
  EXPECT_EQ(printed.substr(at + std::strlen(head)), tail + bias);
  EXPECT_NE(tail, "");
  // Every step printed its nexperiments blocks of ngammas gamma lines.
  std::size_t blocks = 0;
  for (std::size_t pos = printed.find("######"); pos != std::string::npos;
       pos = printed.find("######", pos + 1))
    ++blocks;
  EXPECT_EQ(blocks, 3u * stop);
}

TEST(FindGenes, CompactWorkingMatrixIsBitwiseTheFullWidthOne) {
  fixtures::Problem p = MakeProblem(26, 40, 5, 23, 0.7);
  std::vector<brevane::RankingRow> rows;
  for (int g = 1; g <= 40; ++g) rows.push_back({g, (g * 7) % 11});
  for (double gmin : {0.0, 0.5}) {
    brevane::CrossValidation compact = Settings(2, gmin, 4.0, 4, 3);
    brevane::CrossValidation full = compact;
    full.compact_working_matrix = false;
    Recorder a, b;
    const brevane::GenesResult ra = brevane::find_genes(AsProblem(p), compact, 12, rows, a);
    const brevane::GenesResult rb = brevane::find_genes(AsProblem(p), full, 12, rows, b);
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(ra.steps, rb.steps);
    EXPECT_EQ(ra.error_sums, rb.error_sums);
    EXPECT_EQ(ra.final_model.weights, rb.final_model.weights);
    EXPECT_EQ(ra.final_model.bias, rb.final_model.bias);
  }
}

TEST(FindGenes, SameLinesForAnyThreadCount) {
  fixtures::Problem p = MakeProblem(30, 25, 4, 41, 0.6);
  std::vector<brevane::RankingRow> rows;
  for (int g = 1; g <= 25; ++g) rows.push_back({g, 25 - g});
  Recorder one;
  const brevane::GenesResult r1 =
      brevane::find_genes(AsProblem(p), Settings(3, 0.5, 3.0, 4, 5, 1), 10, rows, one);
  for (int threads : {2, 5}) {
    Recorder many;
    const brevane::GenesResult rn =
        brevane::find_genes(AsProblem(p), Settings(3, 0.5, 3.0, 4, 5, threads), 10, rows, many);
    EXPECT_EQ(many.text, one.text);
    EXPECT_EQ(rn.step_rates, r1.step_rates);
  }
}

TEST(FindGenes, RankingsWithUnnamedGenesAndInvalidRows) {
  fixtures::Problem p = MakeProblem(12, 5, 2, 3);
  // Gene 2 is named twice (the last row counts), genes 1 and 5 by no row,
  // and rows naming 0 and 9 are skipped.
  const std::vector<brevane::RankingRow> rows = {
      {2, 50}, {0, 99}, {3, 4}, {9, 99}, {2, 7}, {4, 9}};
  brevane::RunObserver quiet;
  const brevane::GenesResult result =
      brevane::find_genes(AsProblem(p), Settings(0, 1.0, 1.0, 1, 2), 5, rows, quiet);
  // Counts 0, 7, 4, 9, 0: ascending order 1, 5, 3, 2, 4 (ties as the sort leaves them).
  ASSERT_EQ(result.steps.size(), 5u);
  EXPECT_EQ(result.steps[0], (std::vector<int>{4}));
  EXPECT_EQ(result.steps[1], (std::vector<int>{2, 4}));
  EXPECT_EQ(result.steps[2], (std::vector<int>{3, 2, 4}));
  EXPECT_EQ(result.steps[4].size(), 5u);
}

TEST(FindGenes, DegenerateSettingsEndQuietly) {
  fixtures::Problem p = MakeProblem(12, 5, 2, 3);
  IntMatrix ranking(1, 5, 1, 2, 0);
  for (int r = 1; r <= 5; ++r) ranking.m[r][1] = r, ranking.m[r][2] = r;
  struct Case {
    const char* name;
    int nexperiments, ngammas, maxgenes;
    bool prints;
    int rows_written;
  } cases[] = {
      {"maxgenes 0", 2, 2, 0, false, 0},    {"maxgenes -3", 2, 2, -3, false, 0},
      {"no experiments", 0, 2, 5, false, 5}, {"no grid", 2, 0, 5, true, 5},
      {"maxgenes past ngenes", 1, 1, 8, true, 5},
  };
  for (const Case& c : cases) {
    const int width = c.maxgenes > 0 ? c.maxgenes : 1;
    IntMatrix selected(0, width, 1, width, -1);
    console_double::clear();
    findgenes(12, 5, c.nexperiments, 0.5, 1.0, c.ngammas, 3, 1e-3, c.maxgenes, p.rows(),
              p.labels.data(), ranking.m, selected.m);
    EXPECT_EQ(!console_double::printed().empty(), c.prints) << c.name;
    EXPECT_EQ(console_double::printed().find("Final Model"), std::string::npos) << c.name;
    for (int r = 0; r <= width; ++r)
      EXPECT_EQ(selected.m[r][1] != -1, r < c.rows_written) << c.name << " row " << r;
  }
}

// ---------------------------------------------------------- k below 2

TEST(DriversDeathTest, FoldCountBelowTwoEndsTheProcess) {
  fixtures::Problem p = MakeProblem(6, 2, 1, 3);
  IntMatrix ranking(1, 2, 1, 2, 0);
  IntMatrix selected(0, 2, 1, 2, 0);
  for (int k : {1, 0, -4}) {
    // The process ends holding the caller's arrays, by design.
    EXPECT_EXIT((heap_failure::ignore_leaks(),
                 findcounts(6, 2, 1, 1.0, 2.0, 2, k, 1e-3, p.rows(), p.labels.data(), ranking.m)),
                ::testing::ExitedWithCode(1), "^For k-fold experiments ensure that k > 1\n$");
    EXPECT_EXIT((heap_failure::ignore_leaks(),
                 findgenes(6, 2, 1, 1.0, 2.0, 2, k, 1e-3, 2, p.rows(), p.labels.data(), ranking.m,
                           selected.m)),
                ::testing::ExitedWithCode(1), "^For k-fold experiments, ensure that k > 1\n$");
  }
  brevane::RunObserver quiet;
  EXPECT_THROW(brevane::find_counts(AsProblem(p), Settings(1, 1, 2, 2, 1), quiet),
               brevane::InvalidRun);
}

class InterruptingObserver : public brevane::RunObserver {
 public:
  int polls = 0;
  bool interrupted() override { return ++polls > 1; }
};

TEST(Drivers, AnInterruptStopsTheRun) {
  fixtures::Problem p = MakeProblem(60, 3000, 10, 3, 0.3);
  InterruptingObserver observer;
  EXPECT_THROW(brevane::find_counts(AsProblem(p), Settings(50, 0.1, 5.0, 20, 5, 2), observer),
               brevane::RunInterrupted);
}

}  // namespace

namespace {

class ThrowingObserver : public brevane::RunObserver {
 public:
  void progress(long long done, long long) override {
    if (done > 0) throw std::runtime_error("host error");
  }
};

TEST(Drivers, AnObserverErrorStopsTheWorkersAndComesBack) {
  fixtures::Problem p = MakeProblem(40, 500, 10, 3, 0.3);
  ThrowingObserver observer;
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
  const std::vector<brevane::ExperimentSplit> splits =
      brevane::draw_splits(30, p.labels.data(), 4, 2, &seed);
  brevane::CrossValidation cv = Settings(1, 0.2, 4.0, 8, 4);
  const std::vector<double> grid = brevane::gamma_grid(cv);
  brevane::ChainData full{30, 60, p.rows(), y.data(), false};
  brevane::ChainData skipping = full;
  skipping.finite = brevane::all_finite(30, 60, p.rows());
  ASSERT_TRUE(skipping.finite);
  for (const brevane::ExperimentSplit& split : splits) {
    for (const brevane::Fold& fold : split) {
      const brevane::ChainOutput a = brevane::run_chain(full, fold, grid, 1e-3, true);
      const brevane::ChainOutput b = brevane::run_chain(skipping, fold, grid, 1e-3, true);
      EXPECT_EQ(a.misclassified, b.misclassified);
      EXPECT_EQ(a.active_columns, b.active_columns);
    }
  }
  p.X[3][5] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(brevane::all_finite(30, 60, p.rows()));
}

// The inactive-gene screen reading the genes it cannot skip from a
// gene-major copy gives bitwise the chains of reading them row by row.
TEST(Drivers, GeneMajorColumnsKeepTheChainsBitwise) {
  for (bool with_nan : {false, true}) {
    SCOPED_TRACE(with_nan ? "with a NaN" : "finite");
    fixtures::Problem p = MakeProblem(34, 500, 6, 31, 0.7);
    if (with_nan) p.X[5][40] = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> values(500 * 34);
    std::vector<const double*> columns(501, nullptr);
    for (int g = 1; g <= 500; ++g) {
      columns[g] = values.data() + (g - 1) * 34;
      for (int s = 1; s <= 34; ++s) values[(g - 1) * 34 + s - 1] = p.X[s][g];
    }
    const std::vector<int> y = brevane::class_labels(34, p.labels.data());
    int seed = -5;
    const std::vector<brevane::ExperimentSplit> splits =
        brevane::draw_splits(34, p.labels.data(), 5, 2, &seed);
    const std::vector<double> grid = brevane::gamma_grid(Settings(1, 0.3, 6.0, 10, 5));
    brevane::ChainData rows{34, 500, p.rows(), y.data(), brevane::all_finite(34, 500, p.rows())};
    brevane::ChainData genes = rows;
    genes.columns = columns.data();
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
    EXPECT_GT(steps, 100);
  }
}

}  // namespace
