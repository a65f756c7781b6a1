#include "experiments/chain_runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace brevane {

void run_chains(int nchains, int threads, RunObserver& observer, long long fits_per_chain,
                long long done_before, long long total_fits,
                const std::function<void(int chain, const std::atomic<bool>& stop)>& run_chain) {
  if (nchains <= 0) return;
  const int workers = std::max(1, std::min(threads, nchains));

  std::mutex mutex;
  std::condition_variable changed;
  int next_chain = 0;
  int finished = 0;
  int running_workers = workers;
  std::atomic<bool> stop{false};
  std::exception_ptr failure;

  auto worker = [&] {
    for (;;) {
      int chain;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (stop || next_chain >= nchains) break;
        chain = next_chain++;
      }
      try {
        run_chain(chain, stop);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failure) failure = std::current_exception();
        stop = true;
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++finished;
      }
      changed.notify_all();
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      --running_workers;
    }
    changed.notify_all();
  };

  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(workers));
  bool interrupted = false;
  try {
    for (int w = 0; w < workers; ++w) pool.emplace_back(worker);
  } catch (...) {
    // Could not start every worker: run with those that did start, or on
    // this thread alone when none did.
    std::lock_guard<std::mutex> lock(mutex);
    running_workers = static_cast<int>(pool.size());
  }
  if (pool.empty()) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      running_workers = 1;
    }
    worker();
  }

  // The observer runs on this thread while the workers fit; should it throw
  // (a host's own error), the workers are stopped and joined before the
  // exception leaves.
  std::exception_ptr observer_failure;
  int reported = -1;
  for (;;) {
    int done;
    bool all_ended;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_for(lock, std::chrono::milliseconds(50));
      done = finished;
      all_ended = running_workers == 0;
    }
    if (observer_failure) {
      if (all_ended) break;
      continue;
    }
    try {
      if (done != reported) {
        reported = done;
        observer.progress(done_before + done * fits_per_chain, total_fits);
      }
      if (all_ended) break;
      if (!interrupted && observer.interrupted()) {
        interrupted = true;
        stop = true;
      }
    } catch (...) {
      observer_failure = std::current_exception();
      stop = true;
    }
  }
  for (std::thread& t : pool) t.join();
  if (observer_failure) std::rethrow_exception(observer_failure);
  if (failure) std::rethrow_exception(failure);
  if (interrupted) throw RunInterrupted();
}

}  // namespace brevane
