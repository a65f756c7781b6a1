#include "experiments/column_frame.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "experiments/drivers.h"

namespace brevane {

ColumnFrame column_frame(const Problem& problem, const FrameSettings& settings) {
  ColumnFrame frame;
  const int n = problem.nsamples;
  const int ngenes = problem.ngenes > 0 ? problem.ngenes : 0;
  frame.identity = !settings.center && !settings.standardize;
  frame.mean.assign(static_cast<std::size_t>(ngenes), 0.0);
  frame.scale.assign(static_cast<std::size_t>(ngenes), 1.0);
  if (frame.identity || n < 1) {
    frame.identity = true;
    return frame;
  }
  std::vector<double> sums(static_cast<std::size_t>(ngenes), 0.0);
  std::vector<char> constant(static_cast<std::size_t>(ngenes), 1);
  std::vector<char> finite(static_cast<std::size_t>(ngenes), 1);
  // Samples in the outer loop walk the rows as they lie; each gene's sum
  // still runs over s = 1..n in ascending order.
  for (int s = 1; s <= n; ++s) {
    const double* row = problem.X[s];
    for (int g = 1; g <= ngenes; ++g) {
      const double value = row[g];
      sums[g - 1] += value;
      if (value != problem.X[1][g]) constant[g - 1] = 0;
      if (!std::isfinite(value)) finite[g - 1] = 0;
    }
  }
  for (int g = 1; g <= ngenes; ++g) {
    if (!finite[g - 1]) continue;
    frame.mean[g - 1] = constant[g - 1] ? problem.X[1][g] : sums[g - 1] / n;
  }
  if (settings.standardize) {
    std::vector<double> squares(static_cast<std::size_t>(ngenes), 0.0);
    for (int s = 1; s <= n; ++s) {
      const double* row = problem.X[s];
      for (int g = 1; g <= ngenes; ++g) {
        const double d = row[g] - frame.mean[g - 1];
        squares[g - 1] += d * d;
      }
    }
    for (int g = 1; g <= ngenes; ++g) {
      if (!finite[g - 1]) continue;
      frame.scale[g - 1] = constant[g - 1] ? 0.0 : std::sqrt(squares[g - 1] / n);
    }
  }
  if (!settings.center) std::fill(frame.mean.begin(), frame.mean.end(), 0.0);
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
