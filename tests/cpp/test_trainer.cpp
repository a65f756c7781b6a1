// The violator search, the coordinate step, the training loop and validation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "brevane.h"
#include "fixtures.h"
#include "literal_trainer.h"
#include "trainer/coordinate_start.h"
#include "trainer/cpu_features.h"
#include "trainer/trainer.h"

namespace {

using fixtures::MakeProblem;
using fixtures::Problem;
using fixtures::State;

double Logistic(double t) { return 1.0 / (1.0 + std::exp(-t)); }

// First derivatives recomputed from the weights and bias alone, with the
// logistic written differently from the library.
struct Gradients {
  double bias = 0.0;
  std::vector<double> genes;
};

Gradients IndependentGradients(Problem& p, const int* train, int ntrain, const double* w,
                               double b) {
  Gradients grad;
  grad.genes.assign(static_cast<std::size_t>(p.ngenes) + 1, 0.0);
  for (int i = 1; i <= ntrain; ++i) {
    const int s = train[i];
    double decision = 0.0;
    for (int g = 1; g <= p.ngenes; ++g) decision += w[g] * p.X[s][g];
    const double prob = Logistic(p.y[s] * (b - decision));
    grad.bias += p.y[s] * prob;
    for (int g = 1; g <= p.ngenes; ++g) grad.genes[g] += p.y[s] * prob * p.X[s][g];
  }
  return grad;
}

void ExpectOptimal(Problem& p, const int* train, int ntrain, State& st, double gamma,
                   double tolerance) {
  const Gradients grad = IndependentGradients(p, train, ntrain, st.weights.data(), st.bias);
  const double slack = tolerance * 1.0001 + 1e-9;
  EXPECT_LE(std::fabs(grad.bias), slack);
  for (int g = 1; g <= p.ngenes; ++g) {
    if (st.active[g] == 1 && st.weights[g] > 0) {
      EXPECT_LE(std::fabs(gamma - grad.genes[g]), slack) << "gene " << g;
    } else if (st.active[g] == 1) {
      EXPECT_LE(std::fabs(gamma + grad.genes[g]), slack) << "gene " << g;
    } else {
      EXPECT_EQ(st.weights[g], 0.0);
      EXPECT_LE(std::fabs(grad.genes[g]), gamma + slack) << "gene " << g;
    }
  }
  // The xi invariant.
  for (int i = 1; i <= ntrain; ++i) {
    const int s = train[i];
    double decision = 0.0;
    for (int g = 1; g <= p.ngenes; ++g) decision += st.weights[g] * p.X[s][g];
    EXPECT_NEAR(st.xi[i], p.y[s] * (st.bias - decision), 1e-9);
  }
  double F, delta;
  for (int pass : {0, 1})
    EXPECT_EQ(FindMaxViolator(pass, ntrain, p.ngenes, st.xi.data(), const_cast<int*>(train),
                              p.y.data(), st.active.data(), p.rows(), st.weights.data(), gamma, &F,
                              &delta, tolerance),
              -1);
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// X gene by gene, as the drivers hand it to the inactive-gene screen:
// pointers[g][s - 1] is X[s][g].
struct GeneMajor {
  std::vector<double> values;
  std::vector<const double*> pointers;
  explicit GeneMajor(Problem& p)
      : values(static_cast<std::size_t>(p.nsamples) * p.ngenes),
        pointers(static_cast<std::size_t>(p.ngenes) + 1, nullptr) {
    for (int g = 1; g <= p.ngenes; ++g) {
      double* column = values.data() + static_cast<std::size_t>(g - 1) * p.nsamples;
      for (int s = 1; s <= p.nsamples; ++s) column[s - 1] = p.X[s][g];
      pointers[g] = column;
    }
  }
  const double* const* columns() const { return pointers.data(); }
};

void ExpectSameState(const State& a, const State& b, int ngenes, int ntrain) {
  EXPECT_TRUE(SameBits(a.bias, b.bias));
  for (int g = 1; g <= ngenes; ++g) {
    EXPECT_TRUE(SameBits(a.weights[g], b.weights[g])) << "gene " << g;
    EXPECT_EQ(a.active[g], b.active[g]) << "gene " << g;
  }
  for (int i = 1; i <= ntrain; ++i) EXPECT_TRUE(SameBits(a.xi[i], b.xi[i])) << "position " << i;
}

// ---------------------------------------------------------------- sweep

TEST(InactiveSweep, EveryKernelGivesTheLiteralSumsBitwise) {
  Problem p = MakeProblem(37, 1100, 5, 21);
  std::mt19937_64 random(4);
  std::uniform_real_distribution<double> spread(-4.0, 4.0);
  std::vector<int> train = {0};
  for (int s = 37; s >= 1; s -= 2) train.push_back(s);
  for (int s = 2; s <= 37; s += 4) train.push_back(s);
  const int ntrain = static_cast<int>(train.size()) - 1;
  std::vector<double> xi(ntrain + 1), yp(ntrain + 1), q(ntrain + 1);
  for (int trial = 0; trial < 3; ++trial) {
    for (int i = 1; i <= ntrain; ++i) xi[i] = spread(random);
    brevane::compute_sample_weights(ntrain, xi.data(), train.data(), p.y.data(), yp.data(),
                                    q.data());
    for (brevane::SweepKernel kernel : {brevane::SweepKernel::baseline, brevane::SweepKernel::avx2,
                                        brevane::SweepKernel::avx512}) {
      if (!brevane::sweep_kernel_supported(kernel)) continue;
      for (int first : {1, 3, 513}) {
        const int width = p.ngenes - first + 1;
        std::vector<double> tf(width);
        brevane::accumulate_sweep_tile(kernel,
                                       {p.rows(), p.y.data(), train.data(), ntrain, p.ngenes},
                                       first, width, yp.data(), tf.data());
        for (int j = 0; j < width; ++j) {
          const brevane::DerivativeSums literal = brevane::literal_sums(
              first + j, ntrain, xi.data(), train.data(), p.y.data(), p.rows());
          ASSERT_EQ(tf[j], literal.f)
              << "kernel " << static_cast<int>(kernel) << " gene " << first + j;
        }
      }
    }
  }
}

// The cyclic solver's curvature between the model's genes and its sums of
// the model's genes, from every kernel: bitwise the sums formed one
// position at a time in ascending order (the curvature) and the block
// search's own sums (F, delta and the bias's), for blocks of every width up
// to the solver's limit, one whose capacity holds stale values past its
// genes (a gene removed) among them.
TEST(CyclicSolver, EveryCurvatureKernelGivesTheLiteralSumsBitwise) {
  Problem p = MakeProblem(150, 60, 5, 22);
  std::vector<int> train = {0};
  for (int s = 150; s >= 1; s -= 2) train.push_back(s);
  for (int s = 1; s <= 150; s += 4) train.push_back(s);
  const int ntrain = static_cast<int>(train.size()) - 1;
  std::mt19937_64 random(5);
  std::uniform_real_distribution<double> factor(0.0, 0.25);
  std::vector<double> q(ntrain + 1), yp(ntrain + 1);
  for (int i = 1; i <= ntrain; ++i) {
    q[i] = factor(random);
    yp[i] = factor(random) * (i % 3 == 0 ? -2.0 : 2.0);
  }
  for (int width : {1, 3, 4, 5, 8, 15, 16, 17, 31, 33, 48}) {
    for (bool removed : {false, true}) {
      SCOPED_TRACE(testing::Message() << width << " genes" << (removed ? ", one removed" : ""));
      std::vector<int> active(61, 0);
      for (int g = 1; g <= width + (removed ? 1 : 0); ++g) active[g] = 1;
      brevane::ActiveBlock block;
      block.rebuild(60, active.data(), p.rows(), train.data(), ntrain);
      if (removed) block.sync(1, false, p.rows(), train.data());
      const std::vector<int>& genes = block.genes();
      ASSERT_EQ(static_cast<int>(genes.size()), width);
      std::vector<double> cross(width), gram(static_cast<std::size_t>(width) * width);
      for (brevane::SweepKernel kernel :
           {brevane::SweepKernel::baseline, brevane::SweepKernel::avx2,
            brevane::SweepKernel::avx512}) {
        if (!brevane::sweep_kernel_supported(kernel)) continue;
        std::vector<double> f(width), delta(width), block_f(width), block_delta(width);
        brevane::DerivativeSums bias, block_bias;
        brevane::accumulate_model_sums(kernel, ntrain, block, yp.data(), q.data(), f.data(),
                                       delta.data(), &bias);
        brevane::accumulate_block(brevane::SweepKernel::baseline, ntrain, block,
                                  {yp.data(), q.data()},
                                  {block_f.data(), block_delta.data(), &block_bias});
        EXPECT_EQ(f, block_f) << "kernel " << static_cast<int>(kernel);
        EXPECT_EQ(delta, block_delta) << "kernel " << static_cast<int>(kernel);
        EXPECT_EQ(bias.f, block_bias.f) << "kernel " << static_cast<int>(kernel);
        EXPECT_EQ(bias.delta, block_bias.delta) << "kernel " << static_cast<int>(kernel);
        brevane::accumulate_curvature(kernel, ntrain, block, q.data(), cross.data(), gram.data());
        for (int k = 0; k < width; ++k) {
          double literal = 0.0;
          for (int i = 1; i <= ntrain; ++i) literal += q[i] * p.X[train[i]][genes[k]];
          ASSERT_EQ(cross[k], literal) << "kernel " << static_cast<int>(kernel) << " gene " << k;
        }
        for (int j = 0; j < width; ++j)
          for (int k = 0; k < width; ++k) {
            double literal = 0.0;
            for (int i = 1; i <= ntrain; ++i)
              literal += (q[i] * p.X[train[i]][genes[j]]) * p.X[train[i]][genes[k]];
            ASSERT_EQ(gram[static_cast<std::size_t>(j) * width + k], literal)
                << "kernel " << static_cast<int>(kernel) << " entry " << j << ", " << k;
          }
      }
    }
  }
}

// The screen may skip a gene only when the gene cannot be the violator.
// Each trial moves the factors away from the screen's reference and puts
// gamma just below the largest |F| at the new factors, so that exactly one
// gene violates: a bound too small anywhere would skip it. Expression-like
// data with an offset exercise the centring.
TEST(InactiveSweep, ScreenNeverSkipsTheViolator) {
  Problem p = MakeProblem(37, 900, 5, 23);
  for (int s = 1; s <= 37; ++s)
    for (int g = 1; g <= 900; ++g) p.X[s][g] = 8.0 + 0.6 * p.X[s][g];
  std::mt19937_64 random(8);
  std::uniform_real_distribution<double> spread(-3.0, 3.0), unit(-1.0, 1.0);
  std::vector<int> train = {0};
  for (int s = 37; s >= 1; s -= 2) train.push_back(s);
  for (int s = 2; s <= 37; s += 4) train.push_back(s);
  const int ntrain = static_cast<int>(train.size()) - 1;
  const double tolerance = 1e-3;
  std::vector<double> xi(ntrain + 1), yp(ntrain + 1), q(ntrain + 1);
  std::vector<int> active(901, 0);
  const GeneMajor columns(p);
  // The statistics every chain on the matrix may share: over all samples.
  brevane::ScreenGeneStatistics shared;
  shared.resize(900);
  shared.compute(p.rows(), nullptr, 37, 1, 900);
  int subset_trials[2] = {0, 0};  // row by row, gene by gene
  for (double step : {1e-4, 1e-3, 1e-2, 0.05, 0.2}) {
    for (int trial = 0; trial < 40; ++trial) {
      // Trials alternate between the two layouts the screen can read, and
      // between the screen's own statistics and the shared ones.
      brevane::FitWorkspace ws;
      ws.screen.bind({p.rows(), p.y.data(), train.data(), ntrain, 900},
                     {trial % 2 ? columns.columns() : nullptr}, trial % 4 >= 2 ? &shared : nullptr);
      for (int i = 1; i <= ntrain; ++i) xi[i] = spread(random);
      brevane::compute_sample_weights(ntrain, xi.data(), train.data(), p.y.data(), yp.data(),
                                      q.data());
      brevane::DerivativeSums sums;
      ws.screen.find_inactive_violator(active.data(), yp.data(), q.data(), {1e300, 0.0, tolerance},
                                       sums);  // the reference
      for (int i = 1; i <= ntrain; ++i) xi[i] += step * unit(random);
      brevane::compute_sample_weights(ntrain, xi.data(), train.data(), p.y.data(), yp.data(),
                                      q.data());
      int top = 0;
      double largest = -1.0;
      for (int g = 1; g <= 900; ++g) {
        const double f =
            brevane::sums_from_weights(g, ntrain, train.data(), p.rows(), yp.data(), q.data()).f;
        if (std::fabs(f) > largest) largest = std::fabs(f), top = g;
      }
      const brevane::DerivativeSums expected =
          brevane::sums_from_weights(top, ntrain, train.data(), p.rows(), yp.data(), q.data());
      const long long skipped_before = ws.screen.genes_skipped;
      const int chosen = ws.screen.find_inactive_violator(
          active.data(), yp.data(), q.data(), {largest - 2 * tolerance, 0.0, tolerance}, sums);
      ASSERT_EQ(chosen, top) << "step " << step << " trial " << trial;
      EXPECT_TRUE(SameBits(sums.f, expected.f));
      EXPECT_TRUE(SameBits(sums.delta, expected.delta));
      if (ws.screen.genes_skipped > skipped_before) ++subset_trials[trial % 2];
    }
  }
  // Most trials of either layout took the screened path.
  EXPECT_GT(subset_trials[0], 20);
  EXPECT_GT(subset_trials[1], 20);
}

// The entering genes are the first `most` of every violator sorted worst
// first, ties to the lower gene, whatever order they are offered in.
TEST(InactiveSweep, WorstViolatorsKeepTheFirstOfTheSortedList) {
  std::mt19937_64 random(11);
  // Few distinct violations, so that ties are common.
  std::uniform_int_distribution<int> level(1, 6);
  for (std::size_t most : {0u, 1u, 3u, 16u, 40u}) {
    for (int offered : {0, 2, 16, 17, 300}) {
      std::vector<brevane::InactiveViolator> all;
      for (int g = 1; g <= offered; ++g) all.push_back({g, 0.25 * level(random)});
      std::shuffle(all.begin(), all.end(), random);
      brevane::WorstViolators worst;
      worst.reset(most);
      for (const brevane::InactiveViolator& v : all) worst.offer(v.gene, v.violation);
      std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
        return a.violation > b.violation || (a.violation == b.violation && a.gene < b.gene);
      });
      all.resize(std::min(all.size(), most));
      const std::vector<brevane::InactiveViolator>& kept = worst.worst_first();
      ASSERT_EQ(kept.size(), all.size()) << most << " of " << offered;
      for (std::size_t k = 0; k < kept.size(); ++k) {
        EXPECT_EQ(kept[k].gene, all[k].gene) << most << " of " << offered << ", entry " << k;
        EXPECT_EQ(kept[k].violation, all[k].violation);
      }
    }
  }
}

