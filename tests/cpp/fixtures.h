// Small synthetic two-class expression problems for the tests and benchmarks.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "numeric/one_based.h"
#include "trainer/trainer.h"

namespace fixtures {

struct Problem {
  int nsamples = 0;
  int ngenes = 0;
  brevane::OneBasedMatrix<double> X;    // X[s][g]
  brevane::OneBasedVector<int> labels;  // caller's labels: 1 positive, 0 negative
  brevane::OneBasedVector<int> y;       // +1 / -1
  brevane::OneBasedVector<int> all;     // 1..nsamples

  double** rows() { return X.rows(); }
};

// Samples 1..npos are positive and the rest negative, with npos =
// nsamples * positive_share rounded; the first `informative` genes shift
// with the class by `signal`, all others are noise.
inline Problem MakeProblem(int nsamples, int ngenes, int informative, std::uint64_t seed,
                           double signal = 1.0, double positive_share = 0.5) {
  Problem p;
  p.nsamples = nsamples;
  p.ngenes = ngenes;
  p.X.reset(nsamples, ngenes);
  p.labels.assign(nsamples, 0);
  p.y.assign(nsamples, 0);
  p.all.assign(nsamples, 0);
  std::mt19937_64 random(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  const int npos = static_cast<int>(nsamples * positive_share + 0.5);
  for (int s = 1; s <= nsamples; ++s) {
    const bool positive = s <= npos;
    p.labels[s] = positive ? 1 : 0;
    p.y[s] = positive ? 1 : -1;
    p.all[s] = s;
    for (int g = 1; g <= ngenes; ++g) {
      const double shift = g <= informative ? (positive ? signal : -signal) * (1.0 - 0.1 * g) : 0;
      p.X[s][g] = noise(random) + shift;
    }
  }
  return p;
}

// A model state for one fit on a training list.
struct State {
  brevane::OneBasedVector<double> weights, xi;
  brevane::OneBasedVector<int> active;
  double bias = 0.0;
  State(int ngenes, int ntrain) : weights(ngenes, 0.0), xi(ntrain, 0.0), active(ngenes, 0) {}
  brevane::ModelState model() { return {weights.data(), active.data(), &bias, xi.data()}; }
};

}  // namespace fixtures
