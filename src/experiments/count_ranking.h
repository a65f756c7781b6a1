// Ranking genes by selection count (the stop rule is in forward_selection.h).
#pragma once

#include <cstdint>
#include <vector>

#include "experiments/run_types.h"

namespace brevane {

// Orders genes by ascending count with the index sort (counts as floats) and
// returns the rows findcounts writes: (gene, count) for every count above 0,
// ascending. order receives all genes, 1-based gene numbers.
std::vector<RankingRow> rank_by_count(const std::vector<int>& counts,
                                      std::vector<std::uint32_t>* order);

}  // namespace brevane