TEST(InactiveSweep, ModelBlockKernelsGiveTheLiteralSumsBitwise) {
  Problem p = MakeProblem(23, 300, 5, 22);
  std::vector<int> active(301, 0);
  for (int g = 3; g <= 300; g += 7) active[g] = 1;
  active[5] = 2;  // not exactly 1: not in the block
  std::vector<int> train = {0};
  for (int s = 23; s >= 1; --s) train.push_back(s);
  std::vector<double> xi(24), yp(24), q(24);
  for (int i = 1; i <= 23; ++i) xi[i] = std::cos(1.7 * i) * 3;
  brevane::compute_sample_weights(23, xi.data(), train.data(), p.y.data(), yp.data(), q.data());
  brevane::ActiveBlock block;
  block.rebuild(300, active.data(), p.rows(), train.data(), 23);
  // Genes join and leave as coordinate steps would make them.
  block.sync(4, true, p.rows(), train.data());
  block.sync(10, false, p.rows(), train.data());
  block.sync(299, true, p.rows(), train.data());
  const std::vector<int>& genes = block.genes();
  ASSERT_TRUE(std::is_sorted(genes.begin(), genes.end()));
  ASSERT_EQ(block.index_of(10), -1);
  ASSERT_EQ(block.index_of(5), -1);
  auto expect_literal_sums = [&](const brevane::ActiveBlock& block) {
    const std::vector<int>& genes = block.genes();
    // The gene-by-gene copy holds each gene's training column.
    for (std::size_t j = 0; j < genes.size(); ++j)
      for (int i = 1; i <= 23; ++i)
        ASSERT_EQ(block.column(static_cast<int>(j))[i - 1], p.X[train[i]][genes[j]])
            << "gene " << genes[j] << " position " << i;
    for (brevane::SweepKernel kernel : {brevane::SweepKernel::baseline, brevane::SweepKernel::avx2,
                                        brevane::SweepKernel::avx512}) {
      if (!brevane::sweep_kernel_supported(kernel)) continue;
      // Exactly one sum per gene is written (the sanitizer build checks).
      std::vector<double> f(genes.size()), d(genes.size());
      brevane::DerivativeSums bias;
      brevane::accumulate_block(kernel, 23, block, {yp.data(), q.data()},
                                {f.data(), d.data(), &bias});
      const brevane::DerivativeSums literal_bias =
          brevane::literal_sums(0, 23, xi.data(), train.data(), p.y.data(), p.rows());
      ASSERT_EQ(bias.f, literal_bias.f);
      ASSERT_EQ(bias.delta, literal_bias.delta);
      for (std::size_t j = 0; j < genes.size(); ++j) {
        const brevane::DerivativeSums literal =
            brevane::literal_sums(genes[j], 23, xi.data(), train.data(), p.y.data(), p.rows());
        ASSERT_EQ(f[j], literal.f) << "gene " << genes[j] << " of " << genes.size();
        ASSERT_EQ(d[j], literal.delta) << "gene " << genes[j] << " of " << genes.size();
      }
    }
  };
  expect_literal_sums(block);
  // Every width about the kernels' groups of 8 and 16 columns, after genes
  // have left (the columns past the genes then hold old values).
  for (int width : {0, 1, 7, 8, 9, 15, 16, 17, 24, 31, 33}) {
    SCOPED_TRACE(testing::Message() << width << " genes");
    std::vector<int> some(301, 0);
    for (int g = 1; g <= width + 3; ++g) some[g] = 1;
    brevane::ActiveBlock smaller;
    smaller.rebuild(300, some.data(), p.rows(), train.data(), 23);
    for (int g = 1; g <= 3; ++g) smaller.sync(g, false, p.rows(), train.data());
    ASSERT_EQ(static_cast<int>(smaller.genes().size()), width);
    expect_literal_sums(smaller);
  }
}

// ------------------------------------------------------- violator search

struct SearchCase {
  const char* name;
  double gamma;
  double tolerance;
  void (*prepare)(Problem&, State&);
};

void NoChange(Problem&, State&) {}
void TiedGenes(Problem& p, State&) {
  for (int s = 1; s <= p.nsamples; ++s) p.X[s][6] = p.X[s][2];  // same violation as gene 2
}
void NaNGene(Problem& p, State&) { p.X[4][1] = std::numeric_limits<double>::quiet_NaN(); }
void OddFlags(Problem&, State& st) {
  st.active[1] = 2;   // seen by neither pass
  st.active[2] = -1;  // seen by neither pass
  st.active[3] = 1;
  st.weights[3] = 0.0;  // active at exactly 0: measured as negative
}
void MixedModel(Problem& p, State& st) {
  st.active[2] = 1, st.weights[2] = 0.4;
  st.active[5] = 1, st.weights[5] = -0.2;
  st.bias = 0.1;
  for (int s = 1; s <= p.nsamples; ++s) {
    double decision = 0.4 * p.X[s][2] - 0.2 * p.X[s][5];
    st.xi[s] = p.y[s] * (st.bias - decision);
  }
}

const SearchCase kSearchCases[] = {
    {"zero state", 0.5, 1e-3, NoChange},
    {"tied genes", 0.5, 1e-3, NoChange},
    {"ties", 0.2, 1e-3, TiedGenes},
    {"NaN gene", 0.5, 1e-3, NaNGene},
    {"flags other than 0 and 1", 0.5, 1e-3, OddFlags},
    {"model with both signs", 0.3, 1e-3, MixedModel},
    {"nothing violates", 1e6, 1e-3, NoChange},
    {"zero tolerance", 0.5, 0.0, MixedModel},
};

TEST(ViolatorSearch, MatchesThePlainPerGeneLoop) {
  for (const SearchCase& c : kSearchCases) {
    Problem p = MakeProblem(16, 8, 3, 8);
    State st(8, 16);
    c.prepare(p, st);
    for (int pass : {0, 1, 5}) {
      double f_fast = -99, d_fast = -99, f_plain = -99, d_plain = -99;
      const int fast =
          FindMaxViolator(pass, 16, 8, st.xi.data(), p.all.data(), p.y.data(), st.active.data(),
                          p.rows(), st.weights.data(), c.gamma, &f_fast, &d_fast, c.tolerance);
      const int plain = literal::FindMaxViolator(
          pass, 16, 8, st.xi.data(), p.all.data(), p.y.data(), st.active.data(), p.rows(),
          st.weights.data(), c.gamma, &f_plain, &d_plain, c.tolerance);
      EXPECT_EQ(fast, plain) << c.name << ", pass " << pass;
      EXPECT_TRUE(SameBits(f_fast, f_plain)) << c.name << ", pass " << pass;
      EXPECT_TRUE(SameBits(d_fast, d_plain)) << c.name << ", pass " << pass;
    }
  }
}

TEST(ViolatorSearch, TiesGoToTheLowerGeneAndTheBias) {
  Problem p = MakeProblem(16, 8, 3, 8);
  State st(8, 16);
  TiedGenes(p, st);
  double F = 0, delta = 0;
  // Only genes 2 and 6 (identical) outside the model.
  for (int g = 1; g <= 8; ++g) st.active[g] = (g == 2 || g == 6) ? 0 : 3;
  double f2, d2;
  ComputeFAndDelta(2, 16, st.xi.data(), p.all.data(), p.y.data(), p.rows(), &f2, &d2);
  const double gamma = std::fabs(f2) / 2;
  EXPECT_EQ(FindMaxViolator(0, 16, 8, st.xi.data(), p.all.data(), p.y.data(), st.active.data(),
                            p.rows(), st.weights.data(), gamma, &F, &delta, 1e-3),
            2);
  EXPECT_EQ(F, f2);
  EXPECT_EQ(delta, d2);
  // Nothing above gamma + tolerance: -1, outputs untouched.
  F = 123, delta = 456;
  EXPECT_EQ(FindMaxViolator(0, 16, 8, st.xi.data(), p.all.data(), p.y.data(), st.active.data(),
                            p.rows(), st.weights.data(), std::fabs(f2), &F, &delta, 1e-3),
            -1);
  EXPECT_EQ(F, 123);
  EXPECT_EQ(delta, 456);
}

