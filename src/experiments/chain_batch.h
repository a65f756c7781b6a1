// A batch of one run's chains fitted away from the run that planned them
// (on a BiocParallel worker): the planning process sends each chain's fold
// and number, the worker fits them and sends back what the run combines.
#pragma once

#include <exception>
#include <functional>
#include <vector>

#include "experiments/chain.h"
#include "experiments/run_types.h"

namespace brevane {

struct ChainBatchPlan {
  ChainData data;
  std::vector<Fold> folds;
  // Per fold, the 1-based number of its chain in the run, which names a
  // chain that fails.
  std::vector<int> numbers;
  std::vector<double> grid;  // as the fits in the frame see it
  double tolerance = 1e-3;   // likewise
  bool record_active = false;
  int threads = 1;
};

// The lowest-numbered chain whose fits threw, and what they threw.
struct ChainFailure {
  int number = 0;
  std::exception_ptr error;
};

// Fits every chain of the plan on up to plan.threads threads; per fold its
// output. When a chain throws, *failure names it (the lowest number among
// those that threw, whichever thread ran first) and nothing is returned;
// an interrupt from the observer ends in RunInterrupted. before_chain,
// when given, is called with each chain's number on the thread that fits
// it, before its fits.
std::vector<ChainOutput> run_chain_batch(const ChainBatchPlan& plan, RunObserver& observer,
                                         ChainFailure* failure,
                                         const std::function<void(int number)>& before_chain = {});

}  // namespace brevane
