// Fuzz target: decodes bytes into a small two-class problem and its run
// settings, runs both drivers through the C++ interface, and checks what any
// run must satisfy. Build and run with `make fuzz`.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "experiments/drivers.h"
#include "numeric/one_based.h"

namespace {

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }
  int in(int lo, int hi) { return lo + next() % (hi - lo + 1); }
  // Values from a table of ordinary and extreme numbers, or a small fraction.
  double value() {
    static const double table[] = {0.0,  -0.0,  1.0,  -1.0, 1e-300, -1e-300, 1e300, -1e300,
                                   1e10, -1e10, 5e-7, 1e-6, 0.5,    -2.5,    37.0,  1e-3};
    const std::uint8_t b = next();
    if (b < 32) return table[b % 16];
    return (static_cast<int>(b) - 144) / 16.0;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

void Check(bool condition) {
  if (!condition) std::abort();
}

// Degenerate inputs (near-collinear genes at extreme scales) can need
// millions of coordinate steps: valid, only slow. Such a run is interrupted
// after a few seconds, which also exercises the interrupt path; a run that
// ignored the interrupt would still end in libFuzzer's timeout.
class Deadline : public brevane::RunObserver {
 public:
  bool interrupted() override {
    return std::chrono::steady_clock::now() - start_ > std::chrono::seconds(3);
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes bytes(data, size);
  const int nsamples = bytes.in(1, 14);
  const int ngenes = bytes.in(1, 9);
  brevane::CrossValidation cv;
  cv.k = bytes.in(2, 6);
  cv.nexperiments = bytes.in(0, 2);
  cv.ngammas = bytes.in(0, 3);
  // Mostly penalties of 0 or above; now and then a negative one, which no
  // user should pass but which must still end.
  const bool negative = bytes.next() < 16;
  cv.gamma_min = negative ? -std::fabs(bytes.value()) : std::fabs(bytes.value());
  cv.gamma_max = std::fabs(bytes.value());
  static const double tolerances[] = {1e-1, 1e-2, 1e-3, 1e-6};
  cv.tolerance = tolerances[bytes.next() % 4];
  cv.threads = bytes.in(1, 3);
  const int maxgenes = bytes.in(1, ngenes + 1);

  brevane::OneBasedVector<int> labels(nsamples, 0);
  for (int s = 1; s <= nsamples; ++s) labels[s] = bytes.next() & 1;
  brevane::OneBasedMatrix<double> X(nsamples, ngenes);
  for (int s = 1; s <= nsamples; ++s)
    for (int g = 1; g <= ngenes; ++g) X[s][g] = bytes.value();
  const brevane::Problem problem{nsamples, ngenes, X.rows(), labels.data()};

  Deadline deadline;
  brevane::CountsResult counts;
  try {
    counts = brevane::find_counts(problem, cv, deadline);
  } catch (const brevane::RunInterrupted&) {
    return 0;
  }
  // The ranking is a permutation of the genes; counts within 0..nexperiments k.
  std::vector<int> seen(ngenes + 1, 0);
  for (std::uint32_t g : counts.order) {
    Check(g >= 1 && g <= static_cast<std::uint32_t>(ngenes));
    ++seen[g];
  }
  for (int g = 1; g <= ngenes; ++g) Check(seen[g] == 1);
  for (int c : counts.counts) Check(c >= 0 && c <= cv.nexperiments * cv.k);
  for (std::size_t r = 1; r < counts.ranking.size(); ++r)
    Check(counts.ranking[r - 1].count <= counts.ranking[r].count);

  std::vector<brevane::RankingRow> ranking;
  for (int g = 1; g <= ngenes; ++g) ranking.push_back({g, counts.counts[g - 1]});
  brevane::GenesResult genes;
  try {
    genes = brevane::find_genes(problem, cv, maxgenes, ranking, deadline);
  } catch (const brevane::RunInterrupted&) {
    return 0;
  }
  // Each step's set is the one before with one more gene in front.
  for (std::size_t m = 0; m < genes.steps.size(); ++m) {
    Check(genes.steps[m].size() == m + 1);
    if (m > 0)
      Check(std::equal(genes.steps[m - 1].begin(), genes.steps[m - 1].end(),
                       genes.steps[m].begin() + 1));
  }
  Check(genes.steps.size() <= static_cast<std::size_t>(std::min(maxgenes, ngenes)));
  if (genes.has_final_model) {
    Check(genes.stopped && genes.best_step >= 1);
    Check(genes.final_model.genes == genes.steps[genes.best_step - 1]);
    for (int g = 1; g <= ngenes; ++g) {
      const bool in_set = std::find(genes.final_model.genes.begin(), genes.final_model.genes.end(),
                                    g) != genes.final_model.genes.end();
      if (!in_set) Check(genes.final_model.weights[g - 1] == 0.0);
    }
  }
  return 0;
}
