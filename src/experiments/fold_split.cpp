/*
 * Turns class labels into k-fold splits whose training and test lists hold one-based sample
 * numbers. Splits come by three routes: rank blocks, where PrepareFoldPlan sizes a FoldPlan once
 * and DrawFoldSplit refills its lists at each call; balanced dealing, which builds its folds from
 * scratch; and fold numbers supplied by the caller. The two random routes advance the caller's
 * seed word by one deviate per sample, so the order of calls decides which split each one yields.
 * The third draws nothing.
 */
#include "experiments/fold_split.h"

#include <algorithm>

#include "brevane.h"
#include "numeric/index_sort.h"

namespace brevane {

// Reads labels[1..nsamples]. Any label other than 1, be it 0, 2 or -1, lands in the negative
// class.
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
  // Integer division leaves the remainder to fold k. With 8 positives, 7 negatives and k = 5, P =
  // N = 1, so Plast = 4 and Nlast = 3. A class with fewer than k samples gives 0 here, and fold k
  // then tests all of it.
  plan.P = plan.npos / k;
  plan.N = plan.nneg / k;
  plan.Plast = plan.npos - (k - 1) * plan.P;
  plan.Nlast = plan.nneg - (k - 1) * plan.N;
  plan.ntrain.assign(k, 0);
  int smallest = nsamples;
  for (int f = 1; f <= k; ++f) {
    // Fold k trains on exactly what the other folds test. In the 15-sample example folds 1 to 4
    // train on 13 samples and fold 5 on 8, which makes maxtest 7.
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

// The order of the draws is part of the result: all positives take their deviates before any
// negative, so swapping the loops would change every split from a given seed. Lists come out in
// rank order, positives first, and only the first ntrain[f] and ntest(f) entries of a row belong
// to the current split.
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
    // When P is 0 the block of folds 1 to k-1 ends before it starts, so no rank matches and every
    // positive goes to training.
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

void DrawBalancedSplit(int nsamples, const int* y, int k, int* seed, std::vector<Fold>* folds) {
  const int n = nsamples > 0 ? nsamples : 0;
  std::vector<float> deviates(static_cast<std::size_t>(n) + 1, 0.0f);
  for (int s = 1; s <= n; ++s) deviates[static_cast<std::size_t>(s)] = ran1(seed);

  // fold_of[s]: the fold that tests sample s.
  std::vector<int> fold_of(static_cast<std::size_t>(n) + 1, 0);
  const int first_class = n > 0 ? y[1] : 1;
  // Not reset between the classes, which evens out the fold totals. With 8 and 7 samples in 5
  // folds, the first class ends at fold 3, the second starts at fold 4, and every fold tests 3.
  int turn = 0;  // the fold (0-based) the next dealt sample goes to
  for (const bool first : {true, false}) {
    std::vector<int> members;
    std::vector<float> keys(1, 0.0f);  // one-based, as the sort reads them
    for (int s = 1; s <= n; ++s) {
      if ((y[s] == first_class) == first) {
        members.push_back(s);
        keys.push_back(deviates[static_cast<std::size_t>(s)]);
      }
    }
    if (members.empty()) continue;
    const std::uint32_t count = static_cast<std::uint32_t>(members.size());
    std::vector<std::uint32_t> order(members.size() + 1, 0u);
    index_sort(count, keys.data(), order.data());
    for (std::uint32_t r = 1; r <= count; ++r) {
      // The sort's ranks and positions are one-based while members is zero-based, hence the - 1.
      fold_of[static_cast<std::size_t>(members[order[r] - 1])] = turn + 1;
      turn = (turn + 1) % k;
    }
  }

  folds->assign(static_cast<std::size_t>(k), Fold());
  for (int f = 1; f <= k; ++f) {
    Fold& fold = (*folds)[static_cast<std::size_t>(f - 1)];
    // Slot 0 is a placeholder that keeps the lists one-based; the counts below subtract it.
    fold.training.assign(1, 0);
    fold.test.assign(1, 0);
    for (int s = 1; s <= n; ++s) {
      if (fold_of[static_cast<std::size_t>(s)] == f) {
        fold.test.push_back(s);
      } else {
        fold.training.push_back(s);
      }
    }
    fold.ntrain = static_cast<int>(fold.training.size()) - 1;
    fold.ntest = static_cast<int>(fold.test.size()) - 1;
  }
}

// Both checks run before any list is built, so a bad assignment throws without a partial result.
// fold_of is zero-based, unlike the sample numbers stored in the lists.
ExperimentSplit SplitFromFoldIds(int nsamples, const std::vector<int>& fold_of, int k) {
  if (static_cast<int>(fold_of.size()) != nsamples)
    throw InvalidRun("given folds must name one fold per sample");
  for (const int f : fold_of)
    if (f < 1 || f > k) throw InvalidRun("given folds must be numbered 1 to k");
  ExperimentSplit split(static_cast<std::size_t>(k > 0 ? k : 0));
  for (int f = 1; f <= k; ++f) {
    Fold& fold = split[static_cast<std::size_t>(f - 1)];
    fold.training.assign(1, 0);
    fold.test.assign(1, 0);
    for (int s = 1; s <= nsamples; ++s) {
      if (fold_of[static_cast<std::size_t>(s - 1)] == f) {
        fold.test.push_back(s);
      } else {
        fold.training.push_back(s);
      }
    }
    fold.ntrain = static_cast<int>(fold.training.size()) - 1;
    fold.ntest = static_cast<int>(fold.test.size()) - 1;
  }
  return split;
}

}  // namespace brevane
