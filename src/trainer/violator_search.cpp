// The search for the coordinate that most violates the optimality conditions.
//
// Pass 0 scans the genes outside the model; any other pass scans the bias,
// the genes in the model and the covariates. Both evaluate F and delta from the per-sample
// factors y*p and q, computed once per search (one exp per training sample)
// or reused when the xi vector has not moved since they were computed.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "brevane.h"
#include "numeric/fatal.h"
#include "trainer/cpu_features.h"
#include "trainer/derivative_terms.h"
#include "trainer/trainer.h"

namespace brevane {
namespace {

// Rows of the training list: X[train[i]] from first_gene on, or rows of the
// model's block.
struct MatrixRows {
  const double* const* X;
  const int* train;
  int first_gene;
  const double* operator()(int i) const { return X[train[i]] + first_gene; }
};

// The model's block: rows 1..nrows of stride columns each, the first width
// of them the genes'.
struct BlockRows {
  const double* values;
  std::size_t stride;
  int nrows;
  int width;
  const double* operator()(int i) const {
    return values + static_cast<std::size_t>(i - 1) * stride;
  }
};

// One kernel body, compiled once per instruction set below: the F sums of a
// tile of genes outside the model. The inner loops run over contiguous genes
// of a row, so they vectorise across genes; rows are taken four at a time
// with each gene's running sum held in a register, but every gene's sum
// still grows one sample at a time in ascending order. Only the chosen
// gene's delta is ever read, so it is summed for that gene alone afterwards
// (sums_from_weights), with the same terms in the same order.
__attribute__((always_inline)) inline void SweepBody(int ntrain, MatrixRows rows, int width,
                                                     const double* yp, double* __restrict tf) {
  for (int j = 0; j < width; ++j) tf[j] = 0.0;
  int i = 1;
  for (; i + 3 <= ntrain; i += 4) {
    const double* __restrict r0 = rows(i);
    const double* __restrict r1 = rows(i + 1);
    const double* __restrict r2 = rows(i + 2);
    const double* __restrict r3 = rows(i + 3);
    const double a0 = yp[i], a1 = yp[i + 1], a2 = yp[i + 2], a3 = yp[i + 3];
    for (int j = 0; j < width; ++j) {
      double f = tf[j];
      add_f_term(f, a0, r0[j]);
      add_f_term(f, a1, r1[j]);
      add_f_term(f, a2, r2[j]);
      add_f_term(f, a3, r3[j]);
      tf[j] = f;
    }
  }
  for (; i <= ntrain; ++i) {
    const double* __restrict row = rows(i);
    const double a = yp[i];
    for (int j = 0; j < width; ++j) add_f_term(tf[j], a, row[j]);
  }
}

// The model's block: its rows hold capacity() >= 8 columns, a multiple of 8,
// the genes' first and then fillers. Up to four groups of eight columns at a
// time are summed over every row with their running sums in registers, so
// each gene's sums grow one sample at a time in ascending order as above,
// while the vector lanes stay full and no sum goes through memory between
// rows; the fillers' sums are dropped.
constexpr int kBlockLanes = 8;

// kWidth doubles as one value, as many as one register of the instruction
// set holds (two in SSE2's and NEON's, eight in AVX-512's); + and * act
// lane by lane. A group of eight columns is 8 / kWidth of them: a vector
// wider than the registers is split by GCC into pieces whose running sums
// go through the stack on every row.
template <int kWidth>
struct BlockVector {
  typedef double Lanes __attribute__((vector_size(kWidth * sizeof(double))));
};

// kBias: also the bias's sums (yp and q summed in ascending order, as the
// bias's own loop sums them), in the same pass over the samples, where they
// cost no time of their own.
template <int kGroups, bool kBias, int kWidth>
__attribute__((always_inline)) inline void SweepBlockColumns(BlockRows rows, int first,
                                                             SampleFactors factors, BlockSums out) {
  const int ntrain = rows.nrows, width = rows.width;
  const double* yp = factors.yp;
  const double* q = factors.q;
  double* __restrict tf = out.f;
  double* __restrict td = out.delta;
  using Lanes = typename BlockVector<kWidth>::Lanes;
  constexpr int kVectors = kGroups * kBlockLanes / kWidth;
  Lanes f[kVectors], d[kVectors];
  for (int v = 0; v < kVectors; ++v) {
    f[v] = Lanes{};
    d[v] = Lanes{};
  }
  DerivativeSums bias_sums;
  for (int i = 1; i <= ntrain; ++i) {
    const double* row = rows(i) + first;
    const double a = yp[i];
    const double b = q[i];
    if constexpr (kBias) {
      bias_sums.f += a;
      bias_sums.delta += b;
    }
#pragma GCC unroll 16
    for (int v = 0; v < kVectors; ++v) {
      Lanes x;
      std::memcpy(&x, row + v * kWidth, sizeof x);
      add_f_term(f[v], a, x);
      add_delta_term(d[v], b, x);
    }
  }
  const int kept = std::min(kGroups * kBlockLanes, width - first);
  for (int j = 0; j < kept; ++j) {
    tf[first + j] = f[j / kWidth][j % kWidth];
    td[first + j] = d[j / kWidth][j % kWidth];
  }
  if constexpr (kBias) *out.bias = bias_sums;
}

// One pass over `groups` groups of 8 columns from column first on.
template <bool kBias, int kWidth>
__attribute__((always_inline)) inline void SweepBlockPass(int groups, BlockRows rows, int first,
                                                          SampleFactors factors, BlockSums out) {
  switch (groups) {
    case 4:
      return SweepBlockColumns<4, kBias, kWidth>(rows, first, factors, out);
    case 3:
      return SweepBlockColumns<3, kBias, kWidth>(rows, first, factors, out);
    case 2:
      return SweepBlockColumns<2, kBias, kWidth>(rows, first, factors, out);
    default:
      return SweepBlockColumns<1, kBias, kWidth>(rows, first, factors, out);
  }
}

// kMaxGroups: the most groups of 8 columns one pass sums, as many as the
// instruction set has registers for (each group holds two running sums),
// in vectors of kWidth doubles. out.bias, unless null, receives the bias's
// sums from the first pass.
template <int kMaxGroups, int kWidth>
__attribute__((always_inline)) inline void SweepBlockBody(BlockRows rows, SampleFactors factors,
                                                          BlockSums out) {
  const int width = rows.width;
  if (width <= 0 && !out.bias) return;
  // The groups that hold genes lie within the capacity (a multiple of 8); an
  // empty block still holds one group of fillers for the bias's pass.
  int first = 0;
  do {
    const int groups =
        std::max(1, std::min(kMaxGroups, (width - first + kBlockLanes - 1) / kBlockLanes));
    if (out.bias && first == 0)
      SweepBlockPass<true, kWidth>(groups, rows, first, factors, out);
    else
      SweepBlockPass<false, kWidth>(groups, rows, first, factors,
                                    BlockSums{out.f, out.delta, nullptr});
    first += groups * kBlockLanes;
  } while (first < width);
}

#define BREVANE_MATRIX_VARIANT(suffix, attributes)                                              \
  attributes void SweepMatrix##suffix(int ntrain, MatrixRows rows, int width, const double* yp, \
                                      double* tf) {                                             \
    SweepBody(ntrain, rows, width, yp, tf);                                                     \
  }
#define BREVANE_BLOCK_VARIANT(suffix, attributes, groups, width)                             \
  attributes void SweepBlock##suffix(BlockRows rows, SampleFactors factors, BlockSums out) { \
    SweepBlockBody<groups, width>(rows, factors, out);                                       \
  }

