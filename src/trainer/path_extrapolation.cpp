// The extrapolated warm start of the cyclic solver along a chain's grid.
#include <cstddef>
#include <utility>

#include "trainer/trainer.h"

namespace brevane {

void PathExtrapolation::record(const ModelState& model, int ngenes, double gamma) {
  std::swap(older_, last_);
  last_.gamma = gamma;
  last_.bias = *model.bias;
  last_.genes.clear();
  last_.weights.clear();
  model.weights.for_each_nonzero(ngenes, [&](int g, double w) {
    last_.genes.push_back(g);
    last_.weights.push_back(w);
  });
  if (recorded_ < 2) ++recorded_;
}

bool PathExtrapolation::extrapolate(const TrainingSet& set, const ModelState& model, double gamma) {
  // Solutions at a gamma this small are fitted cold (see fit_at_gamma), off
  // the path the chain follows.
  constexpr double kColdBelow = 1e-6;
  if (recorded_ < 2 || !(older_.gamma >= kColdBelow) || !(last_.gamma >= kColdBelow)) return false;
  const double last_step = last_.gamma - older_.gamma;
  const double ratio = (gamma - last_.gamma) / last_step;
  if (!(ratio > 0.0 && ratio <= kMaxStepRatio)) return false;
  // Each gene's weight from its last two, the older looked up along the
  // older solution's ascending genes.
  const std::size_t count = last_.genes.size();
  start_weights_.assign(count, 0.0);
  std::size_t older = 0;
  for (std::size_t j = 0; j < count; ++j) {
    const int g = last_.genes[j];
    while (older < older_.genes.size() && older_.genes[older] < g) ++older;
    const double w0 =
        older < older_.genes.size() && older_.genes[older] == g ? older_.weights[older] : 0.0;
    const double w1 = last_.weights[j];
    const double w = w1 + ratio * (w1 - w0);
    const bool same_side = w1 > 0.0 ? w > 0.0 : w < 0.0;
    start_weights_[j] = same_side ? w : 0.0;
  }
  for (std::size_t j = 0; j < count; ++j) {
    const int g = last_.genes[j];
    model.weights.set(g, start_weights_[j]);
    if (start_weights_[j] == 0.0) model.active.set(g, 0);
  }
  const double bias = last_.bias + ratio * (last_.bias - older_.bias);
  *model.bias = bias;
  // xi as the solver forms it: each position's sum over the model's genes
  // in ascending order.
  for (int i = 1; i <= set.ntrain; ++i) {
    const int s = set.train[i];
    const double* row = set.X[s];
    double sum = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
      const double w = start_weights_[j];
      if (w != 0.0) sum += w * row[last_.genes[j]];
    }
    model.xi[i] = static_cast<double>(set.y[s]) * (bias - sum);
  }
  return true;
}

}  // namespace brevane
