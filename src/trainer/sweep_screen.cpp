// The inactive-gene sweep with provably idle genes skipped.
//
// Most genes outside the model are far from entering it, and their F moves
// little between sweeps. A gene is summed only when a rigorous bound on the
// F the full sweep would compute lets its violation exceed the tolerance;
// the bound is widened by every rounding error of its own computation, so a
// skipped gene can never be the one the full sweep chooses. Summed genes are
// summed term by term exactly as the full sweep sums them.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "numeric/framed_value.h"
#include "trainer/derivative_terms.h"
#include "trainer/trainer.h"

namespace brevane {
namespace {

// Relative widening of every computed bound: far above the accumulated
// rounding error of any sum of n terms here (at most (n + a few) units of
// DBL_EPSILON / 2), and still negligible in the bound.
double RelativeSlack(int n) { return 16.0 * (static_cast<double>(n) + 16.0) * DBL_EPSILON; }

// Absolute widening of a Euclidean norm of n values: covers squares that
// underflow to zero (values below 1e-154) or lose digits as subnormals.
double NormFloor(int n) { return 1e-150 * std::sqrt(static_cast<double>(n) + 1.0); }

// A proven upper bound of sqrt(sum_of_squares) computed in floating point.
double WidenedNorm(double sum_of_squares, int n) {
  return (std::sqrt(sum_of_squares) + NormFloor(n)) * (1.0 + RelativeSlack(n));
}

// The bound's per-gene numbers are held in single precision, which halves
// the screen's state per gene and thread: any centre keeps the bound valid
// (the spread is taken about the stored one), and spreads, norms and
// reference magnitudes are rounded up, so a stored bound is never below the
// true one. Values beyond float's range become infinite, a bound that never
// skips; NaN stays NaN. For a value of at least 0, the float above a
// positive finite float is the next bit pattern (FLT_MAX's is infinity),
// which the full sweep forms for every gene without a call.
float RoundedUp(double magnitude) {
  float up = static_cast<float>(magnitude);
  if (static_cast<double>(up) < magnitude) {
    std::uint32_t bits;
    std::memcpy(&bits, &up, sizeof bits);
    bits += 1;
    std::memcpy(&up, &bits, sizeof up);
  }
  return up;
}

// A chain's own per-gene numbers, the spreads and the reference
// magnitudes, are held in 16 bits: the upper half of a float rounded up,
// float's exponent and 7 bits of its fraction, which loosens a bound by at
// most a 128th and again halves what each thread holds per gene.
using ShortBound = std::uint16_t;

ShortBound ShortRoundedUp(double magnitude) {
  const float up = RoundedUp(magnitude);
  std::uint32_t bits;
  std::memcpy(&bits, &up, sizeof bits);
  // Dropped bits round up to the next short value; past the largest finite
  // one that is infinity, and a NaN stays a NaN.
  if ((bits & 0xffffu) != 0 && (bits & 0x7f800000u) != 0x7f800000u) bits += 0x10000u;
  return static_cast<ShortBound>(bits >> 16);
}

inline double FromShort(ShortBound value) {
  const std::uint32_t bits = static_cast<std::uint32_t>(value) << 16;
  float widened;
  std::memcpy(&widened, &bits, sizeof widened);
  return static_cast<double>(widened);
}

// A centre that float holds exactly: the mean, to float's relative
// precision, where float's normal numbers reach it; 0 (exact, and as valid)
// where they do not.
float StoredCentre(double mean) {
  const double magnitude = std::fabs(mean);
  return magnitude >= FLT_MIN && magnitude <= FLT_MAX ? static_cast<float>(mean) : 0.0f;
}

// How a column's raw values become the values the fits read, gene by gene:
// as they are, shifted by the gene's mean (a scale of 1 divides exactly), or
// through framed_value() itself.
struct AsGiven {
  struct Gene {
    double operator()(double value) const { return value; }
  };
  Gene gene(int) const { return {}; }
};

struct Shifted {
  const double* mean;
  struct Gene {
    double mean;
    double operator()(double value) const { return value - mean; }
  };
  Gene gene(int g) const { return {mean[g - 1]}; }
};

struct Framed {
  const double* mean;
  const double* scale;
  struct Gene {
    double mean, scale;
    double operator()(double value) const { return framed_value(value, mean, scale); }
  };
  Gene gene(int g) const { return {mean[g - 1], scale[g - 1]}; }
};

// The genes a search must sum (their numbers, ascending) and where their F
// goes.
struct Candidates {
  const int* genes;
  int count;
  double* f;
};

// F of the candidates from their gene-major columns into their f (zeroed),
// each gene's terms added in ascending sample order over the training list
// train[1..n]; four genes at a time, so that four independent sums share
// the loop.
template <class Frame>
void SumColumns(int n, const int* train_list, const double* const* columns, const double* factors,
                const Frame& frame, Candidates out) {
  const int* __restrict train = train_list;
  const double* __restrict yp = factors;
  const int* __restrict genes = out.genes;
  double* __restrict f = out.f;
  const int count = out.count;
  int k = 0;
  for (; k + 4 <= count; k += 4) {
    const double* __restrict c0 = columns[genes[k]];
    const double* __restrict c1 = columns[genes[k + 1]];
    const double* __restrict c2 = columns[genes[k + 2]];
    const double* __restrict c3 = columns[genes[k + 3]];
    const typename Frame::Gene x0 = frame.gene(genes[k]), x1 = frame.gene(genes[k + 1]),
                               x2 = frame.gene(genes[k + 2]), x3 = frame.gene(genes[k + 3]);
    double f0 = f[k], f1 = f[k + 1], f2 = f[k + 2], f3 = f[k + 3];
    for (int i = 1; i <= n; ++i) {
      const int s = train[i] - 1;
      const double a = yp[i];
      add_f_term(f0, a, x0(c0[s]));
      add_f_term(f1, a, x1(c1[s]));
      add_f_term(f2, a, x2(c2[s]));
      add_f_term(f3, a, x3(c3[s]));
    }
    f[k] = f0, f[k + 1] = f1, f[k + 2] = f2, f[k + 3] = f3;
  }
  for (; k < count; ++k) {
    const double* __restrict column = columns[genes[k]];
    const typename Frame::Gene x = frame.gene(genes[k]);
    double sum = f[k];
    for (int i = 1; i <= n; ++i) add_f_term(sum, yp[i], x(column[train[i] - 1]));
    f[k] = sum;
  }
}

// The terms of the bound on a skipped gene's F that do not depend on the
// gene, for one search, and the search's gamma and tolerance.
struct BoundTerms {
  double distance, shift, rounding, subnormal_floor, widening;
  double gamma, tolerance;
};

// What the bound knows of each gene, index g - 1: |F| at the reference
// (rounded up), the spread, the centre and the norm of its training column.
struct GeneBounds {
  const ShortBound* reference_abs;
  const ShortBound* spread;
  const float* centre;
  const float* norm;
};

// Where the verdicts go: per gene of one stretch whether it is a candidate,
// and the candidates' numbers.
struct Verdicts {
  unsigned char* keep;
  int* candidates;
};

// Genes whose verdicts are held at once: a few kilobytes per thread.
constexpr int kVerdictStretch = 4096;

// Appends to candidates[count..] the genes first + 1 .. first + width
// outside the model (active flag 0) whose bound lets their violation exceed
// the tolerance, ascending; returns the new count, or, once more than `most`
// are found, some number above `most` (the list is then of no use). First
// every gene's verdict, with no branch, so that the compiler can take the
// genes eight or four at a time; then the list. keep holds width entries,
// candidates most + 8; width is a multiple of 8 unless the stretch is the
// last.
template <class Flag>
__attribute__((always_inline)) inline int CollectCandidatesBody(int first, int width,
                                                                const Flag* flags,
                                                                const GeneBounds& bounds,
                                                                const BoundTerms& t, int count,
                                                                int most, Verdicts out) {
  const Flag* __restrict active = flags + first;
  const ShortBound* __restrict reference_abs = bounds.reference_abs + first;
  const ShortBound* __restrict spread = bounds.spread + first;
  const float* __restrict centre = bounds.centre + first;
  const float* __restrict norm = bounds.norm + first;
  unsigned char* __restrict keep = out.keep;
  int* __restrict candidates = out.candidates;
  const double gamma = t.gamma, tolerance = t.tolerance;
  for (int j = 0; j < width; ++j) {
    const double bound = (FromShort(reference_abs[j]) + t.distance * FromShort(spread[j]) +
                          t.shift * std::fabs(static_cast<double>(centre[j])) +
                          t.rounding * static_cast<double>(norm[j]) + t.subnormal_floor) *
                         t.widening;
    // A NaN or infinite bound never skips.
    keep[j] = static_cast<unsigned char>((active[j + 1] == 0) & !(bound - gamma <= tolerance));
  }
  // Most genes are skipped: eight verdicts are read as one word and passed
  // over together when none is kept.
  int j = 0;
  for (; j + 8 <= width; j += 8) {
    std::uint64_t eight;
    std::memcpy(&eight, keep + j, sizeof eight);
    if (eight == 0) continue;
    for (int k = j; k < j + 8; ++k) {
      candidates[count] = first + k + 1;
      count += keep[k];
    }
    if (count > most) return count;
  }
  for (; j < width; ++j) {
    candidates[count] = first + j + 1;
    count += keep[j];
  }
  return count;
}

#define BREVANE_COLLECT_VARIANT(suffix, attributes)                                       \
  template <class Flag>                                                                   \
  attributes int CollectCandidates##suffix(int first, int width, const Flag* active,      \
                                           const GeneBounds& bounds, const BoundTerms& t, \
                                           int count, int most, Verdicts out) {           \
    return CollectCandidatesBody(first, width, active, bounds, t, count, most, out);      \
  }

BREVANE_COLLECT_VARIANT(Baseline, )
#if defined(__x86_64__) && defined(__GNUC__)
BREVANE_COLLECT_VARIANT(Avx2, __attribute__((target("avx2"))))
BREVANE_COLLECT_VARIANT(Avx512, __attribute__((target("avx512f,avx512bw"))))
#define BREVANE_HAVE_X86_COLLECT 1
#endif

// The candidates of all ngenes genes, a stretch of kVerdictStretch at a
// time (keep holds that many).
template <class Flag>
int CollectCandidates(SweepKernel kernel, int ngenes, const Flag* active, const GeneBounds& bounds,
                      const BoundTerms& t, int most, Verdicts out) {
  int count = 0;
  for (int first = 0; first < ngenes && count <= most; first += kVerdictStretch) {
    const int width = std::min(kVerdictStretch, ngenes - first);
#ifdef BREVANE_HAVE_X86_COLLECT
    if (kernel == SweepKernel::avx512) {
      count = CollectCandidatesAvx512(first, width, active, bounds, t, count, most, out);
      continue;
    }
    if (kernel == SweepKernel::avx2) {
      count = CollectCandidatesAvx2(first, width, active, bounds, t, count, most, out);
      continue;
    }
#endif
    (void)kernel;
    count = CollectCandidatesBaseline(first, width, active, bounds, t, count, most, out);
  }
  return count;
}

// Full sweeps refresh the reference; when more than this share of the genes
// would have to be summed one by one anyway, a full sweep is cheaper.
constexpr int kFullSweepDivisor = 8;

}  // namespace