TEST(ViolatorSearch, BiasPassWithoutActiveGenes) {
  // 9 positives and 7 negatives: F of the bias at zero is 1.
  Problem p = MakeProblem(16, 3, 1, 2, 1.0, 9.0 / 16.0);
  State st(3, 16);
  double F = 0, delta = 0;
  EXPECT_EQ(FindMaxViolator(1, 16, 3, st.xi.data(), p.all.data(), p.y.data(), st.active.data(),
                            p.rows(), st.weights.data(), 0.5, &F, &delta, 0.5),
            0);
  EXPECT_EQ(F, 1.0);
  EXPECT_EQ(delta, 4.0);
  EXPECT_EQ(FindMaxViolator(1, 16, 3, st.xi.data(), p.all.data(), p.y.data(), st.active.data(),
                            p.rows(), st.weights.data(), 0.5, &F, &delta, 1.0),
            -1);
  // An active gene whose violation equals |F of the bias| does not replace it.
  st.active[1] = 1;
  st.weights[1] = 1.0;
  double f1, d1;
  ComputeFAndDelta(1, 16, st.xi.data(), p.all.data(), p.y.data(), p.rows(), &f1, &d1);
  const double gamma = f1 + 1.0;  // |gamma - F| = 1 = |F of the bias|
  EXPECT_EQ(FindMaxViolator(1, 16, 3, st.xi.data(), p.all.data(), p.y.data(), st.active.data(),
                            p.rows(), st.weights.data(), gamma, &F, &delta, 0.5),
            0);
}

// ------------------------------------------------------- coordinate step

// Puts gene g at weight w (flag 1) with xi updated to match.
void SetWeight(Problem& p, State& st, int g, double w) {
  UpdateXi(g, p.nsamples, st.xi.data(), p.all.data(), p.y.data(), st.weights[g], w, p.rows());
  st.weights[g] = w;
  st.active[g] = 1;
}

double GeneF(Problem& p, State& st, int g, double* delta = nullptr) {
  double F, d;
  ComputeFAndDelta(g, p.nsamples, st.xi.data(), p.all.data(), p.y.data(), p.rows(), &F, &d);
  if (delta) *delta = d;
  return F;
}

void Step(Problem& p, State& st, int coordinate, double gamma, double tolerance) {
  double F, delta;
  ComputeFAndDelta(coordinate, p.nsamples, st.xi.data(), p.all.data(), p.y.data(), p.rows(), &F,
                   &delta);
  OptimizeForAlpha(coordinate, p.nsamples, st.active.data(), p.all.data(), p.y.data(),
                   st.weights.data(), &st.bias, st.xi.data(), p.rows(), &F, &delta, gamma,
                   tolerance);
}

TEST(CoordinateStep, BiasSettlesOnTheLargerClassSide) {
  Problem p = MakeProblem(20, 2, 1, 6, 1.0, 0.7);
  State st(2, 20);
  Step(p, st, 0, 1.0, 1e-4);
  EXPECT_LT(st.bias, 0.0);
  double F, delta;
  ComputeFAndDelta(0, 20, st.xi.data(), p.all.data(), p.y.data(), p.rows(), &F, &delta);
  EXPECT_LE(std::fabs(F), 1e-5);
}

TEST(CoordinateStep, InactiveGeneEntersOnTheSideItsSlopePoints) {
  Problem p = MakeProblem(30, 3, 2, 9, 2.0);
  for (double sign : {1.0, -1.0}) {
    State st(3, 30);
    if (sign < 0)
      for (int s = 1; s <= 30; ++s) p.X[s][1] = -p.X[s][1];
    const double f = GeneF(p, st, 1);
    const double gamma = std::fabs(f) / 3;
    Step(p, st, 1, gamma, 1e-4);
    EXPECT_EQ(st.active[1], 1);
    EXPECT_GT(st.weights[1] * sign, 0.0);
    const double f_after = GeneF(p, st, 1);
    EXPECT_LE(std::fabs(sign * gamma - f_after), 1e-5);
  }
}

TEST(CoordinateStep, ZeroCrossings) {
  Problem p = MakeProblem(30, 3, 2, 13, 1.0);
  State zero(3, 30);
  const double f0 = GeneF(p, zero, 1);  // gene 1's F at weight 0
  ASSERT_GT(f0, 0.0);
  const double tolerance = 1e-3, theta = 1e-4;
  struct Case {
    const char* name;
    double gamma;
    double start;  // weight put on gene 1 before the step (on the side opposite to f0's pull)
    bool ends_at_zero;
  } cases[] = {
      // F0 within [-gamma, gamma]: leaves the model at exactly 0.
      {"stops at zero", f0 * 1.5, -0.5, true},
      // F0 beyond gamma by more than theta: crosses to the positive side.
      {"crosses over", f0 / 2, -0.5, false},
      // F0 beyond gamma by less than theta: the slope past zero is too small to step.
      {"edge of the crossing", f0 - theta / 2, -0.5, true},
  };
  for (const Case& c : cases) {
    State st(3, 30);
    SetWeight(p, st, 1, c.start);
    Step(p, st, 1, c.gamma, tolerance);
    if (c.ends_at_zero) {
      EXPECT_EQ(st.weights[1], 0.0) << c.name;
      EXPECT_EQ(st.active[1], 0) << c.name;
      for (int i = 1; i <= 30; ++i) EXPECT_NEAR(st.xi[i], 0.0, 1e-12) << c.name;
    } else {
      EXPECT_GT(st.weights[1], 0.0) << c.name;
      EXPECT_EQ(st.active[1], 1) << c.name;
      EXPECT_LE(std::fabs(c.gamma - GeneF(p, st, 1)), theta) << c.name;
    }
  }
}

TEST(CoordinateStep, CollapsedBracketEndsAndTheGeneLeaves) {
  // An active gene held at exactly 0 whose |F| is below gamma: its bracket is
  // the point 0 while the slope -gamma - F stays far from 0.
  Problem p = MakeProblem(30, 3, 2, 13, 1.0);
  State st(3, 30);
  st.active[2] = 1;
  const double f = GeneF(p, st, 2);
  Step(p, st, 2, std::fabs(f) + 1.0, 1e-3);
  EXPECT_EQ(st.weights[2], 0.0);
  EXPECT_EQ(st.active[2], 0);
  for (int i = 1; i <= 30; ++i) EXPECT_EQ(st.xi[i], 0.0);
}

TEST(CoordinateStep, WithoutAStepTheCoordinateKeepsItsValue) {
  Problem p = MakeProblem(10, 2, 1, 3);
  State st(2, 10);
  UpdateXi(0, 10, st.xi.data(), p.all.data(), p.y.data(), 0.0, 0.3, p.rows());
  st.bias = 0.3;
  double F = 0.0, delta = 1.0;  // |slope| within the threshold: no step
  OptimizeForAlpha(0, 10, st.active.data(), p.all.data(), p.y.data(), st.weights.data(), &st.bias,
                   st.xi.data(), p.rows(), &F, &delta, 1.0, 1e-3);
  EXPECT_EQ(st.bias, 0.3);
}

TEST(CoordinateStep, NonPositiveToleranceLeavesTheStateAlone) {
  Problem p = MakeProblem(10, 2, 1, 3);
  for (double tolerance : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    State st(2, 10);
    double F = 4.0, delta = 2.0;
    OptimizeForAlpha(1, 10, st.active.data(), p.all.data(), p.y.data(), st.weights.data(), &st.bias,
                     st.xi.data(), p.rows(), &F, &delta, 0.5, tolerance);
    EXPECT_EQ(st.weights[1], 0.0);
    EXPECT_EQ(st.active[1], 0);
    // The training loop returns at once, after the cold start.
    st.bias = 5.0;
    EXPECT_EQ(BrevaneTrain(tolerance, 10, 2, p.rows(), p.y.data(), p.all.data(), st.weights.data(),
                           st.active.data(), 0.0, 0.5, &st.bias, st.xi.data()),
              -1);
    EXPECT_EQ(st.bias, 0.0);
  }
}

// The starting cases one by one, gamma 1. g0 is what the slope at weight 0
// comes out as when the case asks for it; asks says whether it must.
struct StartCase {
  const char* name;
  int flag;
  double w, f, g0;
  bool asks;
  brevane::StartKind kind;
  double h, lo, hi, g;
};

constexpr brevane::StartKind kIterate = brevane::StartKind::iterate;
constexpr brevane::StartKind kStayOut = brevane::StartKind::stay_out;
constexpr brevane::StartKind kCross = brevane::StartKind::cross_zero;

const StartCase kStartCases[] = {
    {"out, F above gamma: enters positive", 0, 0.0, 1.5, 9.0, false, kIterate, 0.0, 0.0, DBL_MAX,
     -0.5},
    {"out, F below -gamma: enters negative", 0, 0.0, -1.5, 9.0, false, kIterate, 0.0, -DBL_MAX, 0.0,
     0.5},
    {"out, F at gamma: stays out", 0, 0.0, 1.0, 9.0, false, kStayOut, 0, 0, 0, 0},
    {"out, F at -gamma: stays out", 0, 0.0, -1.0, 9.0, false, kStayOut, 0, 0, 0, 0},
    {"out, F within gamma: stays out", 0, 0.0, 0.25, 9.0, false, kStayOut, 0, 0, 0, 0},
    {"out, F NaN: stays out", 0, 0.0, NAN, 9.0, false, kStayOut, 0, 0, 0, 0},
    {"positive, both slopes towards zero: crosses", 1, 0.5, 0.5, 0.25, true, kCross, 0, 0, 0, 0},
    {"negative, both slopes towards zero: crosses", 1, -0.5, -0.5, -0.25, true, kCross, 0, 0, 0, 0},
    {"positive, slope away from zero", 1, 0.5, 1.5, 9.0, false, kIterate, 0.5, 0.5, DBL_MAX, -0.5},
    {"positive, any flag but 0 is in the model", 2, 0.5, 1.5, 9.0, false, kIterate, 0.5, 0.5,
     DBL_MAX, -0.5},
    {"positive, minimum between 0 and w", 1, 0.5, 0.5, -0.25, true, kIterate, 0.5, 0.0, 0.5, 0.5},
    {"positive, sign from the bound", 1, 0.5, 0.5, -1.0, true, kIterate, 0.5, 0.0, 0.5, 0.5},
    {"positive, slope 0 at w", 1, 0.5, 1.0, 9.0, false, kIterate, 0.5, 0.0, 0.0, 0.0},
    {"positive, slope 0 at zero", 1, 0.5, 0.5, 0.0, true, kIterate, 0.5, 0.0, 0.0, 0.5},
    {"positive, NaN slope at zero", 1, 0.5, 0.5, NAN, true, kIterate, 0.5, 0.0, 0.0, 0.5},
    {"negative, slope away from zero", 1, -0.5, -1.5, 9.0, false, kIterate, -0.5, -DBL_MAX, -0.5,
     0.5},
    {"at 0 in the model, slope negative-side up", 1, 0.0, -1.5, 9.0, false, kIterate, 0.0, -DBL_MAX,
     0.0, 0.5},
    {"negative, minimum between w and 0", 1, -0.5, -0.5, 0.25, true, kIterate, -0.5, -0.5, 0.0,
     -0.5},
    {"negative, sign from the bound", 1, -0.5, -0.5, 1.0, true, kIterate, -0.5, -0.5, 0.0, -0.5},
    {"negative, slope 0 at w", 1, -0.5, -1.0, 9.0, false, kIterate, -0.5, 0.0, 0.0, 0.0},
    {"negative, slope 0 at zero", 1, -0.5, -0.5, 0.0, true, kIterate, -0.5, 0.0, 0.0, -0.5},
    {"at 0 in the model, both slopes negative: no crossing", 1, 0.0, -0.5, -0.25, true, kIterate,
     0.0, 0.0, 0.0, -0.5},
    {"at 0 in the model, slope at zero positive", 1, 0.0, -0.5, 0.25, true, kIterate, 0.0, 0.0, 0.0,
     -0.5},
};