BREVANE_MATRIX_VARIANT(Baseline, )
BREVANE_BLOCK_VARIANT(Baseline, , 1, 2)
#if defined(__x86_64__) && defined(__GNUC__)
BREVANE_MATRIX_VARIANT(Avx2, __attribute__((target("avx2"))))
BREVANE_MATRIX_VARIANT(Avx512, __attribute__((target("avx512f"))))
BREVANE_BLOCK_VARIANT(Avx2, __attribute__((target("avx2"))), 2, 4)
BREVANE_BLOCK_VARIANT(Avx512, __attribute__((target("avx512f"))), 4, 8)
#define BREVANE_HAVE_X86_KERNELS 1
#endif

void SweepMatrix(SweepKernel kernel, int ntrain, MatrixRows rows, int width, const double* yp,
                 double* tf) {
#ifdef BREVANE_HAVE_X86_KERNELS
  if (kernel == SweepKernel::avx512) return SweepMatrixAvx512(ntrain, rows, width, yp, tf);
  if (kernel == SweepKernel::avx2) return SweepMatrixAvx2(ntrain, rows, width, yp, tf);
#endif
  (void)kernel;
  SweepMatrixBaseline(ntrain, rows, width, yp, tf);
}

void SweepBlock(SweepKernel kernel, BlockRows rows, SampleFactors factors, BlockSums out) {
#ifdef BREVANE_HAVE_X86_KERNELS
  if (kernel == SweepKernel::avx512) return SweepBlockAvx512(rows, factors, out);
  // In vectors of four doubles: as eight-lane vectors, which AVX2 splits
  // in two with the sums on the stack, the pass ran 3x slower than the
  // baseline build (findcounts on ALL BCR/ABL vs NEG, one thread: 3.45 s
  // against 1.14 s). The sums are formed alike on every path, so the
  // choice changes no bit.
  if (kernel == SweepKernel::avx2) return SweepBlockAvx2(rows, factors, out);
#endif
  (void)kernel;
  SweepBlockBaseline(rows, factors, out);
}

