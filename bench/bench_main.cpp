// Brevane's benchmarks: the trainer's cold fit against the plain per-gene
// form, the inactive-gene sweep against a plain read of the same rows, and
// (driver_comparison.cpp) the drivers on real and synthetic data against the
// literal form and glmnet. Timings are medians of repeated runs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "brevane.h"
#include "comparison.h"
#include "fixtures.h"
#include "literal_trainer.h"
#include "trainer/derivative_terms.h"
#include "trainer/exp_kernel.h"
#include "trainer/trainer.h"

namespace {

double Seconds(const std::function<void()>& run, int repeats) {
  std::vector<double> times;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const auto stop = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double>(stop - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The fastest of repeats runs: what the machine does when nothing else
// slows it down.
double FastestSeconds(const std::function<void()>& run, int repeats) {
  double fastest = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const auto stop = std::chrono::steady_clock::now();
    fastest = std::min(fastest, std::chrono::duration<double>(stop - start).count());
  }
  return fastest;
}

double LargestGeneF(fixtures::Problem& p) {
  fixtures::State zero(p.ngenes, p.nsamples);
  double largest = 0;
  for (int g = 1; g <= p.ngenes; ++g) {
    double F, delta;
    ComputeFAndDelta(g, p.nsamples, zero.xi.data(), p.all.data(), p.y.data(), p.rows(), &F, &delta);
    largest = std::max(largest, std::fabs(F));
  }
  return largest;
}

// The largest gamma on a descending geometric scan at which a cold fit ends
// with at least `target` active genes.
double GammaForActive(fixtures::Problem& p, int target) {
  double gamma = LargestGeneF(p), most_gamma = gamma;
  int most = -1;
  for (int it = 0; it < 120; ++it) {
    gamma *= 0.95;
    fixtures::State st(p.ngenes, p.nsamples);
    BrevaneTrain(1e-3, p.nsamples, p.ngenes, p.rows(), p.y.data(), p.all.data(), st.weights.data(),
                 st.active.data(), 0.0, gamma, &st.bias, st.xi.data());
    int active = 0;
    for (int g = 1; g <= p.ngenes; ++g) active += st.active[g] == 1;
    if (active >= target) return gamma;
    if (active > most) most = active, most_gamma = gamma;
  }
  return most_gamma;
}

bool SameBits(const double* a, const double* b, int n) {
  return std::memcmp(a + 1, b + 1, sizeof(double) * static_cast<std::size_t>(n)) == 0;
}

void TrainerBenchmarks() {
  fixtures::Problem p = fixtures::MakeProblem(100, 12625, 60, 2024, 0.25);
  const double gamma = GammaForActive(p, 20);
  const double tolerance = 1e-3;

  fixtures::State fast(p.ngenes, p.nsamples), plain(p.ngenes, p.nsamples);
  const brevane::TrainingSet all_samples{p.rows(), p.y.data(), p.all.data(), p.nsamples, p.ngenes};
  brevane::FitWorkspace workspace;
  const double fast_s = Seconds(
      [&] {
        brevane::fit_at_gamma(all_samples, fast.model(), {gamma, 0.0, tolerance}, workspace);
      },
      15);
  const double plain_s = Seconds(
      [&] {
        literal::BrevaneTrain(tolerance, p.nsamples, p.ngenes, p.rows(), p.y.data(), p.all.data(),
                              plain.weights.data(), plain.active.data(), 0.0, gamma, &plain.bias,
                              plain.xi.data());
      },
      3);
  int active = 0;
  for (int g = 1; g <= p.ngenes; ++g) active += fast.active[g] == 1;
  const bool same = SameBits(fast.weights.data(), plain.weights.data(), p.ngenes) &&
                    std::memcmp(&fast.bias, &plain.bias, sizeof(double)) == 0 &&
                    SameBits(fast.xi.data(), plain.xi.data(), p.nsamples);
  workspace.exp_calls = 0;
  brevane::fit_at_gamma(all_samples, fast.model(), {gamma, 0.0, tolerance}, workspace);
  std::printf("Cold fit, 100 x 12625, gamma %.4g, %d active genes at the end\n", gamma, active);
  std::printf("  brevane      %10.3f ms/fit  %8.1f fits/s  (%lld exp calls per fit)\n",
              fast_s * 1e3, 1.0 / fast_s, workspace.exp_calls);
  std::printf("  per-gene     %10.3f ms/fit  %8.1f fits/s\n", plain_s * 1e3, 1.0 / plain_s);
  std::printf("  speed-up     %10.1f x        bitwise identical: %s\n\n", plain_s / fast_s,
              same ? "yes" : "NO");

  // The pass-0 sweep against a plain read of the same training rows.
  const int n = p.nsamples, m = p.ngenes;
  std::vector<double> xi(n + 1, 0.0), yp(n + 1), q(n + 1);
  for (int i = 1; i <= n; ++i) xi[i] = std::sin(i * 0.37);
  brevane::compute_sample_weights(n, xi.data(), p.all.data(), p.y.data(), yp.data(), q.data());
  std::vector<double> tf(512), sink(512);
  const brevane::SweepKernel kernel = brevane::best_sweep_kernel();
  const int repeats = 200;
  const double sweep_s = Seconds(
      [&] {
        for (int r = 0; r < repeats; ++r)
          for (int first = 1; first <= m; first += 512)
            brevane::accumulate_sweep_tile(kernel, {p.rows(), p.y.data(), p.all.data(), n, m},
                                           first, std::min(512, m - first + 1), yp.data(),
                                           tf.data());
      },
      5);
  double* const* rows = p.rows();
  const double read_s = Seconds(
      [&] {
        for (int r = 0; r < repeats; ++r) {
          for (int first = 1; first <= m; first += 512) {
            const int width = std::min(512, m - first + 1);
            std::fill(sink.begin(), sink.end(), 0.0);
            // Four rows at a time, as the sweep reads them.
            int i = 1;
            for (; i + 3 <= n; i += 4) {
              const double* r0 = rows[p.all[i]] + first;
              const double* r1 = rows[p.all[i + 1]] + first;
              const double* r2 = rows[p.all[i + 2]] + first;
              const double* r3 = rows[p.all[i + 3]] + first;
              for (int j = 0; j < width; ++j) sink[j] += (r0[j] + r1[j]) + (r2[j] + r3[j]);
            }
            for (; i <= n; ++i) {
              const double* row = rows[p.all[i]] + first;
              for (int j = 0; j < width; ++j) sink[j] += row[j];
            }
            asm volatile("" : : "r"(sink.data()) : "memory");
          }
        }
      },
      5);
  const double elements = static_cast<double>(n) * m * repeats;
  const char* names[] = {"baseline", "avx2", "avx512"};
  std::printf("Inactive-gene sweep (%s kernel), 100 x 12625\n", names[static_cast<int>(kernel)]);
  std::printf("  sweep        %10.3g elements/s\n", elements / sweep_s);
  std::printf("  plain read   %10.3g elements/s\n", elements / read_s);
  std::printf("  sweep/read   %10.1f %%\n\n", 100.0 * read_s / sweep_s);
}

// The floor of one coordinate step on ntrain training samples: one libm exp,
// the logistic factors and the gene's two sums per sample, in a tight loop
// (xi shifts a little every round so that nothing can be hoisted).
double StepFloorNs(int ntrain, int rounds);

void StepFloorBenchmark(int ntrain) {
  const double ns = StepFloorNs(ntrain, 200000);
  std::printf("Step floor, %d samples (exp, factors, two sums): %8.1f ns/step  %6.2f ns/sample\n",
              ntrain, ns, ns / ntrain);
}

double StepFloorNs(int ntrain, int rounds) {
  std::vector<double> xi(ntrain + 1), x(ntrain + 1);
  std::vector<int> label(ntrain + 1);
  for (int i = 1; i <= ntrain; ++i) {
    xi[i] = -3.0 + 2.5 * std::sin(i * 0.61);
    x[i] = 8.0 + 6.0 * std::cos(i * 1.3);
    label[i] = i % 2 == 0 ? 1 : -1;
  }
  double sink = 0.0;
  const double seconds = FastestSeconds(
      [&] {
        for (int r = 0; r < rounds; ++r) {
          const double shift = 1e-9 * (r & 1023);
          double f = 0.0, delta = 0.0;
          for (int i = 1; i <= ntrain; ++i) {
            const brevane::SampleWeights w = brevane::sample_weights(xi[i] + shift, label[i]);
            brevane::add_f_term(f, w.yp, x[i]);
            brevane::add_delta_term(delta, w.q, x[i]);
          }
          sink += f + delta;
          asm volatile("" : "+m"(sink));
        }
      },
      5);
  return 1e9 * seconds / rounds;
}

// The cost of a coordinate step against the floor on one data set. The
// machine's speed may drift (other work, clock changes): the floor and the
// jobs are timed in turn, round after round, and the fastest of each is
// kept, so that the ratio compares like with like.
int StepCostBenchmark(const std::string& dir, const std::string& name, int rounds) {
  double floor_ns = 1e300, counts_ns = 1e300, genes_ns = 1e300;
  int ntrain = 0;
  for (int r = 0; r < rounds; ++r) {
    bench::StepCost cost;
    if (!bench::MeasureStepCost(dir, name, &cost)) return 2;
    ntrain = cost.ntrain;
    floor_ns = std::min(floor_ns, StepFloorNs(ntrain, 50000));
    counts_ns = std::min(counts_ns, cost.counts_ns);
    genes_ns = std::min(genes_ns, cost.genes_ns);
  }
  std::printf(
      "%s, exact mode, one thread, fastest of %d rounds: floor (%d samples) %.1f ns/step;"
      " findcounts %.1f ns/step (%.2f x floor); findgenes %.1f ns/step (%.2f x floor)\n",
      name.c_str(), rounds, ntrain, floor_ns, counts_ns, counts_ns / floor_ns, genes_ns,
      genes_ns / floor_ns);
  return 0;
}

// The inactive-gene screen on a wide problem once the factors have moved a
// little from its reference: the genes it cannot skip read row by row from
// X and gene by gene from the drivers' gene-major copy (same sums).
void ScreenLayoutBenchmark() {
  const int n = 100, m = 64000;
  fixtures::Problem p = fixtures::MakeProblem(n, m, 50, 7, 0.4);
  std::vector<double> values(static_cast<std::size_t>(n) * m);
  std::vector<const double*> columns(m + 1, nullptr);
  for (int g = 1; g <= m; ++g) {
    columns[g] = values.data() + static_cast<std::size_t>(g - 1) * n;
    for (int s = 1; s <= n; ++s) values[static_cast<std::size_t>(g - 1) * n + s - 1] = p.X[s][g];
  }
  std::vector<int> active(m + 1, 0);
  std::vector<double> xi(n + 1), yp(n + 1), q(n + 1);
  std::printf("Inactive-gene screen, %d x %d, genes it cannot skip read:\n", n, m);
  for (const bool by_gene : {false, true}) {
    brevane::FitWorkspace ws;
    ws.screen.bind({p.rows(), p.y.data(), p.all.data(), n, m},
                   {by_gene ? columns.data() : nullptr});
    for (int i = 1; i <= n; ++i) xi[i] = 0.3 * std::sin(i * 0.37);
    brevane::compute_sample_weights(n, xi.data(), p.all.data(), p.y.data(), yp.data(), q.data());
    brevane::DerivativeSums sums;
    ws.screen.find_inactive_violator(active.data(), yp.data(), q.data(), {1e300, 0.0, 1e-3},
                                     sums);  // the reference
    for (int i = 1; i <= n; ++i) xi[i] += 1e-3 * std::cos(i * 1.1);
    brevane::compute_sample_weights(n, xi.data(), p.all.data(), p.y.data(), yp.data(), q.data());
    // A gamma at which about 5% of the genes must be summed.
    double gamma = 0.0;
    long long summed = 0;
    for (double g = 40.0; g > 0.5; g *= 0.97) {
      const long long before = ws.screen.genes_summed;
      ws.screen.find_inactive_violator(active.data(), yp.data(), q.data(), {g, 0.0, 1e-3}, sums);
      summed = ws.screen.genes_summed - before;
      gamma = g;
      if (summed >= m / 20) break;
    }
    const int rounds = 50;
    const double seconds = Seconds(
        [&] {
          for (int r = 0; r < rounds; ++r)
            ws.screen.find_inactive_violator(active.data(), yp.data(), q.data(), {gamma, 0.0, 1e-3},
                                             sums);
        },
        5);
    std::printf("  %-13s %8.1f us/search, %lld genes summed (gamma %.3g)\n",
                by_gene ? "gene by gene" : "row by row", 1e6 * seconds / rounds, summed, gamma);
  }
  std::printf("\n");
}

// exp over an array of typical xi values through each kernel, and which
// one the fits use.
void ExpBenchmark() {
  const int n = 64, rounds = 200000;
  std::vector<double> x(n), e(n);
  for (int i = 0; i < n; ++i) x[i] = -3.0 + 2.5 * std::sin(i * 0.61);
  std::printf("exp kernel of the fits: %s\n",
              brevane::exp_kernel_name(brevane::active_exp_kernel()));
  for (brevane::ExpKernel kernel : {brevane::ExpKernel::libm, brevane::ExpKernel::avx512}) {
    if (kernel != brevane::ExpKernel::libm && !brevane::exp_kernel_verified()) continue;
    const double seconds = Seconds(
        [&] {
          for (int r = 0; r < rounds; ++r) {
            brevane::exp_array_with(kernel, n, x.data(), e.data());
            asm volatile("" : : "r"(e.data()) : "memory");
          }
        },
        5);
    std::printf("  %-40s %6.2f ns/exp\n", brevane::exp_kernel_name(kernel),
                1e9 * seconds / rounds / n);
  }
  std::printf("\n");
}

}  // namespace

// brevane_bench [trainer | drivers [DIR [NAME...]] | report [DIR] |
// synthetic-data [DIR] | findcounts DIR NAME [THREADS | literal] |
// findgenes DIR NAME THREADS... | step-cost DIR NAME [ROUNDS]]; no argument runs the trainer and
// the drivers. DIR holds the data sets export_data.R writes and receives the results the report
// reads (glmnet's included); drivers may be limited to the named data sets; synthetic-data writes
// the synthetic set alone; findcounts runs one job, for profiling; findgenes times find_genes once
// per thread count; step-cost sets a coordinate step against the floor.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const std::string dir = argc > 2 ? argv[2] : "build-bench/data";
  int status = 0;
  if (only.empty() || only == "trainer") {
    TrainerBenchmarks();
    ExpBenchmark();
    StepFloorBenchmark(63);
    StepFloorBenchmark(102);
    ScreenLayoutBenchmark();
  }
  if (only.empty()) status = bench::RunDriverComparison(dir);
  if (only == "drivers")
    status = bench::RunDriverComparison(
        dir, std::vector<std::string>(argv + std::min(argc, 3), argv + argc));
  if (only == "report") status = bench::PrintReport(dir);
  if (only == "synthetic-data") status = bench::WriteSyntheticSet(dir);
  if (only == "findcounts" && argc > 3) {
    const std::string how = argc > 4 ? argv[4] : "1";
    status = bench::RunFindCounts(dir, argv[3], how == "literal" ? 1 : std::atoi(how.c_str()),
                                  how == "literal");
  }
  if (only == "step-cost" && argc > 3)
    status = StepCostBenchmark(dir, argv[3], argc > 4 ? std::atoi(argv[4]) : 5);
  if (only == "findgenes" && argc > 3) {
    std::vector<int> thread_counts;
    for (int a = 4; a < argc; ++a) thread_counts.push_back(std::atoi(argv[a]));
    if (thread_counts.empty()) thread_counts.push_back(1);
    status = bench::RunFindGenes(dir, argv[3], thread_counts);
  }
  return status;
}