void ScreenGeneStatistics::resize(int ngenes) {
  const std::size_t genes = static_cast<std::size_t>(ngenes > 0 ? ngenes : 0);
  centre.assign(genes, 0.0f);
  norm.assign(genes, 0.0f);
}

void ScreenGeneStatistics::compute(const double* const* X, const int* list, int n, int first,
                                   int last) {
  if (n < 0) n = 0;
  // Any centre makes the bound valid; the mean makes it tightest. A tile of
  // genes at a time, one pass over the rows sums each gene's values and
  // squares.
  constexpr int kTile = 512;
  double sums[kTile], squares[kTile];
  for (int tile = first; tile <= last; tile += kTile) {
    const int width = std::min(kTile, last - tile + 1);
    std::fill(sums, sums + width, 0.0);
    std::fill(squares, squares + width, 0.0);
    for (int i = 1; i <= n; ++i) {
      const double* __restrict row = X[list ? list[i] : i] + tile;
      for (int j = 0; j < width; ++j) {
        sums[j] += row[j];
        squares[j] += row[j] * row[j];
      }
    }
    for (int j = 0; j < width; ++j) {
      const std::size_t g = static_cast<std::size_t>(tile + j - 1);
      centre[g] = StoredCentre(n > 0 ? sums[j] / n : 0.0);
      norm[g] = RoundedUp(WidenedNorm(squares[j], n));
    }
  }
}

