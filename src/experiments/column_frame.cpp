#include "experiments/column_frame.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "experiments/run_types.h"

namespace brevane {

namespace {

// Calls visit(s, g) for every sample s and gene g of the frame, in the
// order the values lie (row after row, or gene after gene) when the frame
// covers every gene, gene after gene when it covers a few: each gene's
// visits run over s = 1..n in ascending order either way, so its sums come
// out the same bits.
template <class Visit>
void ForEachValue(const Problem& problem, const std::vector<int>* genes, Visit visit) {
  const int n = problem.nsamples;
  const int ngenes = problem.ngenes;
  if (genes) {
    for (const int g : *genes)
      for (int s = 1; s <= n; ++s) visit(s, g);
  } else if (problem.X) {
    for (int s = 1; s <= n; ++s)
      for (int g = 1; g <= ngenes; ++g) visit(s, g);
  } else {
    for (int g = 1; g <= ngenes; ++g)
      for (int s = 1; s <= n; ++s) visit(s, g);
  }
}

template <class Visit>
void ForEachGene(int ngenes, const std::vector<int>* genes, Visit visit) {
  if (genes) {
    for (const int g : *genes) visit(g);
  } else {
    for (int g = 1; g <= ngenes; ++g) visit(g);
  }
}

}  // namespace

ColumnFrame column_frame(const Problem& problem, const FrameSettings& settings,
                         const std::vector<int>* genes) {
  ColumnFrame frame;
  const int n = problem.nsamples;
  const int ngenes = problem.ngenes > 0 ? problem.ngenes : 0;
  std::vector<int> valid_genes;
  if (genes) {
    for (const int g : *genes)
      if (g >= 1 && g <= ngenes) valid_genes.push_back(g);
    std::sort(valid_genes.begin(), valid_genes.end());
    valid_genes.erase(std::unique(valid_genes.begin(), valid_genes.end()), valid_genes.end());
    genes = &valid_genes;
  }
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
  std::vector<double> first(static_cast<std::size_t>(ngenes));
  ForEachGene(ngenes, genes, [&](int g) { first[g - 1] = problem.value(1, g); });
  auto add = [&](int s, int g) {
    const double value = problem.value(s, g);
    sums[g - 1] += value;
    if (value != first[g - 1]) constant[g - 1] = 0;
    if (!std::isfinite(value)) finite[g - 1] = 0;
  };
  ForEachValue(problem, genes, add);
  ForEachGene(ngenes, genes, [&](int g) {
    if (finite[g - 1]) frame.mean[g - 1] = constant[g - 1] ? first[g - 1] : sums[g - 1] / n;
  });
  if (settings.standardize) {
    std::vector<double> squares(static_cast<std::size_t>(ngenes), 0.0);
    auto square = [&](int s, int g) {
      const double d = problem.value(s, g) - frame.mean[g - 1];
      squares[g - 1] += d * d;
    };
    ForEachValue(problem, genes, square);
    ForEachGene(ngenes, genes, [&](int g) {
      if (finite[g - 1]) frame.scale[g - 1] = constant[g - 1] ? 0.0 : std::sqrt(squares[g - 1] / n);
    });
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
