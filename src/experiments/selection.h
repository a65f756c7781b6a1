// Ranking genes by selection count (the stop rule's StepSelector is in
// drivers.h).
#pragma once

#include <cstdint>
#include <vector>

#include "experiments/drivers.h"

namespace brevane {

// Orders genes by ascending count with the index sort (counts as floats) and
// returns the rows findcounts writes: (gene, count) for every count above 0,
// ascending. order receives all genes, 1-based gene numbers.
std::vector<RankingRow> RankByCount(const std::vector<int>& counts,
                                    std::vector<std::uint32_t>* order);

}  // namespace brevane
