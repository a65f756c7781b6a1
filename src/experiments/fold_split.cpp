#include "experiments/fold_split.h"

#include <algorithm>

#include "brevane.h"
#include "numeric/index_sort.h"

namespace brevane {

ClassLabels DeriveClassLabels(int nsamples, const int* labels) {
  ClassLabels classes;
  classes.y.assign(nsamples, 0);
  for (int s = 1; s <= nsamples; ++s) {
    if (labels[s] == 1) {
      classes.y[s] = 1;
      ++classes.npos;
    } else {
      classes.y[s] = -1;
      ++classes.nneg;
    }
  }
  return classes;
}

FoldPlan PrepareFoldPlan(int nsamples, const int* y, int k) {
  FoldPlan plan;
  plan.k = k;
  plan.nsamples = nsamples;
  plan.positives.assign(nsamples, 0);
  plan.negatives.assign(nsamples, 0);
  for (int s = 1; s <= nsamples; ++s) {
    if (y[s] == 1) {
      plan.positives[++plan.npos] = s;
    } else {
      plan.negatives[++plan.nneg] = s;
    }
  }
  plan.P = plan.npos / k;
  plan.N = plan.nneg / k;
  plan.Plast = plan.npos - (k - 1) * plan.P;
  plan.Nlast = plan.nneg - (k - 1) * plan.N;
  plan.ntrain.assign(k, 0);
  int smallest = nsamples;
  for (int f = 1; f <= k; ++f) {
    plan.ntrain[f] = f < k ? nsamples - plan.P - plan.N : (k - 1) * (plan.P + plan.N);
    smallest = std::min(smallest, plan.ntrain[f]);
  }
  plan.maxtest = nsamples - smallest;
  plan.training.reset(k, nsamples);
  plan.test.reset(k, plan.maxtest);
  plan.positive_deviates.assign(plan.npos, 0.0f);
  plan.negative_deviates.assign(plan.nneg, 0.0f);
  plan.positive_order.assign(plan.npos, 0u);
  plan.negative_order.assign(plan.nneg, 0u);
  return plan;
}

void DrawFoldSplit(FoldPlan& plan, int* seed) {
  for (int i = 1; i <= plan.npos; ++i) plan.positive_deviates[i] = ran1(seed);
  for (int i = 1; i <= plan.nneg; ++i) plan.negative_deviates[i] = ran1(seed);
  if (plan.npos > 0)
    index_sort(static_cast<std::uint32_t>(plan.npos), plan.positive_deviates.data(),
               plan.positive_order.data());
  if (plan.nneg > 0)
    index_sort(static_cast<std::uint32_t>(plan.nneg), plan.negative_deviates.data(),
               plan.negative_order.data());

  const int k = plan.k;
  for (int f = 1; f <= k; ++f) {
    int* training = plan.training[f];
    int* test = plan.test[f];
    int train_pos = 1, test_pos = 1;
    // Test ranks of this fold: a block of P (N) ranks, the last fold to the end.
    const int pos_first = (f - 1) * plan.P + 1;
    const int pos_last = f < k ? f * plan.P : plan.npos;
    for (int r = 1; r <= plan.npos; ++r) {
      const int sample = plan.positives[static_cast<int>(plan.positive_order[r])];
      if (r >= pos_first && r <= pos_last) {
        test[test_pos++] = sample;
      } else {
        training[train_pos++] = sample;
      }
    }
    const int neg_first = (f - 1) * plan.N + 1;
    const int neg_last = f < k ? f * plan.N : plan.nneg;
    for (int r = 1; r <= plan.nneg; ++r) {
      const int sample = plan.negatives[static_cast<int>(plan.negative_order[r])];
      if (r >= neg_first && r <= neg_last) {
        test[test_pos++] = sample;
      } else {
        training[train_pos++] = sample;
      }
    }
  }
}

}  // namespace brevane
