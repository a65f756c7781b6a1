/*
 * Shifts the per-gene counts into one-based sort keys, sorts gene numbers by them, and walks that
 * order to build the rows.
 */
#include "experiments/count_ranking.h"

#include "brevane.h"
#include "numeric/index_sort.h"
#include "numeric/one_based.h"

namespace brevane {

std::vector<RankingRow> rank_by_count(const std::vector<int>& counts,
                                      std::vector<std::uint32_t>* order) {
  const int ngenes = static_cast<int>(counts.size());
  OneBasedVector<float> keys(ngenes, 0.0f);
  OneBasedVector<std::uint32_t> sorted(ngenes, 0u);
  for (int g = 1; g <= ngenes; ++g) keys[g] = static_cast<float>(counts[g - 1]);
  if (ngenes > 0) index_sort(static_cast<std::uint32_t>(ngenes), keys.data(), sorted.data());
  std::vector<RankingRow> rows;
  for (int r = 1; r <= ngenes; ++r) {
    const int g = static_cast<int>(sorted[r]);
    // Read back from the float key, so a count above 16777216 may come out rounded.
    const int n = static_cast<int>(keys[g]);
    if (n > 0) rows.push_back({g, n});
  }
  // Counts {2, 0, 1} give order 2, 3, 1 but rows (3, 1), (1, 2).
  if (order) order->assign(sorted.data() + 1, sorted.data() + 1 + ngenes);
  return rows;
}

}  // namespace brevane