void ExpectStart(const brevane::StepStart& got, brevane::StartKind kind, double h, double lo,
                 double hi, double g, const std::string& name) {
  EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(kind)) << name;
  if (kind != brevane::StartKind::iterate) return;
  EXPECT_TRUE(SameBits(got.h, h)) << name << ": h " << got.h;
  EXPECT_TRUE(SameBits(got.lo, lo)) << name << ": lo " << got.lo;
  EXPECT_TRUE(SameBits(got.hi, hi)) << name << ": hi " << got.hi;
  EXPECT_TRUE(SameBits(got.g, g)) << name << ": g " << got.g;
}

TEST(CoordinateStep, StartingCases) {
  for (const StartCase& c : kStartCases) {
    int asked = 0;
    const brevane::StepStart start = brevane::gene_start(c.flag, c.w, c.f, 1.0, [&] {
      ++asked;
      return c.g0;
    });
    EXPECT_EQ(asked, c.asks ? 1 : 0) << c.name;
    ExpectStart(start, c.kind, c.h, c.lo, c.hi, c.g, c.name);
  }
  // The bias searches its whole line from where it stands.
  ExpectStart(brevane::bias_start(0.25, -3.0), kIterate, 0.25, -DBL_MAX, DBL_MAX, -3.0, "bias");
  ExpectStart(brevane::bias_start(-0.0, 0.0), kIterate, -0.0, -DBL_MAX, DBL_MAX, 0.0, "bias at -0");
}

TEST(CoordinateStep, StartingCasesAfterAZeroCrossing) {
  const struct {
    const char* name;
    bool from_positive;
    double f0;
    brevane::StartKind kind;
    double lo, hi, g;
  } cases[] = {
      {"from positive, on to negative", true, -1.5, kIterate, -DBL_MAX, 0.0, 0.5},
      {"from positive, F0 at -gamma", true, -1.0, kStayOut, 0, 0, 0},
      {"from positive, F0 within gamma", true, 0.5, kStayOut, 0, 0, 0},
      {"from positive, F0 NaN", true, NAN, kStayOut, 0, 0, 0},
      {"from negative, on to positive", false, 1.5, kIterate, 0.0, DBL_MAX, -0.5},
      {"from negative, F0 at gamma", false, 1.0, kStayOut, 0, 0, 0},
      {"from negative, F0 within gamma", false, -0.5, kStayOut, 0, 0, 0},
      {"from negative, F0 NaN", false, NAN, kStayOut, 0, 0, 0},
  };
  for (const auto& c : cases)
    ExpectStart(brevane::start_after_crossing(c.from_positive, c.f0, 1.0), c.kind, 0.0, c.lo, c.hi,
                c.g, c.name);
}

// --------------------------------------------------------- training loop

struct FitCase {
  int nsamples, ngenes, informative;
  double signal, positive_share, gamma_share;  // gamma as a share of the largest |F| at zero
  double tolerance;
};

const FitCase kFitCases[] = {
    {40, 30, 4, 1.0, 0.5, 0.3, 1e-3},
    {25, 60, 3, 0.5, 0.64, 0.1, 1e-4},
    {50, 10, 10, 2.0, 0.3, 0.05, 1e-3},
    {12, 200, 2, 1.5, 0.5, 0.5, 1e-3},
};

double LargestGeneF(Problem& p) {
  State zero(p.ngenes, p.nsamples);
  double largest = 0;
  for (int g = 1; g <= p.ngenes; ++g) largest = std::max(largest, std::fabs(GeneF(p, zero, g)));
  return largest;
}

TEST(Training, FitsMeetTheOptimalityConditionsWarmAndCold) {
  int seed = 1;
  for (const FitCase& c : kFitCases) {
    Problem p =
        MakeProblem(c.nsamples, c.ngenes, c.informative, ++seed, c.signal, c.positive_share);
    const double gamma = LargestGeneF(p) * c.gamma_share;
    State st(c.ngenes, c.nsamples);
    BrevaneTrain(c.tolerance, c.nsamples, c.ngenes, p.rows(), p.y.data(), p.all.data(),
                 st.weights.data(), st.active.data(), 0.0, gamma, &st.bias, st.xi.data());
    ExpectOptimal(p, p.all.data(), c.nsamples, st, gamma, c.tolerance);
    // Warm start at the next gamma.
    BrevaneTrain(c.tolerance, c.nsamples, c.ngenes, p.rows(), p.y.data(), p.all.data(),
                 st.weights.data(), st.active.data(), gamma, gamma * 0.6, &st.bias, st.xi.data());
    ExpectOptimal(p, p.all.data(), c.nsamples, st, gamma * 0.6, c.tolerance);
    // A refit at the same gamma changes nothing.
    State again = st;
    BrevaneTrain(c.tolerance, c.nsamples, c.ngenes, p.rows(), p.y.data(), p.all.data(),
                 again.weights.data(), again.active.data(), gamma * 0.6, gamma * 0.6, &again.bias,
                 again.xi.data());
    ExpectSameState(again, st, c.ngenes, c.nsamples);
  }
}

TEST(Training, BitwiseTheSameAsThePlainTrainerAlongAGrid) {
  int seed = 100;
  for (const FitCase& c : kFitCases) {
    Problem p =
        MakeProblem(c.nsamples, c.ngenes, c.informative, ++seed, c.signal, c.positive_share);
    // A training list out of sample order, as the fold splits make them.
    std::vector<int> train = {0};
    for (int s = c.nsamples; s >= 1; s -= 3) train.push_back(s);
    for (int s = 1; s <= c.nsamples; s += 3) train.push_back(s);
    const int ntrain = static_cast<int>(train.size()) - 1;
    State fast(c.ngenes, ntrain), plain(c.ngenes, ntrain);
    const double top = LargestGeneF(p);
    double previous = 0.0;
    for (double share : {0.9, 0.5, 0.2, 0.1, 0.02}) {
      const double gamma = top * share;
      BrevaneTrain(c.tolerance, ntrain, c.ngenes, p.rows(), p.y.data(), train.data(),
                   fast.weights.data(), fast.active.data(), previous, gamma, &fast.bias,
                   fast.xi.data());
      literal::BrevaneTrain(c.tolerance, ntrain, c.ngenes, p.rows(), p.y.data(), train.data(),
                            plain.weights.data(), plain.active.data(), previous, gamma, &plain.bias,
                            plain.xi.data());
      ExpectSameState(fast, plain, c.ngenes, ntrain);
      previous = gamma;
    }
  }
}

TEST(Training, ColdStartBelowTheThreshold) {
  Problem p = MakeProblem(20, 6, 2, 31);
  State fresh(6, 20);
  BrevaneTrain(1e-3, 20, 6, p.rows(), p.y.data(), p.all.data(), fresh.weights.data(),
               fresh.active.data(), 0.0, 1.0, &fresh.bias, fresh.xi.data());
  for (double previous : {0.0, -1.0, 5e-7}) {
    State st(6, 20);
    for (int g = 1; g <= 6; ++g) st.weights[g] = 3.0, st.active[g] = 1;
    for (int i = 1; i <= 20; ++i) st.xi[i] = 1.0;
    st.bias = 2.0;
    BrevaneTrain(1e-3, 20, 6, p.rows(), p.y.data(), p.all.data(), st.weights.data(),
                 st.active.data(), previous, 1.0, &st.bias, st.xi.data());
    ExpectSameState(st, fresh, 6, 20);
  }
  // Exactly 1e-6 keeps the state: the fitted state stays as it is.
  State kept = fresh;
  BrevaneTrain(1e-3, 20, 6, p.rows(), p.y.data(), p.all.data(), kept.weights.data(),
               kept.active.data(), 1e-6, 1.0, &kept.bias, kept.xi.data());
  ExpectSameState(kept, fresh, 6, 20);
}

TEST(Training, NoGenesFitsTheBiasAlone) {
  for (double share : {0.7, 0.5}) {
    Problem p = MakeProblem(20, 0, 0, 1, 1.0, share);
    State st(0, 20);
    BrevaneTrain(1e-3, 20, 0, p.rows(), p.y.data(), p.all.data(), st.weights.data(),
                 st.active.data(), 0.0, 1.0, &st.bias, st.xi.data());
    double F, delta;
    ComputeFAndDelta(0, 20, st.xi.data(), p.all.data(), p.y.data(), p.rows(), &F, &delta);
    if (share == 0.5) {
      EXPECT_EQ(st.bias, 0.0);
    } else {
      EXPECT_LE(std::fabs(F), 1e-4);
      EXPECT_NEAR(st.bias, -std::log(14.0 / 6.0), 1e-3);  // log(npos / nneg) of the decision
    }
  }
}

TEST(Training, EmptyTrainingListLeavesTheZeroState) {
  Problem p = MakeProblem(5, 3, 1, 2);
  State st(3, 5);
  BrevaneTrain(1e-3, 0, 3, p.rows(), p.y.data(), p.all.data(), st.weights.data(), st.active.data(),
               0.0, 0.1, &st.bias, st.xi.data());
  EXPECT_EQ(st.bias, 0.0);
  for (int g = 1; g <= 3; ++g) EXPECT_EQ(st.active[g], 0);
}

// Exact coordinate minimisation, written independently: many sweeps of
// one-dimensional minimisation by bisection on the (sub)gradient.
double ReferenceObjective(Problem& p, double gamma) {
  const int n = p.nsamples, m = p.ngenes;
  std::vector<double> w(m + 1, 0.0);
  double b = 0.0;
  auto loss_gradient = [&](int c, double value) {
    // d/dvalue of sum_s log(1 + exp(y (b - x.w))) with coordinate c set to value.
    double grad = 0.0;
    for (int s = 1; s <= n; ++s) {
      double decision = 0.0;
      for (int g = 1; g <= m; ++g) decision += (g == c ? value : w[g]) * p.X[s][g];
      const double bb = c == 0 ? value : b;
      const double prob = Logistic(p.y[s] * (bb - decision));
      grad += c == 0 ? p.y[s] * prob : -p.y[s] * prob * p.X[s][c];
    }
    return grad;
  };
  auto bisect = [&](int c, double lo, double hi, double penalty) {
    for (int it = 0; it < 200; ++it) {
      const double mid = 0.5 * (lo + hi);
      if (loss_gradient(c, mid) + penalty > 0)
        hi = mid;
      else
        lo = mid;
    }
    return 0.5 * (lo + hi);
  };
  for (int sweep = 0; sweep < 60; ++sweep) {
    b = bisect(0, -50, 50, 0.0);
    for (int g = 1; g <= m; ++g) {
      const double at_zero = loss_gradient(g, 0.0);
      if (std::fabs(at_zero) <= gamma)
        w[g] = 0.0;
      else if (at_zero < -gamma)
        w[g] = bisect(g, 0.0, 50.0, gamma);
      else
        w[g] = bisect(g, -50.0, 0.0, -gamma);
    }
  }
  double objective = 0.0;
  for (int s = 1; s <= n; ++s) {
    double decision = 0.0;
    for (int g = 1; g <= m; ++g) decision += w[g] * p.X[s][g];
    objective += std::log1p(std::exp(p.y[s] * (b - decision)));
  }
  for (int g = 1; g <= m; ++g) objective += gamma * std::fabs(w[g]);
  return objective;
}

