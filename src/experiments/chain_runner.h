// Runs independent chains of fits on worker threads while the calling thread
// reports progress and polls for an interrupt.
#pragma once

#include <atomic>
#include <functional>

#include "experiments/run_types.h"

namespace brevane {

// Calls run_chain(c, stop) for c = 0..nchains-1 on up to `threads` workers.
// `stop` turns true when the run is cancelled; a chain checks it between
// fits and returns early. Progress is reported as done_before + finished
// chains x fits_per_chain out of total_fits. The first exception a chain
// throws is rethrown here after every worker has ended; an interrupt from the
// observer ends in RunInterrupted.
void run_on_pool(int nchains, int threads, RunObserver& observer, long long fits_per_chain,
                 long long done_before, long long total_fits,
                 const std::function<void(int chain, const std::atomic<bool>& stop)>& run_chain);

// The same, each chain also told the number of the worker that runs it
// (0..threads-1, one chain at a time per worker), so that the chains of a
// worker may reuse what its earlier chains allocated.
void run_on_pool(
    int nchains, int threads, RunObserver& observer, long long fits_per_chain,
    long long done_before, long long total_fits,
    const std::function<void(int chain, int worker, const std::atomic<bool>& stop)>& run_chain);

}  // namespace brevane

namespace brevane {

// One batch of independent chains: run(c, stop) for c = 0..nchains-1, each
// on some worker; a chain returns early once stop is true.
struct ChainBatch {
  int nchains = 0;
  std::function<void(int chain, const std::atomic<bool>& stop)> run;
};

// A sequence of batches whose results are taken in order, one batch after
// another, where each batch can be planned before the ones ahead of it are
// taken (the forward selection's steps).
class BatchSequence {
 public:
  virtual ~BatchSequence() = default;
  // Calling thread, in batch order: prepares the next batch; false when
  // there is none. A batch's storage must outlive its chains: it goes when
  // the batch is taken, or after run_batches_ahead has returned.
  virtual bool plan_next(ChainBatch* batch) = 0;
  // Calling thread: takes the oldest planned batch once all its chains have
  // ended; true ends the run, and the batches planned after it are abandoned.
  virtual bool take_next() = 0;
  // Calling thread, once, when the run has ended in order (the last batch
  // taken, or no batch left to plan): while the workers stop. What it throws
  // comes back from run_batches_ahead.
  virtual void after_last() {}
};

// Runs the batches of `sequence` on up to `threads` workers, planning ahead
// so that the workers stay busy: a batch is planned when fewer chains wait
// than there are workers, with at most `max_in_flight` batches planned and
// not yet taken. Batches are taken strictly in order. An abandoned batch's
// running chains are stopped, its waiting ones never start. Progress counts
// the fits of taken batches and of the chains of the oldest batch that have
// ended, out of total_fits. A chain's exception is rethrown when its batch
// would be taken (never for an abandoned batch); an interrupt from the
// observer ends in RunInterrupted. Every worker has ended when this returns
// or throws. False, with nothing planned, when no worker thread could start.
bool run_batches_ahead(BatchSequence& sequence, int threads, int max_in_flight,
                       RunObserver& observer, long long fits_per_chain, long long total_fits);

}  // namespace brevane