void EnsureCurrentWeights(const TrainingSet& set, const double* xi, FitWorkspace& ws) {
  if (ws.factors.refresh(set.ntrain, xi, set.train, set.y))
    ws.exp_calls += set.ntrain > 0 ? set.ntrain : 0;
}

}  // namespace

bool sweep_kernel_supported(SweepKernel kernel) {
  switch (kernel) {
    case SweepKernel::baseline:
      return true;
#ifdef BREVANE_HAVE_X86_KERNELS
    case SweepKernel::avx2:
      return cpu_features().avx2;
    case SweepKernel::avx512:
      return cpu_features().avx512;
#endif
    default:
      return false;
  }
}

SweepKernel best_sweep_kernel() {
  if (sweep_kernel_supported(SweepKernel::avx512)) return SweepKernel::avx512;
  if (sweep_kernel_supported(SweepKernel::avx2)) return SweepKernel::avx2;
  return SweepKernel::baseline;
}

void accumulate_sweep_tile(SweepKernel kernel, const TrainingSet& set, int first_gene, int width,
                           const double* yp, double* tile_f) {
  SweepMatrix(kernel, set.ntrain, MatrixRows{set.X, set.train, first_gene}, width, yp, tile_f);
}

void accumulate_block(SweepKernel kernel, int ntrain, const ActiveBlock& block,
                      const SampleFactors& factors, const BlockSums& sums) {
  SweepBlock(kernel,
             BlockRows{block.values(), static_cast<std::size_t>(block.capacity()), ntrain,
                       static_cast<int>(block.genes().size())},
             factors, sums);
}

