#include "experiments/chain_runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "experiments/worker_thread.h"

namespace brevane {

void run_on_pool(int nchains, int threads, RunObserver& observer, long long fits_per_chain,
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

  std::vector<WorkerThread> pool;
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
  for (WorkerThread& t : pool) t.join();
  if (observer_failure) std::rethrow_exception(observer_failure);
  if (failure) std::rethrow_exception(failure);
  if (interrupted) throw RunInterrupted();
}

namespace {

// A planned batch while it is in flight. Counters are guarded by the
// runner's mutex; `stop` is also read by the batch's chains.
struct BatchInFlight {
  ChainBatch batch;
  int to_run = 0;   // chains that will run: nchains, fewer once stopped
  int started = 0;  // chains handed to workers
  int ended = 0;    // of those, chains that have returned
  std::atomic<bool> stop{false};
  std::exception_ptr failure;  // the batch's first chain exception

  bool settled() const { return ended == to_run; }
};

}  // namespace

bool run_batches_ahead(BatchSequence& sequence, int threads, int max_in_flight,
                       RunObserver& observer, long long fits_per_chain, long long total_fits) {
  const int workers = std::max(1, threads);
  max_in_flight = std::max(1, max_in_flight);

  std::mutex mutex;
  std::condition_variable work_waiting, chain_ended;
  std::deque<std::unique_ptr<BatchInFlight>> in_flight;  // oldest first
  int waiting_chains = 0;  // handed to no worker yet, over every batch
  bool closing = false;

  // Under the lock: the batch's waiting chains will not start.
  auto withdraw = [&](BatchInFlight& b) {
    b.stop = true;
    waiting_chains -= b.to_run - b.started;
    b.to_run = b.started;
  };

  auto worker = [&] {
    for (;;) {
      BatchInFlight* b = nullptr;
      int chain = 0;
      bool running_low = false;
      {
        std::unique_lock<std::mutex> lock(mutex);
        work_waiting.wait(lock, [&] { return closing || waiting_chains > 0; });
        if (closing) break;
        // The oldest batch first: it is the one the caller waits for.
        for (const std::unique_ptr<BatchInFlight>& candidate : in_flight)
          if (candidate->started < candidate->to_run) {
            b = candidate.get();
            break;
          }
        chain = b->started++;
        --waiting_chains;
        running_low = waiting_chains < workers;
      }
      // Running low on waiting chains: the caller may plan the next batch.
      if (running_low) chain_ended.notify_all();
      try {
        b->batch.run(chain, b->stop);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!b->failure) b->failure = std::current_exception();
        withdraw(*b);
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++b->ended;
      }
      chain_ended.notify_all();
    }
  };

  // Starting a thread costs the calling thread tens of microseconds on some
  // hosts, so only one is started before the first batch is planned; the
  // others start after it and find chains waiting the moment they exist.
  std::vector<WorkerThread> pool;
  pool.reserve(static_cast<std::size_t>(workers));
  try {
    pool.emplace_back(worker);
  } catch (...) {
    return false;
  }
  auto start_other_workers = [&] {
    try {
      while (static_cast<int>(pool.size()) < workers) pool.emplace_back(worker);
    } catch (...) {
      // Run with the workers that did start.
    }
  };

  bool sequence_over = false;
  // Calling thread only: plans batches while workers would otherwise run
  // out of chains.
  auto plan_ahead = [&] {
    while (!sequence_over) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (static_cast<int>(in_flight.size()) >= max_in_flight ||
            waiting_chains >= static_cast<int>(pool.size()))
          return;
      }
      std::unique_ptr<BatchInFlight> b(new BatchInFlight);
      if (!sequence.plan_next(&b->batch)) {
        sequence_over = true;
        return;
      }
      b->to_run = std::max(0, b->batch.nchains);
      {
        std::lock_guard<std::mutex> lock(mutex);
        waiting_chains += b->to_run;
        in_flight.push_back(std::move(b));
      }
      work_waiting.notify_all();
    }
  };

  // Planning, taking and the observer may throw (a host error, an exhausted
  // heap): the workers are then stopped and joined before the exception
  // leaves.
  std::exception_ptr failure;
  bool interrupted = false;
  long long taken_fits = 0;
  long long reported = -1;
  auto report = [&](long long done) {
    if (done == reported) return;
    reported = done;
    observer.progress(done, total_fits);
  };
  bool ended_in_order = false;
  try {
    plan_ahead();
    start_other_workers();
    bool finished = false;
    while (!finished) {
      plan_ahead();
      // Take every settled batch at the front, in order.
      for (;;) {
        BatchInFlight* front = nullptr;
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (!in_flight.empty() && in_flight.front()->settled()) front = in_flight.front().get();
        }
        if (!front) break;
        if (front->failure) std::rethrow_exception(front->failure);
        taken_fits += static_cast<long long>(front->to_run) * fits_per_chain;
        report(taken_fits);
        const bool last = sequence.take_next();
        {
          std::lock_guard<std::mutex> lock(mutex);
          in_flight.pop_front();
        }
        if (last) {
          finished = true;
          break;
        }
        plan_ahead();
      }
      if (finished) break;
      long long front_ended = 0;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (in_flight.empty() && sequence_over) break;
        if (!in_flight.empty()) front_ended = in_flight.front()->ended;
      }
      report(taken_fits + front_ended * fits_per_chain);
      if (observer.interrupted()) {
        interrupted = true;
        break;
      }
      std::unique_lock<std::mutex> lock(mutex);
      const bool front_settled = !in_flight.empty() && in_flight.front()->settled();
      if (!front_settled) chain_ended.wait_for(lock, std::chrono::milliseconds(50));
    }
    ended_in_order = !interrupted;
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    closing = true;
    for (const std::unique_ptr<BatchInFlight>& b : in_flight) withdraw(*b);
  }
  work_waiting.notify_all();
  // The sequence's closing work overlaps the workers' own ending: abandoned
  // chains returning and threads exiting take a millisecond on some hosts.
  if (ended_in_order) {
    try {
      sequence.after_last();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  for (WorkerThread& t : pool) t.join();
  in_flight.clear();
  if (failure) std::rethrow_exception(failure);
  if (interrupted) throw RunInterrupted();
  return true;
}

}  // namespace brevane