TEST(Training, ReachesTheOptimumOfAnIndependentMinimiser) {
  Problem p = MakeProblem(24, 5, 3, 77, 0.8);
  const double gamma = 1.5;
  State st(5, 24);
  BrevaneTrain(1e-7, 24, 5, p.rows(), p.y.data(), p.all.data(), st.weights.data(), st.active.data(),
               0.0, gamma, &st.bias, st.xi.data());
  const double ours =
      ComputePrimal(24, 5, gamma, st.active.data(), st.weights.data(), st.xi.data());
  const double reference = ReferenceObjective(p, gamma);
  EXPECT_NEAR(ours, reference, 1e-6 * reference);
}

// ------------------------------------------------------------ validation

TEST(Validation, CountsSignErrorsInTestListOrder) {
  // One gene; decision value = 2 x - 1.
  double column[] = {0, 1.0, 0.0, 0.5, 0.25, 2.0};
  double* rows[6];
  double storage[6][2];
  for (int s = 1; s <= 5; ++s) {
    storage[s][1] = column[s];
    rows[s] = storage[s];
  }
  int y[] = {0, 1, 1, -1, -1, -1};
  double w[] = {0, 2.0};
  int active[] = {0, 0};
  double bias = 1.0;
  struct Case {
    std::vector<int> test;
    double errors;
    std::vector<double> decisions;
  } cases[] = {
      {{0, 2, 1}, 1, {-1.0, 1.0}},  // sample 2 positive with -1: error
      {{0, 3}, 0, {0.0}},           // exactly 0 is never an error
      {{0, 4, 5}, 1, {-0.5, 3.0}},  // sample 5 negative with +3: error
  };
  for (const Case& c : cases) {
    const int ntest = static_cast<int>(c.test.size()) - 1;
    std::vector<double> decision(6, 99.0);
    std::vector<int> test = c.test;
    EXPECT_EQ(LogregValidate(5, 5 - ntest, 1, rows, y, nullptr, test.data(), w, active, nullptr,
                             &bias, 123.0, decision.data()),
              c.errors);
    for (int i = 1; i <= ntest; ++i) EXPECT_EQ(decision[i], c.decisions[i - 1]);
    EXPECT_EQ(decision[ntest + 1], 99.0);
  }
  // No test samples: 0, nothing written. No genes: every decision is -bias.
  std::vector<double> decision(6, 99.0);
  int test[] = {0, 1, 3};
  EXPECT_EQ(LogregValidate(5, 5, 1, rows, y, nullptr, test, w, active, nullptr, &bias, 0,
                           decision.data()),
            0.0);
  EXPECT_EQ(LogregValidate(5, 7, 1, rows, y, nullptr, test, w, active, nullptr, &bias, 0,
                           decision.data()),
            0.0);
  EXPECT_EQ(decision[1], 99.0);
  EXPECT_EQ(LogregValidate(5, 3, 0, rows, y, nullptr, test, w, active, nullptr, &bias, 0,
                           decision.data()),
            1.0);  // sample 1 positive at -1
  EXPECT_EQ(decision[2], -1.0);
}

// The held-out deviance: -log of the probability of the sample's class,
// finite far out on either side, and the same sum from the genes with a
// nonzero weight as from validate()'s decision values.
TEST(Validation, HeldOutDevianceIsStableAndAgreesOnBothPaths) {
  const double log2 = std::log(2.0);
  struct Case {
    int y;
    double value, deviance;
  } cases[] = {
      {1, 0.0, log2},
      {-1, 0.0, log2},
      {1, 800.0, 0.0},
      {1, -800.0, 800.0},
      {-1, 800.0, 800.0},
      {-1, -800.0, 0.0},
      {1, 2.0, std::log1p(std::exp(-2.0))},
      {-1, 2.0, 2.0 + std::log1p(std::exp(-2.0))},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(brevane::sample_deviance(c.y, c.value), c.deviance) << c.y << " " << c.value;
  EXPECT_GT(brevane::sample_deviance(1, 40.0), 0.0);  // exp(-40), not lost
  EXPECT_TRUE(std::isnan(brevane::sample_deviance(1, std::nan(""))));

  double storage[6][3];
  double* rows[6];
  for (int s = 1; s <= 5; ++s) {
    storage[s][1] = 0.3 * s - 1.0;
    storage[s][2] = s % 2 ? 1.5 : -0.5;
    rows[s] = storage[s];
  }
  int y[] = {0, 1, -1, 1, -1, -1};
  double w[] = {0, 2.0, 0.0};
  int active[] = {0, 1, 0};
  int test[] = {0, 4, 1, 5};
  std::vector<double> decision(6, 0.0);
  double bias = 0.4;
  LogregValidate(5, 2, 2, rows, y, nullptr, test, w, active, nullptr, &bias, 0, decision.data());
  const brevane::TestSet held_out{rows, y, test, 3, 2};
  const double from_decisions = brevane::heldout_deviance(held_out, decision.data());
  const double from_model = brevane::heldout_deviance(held_out, w, bias, std::vector<int>{1});
  EXPECT_TRUE(std::isfinite(from_model));
  EXPECT_EQ(from_decisions, from_model);
  double sum = 0.0;
  for (int i = 1; i <= 3; ++i) sum += brevane::sample_deviance(y[test[i]], decision[i]);
  EXPECT_EQ(from_model, sum);
}

}  // namespace

namespace {

// Found by fuzzing: with a negative gamma the objective has no minimum; a
// gene's steps ran off to an infinite weight that every later search chose
// again, or bisected without end. Such a fit now returns the state as it is.
TEST(Training, ANegativeGammaStillEnds) {
  Problem p = MakeProblem(6, 3, 1, 5);
  for (int ntrain : {0, 6}) {
    State st(3, 6);
    BrevaneTrain(1e-3, ntrain, 3, p.rows(), p.y.data(), p.all.data(), st.weights.data(),
                 st.active.data(), 0.0, -2.5, &st.bias, st.xi.data());
    State plain(3, 6);
    literal::BrevaneTrain(1e-3, ntrain, 3, p.rows(), p.y.data(), p.all.data(), plain.weights.data(),
                          plain.active.data(), 0.0, -2.5, &plain.bias, plain.xi.data());
    ExpectSameState(st, plain, 3, ntrain);
    for (int g = 1; g <= 3; ++g) EXPECT_EQ(st.active[g], 0);
    // A gene's step at a negative gamma is not taken; the bias's is.
    double F = 2.0, delta = 1.0;
    OptimizeForAlpha(1, ntrain, st.active.data(), p.all.data(), p.y.data(), st.weights.data(),
                     &st.bias, st.xi.data(), p.rows(), &F, &delta, -2.5, 1e-3);
    EXPECT_EQ(st.weights[1], 0.0);
  }
}

}  // namespace

namespace {

// Found by the R hostile-input suite: on data scaled by 1e50 (or with a
// tolerance below the slope's rounding error) the slope never reaches the
// threshold and a step crept on without end. Such fits now end, with a
// consistent state.
TEST(Training, ExtremeScalesAndTinyTolerancesEnd) {
  struct Case {
    double scale, gamma, tolerance;
  } cases[] = {{1e50, 2e50, 1e-3}, {1.0, 0.5, 1e-15}, {1e16, 1e15, 1e-3}};
  for (const Case& c : cases) {
    Problem p = MakeProblem(24, 12, 4, 31, 1.0);
    for (int s = 1; s <= 24; ++s)
      for (int g = 1; g <= 12; ++g) p.X[s][g] *= c.scale;
    State st(12, 24);
    BrevaneTrain(c.tolerance, 24, 12, p.rows(), p.y.data(), p.all.data(), st.weights.data(),
                 st.active.data(), 0.0, c.gamma, &st.bias, st.xi.data());
    for (int i = 1; i <= 24; ++i) {
      double decision = 0.0;
      for (int g = 1; g <= 12; ++g) decision += st.weights[g] * p.X[i][g];
      const double expected = p.y[i] * (st.bias - decision);
      if (std::isfinite(expected)) {
        EXPECT_NEAR(st.xi[i], expected, 1e-6 * (1.0 + std::fabs(expected))) << "scale " << c.scale;
      } else if (!std::isnan(expected)) {
        EXPECT_EQ(st.xi[i], expected) << "scale " << c.scale;  // a weight run off to the limit
      }
    }
  }
}

// In a frame, a coordinate step that rounding keeps from its threshold ends
// at the best point it reached: every fit ends finite, its xi vector agrees
// with its model, and where the thresholds are reachable nothing changes.
TEST(Training, StalledStepsSettleAtTheirBestPointWhenAsked) {
  auto fit = [](Problem& p, double gamma, double tolerance, bool settle, State* st) {
    brevane::FitWorkspace ws;
    ws.settle_stalled_steps = settle;
    brevane::fit_at_gamma({p.rows(), p.y.data(), p.all.data(), p.nsamples, p.ngenes}, st->model(),
                          {gamma, 0.0, tolerance}, ws);
  };
  struct Case {
    double scale, gamma, tolerance;
  } cases[] = {{1.0, 0.5, 1e-16}, {1.0, 2.0, 1e-300}, {1e16, 1e15, 1e-3}, {1e50, 2e50, 1e-3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale << " tolerance " << c.tolerance);
    Problem p = MakeProblem(24, 12, 4, 31, 1.0);
    for (int s = 1; s <= 24; ++s)
      for (int g = 1; g <= 12; ++g) p.X[s][g] *= c.scale;
    State st(12, 24);
    fit(p, c.gamma, c.tolerance, true, &st);
    ASSERT_TRUE(std::isfinite(st.bias));
    for (int g = 1; g <= 12; ++g) ASSERT_TRUE(std::isfinite(st.weights[g])) << "gene " << g;
    for (int i = 1; i <= 24; ++i) {
      double decision = 0.0;
      for (int g = 1; g <= 12; ++g) decision += st.weights[g] * p.X[i][g];
      const double expected = p.y[i] * (st.bias - decision);
      EXPECT_NEAR(st.xi[i], expected, 1e-6 * (1.0 + std::fabs(expected)));
    }
  }
  Problem p = MakeProblem(24, 12, 4, 31, 1.0);
  // Where every step reaches its threshold the fit is bitwise the usual one.
  for (double tolerance : {1e-3, 1e-9}) {
    State with(12, 24), without(12, 24);
    fit(p, 0.5, tolerance, true, &with);
    fit(p, 0.5, tolerance, false, &without);
    EXPECT_EQ(with.bias, without.bias);
    for (int g = 1; g <= 12; ++g) EXPECT_EQ(with.weights[g], without.weights[g]);
  }
}

}  // namespace

