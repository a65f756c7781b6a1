#include "experiments/column_frame.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>

#include "experiments/run_types.h"
#include "experiments/worker_thread.h"

namespace brevane {

namespace {

// Calls visit(g, value) for every sample s and gene g with value X[s][g],
// in the order the values lie (row after row, or gene after gene), on up to
// `threads` threads, each taking a block of genes: each gene's visits run
// over s = 1..n in ascending order on one thread, so its sums come out the
// same bits in either layout and for any number of threads. visit may write
// only gene g's entries.
template <class Visit>
void ForEachValue(const Problem& problem, int threads, Visit visit) {
  const int n = problem.nsamples;
  split_over_threads(problem.ngenes, threads, n, [&](int first, int last) {
    if (problem.X) {
      for (int s = 1; s <= n; ++s) {
        const double* row = problem.X[s];
        for (int g = first; g <= last; ++g) visit(g, row[g]);
      }
    } else {
      const std::size_t stride = static_cast<std::size_t>(n);
      for (int g = first; g <= last; ++g) {
        const double* column = problem.columns + stride * static_cast<std::size_t>(g - 1);
        for (int s = 0; s < n; ++s) visit(g, column[s]);
      }
    }
  });
}

// The root mean square of the centred values of the genes whose values are
// all finite, over the whole problem; 1 when there is none or it is 0.
// Scaling the data by a power of two scales it exactly: the squares are
// summed in units of a power of two taken from the widest gene's range,
// which also keeps them from overflowing or vanishing. Each gene's squares
// run over the samples in ascending order and the genes' sums are added in
// ascending gene order, the same bits in either layout.
double CommonScale(const Problem& problem, int threads, const std::vector<double>& mean,
                   const std::vector<char>& finite, const std::vector<double>& lowest,
                   const std::vector<double>& highest) {
  const int ngenes = problem.ngenes;
  double widest = 0.0;
  int nfinite = 0;
  for (int g = 1; g <= ngenes; ++g) {
    if (!finite[g - 1]) continue;
    ++nfinite;
    widest = std::max(widest, highest[g - 1] - lowest[g - 1]);
  }
  if (!(widest > 0.0) || !std::isfinite(widest)) return 1.0;
  const double unit = std::ldexp(1.0, std::ilogb(widest));
  std::vector<double> squares(static_cast<std::size_t>(ngenes), 0.0);
  ForEachValue(problem, threads, [&](int g, double value) {
    const double d = (value - mean[g - 1]) / unit;
    squares[g - 1] += d * d;
  });
  double total = 0.0;
  for (int g = 1; g <= ngenes; ++g)
    if (finite[g - 1]) total += squares[g - 1];
  const double count = static_cast<double>(nfinite) * static_cast<double>(problem.nsamples);
  const double scale = unit * std::sqrt(total / count);
  return scale > 0.0 && std::isfinite(scale) ? scale : 1.0;
}

}  // namespace

std::vector<double> ColumnFrame::framed_grid(const std::vector<double>& grid) const {
  std::vector<double> framed;
  framed.reserve(grid.size());
  for (const double gamma : grid) framed.push_back(framed_gamma(gamma));
  return framed;
}

ColumnFrame column_frame(const Problem& problem, const FrameSettings& settings, int threads) {
  if (problem.framed) {
    const FrameSettings& held = problem.framed->settings;
    if (held.center != settings.center || held.standardize != settings.standardize)
      throw InvalidRun("the data are framed already, in another frame");
    // The values are framed once; the solver is the run's.
    ColumnFrame frame = *problem.framed;
    if (!frame.identity) frame.solver = settings.solver;
    return frame;
  }
  ColumnFrame frame;
  frame.settings = settings;
  const int n = problem.nsamples;
  const int ngenes = problem.ngenes > 0 ? problem.ngenes : 0;
  frame.identity = !settings.center && !settings.standardize;
  frame.mean.assign(static_cast<std::size_t>(ngenes), 0.0);
  frame.scale.assign(static_cast<std::size_t>(ngenes), 1.0);
  if (frame.identity || n < 1) {
    frame.identity = true;
    return frame;
  }
  frame.solver = settings.solver;
  const bool common_scale = settings.center && !settings.standardize;
  std::vector<double> sums(static_cast<std::size_t>(ngenes), 0.0);
  std::vector<char> constant(static_cast<std::size_t>(ngenes), 1);
  std::vector<char> finite(static_cast<std::size_t>(ngenes), 1);
  std::vector<double> first(static_cast<std::size_t>(ngenes));
  std::vector<double> lowest(static_cast<std::size_t>(ngenes));
  std::vector<double> highest(static_cast<std::size_t>(ngenes));
  for (int g = 1; g <= ngenes; ++g)
    first[g - 1] = lowest[g - 1] = highest[g - 1] = problem.value(1, g);
  ForEachValue(problem, threads, [&](int g, double value) {
    const std::size_t j = static_cast<std::size_t>(g - 1);
    sums[j] += value;
    constant[j] &= static_cast<char>(value == first[j]);
    finite[j] &= static_cast<char>(std::isfinite(value));
    lowest[j] = std::min(lowest[j], value);
    highest[j] = std::max(highest[j], value);
  });
  for (int g = 1; g <= ngenes; ++g)
    if (finite[g - 1]) frame.mean[g - 1] = constant[g - 1] ? first[g - 1] : sums[g - 1] / n;
  if (settings.standardize) {
    // Each gene's squares are summed in units of a power of two taken from
    // its largest deviation, so that values near the ends of the double
    // range neither vanish nor overflow when squared; a power of two
    // rescales exactly, so elsewhere the deviation is bitwise the plain one.
    std::vector<double> unit(static_cast<std::size_t>(ngenes), 1.0);
    for (int g = 1; g <= ngenes; ++g) {
      const double mean = frame.mean[g - 1];
      const double widest =
          std::max(std::fabs(lowest[g - 1] - mean), std::fabs(highest[g - 1] - mean));
      if (widest > 0.0 && std::isfinite(widest)) unit[g - 1] = std::ldexp(1.0, std::ilogb(widest));
    }
    std::vector<double> squares(static_cast<std::size_t>(ngenes), 0.0);
    ForEachValue(problem, threads, [&](int g, double value) {
      const double d = (value - frame.mean[g - 1]) / unit[g - 1];
      squares[g - 1] += d * d;
    });
    for (int g = 1; g <= ngenes; ++g)
      if (finite[g - 1])
        frame.scale[g - 1] = constant[g - 1] ? 0.0 : unit[g - 1] * std::sqrt(squares[g - 1] / n);
  }
  if (common_scale) {
    frame.gamma_scale = CommonScale(problem, threads, frame.mean, finite, lowest, highest);
    for (int g = 1; g <= ngenes; ++g)
      if (finite[g - 1]) frame.scale[g - 1] = frame.gamma_scale;
  }
  if (!settings.center) std::fill(frame.mean.begin(), frame.mean.end(), 0.0);
  // The largest framed magnitude sets how far rounding can carry the fits'
  // sums: each slope sums up to n terms of the framed values, each off by a
  // few ulps of a sum of up to n such terms.
  double largest = 0.0;
  for (int g = 1; g <= ngenes; ++g) {
    const double scale = frame.scale[g - 1];
    if (!finite[g - 1] || scale == 0.0) continue;
    const double mean = frame.mean[g - 1];
    largest = std::max(
        largest,
        std::max(std::fabs(lowest[g - 1] - mean), std::fabs(highest[g - 1] - mean)) / scale);
  }
  const double nn = static_cast<double>(n);
  frame.tolerance_floor = 16.0 * nn * nn * DBL_EPSILON * std::max(1.0, largest);
  return frame;
}

void to_original_scale(const ColumnFrame& frame, std::vector<double>* weights, double* bias) {
  if (frame.identity) return;
  std::vector<double>& w = *weights;
  double shift = 0.0;
  for (std::size_t g = 0; g < w.size(); ++g) {
    if (w[g] == 0.0) continue;
    const double scale = frame.scale[g];
    w[g] = scale == 0.0 ? 0.0 : w[g] / scale;
    if (w[g] != 0.0) shift += frame.mean[g] * w[g];
  }
  *bias = *bias + shift;
}

}  // namespace brevane
