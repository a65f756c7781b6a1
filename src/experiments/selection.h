// The bookkeeping of the drivers, apart from any fitting: ranking genes by
// selection count, and the forward-selection stop rule.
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

// Scores forward-selection steps in order and says when to stop: after four
// consecutive steps whose rate is above the best rate so far. A step whose
// rate only equals the best resets the count without becoming the best; a
// NaN rate (a step without a grid point) is neither best nor worse.
class StepSelector {
 public:
  // Records step m's rate (steps come as 1, 2, ...) and its best gamma;
  // returns true when this step is the fourth worse one in a row.
  bool add_step(double rate, double gamma);

  int best_step() const { return best_step_; }
  double best_rate() const { return best_rate_; }
  double best_gamma() const { return best_gamma_; }
  int worse_steps() const { return worse_steps_; }

 private:
  std::vector<double> rates_;
  double best_rate_ = 1.7976931348623157e308;  // the largest finite double
  double best_gamma_ = 0.0;
  int best_step_ = 0;
  int worse_steps_ = 0;
};

}  // namespace brevane