void SweepScreen::reserve(int ngenes) {
  const std::size_t genes = static_cast<std::size_t>(ngenes > 0 ? ngenes : 0);
  spread_.reserve(genes);
  reference_abs_f_.reserve(genes);
  candidates_.reserve(genes / kFullSweepDivisor + 8);
  keep_.reserve(std::min<std::size_t>(kVerdictStretch, genes));
}

void SweepScreen::bind(const TrainingSet& set, const GeneColumns& columns,
                       const ScreenGeneStatistics* shared) {
  const double* const* X = set.X;
  const int* train = set.train;
  const int ntrain = set.ntrain, ngenes = set.ngenes;
  X_ = X;
  columns_ = columns.values;
  column_mean_ = columns.values ? columns.mean : nullptr;
  column_scale_ = column_mean_ ? columns.scale : nullptr;
  train_ = train;
  ntrain_ = ntrain;
  ngenes_ = ngenes;
  const int n = ntrain > 0 ? ntrain : 0;
  const std::size_t genes = static_cast<std::size_t>(ngenes > 0 ? ngenes : 0);
  if (shared && shared->centre.size() == genes && shared->norm.size() == genes) {
    statistics_ = shared;
  } else {
    // The norms over the training rows; a centre for them.
    own_.resize(ngenes);
    own_.compute(X, train, n, 1, ngenes);
    statistics_ = &own_;
  }
  spread_.assign(genes, 0);
  reference_abs_f_.assign(genes, 0);
  reference_yp_.assign(static_cast<std::size_t>(n), 0.0);
  sweep_tile_.assign(static_cast<std::size_t>(kSweepTileWidth), 0.0);
  have_reference_ = false;
  // The spread about each centre over the training rows, a tile of genes at
  // a time in one pass over the rows. Each computed square and the sum of n
  // of them lie within (n + 3) units of DBL_EPSILON / 2 of the exact sum
  // (but for squares below 1e-308, which the norm's floor covers), which the
  // norm's widening covers many times over.
  const float* centre = statistics_->centre.data();
  constexpr std::size_t kTile = 512;
  double centres[kTile], squares[kTile];
  for (std::size_t first = 0; first < genes; first += kTile) {
    const std::size_t width = std::min(kTile, genes - first);
    for (std::size_t j = 0; j < width; ++j) centres[j] = static_cast<double>(centre[first + j]);
    std::fill(squares, squares + width, 0.0);
    for (int i = 1; i <= n; ++i) {
      const double* __restrict row = X[train[i]] + 1 + first;
      for (std::size_t j = 0; j < width; ++j) {
        const double about_centre = row[j] - centres[j];
        squares[j] += about_centre * about_centre;
      }
    }
    for (std::size_t j = 0; j < width; ++j)
      spread_[first + j] = ShortRoundedUp(WidenedNorm(squares[j], n));
  }
  bound_ = true;
}

