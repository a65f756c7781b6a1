// The search for the coordinate that most violates the optimality conditions.
//
// Pass 0 scans the genes outside the model; any other pass scans the bias and
// the genes in the model. Both evaluate F and delta from the per-sample
// factors y*p and q, computed once per search (one exp per training sample)
// or reused when the xi vector has not moved since they were computed.
#include <algorithm>
#include <cmath>

#include "brevane.h"
#include "numeric/fatal.h"
#include "trainer/derivative_terms.h"
#include "trainer/trainer.h"

namespace brevane {
namespace {

// Genes per tile of the sweep: the tile's F and delta (2 x 512 doubles) stay
// in the first-level cache while every training row streams past.
constexpr int kSweepTileWidth = 512;

// One kernel body, compiled once per instruction set below. The inner loops
// run over contiguous genes of a row, so they vectorise across genes; rows
// are taken four at a time with each gene's running sums held in registers,
// but every gene's sums still grow one sample at a time in ascending order.
__attribute__((always_inline)) inline void SweepTileBody(int ntrain, const int* train,
                                                         const double* const* X, int first_gene,
                                                         int width, const double* yp,
                                                         const double* q, double* __restrict tf,
                                                         double* __restrict td) {
  for (int j = 0; j < width; ++j) {
    tf[j] = 0.0;
    td[j] = 0.0;
  }
  int i = 1;
  for (; i + 3 <= ntrain; i += 4) {
    const double* __restrict r0 = X[train[i]] + first_gene;
    const double* __restrict r1 = X[train[i + 1]] + first_gene;
    const double* __restrict r2 = X[train[i + 2]] + first_gene;
    const double* __restrict r3 = X[train[i + 3]] + first_gene;
    const double a0 = yp[i], a1 = yp[i + 1], a2 = yp[i + 2], a3 = yp[i + 3];
    const double b0 = q[i], b1 = q[i + 1], b2 = q[i + 2], b3 = q[i + 3];
    for (int j = 0; j < width; ++j) {
      double f = tf[j];
      double d = td[j];
      f += f_term(a0, r0[j]);
      d += delta_term(b0, r0[j]);
      f += f_term(a1, r1[j]);
      d += delta_term(b1, r1[j]);
      f += f_term(a2, r2[j]);
      d += delta_term(b2, r2[j]);
      f += f_term(a3, r3[j]);
      d += delta_term(b3, r3[j]);
      tf[j] = f;
      td[j] = d;
    }
  }
  for (; i <= ntrain; ++i) {
    const double* __restrict row = X[train[i]] + first_gene;
    const double a = yp[i];
    const double b = q[i];
    for (int j = 0; j < width; ++j) {
      tf[j] += f_term(a, row[j]);
      td[j] += delta_term(b, row[j]);
    }
  }
}

void SweepTileBaseline(int ntrain, const int* train, const double* const* X, int first_gene,
                       int width, const double* yp, const double* q, double* tf, double* td) {
  SweepTileBody(ntrain, train, X, first_gene, width, yp, q, tf, td);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void SweepTileAvx2(int ntrain, const int* train,
                                                   const double* const* X, int first_gene,
                                                   int width, const double* yp, const double* q,
                                                   double* tf, double* td) {
  SweepTileBody(ntrain, train, X, first_gene, width, yp, q, tf, td);
}

__attribute__((target("avx512f"))) void SweepTileAvx512(int ntrain, const int* train,
                                                        const double* const* X, int first_gene,
                                                        int width, const double* yp,
                                                        const double* q, double* tf, double* td) {
  SweepTileBody(ntrain, train, X, first_gene, width, yp, q, tf, td);
}
#define BREVANE_HAVE_X86_KERNELS 1
#endif

// max(|F| - gamma, 0), keeping a NaN violation NaN so it never wins.
inline double InactiveViolation(double f, double gamma) {
  const double v = std::fabs(f) - gamma;
  return v < 0.0 ? 0.0 : v;
}

void EnsureCurrentWeights(int ntrain, const double* xi, const int* train, const int* y,
                          FitWorkspace& ws) {
  if (ws.weights_current) return;
  ws.reserve(ntrain);
  compute_sample_weights(ntrain, xi, train, y, ws.yp.data(), ws.q.data());
  ws.exp_calls += ntrain > 0 ? ntrain : 0;
  ws.weights_current = true;
}

}  // namespace

bool sweep_kernel_supported(SweepKernel kernel) {
  switch (kernel) {
    case SweepKernel::baseline:
      return true;
#ifdef BREVANE_HAVE_X86_KERNELS
    case SweepKernel::avx2:
      return __builtin_cpu_supports("avx2");
    case SweepKernel::avx512:
      return __builtin_cpu_supports("avx512f");
#endif
    default:
      return false;
  }
}

SweepKernel best_sweep_kernel() {
  static const SweepKernel best = [] {
    if (sweep_kernel_supported(SweepKernel::avx512)) return SweepKernel::avx512;
    if (sweep_kernel_supported(SweepKernel::avx2)) return SweepKernel::avx2;
    return SweepKernel::baseline;
  }();
  return best;
}

void accumulate_sweep_tile(SweepKernel kernel, int ntrain, const int* train,
                           const double* const* X, int first_gene, int width, const double* yp,
                           const double* q, double* tile_f, double* tile_delta) {
#ifdef BREVANE_HAVE_X86_KERNELS
  if (kernel == SweepKernel::avx512) {
    SweepTileAvx512(ntrain, train, X, first_gene, width, yp, q, tile_f, tile_delta);
    return;
  }
  if (kernel == SweepKernel::avx2) {
    SweepTileAvx2(ntrain, train, X, first_gene, width, yp, q, tile_f, tile_delta);
    return;
  }
#endif
  (void)kernel;
  SweepTileBaseline(ntrain, train, X, first_gene, width, yp, q, tile_f, tile_delta);
}

int find_max_violator(int pass, int ntrain, int ngenes, const double* xi, const int* train,
                      const int* y, const int* active, const double* const* X,
                      const double* weights, double gamma, double* F, double* delta,
                      double tolerance, FitWorkspace& ws) {
  int best = -1;
  double running_max;
  if (pass == 0) {
    if (ngenes < 1) return -1;
    running_max = tolerance;
    EnsureCurrentWeights(ntrain, xi, train, y, ws);
    ws.tile_f.resize(kSweepTileWidth);
    ws.tile_delta.resize(kSweepTileWidth);
    const SweepKernel kernel = best_sweep_kernel();
    for (int first = 1; first <= ngenes; first += kSweepTileWidth) {
      const int width = std::min(kSweepTileWidth, ngenes - first + 1);
      accumulate_sweep_tile(kernel, ntrain, train, X, first, width, ws.yp.data(), ws.q.data(),
                            ws.tile_f.data(), ws.tile_delta.data());
      for (int j = 0; j < width; ++j) {
        const int g = first + j;
        if (active[g] != 0) continue;
        const double v = InactiveViolation(ws.tile_f[j], gamma);
        if (v > running_max) {
          best = g;
          running_max = v;
          *F = ws.tile_f[j];
          *delta = ws.tile_delta[j];
        }
      }
    }
  } else {
    EnsureCurrentWeights(ntrain, xi, train, y, ws);
    const DerivativeSums bias = sums_from_weights(0, ntrain, train, X, ws.yp.data(), ws.q.data());
    best = 0;
    running_max = std::fabs(bias.f);
    *F = bias.f;
    *delta = bias.delta;
    for (int g = 1; g <= ngenes; ++g) {
      if (active[g] != 1) continue;
      const DerivativeSums sums =
          sums_from_weights(g, ntrain, train, X, ws.yp.data(), ws.q.data());
      const double v = weights[g] > 0.0 ? std::fabs(gamma - sums.f) : std::fabs(gamma + sums.f);
      if (v > running_max) {
        best = g;
        running_max = v;
        *F = sums.f;
        *delta = sums.delta;
      }
    }
  }
  return running_max > tolerance ? best : -1;
}

}  // namespace brevane

extern "C" BREVANE_API int FindMaxViolator(int pass, int ntrain, int ngenes, double* xi,
                                           int* train, int* y, int* active, double** X,
                                           double* weights, double gamma, double* F,
                                           double* delta, double tolerance) {
  return brevane::exit_on_fatal("allocation failure in dvector()", [&] {
    brevane::FitWorkspace workspace;
    return brevane::find_max_violator(pass, ntrain, ngenes, xi, train, y, active, X, weights,
                                      gamma, F, delta, tolerance, workspace);
  });
}