namespace {

// Fits along a grid twice on one training list, with and without the sweep
// screen bound; every state must be bitwise the same.
struct ScreenCase {
  const char* name;
  int nsamples, ngenes;
  double scale, offset;  // X = scale * (noise + shift) + offset
  bool with_nan;         // one gene holds a NaN
  bool suppressor;       // gene 7, unrelated to the class, enters once gene 1 does
  double tolerance;
};

const ScreenCase kScreenCases[] = {
    {"plain", 40, 700, 1.0, 0.0, false, false, 1e-3},
    {"offset", 40, 700, 1.0, 8.0, false, false, 1e-3},
    {"suppressor", 40, 700, 1.0, 0.0, false, true, 1e-3},
    {"tight tolerance", 30, 300, 1.0, 0.0, false, false, 1e-9},
    {"tiny scale", 30, 300, 1e-200, 0.0, false, false, 1e-3},
    {"huge scale", 30, 300, 1e150, 0.0, false, false, 1e-3},
    {"with a NaN", 30, 300, 1.0, 0.0, true, false, 1e-3},
};

}  // namespace

TEST(Training, ScreenedSweepIsBitwiseTheFullSweep) {
  int seed = 900;
  for (const ScreenCase& c : kScreenCases) {
    SCOPED_TRACE(c.name);
    Problem p = MakeProblem(c.nsamples, c.ngenes, 6, ++seed, 1.0);
    for (int s = 1; s <= c.nsamples; ++s)
      for (int g = 1; g <= c.ngenes; ++g) p.X[s][g] = c.scale * p.X[s][g] + c.offset;
    if (c.with_nan) p.X[3][c.ngenes / 2] = std::numeric_limits<double>::quiet_NaN();
    if (c.suppressor)
      for (int s = 1; s <= c.nsamples; ++s) p.X[s][1] += 3.0 * (p.X[s][7] *= 3.0);
    std::vector<int> train = {0};
    for (int s = c.nsamples; s >= 1; s -= 2) train.push_back(s);
    for (int s = 2; s <= c.nsamples; s += 4) train.push_back(s);
    const int ntrain = static_cast<int>(train.size()) - 1;
    State screened(c.ngenes, ntrain), full(c.ngenes, ntrain), by_gene(c.ngenes, ntrain);
    brevane::FitWorkspace screened_ws, full_ws, by_gene_ws;
    const brevane::TrainingSet set{p.rows(), p.y.data(), train.data(), ntrain, c.ngenes};
    screened_ws.screen.bind(set);
    const GeneMajor columns(p);
    by_gene_ws.screen.bind(set, {columns.columns()});
    const double top = LargestGeneF(p);
    double previous = 0.0;
    for (double share : {0.9, 0.6, 0.4, 0.25, 0.15, 0.1, 0.05}) {
      const double gamma = top * share;
      const brevane::FitTarget target{gamma, previous, c.tolerance};
      const int a = brevane::fit_at_gamma(set, screened.model(), target, screened_ws);
      const int b = brevane::fit_at_gamma(set, full.model(), target, full_ws);
      const int d = brevane::fit_at_gamma(set, by_gene.model(), target, by_gene_ws);
      EXPECT_EQ(a, b);
      EXPECT_EQ(d, b);
      ExpectSameState(screened, full, c.ngenes, ntrain);
      ExpectSameState(by_gene, full, c.ngenes, ntrain);
      previous = gamma;
    }
    EXPECT_EQ(screened_ws.coordinate_steps, full_ws.coordinate_steps);
    EXPECT_EQ(by_gene_ws.coordinate_steps, full_ws.coordinate_steps);
    EXPECT_EQ(by_gene_ws.screen.genes_skipped, screened_ws.screen.genes_skipped);
    if (c.scale == 1.0 && !c.with_nan) {
      EXPECT_GT(screened_ws.screen.genes_skipped, 0);  // the screen did its work
    }
  }
}

namespace {

// Whether the sums a coordinate step carried for the model's block (which
// the next search reads instead of summing the block) are bitwise each block
// gene's literal sums at the state's xi vector; false if none are carried.
bool CheckCarriedSums(const brevane::FitWorkspace& ws, int ntrain, const State& st,
                      const int* train, Problem& p, const char* name) {
  if (!ws.factors.block_sums_current()) return false;
  const std::vector<int>& genes = ws.block.genes();
  const std::vector<double>& block_f = ws.factors.block_f();
  const std::vector<double>& block_delta = ws.factors.block_delta();
  EXPECT_EQ(block_f.size(), genes.size()) << name;
  EXPECT_EQ(block_delta.size(), genes.size()) << name;
  for (std::size_t j = 0; j < genes.size() && j < block_f.size(); ++j) {
    const brevane::DerivativeSums literal =
        brevane::literal_sums(genes[j], ntrain, st.xi.data(), train, p.y.data(), p.rows());
    EXPECT_TRUE(SameBits(block_f[j], literal.f)) << name << ", gene " << genes[j];
    EXPECT_TRUE(SameBits(block_delta[j], literal.delta)) << name << ", gene " << genes[j];
  }
  return true;
}

struct CarriedSumsCase {
  const char* name;
  double scale;
  bool with_nan;
};

const CarriedSumsCase kCarriedSumsCases[] = {{"plain", 1.0, false},
                                             {"huge scale", 1e150, false},
                                             {"tiny scale", 1e-150, false},
                                             {"with a NaN", 1.0, true}};

}  // namespace

// The training loop's steps and searches by hand along a grid, checking the
// carried sums after every step. Genes enter the model (their sums are added
// to the carried ones) and, by a collapsed bracket at the end, one leaves
// with the sums carried (its entry is dropped).
TEST(ModelSearch, SumsCarriedFromTheStepAreTheLiteralSums) {
  for (const CarriedSumsCase& c : kCarriedSumsCases) {
    Problem p = MakeProblem(31, 40, 9, 77, 1.2);
    for (int s = 1; s <= 31; ++s)
      for (int g = 1; g <= 40; ++g) p.X[s][g] *= c.scale;
    if (c.with_nan) p.X[4][6] = std::numeric_limits<double>::quiet_NaN();
    std::vector<int> train = {0};
    for (int s = 31; s >= 1; s -= 2) train.push_back(s);
    for (int s = 2; s <= 31; s += 2) train.push_back(s);
    const int ntrain = static_cast<int>(train.size()) - 1;
    State st(40, ntrain);
    brevane::FitWorkspace ws;
    ws.reserve(ntrain);
    const double top = LargestGeneF(p);
    const double tolerance = 1e-3 * c.scale;
    int checked = 0, entered = 0;
    double gamma = 0.0;
    const brevane::TrainingSet set{p.rows(), p.y.data(), train.data(), ntrain, 40};
    brevane::DerivativeSums sums;
    auto search = [&](int pass) {
      return brevane::find_max_violator(pass, set, st.model(), {gamma, 0.0, tolerance}, sums, ws);
    };
    auto step = [&](int d) {
      const std::size_t before = ws.block.genes().size();
      brevane::CoordinateSums coordinate{d, sums, brevane::SumsAt::state};
      const bool moved =
          brevane::optimize_coordinate(set, st.model(), {gamma, 0.0, tolerance}, coordinate, ws);
      sums = coordinate.sums;
      if (CheckCarriedSums(ws, ntrain, st, train.data(), p, c.name)) {
        ++checked;
        entered += ws.block.genes().size() > before;
      }
      return moved;
    };
    for (double share : {0.8, 0.3, 0.1, 0.04, 0.3, 0.9}) {
      gamma = top * share;
      ws.factors.invalidate();
      ws.block.rebuild(40, st.active.data(), p.rows(), train.data(), ntrain);
      int d = search(0);
      if (d == -1) d = search(1);
      for (int steps = 0; d >= 0 && steps < 3000;) {
        do {
          const bool moved = step(d);
          ++steps;
          const int stepped = d;
          d = moved ? search(1) : -1;
          if (d == stepped) d = -1;
        } while (d >= 0 && steps < 3000);
        d = search(0);
      }
    }
    EXPECT_GT(checked, 20) << c.name;
    if (!c.with_nan) {
      EXPECT_GT(entered, 3) << c.name;
      // An inactive gene put into the model at exactly 0 below gamma: its
      // bracket collapses onto 0 and it leaves again after an evaluation.
      int g = 1;
      while (g <= 40 && st.active[g] != 0) ++g;
      ASSERT_LE(g, 40) << c.name;
      st.active[g] = 1;
      ws.factors.invalidate();
      ws.block.rebuild(40, st.active.data(), p.rows(), train.data(), ntrain);
      const double F_g =
          brevane::literal_sums(g, ntrain, st.xi.data(), train.data(), p.y.data(), p.rows()).f;
      gamma = std::fabs(F_g) * 2.0 + tolerance;
      search(1);  // the factors the step starts from
      sums.f = F_g;
      step(g);
      EXPECT_EQ(st.active[g], 0) << c.name;
      EXPECT_EQ(ws.block.index_of(g), -1) << c.name;
      EXPECT_TRUE(CheckCarriedSums(ws, ntrain, st, train.data(), p, c.name)) << c.name;
    }
  }
}

TEST(CpuFeatures, TheInstructionSetCapNeverAddsWhatTheProcessorLacks) {
  struct Case {
    const char* limit;
    bool avx2, avx512;
  };
  const brevane::CpuFeatures both{true, true};
  const brevane::CpuFeatures avx2_only{true, false};
  const Case cases[] = {{nullptr, true, true}, {"", true, true},           {"avx512", true, true},
                        {"avx2", true, false}, {"portable", false, false}, {"unknown", true, true}};
  for (const Case& c : cases) {
    const brevane::CpuFeatures capped = brevane::capped_features(both, c.limit);
    EXPECT_EQ(capped.avx2, c.avx2) << (c.limit ? c.limit : "(null)");
    EXPECT_EQ(capped.avx512, c.avx512) << (c.limit ? c.limit : "(null)");
  }
  EXPECT_FALSE(brevane::capped_features(avx2_only, "avx512").avx512);
  EXPECT_FALSE(brevane::capped_features(brevane::CpuFeatures{}, "avx2").avx2);
}

// ---------------------------------------------------------- cyclic solver

namespace {

// One fit by the cyclic solver on a training list, the screen bound or not.
struct CyclicFitter {
  Problem& p;
  const int* train;
  int ntrain;
  bool screened;
  brevane::FitWorkspace ws;