int SweepScreen::full_sweep(const GeneFlags& flags, const double* yp, const double* q,
                            const FitTarget& target, DerivativeSums& sums,
                            WorstViolators* violators) {
  return flags.visit(
      [&](const auto* active) { return full_sweep_with(active, yp, q, target, sums, violators); });
}

template <class Flag>
int SweepScreen::full_sweep_with(const Flag* active, const double* yp, const double* q,
                                 const FitTarget& target, DerivativeSums& sums,
                                 WorstViolators* violators) {
  const double gamma = target.gamma;
  double* F = &sums.f;
  double* delta = &sums.delta;
  const int n = ntrain_ > 0 ? ntrain_ : 0;
  const SweepKernel kernel = best_sweep_kernel();
  int best = -1;
  double running_max = target.tolerance;
  for (int first = 1; first <= ngenes_; first += kSweepTileWidth) {
    const int width = std::min(kSweepTileWidth, ngenes_ - first + 1);
    double* tile_f = sweep_tile_.data();
    accumulate_sweep_tile(kernel, {X_, nullptr, train_, ntrain_, ngenes_}, first, width, yp,
                          tile_f);
    ShortBound* reference_abs = reference_abs_f_.data() + (first - 1);
    for (int j = 0; j < width; ++j) reference_abs[j] = ShortRoundedUp(std::fabs(tile_f[j]));
    for (int j = 0; j < width; ++j) {
      const int g = first + j;
      if (active[g] != 0) continue;
      const double v = inactive_violation(tile_f[j], gamma);
      if (violators && v > target.tolerance) violators->offer(g, v);
      if (v > running_max) {
        best = g;
        running_max = v;
        *F = tile_f[j];
      }
    }
  }
  if (best > 0) *delta = sums_from_weights(best, ntrain_, train_, X_, yp, q).delta;
  double squares = 0.0;
  for (int i = 1; i <= n; ++i) {
    reference_yp_[i - 1] = yp[i];
    squares += yp[i] * yp[i];
  }
  reference_yp_norm_ = WidenedNorm(squares, n);
  have_reference_ = true;
  genes_summed += ngenes_;
  return best;
}

