// Fits in the centred and standardized frames: each is the exact algorithm on
// the framed matrix, with the model brought back to the original scale.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "experiments/chain.h"
#include "experiments/column_frame.h"
#include "experiments/drivers.h"
#include "fixtures.h"

namespace {

using fixtures::MakeProblem;

brevane::Problem AsProblem(fixtures::Problem& p) {
  return brevane::Problem{p.nsamples, p.ngenes, p.rows(), p.labels.data()};
}

brevane::CrossValidation Settings(int nexperiments, double gmin, double gmax, int ngammas, int k,
                                  bool center, bool standardize, int threads = 1,
                                  brevane::Solver solver = brevane::Solver::cyclic) {
  brevane::CrossValidation cv =
      brevane::cross_validation(nexperiments, gmin, gmax, ngammas, k, 1e-3, threads);
  cv.frame.center = center;
  cv.frame.standardize = standardize;
  cv.frame.solver = solver;
  return cv;
}

// The tests that compare a run in a frame with the exact run on the framed
// matrix compare the frames alone: their fits take the exact mode's steps.
constexpr brevane::Solver kExactSteps = brevane::Solver::max_violator;

// Expression-like values: the fixture's noise moved up to around 8, where the
// bias and the weights are strongly coupled.
fixtures::Problem ExpressionLike(int nsamples, int ngenes, int informative, std::uint64_t seed) {
  fixtures::Problem p = MakeProblem(nsamples, ngenes, informative, seed, 1.2, 0.4);
  for (int s = 1; s <= nsamples; ++s)
    for (int g = 1; g <= ngenes; ++g) p.X[s][g] = 8.0 + 1.5 * p.X[s][g];
  return p;
}

// The test's own framed copy: (x - mean) / scale with the frame's numbers, a
// zero column where the scale is 0.
fixtures::Problem Framed(const fixtures::Problem& p, const brevane::ColumnFrame& frame) {
  fixtures::Problem q = p;
  q.X.reset(p.nsamples, p.ngenes);  // a copy's rows would point into p
  for (int s = 1; s <= p.nsamples; ++s)
    for (int g = 1; g <= p.ngenes; ++g) {
      const double scale = frame.scale[g - 1];
      q.X[s][g] = scale == 0.0 ? 0.0 : (p.X[s][g] - frame.mean[g - 1]) / scale;
    }
  return q;
}

// The bias a model fitted on the framed matrix has on the original scale.
double ShiftedBias(const brevane::ColumnFrame& frame, const std::vector<double>& weights,
                   double bias) {
  double shift = 0.0;
  for (std::size_t g = 0; g < weights.size(); ++g)
    if (weights[g] != 0.0 && frame.scale[g] != 0.0)
      shift += frame.mean[g] * (weights[g] / frame.scale[g]);
  return bias + shift;
}

// The exact-mode settings that run cv's grid on the framed matrix: the same
// gammas as the frame maps them.
brevane::CrossValidation OnTheFramedMatrix(brevane::CrossValidation cv,
                                           const brevane::ColumnFrame& frame) {
  cv.gammas = frame.framed_grid(brevane::gamma_grid(cv));
  cv.frame.center = cv.frame.standardize = false;
  return cv;
}

std::vector<brevane::RankingRow> RankingOf(const brevane::CountsResult& counts) {
  return counts.ranking;
}

struct Mode {
  bool center, standardize;
};
const Mode kFramedModes[] = {{true, false}, {true, true}, {false, true}};

TEST(ColumnFrame, MeansAndDeviationsOverAllSamplesInAscendingOrder) {
  fixtures::Problem p = ExpressionLike(13, 6, 2, 4);
  for (int s = 1; s <= 13; ++s) p.X[s][3] = 0.1;  // a constant gene
  p.X[5][6] = 1.0 / 3.0;
  brevane::FrameSettings settings;
  settings.center = settings.standardize = true;
  const brevane::ColumnFrame frame = brevane::column_frame(AsProblem(p), settings);
  ASSERT_FALSE(frame.identity);
  for (int g = 1; g <= 6; ++g) {
    double sum = 0.0;
    for (int s = 1; s <= 13; ++s) sum += p.X[s][g];
    const double mean = g == 3 ? 0.1 : sum / 13;
    double squares = 0.0;
    for (int s = 1; s <= 13; ++s) squares += (p.X[s][g] - mean) * (p.X[s][g] - mean);
    EXPECT_EQ(frame.mean[g - 1], mean) << "gene " << g;
    EXPECT_EQ(frame.scale[g - 1], g == 3 ? 0.0 : std::sqrt(squares / 13)) << "gene " << g;
  }
  for (int s = 1; s <= 13; ++s) EXPECT_EQ(frame.framed(3, p.X[s][3]), 0.0);

  EXPECT_EQ(frame.gamma_scale, 1.0);

  // The centred frame divides every gene by the root mean square of all
  // centred values.
  settings.standardize = false;
  const brevane::ColumnFrame centred = brevane::column_frame(AsProblem(p), settings);
  EXPECT_EQ(centred.mean, frame.mean);
  double all_squares = 0.0;
  for (int g = 1; g <= 6; ++g)
    for (int s = 1; s <= 13; ++s)
      all_squares += (p.X[s][g] - frame.mean[g - 1]) * (p.X[s][g] - frame.mean[g - 1]);
  EXPECT_DOUBLE_EQ(centred.gamma_scale, std::sqrt(all_squares / (13 * 6)));
  EXPECT_EQ(centred.scale, std::vector<double>(6, centred.gamma_scale));
  EXPECT_EQ(centred.framed_gamma(3.0), 3.0 / centred.gamma_scale);
  // A constant gene's centred column is exactly zero, whatever its value.
  for (int s = 1; s <= 13; ++s) EXPECT_EQ(centred.framed(3, p.X[s][3]), 0.0);

  const brevane::ColumnFrame exact = brevane::column_frame(AsProblem(p), {});
  EXPECT_TRUE(exact.identity);
  EXPECT_EQ(exact.framed(2, p.X[1][2]), p.X[1][2]);
}

TEST(ColumnFrame, DeviationsNearTheEndsOfTheDoubleRangeScaleWithTheData) {
  // Squared, values of 2^-1000 vanish and values of 2^1000 overflow; the
  // deviations must still be the plain data's times the same power of two.
  fixtures::Problem plain = ExpressionLike(13, 6, 2, 4);
  brevane::FrameSettings settings;
  settings.center = settings.standardize = true;
  const brevane::ColumnFrame reference = brevane::column_frame(AsProblem(plain), settings);
  for (const int exponent : {-1000, 1000}) {
    fixtures::Problem p = ExpressionLike(13, 6, 2, 4);
    for (int s = 1; s <= 13; ++s)
      for (int g = 1; g <= 6; ++g) p.X[s][g] = std::ldexp(p.X[s][g], exponent);
    const brevane::ColumnFrame frame = brevane::column_frame(AsProblem(p), settings);
    for (int g = 1; g <= 6; ++g) {
      EXPECT_GT(frame.scale[g - 1], 0.0) << "gene " << g << ", 2^" << exponent;
      EXPECT_EQ(frame.scale[g - 1], std::ldexp(reference.scale[g - 1], exponent))
          << "gene " << g << ", 2^" << exponent;
    }
  }
}

TEST(ColumnFrame, GenesWithNonFiniteValuesAreLeftAsTheyAre) {
  fixtures::Problem p = ExpressionLike(8, 3, 1, 2);
  p.X[4][2] = std::nan("");
  brevane::FrameSettings settings;
  settings.center = settings.standardize = true;
  const brevane::ColumnFrame frame = brevane::column_frame(AsProblem(p), settings);
  EXPECT_EQ(frame.mean[1], 0.0);
  EXPECT_EQ(frame.scale[1], 1.0);
  EXPECT_EQ(frame.framed(2, p.X[1][2]), p.X[1][2]);
  EXPECT_TRUE(std::isfinite(frame.mean[0]) && std::isfinite(frame.scale[2]));
}

TEST(ColumnFrame, ARankingRunIsTheExactRunOnTheFramedMatrix) {
  fixtures::Problem p = ExpressionLike(30, 40, 5, 11);
  for (const Mode mode : kFramedModes) {
    SCOPED_TRACE(testing::Message()
                 << "center " << mode.center << " standardize " << mode.standardize);
    const brevane::ColumnFrame frame =
        brevane::column_frame(AsProblem(p), {mode.center, mode.standardize});
    fixtures::Problem q = Framed(p, frame);
    brevane::RunObserver quiet;
    const double gmax = mode.standardize ? 6.0 : 9.0;
    const brevane::CrossValidation cv =
        Settings(3, gmax / 20, gmax, 6, 5, mode.center, mode.standardize, 1, kExactSteps);
    const brevane::CountsResult framed = brevane::find_counts(AsProblem(p), cv, quiet);
    const brevane::CountsResult exact =
        brevane::find_counts(AsProblem(q), OnTheFramedMatrix(cv, frame), quiet);
    EXPECT_EQ(framed.grid, brevane::gamma_grid(cv));
    EXPECT_EQ(framed.counts, exact.counts);
    EXPECT_EQ(framed.errors, exact.errors);
    EXPECT_EQ(framed.best_grid_point, exact.best_grid_point);
    EXPECT_EQ(framed.coordinate_steps, exact.coordinate_steps);
    for (int threads : {2, 5}) {
      const brevane::CountsResult many = brevane::find_counts(
          AsProblem(p),
          Settings(3, gmax / 20, gmax, 6, 5, mode.center, mode.standardize, threads, kExactSteps),
          quiet);
      EXPECT_EQ(many.counts, framed.counts);
      EXPECT_EQ(many.errors, framed.errors);
      EXPECT_EQ(many.order, framed.order);
    }
  }
}

TEST(ColumnFrame, AForwardSelectionIsTheExactOneOnTheFramedMatrix) {
  fixtures::Problem p = ExpressionLike(30, 25, 2, 41);
  brevane::RunObserver quiet;
  const brevane::CountsResult counts =
      brevane::find_counts(AsProblem(p), Settings(2, 0.5, 8.0, 5, 5, true, false), quiet);
  for (const Mode mode : kFramedModes) {
    SCOPED_TRACE(testing::Message()
                 << "center " << mode.center << " standardize " << mode.standardize);
    const brevane::ColumnFrame frame =
        brevane::column_frame(AsProblem(p), {mode.center, mode.standardize});
    fixtures::Problem q = Framed(p, frame);
    const brevane::CrossValidation cv =
        Settings(3, 0.05, 1.0, 4, 5, mode.center, mode.standardize, 1, kExactSteps);
    const brevane::GenesResult framed =
        brevane::find_genes(AsProblem(p), cv, 12, RankingOf(counts), quiet);
    const brevane::GenesResult exact = brevane::find_genes(
        AsProblem(q), OnTheFramedMatrix(cv, frame), 12, RankingOf(counts), quiet);
    EXPECT_EQ(framed.steps, exact.steps);
    EXPECT_EQ(framed.error_sums, exact.error_sums);
    EXPECT_EQ(framed.step_rates, exact.step_rates);
    EXPECT_EQ(framed.coordinate_steps, exact.coordinate_steps);
    ASSERT_EQ(framed.has_final_model, exact.has_final_model);
    ASSERT_TRUE(framed.has_final_model);
    const brevane::FinalModel& model = framed.final_model;
    EXPECT_EQ(model.genes, exact.final_model.genes);
    EXPECT_EQ(model.active, exact.final_model.active);
    for (int g = 1; g <= 25; ++g) {
      const double scale = frame.scale[g - 1];
      EXPECT_EQ(model.weights[g - 1],
                scale == 0.0 ? 0.0 : exact.final_model.weights[g - 1] / scale);
    }
    EXPECT_EQ(model.bias, ShiftedBias(frame, exact.final_model.weights, exact.final_model.bias));
    // On more threads, and for an observer that wants no text (the run
    // then formats no lines).
    struct Silent : brevane::RunObserver {
      bool wants_text() const override { return false; }
    } silent;
    for (int threads : {3}) {
      brevane::CrossValidation more = cv;
      more.threads = threads;
      const brevane::GenesResult many =
          brevane::find_genes(AsProblem(p), more, 12, RankingOf(counts), silent);
      EXPECT_EQ(many.steps, framed.steps);
      EXPECT_EQ(many.error_sums, framed.error_sums);
      EXPECT_EQ(many.final_model.weights, model.weights);
      EXPECT_EQ(many.final_model.bias, model.bias);
    }
  }
}

TEST(ColumnFrame, AFitOnAllSamplesPredictsRawDataOnTheOriginalScale) {
  fixtures::Problem p = ExpressionLike(28, 15, 4, 7);
  brevane::RunObserver quiet;
  for (const Mode mode : kFramedModes) {
    SCOPED_TRACE(testing::Message()
                 << "center " << mode.center << " standardize " << mode.standardize);
    const brevane::ColumnFrame frame =
        brevane::column_frame(AsProblem(p), {mode.center, mode.standardize});
    fixtures::Problem q = Framed(p, frame);
    const brevane::FinalModel framed = brevane::fit_all_samples(
        AsProblem(p), 2.0, 1e-3, brevane::FrameSettings{mode.center, mode.standardize, kExactSteps},
        quiet);
    const brevane::FinalModel exact =
        brevane::fit_all_samples(AsProblem(q), frame.framed_gamma(2.0), 1e-3);
    ASSERT_FALSE(framed.genes.empty());
    EXPECT_EQ(framed.genes, exact.genes);
    EXPECT_EQ(framed.bias, ShiftedBias(frame, exact.weights, exact.bias));
    // The decision values on raw data are those of the framed fit on the
    // framed data, up to rounding.
    for (int s = 1; s <= 28; ++s) {
      double raw = 0.0, on_framed = 0.0;
      for (int g = 1; g <= 15; ++g) {
        raw += framed.weights[g - 1] * p.X[s][g];
        on_framed += exact.weights[g - 1] * q.X[s][g];
      }
      EXPECT_NEAR(raw - framed.bias, on_framed - exact.bias, 1e-9 * (1.0 + std::fabs(raw)));
    }
  }
}

TEST(ColumnFrame, AConstantGeneNeverEntersAStandardizedFit) {
  fixtures::Problem p = ExpressionLike(24, 6, 3, 19);
  for (int s = 1; s <= 24; ++s) p.X[s][2] = 7.3;  // constant at a value n * mean misses
  brevane::RunObserver quiet;
  for (const Mode mode : kFramedModes) {
    const brevane::FinalModel model = brevane::fit_all_samples(
        AsProblem(p), 0.0, 1e-3, brevane::FrameSettings{mode.center, mode.standardize}, quiet);
    EXPECT_EQ(model.weights[1], 0.0);
    EXPECT_EQ(model.active[1], 0);
    EXPECT_TRUE(std::isfinite(model.bias));
    for (double w : model.weights) EXPECT_TRUE(std::isfinite(w));
  }
  const brevane::CountsResult counts =
      brevane::find_counts(AsProblem(p), Settings(2, 0.05, 1.0, 4, 4, true, true), quiet);
  EXPECT_EQ(counts.counts[1], 0);
  for (double e : counts.errors) EXPECT_TRUE(std::isfinite(e));
}

// The centred frame's common scale makes a run free of the data's units:
// scaling x by a power of two gives bitwise the same run, the grid scaled;
// other factors and shifts give the same counts and errors.
TEST(ColumnFrame, ACentredRunDoesNotDependOnTheUnitsOfTheData) {
  const fixtures::Problem p = ExpressionLike(30, 40, 5, 11);
  brevane::RunObserver quiet;
  const brevane::CrossValidation cv = Settings(3, 0.5, 9.0, 6, 5, true, false);
  const brevane::CountsResult reference =
      brevane::find_counts(AsProblem(const_cast<fixtures::Problem&>(p)), cv, quiet);
  const brevane::GenesResult reference_genes = brevane::find_genes(
      AsProblem(const_cast<fixtures::Problem&>(p)), cv, 10, reference.ranking, quiet);
  struct Case {
    double factor, shift;
    bool bitwise;
  } cases[] = {{std::ldexp(1.0, 40), 0.0, true},
               {std::ldexp(1.0, -60), 0.0, true},
               {1e-6, 0.0, false},
               {1e12, 0.0, false},
               {1.0, 1e3, false},
               {1.0, -1e3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "factor " << c.factor << " shift " << c.shift);
    fixtures::Problem q = p;
    q.X.reset(p.nsamples, p.ngenes);
    for (int s = 1; s <= p.nsamples; ++s)
      for (int g = 1; g <= p.ngenes; ++g) q.X[s][g] = p.X[s][g] * c.factor + c.shift;
    brevane::CrossValidation scaled = cv;
    scaled.gamma_min *= c.factor;
    scaled.gamma_max *= c.factor;
    const brevane::CountsResult counts = brevane::find_counts(AsProblem(q), scaled, quiet);
    EXPECT_EQ(counts.counts, reference.counts);
    EXPECT_EQ(counts.errors, reference.errors);
    const brevane::GenesResult genes =
        brevane::find_genes(AsProblem(q), scaled, 10, counts.ranking, quiet);
    EXPECT_EQ(genes.steps, reference_genes.steps);
    EXPECT_EQ(genes.error_sums, reference_genes.error_sums);
    EXPECT_EQ(genes.final_model.genes, reference_genes.final_model.genes);
    if (c.bitwise) {
      EXPECT_EQ(counts.coordinate_steps, reference.coordinate_steps);
      for (int g = 1; g <= p.ngenes; ++g)
        EXPECT_EQ(genes.final_model.weights[g - 1] * c.factor,
                  reference_genes.final_model.weights[g - 1]);
      EXPECT_EQ(genes.final_model.bias, reference_genes.final_model.bias);
    }
  }
}

// Below the frame's rounding floor a tolerance acts as the floor, and the
// fit is the one a reachable tolerance gives, up to that tolerance.
TEST(ColumnFrame, AToleranceBelowRoundingActsAsTheFloor) {
  fixtures::Problem p = ExpressionLike(28, 15, 4, 7);
  brevane::RunObserver quiet;
  for (const Mode mode : kFramedModes) {
    SCOPED_TRACE(testing::Message()
                 << "center " << mode.center << " standardize " << mode.standardize);
    const brevane::FrameSettings settings{mode.center, mode.standardize};
    const brevane::ColumnFrame frame = brevane::column_frame(AsProblem(p), settings);
    ASSERT_GT(frame.tolerance_floor, 0.0);
    ASSERT_LT(frame.tolerance_floor, 1e-9);
    EXPECT_EQ(frame.fit_tolerance(1e-16), frame.tolerance_floor);
    EXPECT_EQ(frame.fit_tolerance(1e-3), 1e-3);
    const brevane::FinalModel tiny =
        brevane::fit_all_samples(AsProblem(p), 1.0, 1e-16, settings, quiet);
    const brevane::FinalModel floor =
        brevane::fit_all_samples(AsProblem(p), 1.0, frame.tolerance_floor, settings, quiet);
    const brevane::FinalModel usual =
        brevane::fit_all_samples(AsProblem(p), 1.0, 1e-9, settings, quiet);
    EXPECT_EQ(tiny.weights, floor.weights);
    EXPECT_EQ(tiny.bias, floor.bias);
    EXPECT_EQ(tiny.genes, usual.genes);
    EXPECT_NEAR(tiny.bias, usual.bias, 1e-6);
    for (int g = 1; g <= 15; ++g) EXPECT_NEAR(tiny.weights[g - 1], usual.weights[g - 1], 1e-6);
  }
  EXPECT_EQ(brevane::column_frame(AsProblem(p), {}).fit_tolerance(1e-16), 1e-16);
}

TEST(ColumnFrame, TheExactModeIsTheDefault) {
  const brevane::CrossValidation cv;
  EXPECT_FALSE(cv.frame.center);
  EXPECT_FALSE(cv.frame.standardize);
  fixtures::Problem p = ExpressionLike(20, 10, 3, 5);
  const brevane::FinalModel a = brevane::fit_all_samples(AsProblem(p), 3.0, 1e-3);
  brevane::RunObserver quiet;
  const brevane::FinalModel b =
      brevane::fit_all_samples(AsProblem(p), 3.0, 1e-3, brevane::FrameSettings{}, quiet);
  EXPECT_EQ(a.weights, b.weights);
  EXPECT_EQ(a.bias, b.bias);
}

}  // namespace