  CyclicFitter(Problem& problem, const int* list, int n, bool bind_screen)
      : p(problem), train(list), ntrain(n), screened(bind_screen) {
    ws.settle_stalled_steps = true;  // as in a frame, where this solver runs
    if (screened) ws.screen.bind(set());
  }
  brevane::TrainingSet set() { return {p.rows(), p.y.data(), train, ntrain, p.ngenes}; }
  void fit(State& st, double previous, double gamma, double tolerance) {
    brevane::fit_at_gamma_cyclic(set(), st.model(), {gamma, previous, tolerance}, ws);
  }
};

double L1Norm(const State& st, int ngenes) {
  double norm = std::fabs(st.bias);
  for (int g = 1; g <= ngenes; ++g) norm += std::fabs(st.weights[g]);
  return norm;
}

double Objective(State& st, int ntrain, int ngenes, double gamma) {
  return ComputePrimal(ntrain, ngenes, gamma, st.active.data(), st.weights.data(), st.xi.data());
}

// A problem whose smallest gammas give models of more than 48 genes, which
// carry the quadratic model's slopes by residuals, not by curvature.
constexpr FitCase kLargeModelCase = {150, 120, 5, 0.3, 0.5, 0.01, 1e-3};

// Larger problems than the loop's table: more genes than samples, as the
// solver meets them, and many informative genes that compete.
const FitCase kCyclicCases[] = {
    {40, 30, 4, 1.0, 0.5, 0.3, 1e-3},
    {25, 60, 3, 0.5, 0.64, 0.1, 1e-4},
    {50, 10, 10, 2.0, 0.3, 0.05, 1e-3},
    {12, 200, 2, 1.5, 0.5, 0.5, 1e-3},
    {60, 1500, 8, 0.8, 0.5, 0.1, 1e-3},
    {38, 700, 30, 0.6, 0.3, 0.02, 1e-3},
    kLargeModelCase,
};

}  // namespace

// Along a grid in both directions, warm-started as the chains fit: every
// fit meets the optimality conditions within the tolerance, and its
// objective is the maximal-violator path's within what the tolerance
// allows (convexity bounds the gap by the tolerance times the distance
// between the two solutions, at most the sum of their L1 norms). Whether
// the screen is bound changes no bit.
TEST(CyclicSolver, EveryFitIsOptimalAndReachesTheMaximalViolatorsObjective) {
  int seed = 300;
  for (const FitCase& c : kCyclicCases) {
    Problem p =
        MakeProblem(c.nsamples, c.ngenes, c.informative, ++seed, c.signal, c.positive_share);
    // A training list out of sample order, as the fold splits make them.
    std::vector<int> train = {0};
    for (int s = c.nsamples; s >= 1; s -= 3) train.push_back(s);
    for (int s = 2; s <= c.nsamples; s += 3) train.push_back(s);
    const int ntrain = static_cast<int>(train.size()) - 1;
    const double top = LargestGeneF(p);
    const std::vector<double> up = {0.02, 0.05, 0.1, 0.3, 0.6, 1.1};
    const std::vector<double> down(up.rbegin(), up.rend());
    for (const std::vector<double>* shares : {&up, &down}) {
      SCOPED_TRACE(testing::Message() << c.nsamples << " x " << c.ngenes << " gamma "
                                      << (shares == &up ? "ascending" : "descending"));
      CyclicFitter screened(p, train.data(), ntrain, true), plain(p, train.data(), ntrain, false);
      State a(c.ngenes, ntrain), b(c.ngenes, ntrain), exact(c.ngenes, ntrain);
      brevane::FitWorkspace exact_ws;
      double previous = 0.0;
      for (double share : *shares) {
        const double gamma = top * share;
        screened.fit(a, previous, gamma, c.tolerance);
        plain.fit(b, previous, gamma, c.tolerance);
        ExpectSameState(a, b, c.ngenes, ntrain);
        ExpectOptimal(p, train.data(), ntrain, a, gamma, c.tolerance);
        brevane::fit_at_gamma({p.rows(), p.y.data(), train.data(), ntrain, c.ngenes}, exact.model(),
                              {gamma, previous, c.tolerance}, exact_ws);
        const double gap = std::fabs(Objective(a, ntrain, c.ngenes, gamma) -
                                     Objective(exact, ntrain, c.ngenes, gamma));
        EXPECT_LE(gap, c.tolerance * (L1Norm(a, c.ngenes) + L1Norm(exact, c.ngenes)) + 1e-12)
            << "gamma " << gamma;
        previous = gamma;
      }
      // The Newton steps finished every fit themselves.
      EXPECT_EQ(screened.ws.finished_by_max_violator, 0);
      EXPECT_EQ(plain.ws.finished_by_max_violator, 0);
    }
  }
}

// A worker's model holds its weights for its genes alone and its flags in
// bytes: along a warm grid, both solvers' fits on that storage are bitwise
// those on the C interface's dense arrays, down to the sign of a zero.
TEST(CompactModel, FitsAsTheDenseArraysBitwise) {
  int seed = 900;
  for (const FitCase& c : kCyclicCases) {
    Problem p =
        MakeProblem(c.nsamples, c.ngenes, c.informative, ++seed, c.signal, c.positive_share);
    std::vector<int> train = {0};
    for (int s = 1; s <= c.nsamples; ++s)
      if (s % 5 != 2) train.push_back(s);
    const int ntrain = static_cast<int>(train.size()) - 1;
    const brevane::TrainingSet set{p.rows(), p.y.data(), train.data(), ntrain, c.ngenes};
    const double top = LargestGeneF(p);
    for (const bool cyclic : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.nsamples << " x " << c.ngenes
                                      << (cyclic ? " cyclic" : " maximal violator"));
      State dense(c.ngenes, ntrain);
      brevane::CompactWeights weights;
      brevane::OneBasedVector<std::uint8_t> flags(c.ngenes, 0);
      brevane::OneBasedVector<double> xi(ntrain, 0.0);
      double bias = 0.0;
      const brevane::ModelState compact{&weights, flags.data(), &bias, xi.data()};
      brevane::FitWorkspace dense_ws, compact_ws;
      dense_ws.settle_stalled_steps = compact_ws.settle_stalled_steps = true;
      double previous = 0.0;
      for (double share : {0.9, 0.5, 0.2, 0.08, 0.03, 0.05}) {
        const double gamma = top * share;
        const brevane::FitTarget target{gamma, previous, c.tolerance};
        if (cyclic) {
          brevane::fit_at_gamma_cyclic(set, dense.model(), target, dense_ws);
          brevane::fit_at_gamma_cyclic(set, compact, target, compact_ws);
        } else {
          brevane::fit_at_gamma(set, dense.model(), target, dense_ws);
          brevane::fit_at_gamma(set, compact, target, compact_ws);
        }
        EXPECT_EQ(std::memcmp(&dense.bias, &bias, sizeof bias), 0) << "gamma " << gamma;
        int held = 0;
        for (int g = 1; g <= c.ngenes; ++g) {
          const double w = weights.get(g);
          EXPECT_EQ(std::memcmp(&dense.weights[g], &w, sizeof w), 0) << "gene " << g;
          EXPECT_EQ(dense.active[g], flags[g]) << "gene " << g;
          held += dense.weights[g] != 0.0;
        }
        EXPECT_EQ(std::memcmp(&dense.xi[1], &xi[1], sizeof(double) * ntrain), 0);
        // Only the genes of nonzero weight (or -0.0) are held.
        EXPECT_LE(held, static_cast<int>(weights.genes().size()));
        EXPECT_TRUE(std::is_sorted(weights.genes().begin(), weights.genes().end()));
        previous = gamma;
      }
    }
  }
}

