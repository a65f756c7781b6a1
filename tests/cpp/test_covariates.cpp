// Unpenalised covariates: in every fit beside the bias, never searched or
// counted as genes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "experiments/chain.h"
#include "experiments/drivers.h"
#include "fixtures.h"
#include "numeric/one_based.h"
#include "trainer/trainer.h"

namespace {

double Logistic(double t) { return 1.0 / (1.0 + std::exp(-t)); }

// A problem whose class follows a batch: the batch (a 0/1 covariate) shifts
// the class odds and gene 1, so gene 1 carries the batch and, beyond it,
// nothing; genes 2..informative + 1 carry the class itself. Covariate 2 is
// a centred numeric covariate unrelated to anything.
struct BatchProblem {
  fixtures::Problem p;
  brevane::OneBasedMatrix<double> covariates;  // [c][s]
  std::vector<double> covariate_columns;       // sample after sample, covariate after covariate
  int ncovariates = 0;
};

BatchProblem MakeBatchProblem(int nsamples, int ngenes, int informative, int ncovariates,
                              std::uint64_t seed) {
  BatchProblem b;
  b.p = fixtures::MakeProblem(nsamples, ngenes, 0, seed);
  b.ncovariates = ncovariates;
  b.covariates.reset(ncovariates, nsamples, 0.0);
  std::mt19937_64 random(seed + 1000);
  std::normal_distribution<double> noise(0.0, 1.0);
  const int npos = nsamples / 2;
  for (int s = 1; s <= nsamples; ++s) {
    const bool positive = s <= npos;
    // Most positives in batch 1, most negatives in batch 0.
    const bool batch = positive ? (s % 5 != 0) : (s % 5 == 0);
    for (int g = 2; g <= informative + 1 && g <= ngenes; ++g) b.p.X[s][g] += positive ? 0.7 : -0.7;
    if (ngenes >= 1) b.p.X[s][1] = (batch ? 2.0 : -2.0) + 0.3 * noise(random);
    if (ncovariates >= 1) b.covariates[1][s] = batch ? 1.0 : 0.0;
    for (int c = 2; c <= ncovariates; ++c) b.covariates[c][s] = noise(random);
  }
  b.covariate_columns.assign(static_cast<std::size_t>(nsamples) * ncovariates, 0.0);
  for (int c = 1; c <= ncovariates; ++c)
    for (int s = 1; s <= nsamples; ++s)
      b.covariate_columns[static_cast<std::size_t>(c - 1) * nsamples + s - 1] = b.covariates[c][s];
  return b;
}

struct CovariateState {
  fixtures::State genes;
  brevane::OneBasedVector<double> covariate_weights;
  CovariateState(int ngenes, int ntrain, int ncovariates)
      : genes(ngenes, ntrain), covariate_weights(ncovariates, 0.0) {}
  brevane::ModelState model() {
    brevane::ModelState m = genes.model();
    m.covariate_weights = covariate_weights.data();
    return m;
  }
};

brevane::TrainingSet SetOf(BatchProblem& b) {
  return {b.p.rows(), b.p.y.data(),        b.p.all.data(), b.p.nsamples,
          b.p.ngenes, b.covariates.rows(), b.ncovariates};
}

// The first derivatives of the loss recomputed from the weights alone, and
// every optimality condition checked against them: the bias and each
// covariate within the tolerance, the genes as the L1 penalty asks.
void ExpectOptimal(BatchProblem& b, CovariateState& st, double gamma, double tolerance) {
  fixtures::Problem& p = b.p;
  const double slack = tolerance * 1.0001 + 1e-9;
  double bias_gradient = 0.0;
  std::vector<double> gene_gradient(static_cast<std::size_t>(p.ngenes) + 1, 0.0);
  std::vector<double> covariate_gradient(static_cast<std::size_t>(b.ncovariates) + 1, 0.0);
  for (int s = 1; s <= p.nsamples; ++s) {
    double decision = 0.0;
    for (int g = 1; g <= p.ngenes; ++g) decision += st.genes.weights[g] * p.X[s][g];
    for (int c = 1; c <= b.ncovariates; ++c)
      decision += st.covariate_weights[c] * b.covariates[c][s];
    const double prob = Logistic(p.y[s] * (st.genes.bias - decision));
    bias_gradient += p.y[s] * prob;
    for (int g = 1; g <= p.ngenes; ++g) gene_gradient[g] += p.y[s] * prob * p.X[s][g];
    for (int c = 1; c <= b.ncovariates; ++c)
      covariate_gradient[c] += p.y[s] * prob * b.covariates[c][s];
    EXPECT_NEAR(st.genes.xi[s], p.y[s] * (st.genes.bias - decision), 1e-9) << "sample " << s;
  }
  EXPECT_LE(std::fabs(bias_gradient), slack);
  for (int c = 1; c <= b.ncovariates; ++c)
    EXPECT_LE(std::fabs(covariate_gradient[c]), slack) << "covariate " << c;
  for (int g = 1; g <= p.ngenes; ++g) {
    const double w = st.genes.weights[g];
    if (st.genes.active[g] == 1 && w > 0) {
      EXPECT_LE(std::fabs(gamma - gene_gradient[g]), slack) << "gene " << g;
    } else if (st.genes.active[g] == 1) {
      EXPECT_LE(std::fabs(gamma + gene_gradient[g]), slack) << "gene " << g;
    } else {
      EXPECT_EQ(w, 0.0) << "gene " << g;
      EXPECT_LE(std::fabs(gene_gradient[g]), gamma + slack) << "gene " << g;
    }
  }
  // Neither search pass finds anything left to do.
  brevane::FitWorkspace ws;
  brevane::DerivativeSums sums;
  const brevane::TrainingSet set = SetOf(b);
  for (int pass : {0, 1})
    EXPECT_EQ(
        brevane::find_max_violator(pass, set, st.model(), {gamma, gamma, tolerance}, sums, ws), -1);
}

struct CovariateFitCase {
  int nsamples, ngenes, informative, ncovariates;
  double gamma, tolerance;
};

const CovariateFitCase kCovariateFits[] = {
    {40, 12, 3, 1, 2.0, 1e-3},
    {30, 50, 2, 2, 1.0, 1e-4},
    {60, 8, 4, 3, 4.0, 1e-3},
    {20, 100, 1, 2, 0.5, 1e-3},
};

TEST(Covariates, EveryFitMeetsTheOptimalityConditionsColdAndWarm) {
  std::uint64_t seed = 7;
  for (const CovariateFitCase& c : kCovariateFits) {
    BatchProblem b = MakeBatchProblem(c.nsamples, c.ngenes, c.informative, c.ncovariates, ++seed);
    CovariateState st(c.ngenes, c.nsamples, c.ncovariates);
    brevane::FitWorkspace ws;
    const brevane::TrainingSet set = SetOf(b);
    brevane::fit_at_gamma(set, st.model(), {c.gamma, 0.0, c.tolerance}, ws);
    ExpectOptimal(b, st, c.gamma, c.tolerance);
    // With a screen bound, warm-started at a smaller gamma.
    ws.screen.bind(set);
    brevane::fit_at_gamma(set, st.model(), {c.gamma * 0.5, c.gamma, c.tolerance}, ws);
    ExpectOptimal(b, st, c.gamma * 0.5, c.tolerance);
    ws.screen.unbind();
    // The covariates are fitted, not left at zero.
    double largest = 0.0;
    for (int k = 1; k <= c.ncovariates; ++k)
      largest = std::max(largest, std::fabs(st.covariate_weights[k]));
    EXPECT_GT(largest, 0.0);
  }
}

TEST(Covariates, AGeneThatCarriesTheBatchLeavesTheModelWhenTheBatchIsIn) {
  BatchProblem b = MakeBatchProblem(40, 10, 2, 1, 3);
  const double gamma = 3.0;
  // Without the covariate the batch's gene is the model's strongest gene.
  CovariateState without(b.p.ngenes, b.p.nsamples, 0);
  brevane::FitWorkspace ws;
  brevane::TrainingSet plain = SetOf(b);
  plain.covariates = nullptr;
  plain.ncovariates = 0;
  brevane::fit_at_gamma(plain, without.model(), {gamma, 0.0, 1e-4}, ws);
  EXPECT_EQ(without.genes.active[1], 1);
  // With it, the gene adds nothing the batch does not say.
  CovariateState with(b.p.ngenes, b.p.nsamples, 1);
  brevane::fit_at_gamma(SetOf(b), with.model(), {gamma, 0.0, 1e-4}, ws);
  EXPECT_EQ(with.genes.active[1], 0);
  EXPECT_EQ(with.genes.weights[1], 0.0);
  EXPECT_GT(with.covariate_weights[1], 0.0);  // batch 1 leans positive
}

TEST(Covariates, DecisionValuesAddTheCovariatesTerms) {
  BatchProblem b = MakeBatchProblem(12, 4, 2, 2, 11);
  std::vector<double> weights = {0.0, 0.5, -1.0, 0.0, 2.0};
  brevane::OneBasedVector<double> covariate_weights(2, 0.0);
  covariate_weights[1] = 1.5;
  covariate_weights[2] = -0.25;
  const double bias = 0.3;
  brevane::OneBasedVector<int> test(b.p.nsamples, 0);
  for (int s = 1; s <= b.p.nsamples; ++s) test[s] = s;
  const brevane::TestSet set{
      b.p.rows(), b.p.y.data(), test.data(), b.p.nsamples, b.p.ngenes, b.covariates.rows(), 2};
  brevane::OneBasedVector<double> decision(b.p.nsamples, 0.0);
  const double errors =
      brevane::validate(set, weights.data(), bias, decision.data(), covariate_weights.data());
  double expected_errors = 0.0;
  for (int s = 1; s <= b.p.nsamples; ++s) {
    double value = 0.0;
    for (int g = 1; g <= b.p.ngenes; ++g) value += weights[g] * b.p.X[s][g];
    value += 1.5 * b.covariates[1][s];
    value += -0.25 * b.covariates[2][s];
    value -= bias;
    EXPECT_EQ(decision[s], value) << "sample " << s;
    if (brevane::is_misclassified(b.p.y[s], value)) expected_errors += 1.0;
  }
  EXPECT_EQ(errors, expected_errors);
  // The count from the nonzero genes alone agrees.
  EXPECT_EQ(
      brevane::count_misclassified(set, weights.data(), bias, {1, 2, 4}, covariate_weights.data()),
      expected_errors);
  // Without covariate weights the set's covariates are not read.
  EXPECT_EQ(brevane::validate(set, weights.data(), bias, decision.data()),
            brevane::count_misclassified(set, weights.data(), bias, {1, 2, 4}));
}

brevane::Problem WithCovariates(BatchProblem& b, bool covariates) {
  brevane::Problem problem{b.p.nsamples, b.p.ngenes, b.p.rows(), b.p.labels.data()};
  if (covariates) {
    problem.ncovariates = b.ncovariates;
    problem.covariates = b.covariate_columns.data();
  }
  return problem;
}

brevane::CrossValidation RankingSettings(bool centred) {
  brevane::CrossValidation cv;
  cv.nexperiments = 5;
  cv.gamma_min = 0.5;
  cv.gamma_max = 6.0;
  cv.ngammas = 8;
  cv.k = 4;
  cv.frame.center = centred;
  return cv;
}

TEST(Covariates, TheRankingCountsGenesOnlyAndTheBatchGeneDropsOut) {
  BatchProblem b = MakeBatchProblem(40, 10, 2, 1, 5);
  brevane::RunObserver quiet;
  for (bool centred : {false, true}) {
    const brevane::CountsResult without =
        brevane::find_counts(WithCovariates(b, false), RankingSettings(centred), quiet);
    const brevane::CountsResult with =
        brevane::find_counts(WithCovariates(b, true), RankingSettings(centred), quiet);
    ASSERT_EQ(with.counts.size(), 10u);
    EXPECT_GT(without.counts[0], with.counts[0]) << "centred " << centred;
    // The genes that carry the class itself stay.
    EXPECT_GT(with.counts[1] + with.counts[2], 0) << "centred " << centred;
    // Threads change nothing.
    brevane::CrossValidation threaded = RankingSettings(centred);
    threaded.threads = 3;
    const brevane::CountsResult again =
        brevane::find_counts(WithCovariates(b, true), threaded, quiet);
    EXPECT_EQ(again.counts, with.counts);
    EXPECT_EQ(again.errors, with.errors);
  }
}

TEST(Covariates, FinalModelsCarryTheCovariatesWeights) {
  BatchProblem b = MakeBatchProblem(40, 10, 2, 2, 9);
  brevane::RunObserver quiet;
  brevane::FrameSettings centred;
  centred.center = true;
  const brevane::FinalModel all =
      brevane::fit_all_samples(WithCovariates(b, true), 1.0, 1e-4, centred, quiet);
  ASSERT_EQ(all.covariate_weights.size(), 2u);
  EXPECT_NE(all.covariate_weights[0], 0.0);
  // A gene set fitted compactly or on the full width gives the same model.
  const brevane::FinalModel compact =
      brevane::fit_gene_set(WithCovariates(b, true), {2, 3, 1}, 0.5, 1e-4, centred, quiet);
  ASSERT_EQ(compact.covariate_weights.size(), 2u);
  const brevane::FinalModel plain =
      brevane::fit_gene_set(WithCovariates(b, false), {2, 3, 1}, 0.5, 1e-4, centred, quiet);
  EXPECT_TRUE(plain.covariate_weights.empty());
  EXPECT_NE(compact.weights, plain.weights);
}

TEST(Covariates, ForwardSelectionStepsFitTheCovariates) {
  BatchProblem b = MakeBatchProblem(40, 10, 2, 1, 13);
  brevane::RunObserver quiet;
  brevane::CrossValidation cv = RankingSettings(true);
  cv.score_deviance = true;
  cv.worse_steps_to_stop = 2;
  std::vector<brevane::RankingRow> ranking;
  for (int g = 10; g >= 1; --g) ranking.push_back({g, 11 - g});
  const brevane::GenesResult with =
      brevane::find_genes(WithCovariates(b, true), cv, 10, ranking, quiet);
  const brevane::GenesResult without =
      brevane::find_genes(WithCovariates(b, false), cv, 10, ranking, quiet);
  ASSERT_FALSE(with.deviance_sums.empty());
  ASSERT_FALSE(without.deviance_sums.empty());
  // The first step (the batch's gene alone) scores differently once the
  // batch is in its fits.
  EXPECT_NE(with.deviance_sums[0], without.deviance_sums[0]);
  ASSERT_TRUE(with.has_final_model);
  EXPECT_EQ(with.final_model.covariate_weights.size(), 1u);
  // Steps planned ahead or one after another agree.
  cv.steps_ahead = false;
  const brevane::GenesResult in_turn =
      brevane::find_genes(WithCovariates(b, true), cv, 10, ranking, quiet);
  EXPECT_EQ(in_turn.deviance_sums, with.deviance_sums);
  EXPECT_EQ(in_turn.final_model.covariate_weights, with.final_model.covariate_weights);
}

}  // namespace