int find_max_violator(int pass, const TrainingSet& set, const ModelState& model,
                      const FitTarget& target, DerivativeSums& sums, FitWorkspace& ws) {
  const int ntrain = set.ntrain, ngenes = set.ngenes;
  const int* train = set.train;
  const double* const* X = set.X;
  const GeneFlags& flags = model.active;
  const GeneWeights& weights = model.weights;
  const double gamma = target.gamma, tolerance = target.tolerance;
  double* F = &sums.f;
  double* delta = &sums.delta;
  int best = -1;
  double running_max;
  if (pass == 0) {
    if (ngenes < 1) return -1;
    running_max = tolerance;
    EnsureCurrentWeights(set, model.xi, ws);
    const double* yp = ws.factors.yp();
    const double* q = ws.factors.q();
    if (ws.screen.bound_to(set))
      return ws.screen.find_inactive_violator(flags, yp, q, target, sums);
    ws.tile_f.resize(kSweepTileWidth);
    const SweepKernel kernel = best_sweep_kernel();
    flags.visit([&](const auto* active) {
      for (int first = 1; first <= ngenes; first += kSweepTileWidth) {
        const int width = std::min(kSweepTileWidth, ngenes - first + 1);
        accumulate_sweep_tile(kernel, set, first, width, yp, ws.tile_f.data());
        for (int j = 0; j < width; ++j) {
          const int g = first + j;
          if (active[g] != 0) continue;
          const double v = inactive_violation(ws.tile_f[j], gamma);
          if (v > running_max) {
            best = g;
            running_max = v;
            *F = ws.tile_f[j];
          }
        }
      }
    });
    if (best > 0) *delta = sums_from_weights(best, ntrain, train, X, yp, q).delta;
  } else {
    EnsureCurrentWeights(set, model.xi, ws);
    const double* yp = ws.factors.yp();
    const double* q = ws.factors.q();
    const DerivativeSums* carried = ws.factors.bias_sums();
    const DerivativeSums bias = carried ? *carried : sums_from_weights(0, ntrain, train, X, yp, q);
    best = 0;
    running_max = std::fabs(bias.f);
    *F = bias.f;
    *delta = bias.delta;
    auto consider = [&](int g, double f, double d) {
      const double v = weights[g] > 0.0 ? std::fabs(gamma - f) : std::fabs(gamma + f);
      if (v > running_max) {
        best = g;
        running_max = v;
        *F = f;
        *delta = d;
      }
    };
    if (ws.block.valid()) {
      // All model genes at once, row by row over the block; each gene's sums
      // still run in ascending sample order.
      const std::vector<int>& genes = ws.block.genes();
      const int count = static_cast<int>(genes.size());
      const double* tf = ws.factors.block_f().data();
      const double* td = ws.factors.block_delta().data();
      // The coordinate step that produced these factors summed the block
      // with the same kernel call; otherwise it is summed here.
      if (!(ws.factors.block_sums_current() && ws.factors.block_f().size() == genes.size())) {
        ws.tile_f.resize(static_cast<std::size_t>(count));
        ws.tile_delta.resize(static_cast<std::size_t>(count));
        accumulate_block(best_sweep_kernel(), ntrain, ws.block, {yp, q},
                         {ws.tile_f.data(), ws.tile_delta.data()});
        tf = ws.tile_f.data();
        td = ws.tile_delta.data();
      }
      for (int j = 0; j < count; ++j) consider(genes[j], tf[j], td[j]);
    } else {
      for (int g = 1; g <= ngenes; ++g) {
        if (flags[g] != 1) continue;
        const DerivativeSums sums = sums_from_weights(g, ntrain, train, X, yp, q);
        consider(g, sums.f, sums.delta);
      }
    }
    // The covariates, unpenalised as the bias is: their violation is |F|.
    for (int c = 1; c <= set.ncovariates; ++c) {
      const double* values = set.covariates[c];
      DerivativeSums covariate;
      for (int i = 1; i <= ntrain; ++i) {
        const double z = values[train[i]];
        add_f_term(covariate.f, yp[i], z);
        add_delta_term(covariate.delta, q[i], z);
      }
      const double v = std::fabs(covariate.f);
      if (v > running_max) {
        best = ngenes + c;
        running_max = v;
        *F = covariate.f;
        *delta = covariate.delta;
      }
    }
  }
  return running_max > tolerance ? best : -1;
}

}  // namespace brevane

extern "C" BREVANE_API int FindMaxViolator(int pass, int ntrain, int ngenes, double* xi, int* train,
                                           int* y, int* active, double** X, double* weights,
                                           double gamma, double* F, double* delta,
                                           double tolerance) {
  return brevane::exit_on_fatal("allocation failure in dvector()", [&] {
    brevane::FitWorkspace workspace;
    // The search reads no bias.
    brevane::DerivativeSums sums{*F, *delta};
    const int best = brevane::find_max_violator(pass, {X, y, train, ntrain, ngenes},
                                                {weights, active, nullptr, xi},
                                                {gamma, 0.0, tolerance}, sums, workspace);
    *F = sums.f;
    *delta = sums.delta;
    return best;
  });
}