TEST(CompactModel, WeightsHoldEveryValueButPositiveZero) {
  brevane::CompactWeights weights;
  struct Step {
    int gene;
    double value;
    std::vector<int> held;  // the genes held after the step
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Step steps[] = {
      {7, 0.5, {7}},        {3, -1.25, {3, 7}},  {9, 0.0, {3, 7}},  // +0.0 adds nothing
      {5, -0.0, {3, 5, 7}}, {7, 2.0, {3, 5, 7}}, {3, 0.0, {5, 7}},  // +0.0 removes
      {5, 0.0, {7}},        {1, nan, {1, 7}},    {7, 0.0, {1}},
  };
  for (const Step& step : steps) {
    weights.set(step.gene, step.value);
    EXPECT_EQ(weights.genes(), step.held) << "after gene " << step.gene;
    const double read = weights.get(step.gene);
    if (std::isnan(step.value))
      EXPECT_TRUE(std::isnan(read));
    else
      EXPECT_EQ(std::memcmp(&read, &step.value, sizeof read), 0) << "gene " << step.gene;
  }
  const double minus_zero = -0.0;
  weights.set(4, minus_zero);
  EXPECT_TRUE(std::signbit(weights.get(4)));
  EXPECT_FALSE(std::signbit(weights.get(2)));  // never set: +0.0
  // The view visits the nonzero weights in ascending order; -0.0 is zero.
  std::vector<int> visited;
  brevane::GeneWeights(&weights).for_each_nonzero(10, [&](int g, double) { visited.push_back(g); });
  EXPECT_EQ(visited, std::vector<int>({1}));
  brevane::GeneWeights(&weights).clear(10);
  EXPECT_TRUE(weights.genes().empty());
}

TEST(CyclicSolver, TheLargeModelCaseHasALargeModel) {
  const FitCase& c = kLargeModelCase;
  Problem p = MakeProblem(c.nsamples, c.ngenes, c.informative, 1, c.signal, c.positive_share);
  State st(c.ngenes, c.nsamples);
  CyclicFitter(p, p.all.data(), c.nsamples, true)
      .fit(st, 0.0, LargestGeneF(p) * c.gamma_share, c.tolerance);
  int genes = 0;
  for (int g = 1; g <= c.ngenes; ++g) genes += st.active[g];
  EXPECT_GT(genes, 48);
}

TEST(CyclicSolver, ReachesTheOptimumOfAnIndependentMinimiser) {
  Problem p = MakeProblem(24, 5, 3, 77, 0.8);
  const double gamma = 1.5;
  State st(5, 24);
  CyclicFitter fitter(p, p.all.data(), 24, false);
  fitter.fit(st, 0.0, gamma, 1e-7);
  EXPECT_EQ(fitter.ws.finished_by_max_violator, 0);
  const double reference = ReferenceObjective(p, gamma);
  EXPECT_NEAR(Objective(st, 24, 5, gamma), reference, 1e-6 * reference);
}

// The cases the maximal-violator loop defines: no training samples, no
// genes, a negative gamma or a tolerance that is not positive.
TEST(CyclicSolver, DegenerateFitsEndAsTheMaximalViolatorLoopEnds) {
  struct Case {
    const char* name;
    int nsamples, ngenes, ntrain;
    double positive_share, gamma, tolerance;
  } cases[] = {
      {"no training samples", 6, 3, 0, 0.5, 0.1, 1e-3},
      {"no genes, unequal classes", 20, 0, 20, 0.7, 1.0, 1e-3},
      {"no genes, equal classes", 20, 0, 20, 0.5, 1.0, 1e-3},
      {"negative gamma", 6, 3, 6, 0.5, -2.5, 1e-3},
      {"zero tolerance", 12, 4, 12, 0.5, 0.5, 0.0},
      {"a gamma above every gene's F", 30, 8, 30, 0.6, 1e6, 1e-3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Problem p = MakeProblem(c.nsamples, c.ngenes, c.ngenes > 0 ? 1 : 0, 5, 1.0, c.positive_share);
    State cyclic(c.ngenes, c.nsamples), exact(c.ngenes, c.nsamples);
    CyclicFitter(p, p.all.data(), c.ntrain, true).fit(cyclic, 0.0, c.gamma, c.tolerance);
    brevane::FitWorkspace ws;
    brevane::fit_at_gamma({p.rows(), p.y.data(), p.all.data(), c.ntrain, c.ngenes}, exact.model(),
                          {c.gamma, 0.0, c.tolerance}, ws);
    for (int g = 1; g <= c.ngenes; ++g) {
      EXPECT_EQ(cyclic.active[g], exact.active[g]) << "gene " << g;
      EXPECT_EQ(cyclic.weights[g], 0.0) << "gene " << g;
    }
    const double F =
        brevane::literal_sums(0, c.ntrain, cyclic.xi.data(), p.all.data(), p.y.data(), p.rows()).f;
    if (c.tolerance > 0.0 && c.gamma >= 0.0) {
      EXPECT_LE(std::fabs(F), c.tolerance);
      EXPECT_NEAR(cyclic.bias, exact.bias, 10 * c.tolerance);
    } else {
      EXPECT_EQ(cyclic.bias, exact.bias);  // the zero state, left as it is
    }
  }
}

// Where rounding keeps the Newton steps from the tolerance (data scaled by
// 1e50, a tolerance below the rounding of F), the fit still ends, finite and
// with its xi vector in line with its model; a fit asked to stop ends at
// once.
TEST(CyclicSolver, FitsThatRoundingOrAStopKeepsFromTheToleranceEnd) {
  struct Case {
    double scale, gamma, tolerance;
    bool stop;
  } cases[] = {{1.0, 0.5, 1e-16, false},
               {1.0, 2.0, 1e-300, false},
               {1e16, 1e15, 1e-3, false},
               {1e50, 2e50, 1e-3, false},
               {1.0, 0.5, 1e-3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale << " tolerance " << c.tolerance
                                    << (c.stop ? " stopped" : ""));
    Problem p = MakeProblem(24, 12, 4, 31, 1.0);
    for (int s = 1; s <= 24; ++s)
      for (int g = 1; g <= 12; ++g) p.X[s][g] *= c.scale;
    State st(12, 24);
    CyclicFitter fitter(p, p.all.data(), 24, true);
    const std::atomic<bool> stop{c.stop};
    fitter.ws.stop = &stop;
    fitter.fit(st, 0.0, c.gamma, c.tolerance);
    ASSERT_TRUE(std::isfinite(st.bias));
    for (int g = 1; g <= 12; ++g) {
      ASSERT_TRUE(std::isfinite(st.weights[g])) << "gene " << g;
      EXPECT_EQ(st.active[g] == 0, st.weights[g] == 0.0) << "gene " << g;
    }
    for (int i = 1; i <= 24; ++i) {
      double decision = 0.0;
      for (int g = 1; g <= 12; ++g) decision += st.weights[g] * p.X[i][g];
      const double expected = p.y[i] * (st.bias - decision);
      EXPECT_NEAR(st.xi[i], expected, 1e-6 * (1.0 + std::fabs(expected)));
    }
  }
}

// ------------------------------------------------- extrapolated warm starts

namespace {

// A state holding the given weights (gene g at weights[g - 1]) and bias, in
// the model where the weight is not 0.
State StateWith(const std::vector<double>& weights, double bias, int ntrain) {
  State st(static_cast<int>(weights.size()), ntrain);
  for (std::size_t g = 1; g <= weights.size(); ++g) {
    st.weights[static_cast<int>(g)] = weights[g - 1];
    st.active[static_cast<int>(g)] = weights[g - 1] != 0.0;
  }
  st.bias = bias;
  return st;
}

}  // namespace

// The start lies on the line through the last two solutions, per gene: a
// gene new in the model extrapolates from 0, a gene the line takes across
// (or onto) 0 leaves the model at 0, a gene out of the last model stays out,
// and xi is that of the start's weights and bias on the training list.
TEST(PathExtrapolation, StartsOnTheLineThroughTheLastTwoSolutions) {
  Problem p = MakeProblem(16, 6, 2, 11);
  const std::vector<int> train = {0, 16, 3, 9, 1, 12, 5, 7, 14, 2};
  const int ntrain = static_cast<int>(train.size()) - 1;
  const brevane::TrainingSet set{p.rows(), p.y.data(), train.data(), ntrain, 6};
  // Genes: growing, new, crossing, reaching 0 at a ratio of 1, dropped,
  // negative.
  State older = StateWith({0.5, 0.0, 0.2, 0.6, 0.4, -0.3}, -0.1, ntrain);
  State last = StateWith({0.7, 0.25, 0.05, 0.3, 0.0, -0.4}, 0.2, ntrain);
  struct Case {
    double gamma;  // after 1.0 and 1.5: the ratio of steps is (gamma - 1.5) / 0.5
    std::vector<double> weights;
    double bias;
  } cases[] = {
      {2.0, {0.9, 0.5, 0.0, 0.0, 0.0, -0.5}, 0.5},
      {1.75, {0.8, 0.375, 0.0, 0.15, 0.0, -0.45}, 0.35},
      {1.6, {0.74, 0.3, 0.02, 0.24, 0.0, -0.42}, 0.26},
      {2.5, {1.1, 0.75, 0.0, 0.0, 0.0, -0.6}, 0.8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "gamma " << c.gamma);
    brevane::PathExtrapolation path;
    path.record(older.model(), 6, 1.0);
    State st = last;
    path.record(st.model(), 6, 1.5);
    ASSERT_TRUE(path.extrapolate(set, st.model(), c.gamma));
    for (int g = 1; g <= 6; ++g) {
      EXPECT_NEAR(st.weights[g], c.weights[g - 1], 1e-15) << "gene " << g;
      EXPECT_EQ(st.active[g], c.weights[g - 1] != 0.0 ? 1 : 0) << "gene " << g;
    }
    EXPECT_NEAR(st.bias, c.bias, 1e-15);
    for (int i = 1; i <= ntrain; ++i) {
      double decision = 0.0;
      for (int g = 1; g <= 6; ++g) decision += st.weights[g] * p.X[train[i]][g];
      EXPECT_NEAR(st.xi[i], p.y[train[i]] * (st.bias - decision), 1e-14) << "position " << i;
    }
  }
}

// Without two solutions at positive gammas to draw the line through, or
// with a next step against the last one or more than twice as long, the
// state is left exactly as it is.
TEST(PathExtrapolation, LeavesTheStateWhereTheLineIsNoGuide) {
  Problem p = MakeProblem(10, 3, 1, 12);
  const brevane::TrainingSet set{p.rows(), p.y.data(), p.all.data(), 10, 3};
  const State first = StateWith({0.1, 0.0, -0.2}, 0.3, 10);
  const State second = StateWith({0.2, 0.1, -0.3}, 0.4, 10);
  struct Case {
    const char* name;
    int recorded;  // solutions recorded, the first at gammas[0]
    double gammas[2];
    double gamma;
    bool reset;
    bool moves;
  } cases[] = {
      {"one solution", 1, {1.0, 0.0}, 2.0, false, false},
      {"the older at gamma 0", 2, {0.0, 1.0}, 2.0, false, false},
      {"the last at gamma 0", 2, {1.0, 0.0}, 0.5, false, false},
      {"a step back", 2, {1.0, 2.0}, 1.5, false, false},
      {"a step to the same gamma", 2, {1.0, 2.0}, 2.0, false, false},
      {"a step over twice as long", 2, {1.0, 2.0}, 4.01, false, false},
      {"forgotten", 2, {1.0, 2.0}, 3.0, true, false},
      {"a step twice as long", 2, {1.0, 2.0}, 4.0, false, true},
      {"descending", 2, {3.0, 2.0}, 1.0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brevane::PathExtrapolation path;
    State a = first, b = second;
    path.record(a.model(), 3, c.gammas[0]);
    if (c.recorded > 1) path.record(b.model(), 3, c.gammas[1]);
    if (c.reset) path.reset();
    State st = c.recorded > 1 ? second : first;
    const State before = st;
    EXPECT_EQ(path.extrapolate(set, st.model(), c.gamma), c.moves);
    if (!c.moves) {
      ExpectSameState(st, before, 3, 10);
    } else {
      EXPECT_NE(st.bias, before.bias);
    }
  }
}

// Along ascending, descending and unevenly spaced grids, each fit starting
// from the chain's extrapolated path as the chains start them: every fit
// meets the optimality conditions within the tolerance and reaches the
// maximal-violator path's objective within what the tolerance allows, the
// Newton steps finish every fit, and over the cases the fits do less work
// than from the last solution alone.
TEST(CyclicSolver, ExtrapolatedStartsGiveOptimalFitsForLessWork) {
  int seed = 400;
  long long exp_calls_extrapolated = 0, exp_calls_plain = 0;
  const std::vector<double> up = {0.02, 0.05, 0.08, 0.11, 0.14, 0.17, 0.2, 0.25, 0.33, 0.45, 0.6};
  const std::vector<double> down(up.rbegin(), up.rend());
  const std::vector<double> uneven = {0.03, 0.05, 0.08, 0.09, 0.105, 0.13, 0.16, 0.21, 0.3, 0.46};
  for (const FitCase& c : kCyclicCases) {
    Problem p =
        MakeProblem(c.nsamples, c.ngenes, c.informative, ++seed, c.signal, c.positive_share);
    std::vector<int> train = {0};
    for (int s = c.nsamples; s >= 1; s -= 3) train.push_back(s);
    for (int s = 2; s <= c.nsamples; s += 3) train.push_back(s);
    const int ntrain = static_cast<int>(train.size()) - 1;
    const brevane::TrainingSet set{p.rows(), p.y.data(), train.data(), ntrain, c.ngenes};
    const double top = LargestGeneF(p);
    for (const std::vector<double>* shares : {&up, &down, &uneven}) {
      SCOPED_TRACE(testing::Message() << c.nsamples << " x " << c.ngenes << " grid "
                                      << (shares == &up     ? "ascending"
                                          : shares == &down ? "descending"
                                                            : "uneven"));
      CyclicFitter extrapolated(p, train.data(), ntrain, true),
          plain(p, train.data(), ntrain, true);
      State a(c.ngenes, ntrain), b(c.ngenes, ntrain), exact(c.ngenes, ntrain);
      brevane::FitWorkspace exact_ws;
      brevane::PathExtrapolation path;
      int starts = 0;
      double previous = 0.0;
      for (double share : *shares) {
        const double gamma = top * share;
        if (previous >= 1e-6) starts += path.extrapolate(set, a.model(), gamma);
        extrapolated.fit(a, previous, gamma, c.tolerance);
        path.record(a.model(), c.ngenes, gamma);
        plain.fit(b, previous, gamma, c.tolerance);
        ExpectOptimal(p, train.data(), ntrain, a, gamma, c.tolerance);
        brevane::fit_at_gamma(set, exact.model(), {gamma, previous, c.tolerance}, exact_ws);
        const double gap = std::fabs(Objective(a, ntrain, c.ngenes, gamma) -
                                     Objective(exact, ntrain, c.ngenes, gamma));
        EXPECT_LE(gap, c.tolerance * (L1Norm(a, c.ngenes) + L1Norm(exact, c.ngenes)) + 1e-12)
            << "gamma " << gamma;
        previous = gamma;
      }
      // Every fit after the first two started on the line (the uneven
      // grid's steps are at most twice their predecessors').
      EXPECT_EQ(starts, static_cast<int>(shares->size()) - 2);
      EXPECT_EQ(extrapolated.ws.finished_by_max_violator, 0);
      exp_calls_extrapolated += extrapolated.ws.exp_calls;
      exp_calls_plain += plain.ws.exp_calls;
    }
  }
  EXPECT_LT(exp_calls_extrapolated, exp_calls_plain);
}
