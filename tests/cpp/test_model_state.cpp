// Derivative sums, xi updates, zeroing and the objective on hand-made states.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "brevane.h"
#include "fixtures.h"

namespace {

// xi recomputed from its definition: y[s] (b - sum_g w[g] X[s][g]).
std::vector<double> XiFromModel(fixtures::Problem& p, const int* train, int ntrain, const double* w,
                                double b) {
  std::vector<double> xi(static_cast<std::size_t>(ntrain) + 1, 0.0);
  // xi is indexed by position in the training list, while y and X are indexed by sample number;
  // train[i] links the two. With zero weights and b = 0.7, a negative sample gets xi = -0.7.
  for (int i = 1; i <= ntrain; ++i) {
    const int s = train[i];
    double decision = 0.0;
    for (int g = 1; g <= p.ngenes; ++g) decision += w[g] * p.X[s][g];
    xi[i] = p.y[s] * (b - decision);
  }
  return xi;
}

TEST(ModelState, SumsAtTheAllZeroState) {
  fixtures::Problem p = fixtures::MakeProblem(9, 3, 1, 11, 1.0, 5.0 / 9.0);
  fixtures::State state(3, 9);
  // The starting values of -1 are wrong answers, so a sum that is never written shows up.
  double F = -1, delta = -1;
  // Coordinate 0 is the bias. At xi = 0 each sample adds y / 2 to F and 1 / 4 to delta, so 5
  // positives and 4 negatives give 0.5 and 2.25. For a gene the terms become y x / 2 and x * x /
  // 4.
  ComputeFAndDelta(0, 9, state.xi.data(), p.all.data(), p.y.data(), p.rows(), &F, &delta);
  EXPECT_DOUBLE_EQ(F, (5 - 4) / 2.0);
  EXPECT_DOUBLE_EQ(delta, 9 / 4.0);
  for (int g = 1; g <= 3; ++g) {
    double sum_yx = 0, sum_xx = 0;
    for (int s = 1; s <= 9; ++s) {
      sum_yx += p.y[s] * p.X[s][g];
      sum_xx += p.X[s][g] * p.X[s][g];
    }
    ComputeFAndDelta(g, 9, state.xi.data(), p.all.data(), p.y.data(), p.rows(), &F, &delta);
    EXPECT_NEAR(F, 0.5 * sum_yx, 1e-12) << "gene " << g;
    EXPECT_NEAR(delta, 0.25 * sum_xx, 1e-12) << "gene " << g;
  }
  // With all weights at 0 the penalty vanishes, and each of the 9 samples costs log(e^0 + 1) = log
  // 2.
  EXPECT_NEAR(ComputePrimal(9, 3, 2.0, state.active.data(), state.weights.data(), state.xi.data()),
              9 * std::log(2.0), 1e-12);
}

TEST(ModelState, EmptyTrainingListAndZeroColumn) {
  fixtures::Problem p = fixtures::MakeProblem(6, 2, 1, 3);
  for (int s = 1; s <= 6; ++s) p.X[s][2] = 0.0;
  fixtures::State state(2, 6);
  // Starting at 7 shows that an empty training list still stores zeros instead of leaving the
  // outputs alone.
  double F = 7, delta = 7;
  ComputeFAndDelta(1, 0, state.xi.data(), p.all.data(), p.y.data(), p.rows(), &F, &delta);
  EXPECT_EQ(F, 0.0);
  EXPECT_EQ(delta, 0.0);
  ComputeFAndDelta(2, 6, state.xi.data(), p.all.data(), p.y.data(), p.rows(), &F, &delta);
  EXPECT_EQ(F, 0.0);
  EXPECT_EQ(delta, 0.0);
  // With no samples there is no loss, so what remains is the penalty on the absolute weight, 2.0 *
  // 1.5 = 3.0.
  state.weights[1] = -1.5;
  state.active[1] = 1;
  EXPECT_DOUBLE_EQ(
      ComputePrimal(0, 2, 2.0, state.active.data(), state.weights.data(), state.xi.data()), 3.0);
}

TEST(ModelState, UpdateXiAgreesWithTheDefinition) {
  fixtures::Problem p = fixtures::MakeProblem(12, 4, 2, 5);
  // After the unused slot come 7 of the 12 samples, out of order, so mixing up list positions and
  // sample numbers would give wrong values.
  const int train[] = {0, 3, 1, 7, 12, 5, 9, 2};
  const int ntrain = 7;
  fixtures::State state(4, ntrain);
  double w[] = {0, 0, 0, 0, 0};
  double b = 0;
  // A sequence of coordinate changes, each applied through UpdateXi.
  const struct {
    int coordinate;
    double value;
  } moves[] = {{0, 0.7}, {2, -1.25}, {4, 0.5}, {0, -0.3}, {2, 0.0}, {3, 2.0}};
  for (const auto& move : moves) {
    // UpdateXi needs the old value as well as the new one, so current is overwritten after the
    // call, not before. Gene 2 goes to -1.25 and later back to 0, which also tests removing a
    // contribution.
    double& current = move.coordinate == 0 ? b : w[move.coordinate];
    UpdateXi(move.coordinate, ntrain, state.xi.data(), const_cast<int*>(train), p.y.data(), current,
             move.value, p.rows());
    current = move.value;
    // Comparing after each move, against values rebuilt from the whole model, ties a failure to
    // the step that caused it.
    const std::vector<double> expected = XiFromModel(p, train, ntrain, w, b);
    for (int i = 1; i <= ntrain; ++i) EXPECT_NEAR(state.xi[i], expected[i], 1e-12);
  }
  // F and delta from the updated xi equal those from the recomputed xi.
  std::vector<double> fresh = XiFromModel(p, train, ntrain, w, b);
  for (int c = 0; c <= 4; ++c) {
    double f1, d1, f2, d2;
    ComputeFAndDelta(c, ntrain, state.xi.data(), const_cast<int*>(train), p.y.data(), p.rows(), &f1,
                     &d1);
    ComputeFAndDelta(c, ntrain, fresh.data(), const_cast<int*>(train), p.y.data(), p.rows(), &f2,
                     &d2);
    EXPECT_NEAR(f1, f2, 1e-12);
    EXPECT_NEAR(d1, d2, 1e-12);
  }
}

TEST(ModelState, PrimalPenalisesOnlyFlagOne) {
  double weights[] = {0, 2.0, -3.0, 5.0, 7.0};
  // Genes 1 and 2 carry flag 1 and are charged by absolute weight, 0.5 * (2 + 3) = 2.5. Gene 3
  // with flag 0 and gene 4 with flag 2 add nothing despite their nonzero weights; counting gene 4
  // too would give 6.
  int active[] = {0, 1, 1, 0, 2};
  double xi[] = {0, 0.5, -1.0};
  const double loss = std::log(std::exp(0.5) + 1.0) + std::log(std::exp(-1.0) + 1.0);
  EXPECT_DOUBLE_EQ(ComputePrimal(2, 4, 0.5, active, weights, xi), loss + 0.5 * (2.0 + 3.0));
}

TEST(ModelState, InitializeZeroesEverythingEvenWithoutGenes) {
  double weights[] = {9, 9, 9};
  int active[] = {9, 9, 9};
  double xi[] = {9, 9, 9, 9};
  double bias = 9;
  // With 0 genes the sample side, xi and bias, must still be cleared. The 9s planted beforehand
  // tell cleared entries from untouched ones.
  InitializeVariables(3, 0, active, weights, xi, &bias);
  EXPECT_EQ(xi[1], 0.0);
  EXPECT_EQ(xi[3], 0.0);
  EXPECT_EQ(bias, 0.0);
  EXPECT_EQ(weights[1], 9.0);  // no genes: untouched
  InitializeVariables(3, 2, active, weights, xi, &bias);
  EXPECT_EQ(weights[2], 0.0);
  EXPECT_EQ(active[1], 0);
}

}  // namespace