namespace {

// The fixture's values gene after gene, as R lays a matrix out.
std::vector<double> ColumnMajor(const fixtures::Problem& p) {
  std::vector<double> values;
  for (int g = 1; g <= p.ngenes; ++g)
    for (int s = 1; s <= p.nsamples; ++s) values.push_back(p.X[s][g]);
  return values;
}

bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

// A problem read in place, gene after gene, gives bitwise what its
// row-pointer form gives: the frame, a ranking, a selection and a fit, in
// every mode (a non-finite value included).
TEST(ColumnFrame, ValuesReadInPlaceGeneAfterGeneGiveTheSameRuns) {
  fixtures::Problem p = ExpressionLike(30, 24, 4, 17);
  p.X[5][7] = std::numeric_limits<double>::infinity();
  for (int s = 1; s <= 30; ++s) p.X[s][9] = 3.25;  // a constant gene
  const std::vector<double> columns = ColumnMajor(p);
  brevane::Problem in_place{p.nsamples, p.ngenes, nullptr, p.labels.data(), columns.data()};
  brevane::RunObserver quiet;
  const Mode modes[] = {{false, false}, {true, false}, {true, true}};
  for (const Mode& mode : modes) {
    const brevane::ColumnFrame a =
        brevane::column_frame(AsProblem(p), {mode.center, mode.standardize});
    const brevane::ColumnFrame b = brevane::column_frame(in_place, {mode.center, mode.standardize});
    EXPECT_TRUE(SameBits(a.mean, b.mean) && SameBits(a.scale, b.scale));
    const brevane::CrossValidation cv =
        Settings(2, 0.5, 6.0, 5, 5, mode.center, mode.standardize, 2);
    const brevane::CountsResult ra = brevane::find_counts(AsProblem(p), cv, quiet);
    const brevane::CountsResult rb = brevane::find_counts(in_place, cv, quiet);
    EXPECT_EQ(ra.counts, rb.counts);
    EXPECT_TRUE(SameBits(ra.errors, rb.errors));
    const brevane::GenesResult ga = brevane::find_genes(AsProblem(p), cv, 10, ra.ranking, quiet);
    const brevane::GenesResult gb = brevane::find_genes(in_place, cv, 10, ra.ranking, quiet);
    EXPECT_TRUE(SameBits(ga.step_rates, gb.step_rates));
    EXPECT_TRUE(SameBits(ga.final_model.weights, gb.final_model.weights));
    const brevane::FinalModel fa =
        brevane::fit_all_samples(AsProblem(p), 1.0, 1e-3, {mode.center, mode.standardize}, quiet);
    const brevane::FinalModel fb =
        brevane::fit_all_samples(in_place, 1.0, 1e-3, {mode.center, mode.standardize}, quiet);
    EXPECT_TRUE(SameBits(fa.weights, fb.weights));
    EXPECT_TRUE(SameBits({fa.bias}, {fb.bias}));
  }
}

// The run's one working matrix, filled row by row with the raw values and
// framed in place, gives bitwise what the same values laid out gene after
// gene give (R's matrix): the frame, the framed values, a ranking, a
// selection and its final model, a fit of a gene set and one of all genes,
// in every mode.
TEST(ColumnFrame, RowsFramedInPlaceGiveTheRunsOfTheRawValues) {
  fixtures::Problem p = ExpressionLike(30, 24, 4, 23);
  p.X[4][11] = -std::numeric_limits<double>::infinity();
  for (int s = 1; s <= 30; ++s) p.X[s][2] = -1.5;  // a constant gene
  const std::vector<double> columns = ColumnMajor(p);
  const brevane::Problem in_place{p.nsamples, p.ngenes, nullptr, p.labels.data(), columns.data()};
  brevane::RunObserver quiet;
  const Mode modes[] = {{false, false}, {true, false}, {true, true}};
  for (const Mode& mode : modes) {
    const brevane::FrameSettings settings{mode.center, mode.standardize};
    brevane::FramedRows held(p.nsamples, p.ngenes);
    for (int s = 1; s <= p.nsamples; ++s)
      for (int g = 1; g <= p.ngenes; ++g) held.row(s)[g] = p.X[s][g];
    held.frame(settings);
    const brevane::Problem framed = held.problem(p.labels.data());
    const brevane::ColumnFrame expected = brevane::column_frame(in_place, settings);
    const brevane::ColumnFrame& frame = held.column_frame();
    EXPECT_TRUE(SameBits(expected.mean, frame.mean) && SameBits(expected.scale, frame.scale));
    EXPECT_TRUE(SameBits({expected.gamma_scale, expected.tolerance_floor},
                         {frame.gamma_scale, frame.tolerance_floor}));
    bool values_framed = true;
    for (int s = 1; s <= p.nsamples; ++s)
      for (int g = 1; g <= p.ngenes; ++g) {
        const double want = expected.framed(g, p.X[s][g]);
        values_framed = values_framed && std::memcmp(&want, &held.row(s)[g], sizeof want) == 0;
      }
    EXPECT_TRUE(values_framed);

    brevane::CrossValidation cv = Settings(2, 0.5, 6.0, 5, 5, mode.center, mode.standardize, 2);
    cv.score_deviance = !frame.identity;
    const brevane::CountsResult ra = brevane::find_counts(in_place, cv, quiet);
    const brevane::CountsResult rb = brevane::find_counts(framed, cv, quiet);
    EXPECT_EQ(ra.counts, rb.counts);
    EXPECT_EQ(ra.model_sizes, rb.model_sizes);
    EXPECT_TRUE(SameBits(ra.errors, rb.errors));
    // The screen reading the raw columns beside the rows, framing as it
    // goes, gives the same run.
    brevane::FramedRows screened(p.nsamples, p.ngenes);
    screened.fill(columns.data(), false);
    screened.read_screen_from(columns.data());
    screened.frame(settings);
    const brevane::Problem beside = screened.problem(p.labels.data());
    EXPECT_EQ(beside.columns, columns.data());
    const brevane::CountsResult rs = brevane::find_counts(beside, cv, quiet);
    EXPECT_EQ(ra.counts, rs.counts);
    EXPECT_TRUE(SameBits(ra.errors, rs.errors));
    EXPECT_EQ(rb.coordinate_steps, rs.coordinate_steps);
    // The fits take the run's solver, not the one the rows were framed
    // under.
    brevane::CrossValidation exact_steps = cv;
    exact_steps.frame.solver = kExactSteps;
    const brevane::CountsResult rc = brevane::find_counts(in_place, exact_steps, quiet);
    const brevane::CountsResult rd = brevane::find_counts(framed, exact_steps, quiet);
    EXPECT_TRUE(SameBits(rc.errors, rd.errors));
    EXPECT_EQ(rc.coordinate_steps, rd.coordinate_steps);
    const brevane::GenesResult ga = brevane::find_genes(in_place, cv, 10, ra.ranking, quiet);
    const brevane::GenesResult gb = brevane::find_genes(framed, cv, 10, ra.ranking, quiet);
    EXPECT_EQ(ga.steps, gb.steps);
    EXPECT_TRUE(SameBits(ga.step_rates, gb.step_rates));
    EXPECT_TRUE(SameBits(ga.step_deviance, gb.step_deviance));
    ASSERT_EQ(ga.has_final_model, gb.has_final_model);
    EXPECT_TRUE(SameBits(ga.final_model.weights, gb.final_model.weights));
    EXPECT_TRUE(SameBits({ga.final_model.bias}, {gb.final_model.bias}));
    const std::vector<int> set = {3, 1, 12};
    for (const double gamma : {0.8, -1.0}) {
      const brevane::FinalModel sa =
          brevane::fit_gene_set(in_place, set, gamma, 1e-3, settings, quiet);
      const brevane::FinalModel sb =
          brevane::fit_gene_set(framed, set, gamma, 1e-3, settings, quiet);
      EXPECT_TRUE(SameBits(sa.weights, sb.weights));
      EXPECT_TRUE(SameBits({sa.bias}, {sb.bias}));
    }
    const brevane::FinalModel fa = brevane::fit_all_samples(in_place, 1.0, 1e-3, settings, quiet);
    const brevane::FinalModel fb = brevane::fit_all_samples(framed, 1.0, 1e-3, settings, quiet);
    EXPECT_TRUE(SameBits(fa.weights, fb.weights));
    EXPECT_TRUE(SameBits({fa.bias}, {fb.bias}));
  }
}

// Framed values cannot be framed again, nor read in another frame.
TEST(ColumnFrame, RowsFramedOnceAndReadInTheirFrameOnly) {
  fixtures::Problem p = ExpressionLike(12, 5, 1, 5);
  brevane::FramedRows held(p.nsamples, p.ngenes);
  for (int s = 1; s <= p.nsamples; ++s)
    for (int g = 1; g <= p.ngenes; ++g) held.row(s)[g] = p.X[s][g];
  EXPECT_FALSE(held.framed());
  EXPECT_EQ(held.problem(p.labels.data()).framed, nullptr);
  held.frame({true, true});
  EXPECT_TRUE(held.framed());
  EXPECT_THROW(held.frame({true, true}), brevane::InvalidRun);
  const brevane::Problem framed = held.problem(p.labels.data());
  EXPECT_NO_THROW(brevane::column_frame(framed, {true, true}));
  const brevane::FrameSettings others[] = {{false, false}, {true, false}, {false, true}};
  for (const brevane::FrameSettings& other : others)
    EXPECT_THROW(brevane::column_frame(framed, other), brevane::InvalidRun);
}

namespace {

// A row-major working matrix of p's raw values, filled from its
// column-major layout (or p's genes x samples layout) on `threads` threads.
std::unique_ptr<brevane::FramedRows> FilledRows(const fixtures::Problem& p, bool genes_in_rows,
                                                int threads) {
  std::vector<double> values;
  if (genes_in_rows) {
    for (int s = 1; s <= p.nsamples; ++s)
      for (int g = 1; g <= p.ngenes; ++g) values.push_back(p.X[s][g]);
  } else {
    values = ColumnMajor(p);
  }
  std::unique_ptr<brevane::FramedRows> rows(
      new brevane::FramedRows(p.nsamples, p.ngenes, /*zeroed=*/false));
  rows->fill(values.data(), genes_in_rows, threads);
  return rows;
}

bool SameSummary(const brevane::RawSummary& a, const brevane::RawSummary& b) {
  return SameBits(a.positive, b.positive) && SameBits(a.negative, b.negative) &&
         a.constant == b.constant && SameBits({a.lowest, a.highest}, {b.lowest, b.highest}) &&
         a.nonfinite == b.nonfinite && a.first_nonfinite_sample == b.first_nonfinite_sample &&
         a.first_nonfinite_gene == b.first_nonfinite_gene &&
         SameBits({a.first_nonfinite_value}, {b.first_nonfinite_value});
}

}  // namespace

// The working matrix's passes split the genes into blocks, one per thread:
// the fill, the summary, the frame and the framed values are bitwise the
// same for any thread count, on shapes whose genes split into blocks of
// unequal length, and with fewer genes than threads. The summary matches
// sums taken literally over the samples in order.
TEST(ColumnFrame, WorkingMatrixPassesGiveTheSameBitsOnAnyNumberOfThreads) {
  struct Shape {
    int nsamples, ngenes;
  };
  const Shape shapes[] = {{40, 13107}, {9000, 21}, {30, 5}};
  for (const Shape& shape : shapes) {
    fixtures::Problem p = ExpressionLike(shape.nsamples, shape.ngenes, 3, 29);
    for (int s = 1; s <= p.nsamples; ++s) p.X[s][p.ngenes] = 2.5;  // a constant last gene
    std::vector<int> labels(static_cast<std::size_t>(p.nsamples) + 1, -1);
    for (int s = 1; s <= p.nsamples; ++s) labels[s] = p.labels[s] == 1 ? 1 : -1;
    // The literal summary: each gene's class sums in extended precision
    // over the samples in order.
    std::vector<double> positive, negative;
    for (int g = 1; g <= p.ngenes; ++g) {
      long double in_positive = 0.0L, in_negative = 0.0L;
      for (int s = 1; s <= p.nsamples; ++s)
        (labels[s] == 1 ? in_positive : in_negative) += p.X[s][g];
      positive.push_back(static_cast<double>(in_positive));
      negative.push_back(static_cast<double>(in_negative));
    }
    const brevane::RawSummary one = FilledRows(p, false, 1)->summary(labels.data(), 1);
    EXPECT_TRUE(SameBits(one.positive, positive) && SameBits(one.negative, negative));
    EXPECT_EQ(one.constant.back(), 1);
    EXPECT_EQ(one.constant.front(), 0);
    EXPECT_EQ(one.nonfinite, 0);
    const std::vector<double> columns = ColumnMajor(p);
    const brevane::Problem in_place{p.nsamples, p.ngenes, nullptr, p.labels.data(), columns.data()};
    for (const Mode& mode : kFramedModes) {
      const brevane::FrameSettings settings{mode.center, mode.standardize};
      const brevane::ColumnFrame expected = brevane::column_frame(in_place, settings);
      for (const int threads : {1, 2, 7}) {
        for (const bool genes_in_rows : {false, true}) {
          SCOPED_TRACE(testing::Message() << shape.nsamples << " x " << shape.ngenes << ", "
                                          << threads << " threads, genes in rows " << genes_in_rows
                                          << ", standardize " << mode.standardize);
          std::unique_ptr<brevane::FramedRows> rows = FilledRows(p, genes_in_rows, threads);
          bool raw = true;
          for (int s = 1; s <= p.nsamples; ++s)
            for (int g = 1; g <= p.ngenes; ++g)
              raw = raw && std::memcmp(&rows->row(s)[g], &p.X[s][g], sizeof(double)) == 0;
          EXPECT_TRUE(raw);
          EXPECT_TRUE(SameSummary(rows->summary(labels.data(), threads), one));
          const brevane::ColumnFrame threaded = brevane::column_frame(in_place, settings, threads);
          EXPECT_TRUE(SameBits(threaded.mean, expected.mean) &&
                      SameBits(threaded.scale, expected.scale));
          rows->frame(settings, threads);
          const brevane::ColumnFrame& frame = rows->column_frame();
          EXPECT_TRUE(SameBits(frame.mean, expected.mean) && SameBits(frame.scale, expected.scale));
          EXPECT_TRUE(SameBits({frame.gamma_scale, frame.tolerance_floor},
                               {expected.gamma_scale, expected.tolerance_floor}));
          bool framed = true;
          for (int s = 1; s <= p.nsamples; ++s)
            for (int g = 1; g <= p.ngenes; ++g) {
              const double want = expected.framed(g, p.X[s][g]);
              framed = framed && std::memcmp(&want, &rows->row(s)[g], sizeof want) == 0;
            }
          EXPECT_TRUE(framed);
        }
      }
    }
  }
}

// The summary's non-finite values: counted over every block, and the first
// gene after gene (then sample after sample) named, whichever block and
// thread holds it.
TEST(ColumnFrame, WorkingMatrixSummaryFindsTheFirstNonFiniteValueInAnyBlock) {
  fixtures::Problem p = ExpressionLike(40, 13107, 2, 31);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  p.X[7][12000] = nan;
  p.X[3][9001] = -inf;
  p.X[30][9001] = inf;
  p.X[1][13107] = nan;
  std::vector<int> labels(41, -1);
  for (int s = 1; s <= 40; ++s) labels[s] = p.labels[s] == 1 ? 1 : -1;
  for (const int threads : {1, 2, 7}) {
    const brevane::RawSummary summary =
        FilledRows(p, false, threads)->summary(labels.data(), threads);
    EXPECT_EQ(summary.nonfinite, 4) << threads;
    EXPECT_EQ(summary.first_nonfinite_gene, 9001) << threads;
    EXPECT_EQ(summary.first_nonfinite_sample, 3) << threads;
    EXPECT_EQ(summary.first_nonfinite_value, -inf) << threads;
  }
}
