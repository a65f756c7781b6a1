/*
 * Fits each fold of the plan as one chain on the worker pool and returns the outputs in fold
 * order; a chain's exception comes back as a numbered failure, while an interrupt or an observer's
 * own error leaves as an exception.
 */
#include "experiments/chain_batch.h"

#include <mutex>

#include "experiments/chain_runner.h"

namespace brevane {

std::vector<ChainOutput> run_chain_batch(const ChainBatchPlan& plan, RunObserver& observer,
                                         ChainFailure* failure,
                                         const std::function<void(int number)>& before_chain) {
  const int nchains = static_cast<int>(plan.folds.size());
  std::vector<ChainOutput> outputs(plan.folds.size());
  std::mutex mutex;
  ChainFailure first;
  const long long ngammas = static_cast<long long>(plan.grid.size());
  try {
    // With 3 folds and 10 grid points, progress moves in steps of 10 up to 30.
    run_on_pool(nchains, plan.threads, observer, ngammas, 0, ngammas * nchains,
                [&](int c, const std::atomic<bool>& stop) {
                  const std::size_t chain = static_cast<std::size_t>(c);
                  const int number = plan.numbers[chain];
                  try {
                    // Inside the try, so a throw from this callback counts as the chain's failure.
                    if (before_chain) before_chain(number);
                    // Each chain writes only its own preallocated slot, so no lock is needed.
                    outputs[chain] = run_chain(plan.data, plan.folds[chain], plan.grid,
                                               plan.tolerance, plan.record_active, &stop);
                  } catch (...) {
                    // The lowest failing chain names the failure, whichever
                    // thread reached the runner first.
                    std::lock_guard<std::mutex> lock(mutex);
                    if (!first.error || number < first.number) {
                      first.error = std::current_exception();
                      first.number = number;
                    }
                    // The pool must see the exception to stop the remaining chains.
                    throw;
                  }
                });
  } catch (...) {
    // The workers have been joined by now, so first is read without the lock.
    if (!first.error) throw;  // an interrupt, not a chain's failure
    *failure = first;
    return {};
  }
  return outputs;
}

}  // namespace brevane
