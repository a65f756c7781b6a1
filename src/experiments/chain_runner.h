// Runs independent chains of fits on worker threads while the calling thread
// reports progress and polls for an interrupt.
#pragma once

#include <atomic>
#include <functional>

#include "experiments/drivers.h"

namespace brevane {

// Calls run_chain(c, stop) for c = 0..nchains-1 on up to `threads` workers.
// `stop` turns true when the run is cancelled; a chain checks it between
// fits and returns early. Progress is reported as done_before + finished
// chains x fits_per_chain out of total_fits. The first exception a chain
// throws is rethrown here after every worker has ended; an interrupt from the
// observer ends in RunInterrupted.
void run_chains(int nchains, int threads, RunObserver& observer, long long fits_per_chain,
                long long done_before, long long total_fits,
                const std::function<void(int chain, const std::atomic<bool>& stop)>& run_chain);

}  // namespace brevane