int SweepScreen::find_inactive_violator(const GeneFlags& active, const double* yp, const double* q,
                                        const FitTarget& target, DerivativeSums& sums) {
  return search(active, yp, q, target, sums, nullptr);
}

void SweepScreen::find_inactive_violators(const GeneFlags& active, const double* yp,
                                          const double* q, const FitTarget& target,
                                          WorstViolators& violators) {
  DerivativeSums sums;
  search(active, yp, q, target, sums, &violators);
}

int SweepScreen::search(const GeneFlags& active, const double* yp, const double* q,
                        const FitTarget& target, DerivativeSums& sums, WorstViolators* violators) {
  if (!have_reference_) return full_sweep(active, yp, q, target, sums, violators);
  const double gamma = target.gamma, tolerance = target.tolerance;
  const int n = ntrain_ > 0 ? ntrain_ : 0;
  const double slack = RelativeSlack(n);

  // How far the factors have moved from the reference.
  double moved_squares = 0.0, moved_sum = 0.0, moved_abs = 0.0, squares = 0.0;
  for (int i = 1; i <= n; ++i) {
    const double moved = yp[i] - reference_yp_[i - 1];
    moved_squares += moved * moved;
    moved_sum += moved;
    moved_abs += std::fabs(moved);
    squares += yp[i] * yp[i];
  }
  const double distance = WidenedNorm(moved_squares, n);
  const double shift =
      (std::fabs(moved_sum) + slack * moved_abs + static_cast<double>(n) * DBL_MIN) * (1.0 + slack);
  // The rounding errors of both computed sums of F, per unit of ||x||.
  const double rounding = slack * (WidenedNorm(squares, n) + reference_yp_norm_);
  // The products of a computed term are exact but for subnormal results.
  const double subnormal_floor = (static_cast<double>(n) + 1.0) * DBL_MIN;

  // More candidates than this and a full sweep is cheaper: the list holds
  // no more.
  const int most = ngenes_ / kFullSweepDivisor;
  candidates_.resize(static_cast<std::size_t>(most) + 8);
  keep_.resize(static_cast<std::size_t>(std::min(kVerdictStretch, ngenes_ > 0 ? ngenes_ : 0)));
  const BoundTerms terms{distance, shift, rounding, subnormal_floor, 1.0 + slack, gamma, tolerance};
  const int count = active.visit([&](const auto* flags) {
    return CollectCandidates(best_sweep_kernel(), ngenes_, flags,
                             GeneBounds{reference_abs_f_.data(), spread_.data(),
                                        statistics_->centre.data(), statistics_->norm.data()},
                             terms, most, Verdicts{keep_.data(), candidates_.data()});
  });
  if (count > most) return full_sweep(active, yp, q, target, sums, violators);

  // F of the candidates, each summed from zero in ascending sample order as
  // the sweep sums it.
  candidate_f_.assign(static_cast<std::size_t>(count), 0.0);
  double* __restrict cf = candidate_f_.data();
  const int* __restrict genes = candidates_.data();
  if (columns_ != nullptr) {
    if (!column_mean_)
      SumColumns(n, train_, columns_, yp, AsGiven{}, Candidates{genes, count, cf});
    else if (!column_scale_)
      SumColumns(n, train_, columns_, yp, Shifted{column_mean_}, Candidates{genes, count, cf});
    else
      SumColumns(n, train_, columns_, yp, Framed{column_mean_, column_scale_},
                 Candidates{genes, count, cf});
  } else {
    for (int i = 1; i <= n; ++i) {
      const double* __restrict row = X_[train_[i]];
      const double a = yp[i];
      for (int k = 0; k < count; ++k) add_f_term(cf[k], a, row[genes[k]]);
    }
  }
  int best = -1;
  double running_max = tolerance;
  for (int k = 0; k < count; ++k) {
    const double v = inactive_violation(cf[k], gamma);
    if (violators && v > tolerance) violators->offer(genes[k], v);
    if (v > running_max) {
      best = genes[k];
      running_max = v;
    }
  }
  if (best > 0) {
    sums.f = cf[std::lower_bound(genes, genes + count, best) - genes];
    // One gene's delta: the rows hold the very values the columns frame to.
    sums.delta = sums_from_weights(best, ntrain_, train_, X_, yp, q).delta;
  }
  genes_summed += count;
  genes_skipped += ngenes_ - count;
  return best;
}

}  // namespace brevane
