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
namespace {

using ChainFunction = std::function<void(int chain, const std::atomic<bool>& stop)>;
using WorkerChainFunction =
    std::function<void(int chain, int worker, const std::atomic<bool>& stop)>;

// The chains of one run_on_pool call and the workers that take them in
// order. Everything but stop is guarded by mutex.
class ChainPool {
 public:
  ChainPool(int nchains, int workers, const WorkerChainFunction& run_chain)
      : nchains_(nchains), workers_(workers), running_workers_(workers), run_chain_(run_chain) {}

  // Starts the workers; with none started, runs every chain on this thread.
  void start() {
    pool_.reserve(static_cast<std::size_t>(workers_));
    try {
      for (int w = 0; w < workers_; ++w) pool_.emplace_back([this, w] { work(w); });
    } catch (...) {
      // Could not start every worker: run with those that did start, or on
      // this thread alone when none did.
      std::lock_guard<std::mutex> lock(mutex_);
      running_workers_ = static_cast<int>(pool_.size());
    }
    if (pool_.empty()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        running_workers_ = 1;
      }
      work(0);
    }
  }

  // Reports progress and polls for an interrupt on this thread until every
  // worker has ended. Should the observer throw (a host's own error), the
  // workers are stopped and the exception is kept for finish().
  void watch(RunObserver& observer, long long fits_per_chain, long long done_before,
             long long total_fits) {
    int reported = -1;
    for (;;) {
      int done;
      bool all_ended;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(50));
        done = finished_;
        all_ended = running_workers_ == 0;
      }
      if (observer_failure_) {
        if (all_ended) break;
        continue;
      }
      try {
        if (done != reported) {
          reported = done;
          observer.progress(done_before + done * fits_per_chain, total_fits);
        }
        if (all_ended) break;
        if (!interrupted_ && observer.interrupted()) {
          interrupted_ = true;
          stop_ = true;
        }
      } catch (...) {
        observer_failure_ = std::current_exception();
        stop_ = true;
      }
    }
  }

  // Joins the workers, then rethrows what ended the run early.
  void finish() {
    for (WorkerThread& t : pool_) t.join();
    if (observer_failure_) std::rethrow_exception(observer_failure_);
    if (failure_) std::rethrow_exception(failure_);
    if (interrupted_) throw RunInterrupted();
  }

 private:
  // One worker: the next chain until none is left or the run stops.
  void work(int worker) {
    for (;;) {
      int chain;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_ || next_chain_ >= nchains_) break;
        chain = next_chain_++;
      }
      try {
        run_chain_(chain, worker, stop_);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
        stop_ = true;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++finished_;
      }
      changed_.notify_all();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --running_workers_;
    }
    changed_.notify_all();
  }

  const int nchains_;
  const int workers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int next_chain_ = 0;
  int finished_ = 0;
  int running_workers_;
  std::atomic<bool> stop_{false};
  std::exception_ptr failure_;
  // This thread's alone.
  bool interrupted_ = false;
  std::exception_ptr observer_failure_;
  const WorkerChainFunction& run_chain_;
  std::vector<WorkerThread> pool_;
};

}  // namespace

void run_on_pool(int nchains, int threads, RunObserver& observer, long long fits_per_chain,
                 long long done_before, long long total_fits,
                 const WorkerChainFunction& run_chain) {
  if (nchains <= 0) return;
  ChainPool pool(nchains, std::max(1, std::min(threads, nchains)), run_chain);
  pool.start();
  pool.watch(observer, fits_per_chain, done_before, total_fits);
  pool.finish();
}

void run_on_pool(int nchains, int threads, RunObserver& observer, long long fits_per_chain,
                 long long done_before, long long total_fits, const ChainFunction& run_chain) {
  run_on_pool(nchains, threads, observer, fits_per_chain, done_before, total_fits,
              WorkerChainFunction([&run_chain](int chain, int, const std::atomic<bool>& stop) {
                run_chain(chain, stop);
              }));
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

// The batches of one run_batches_ahead call: planned and taken on the
// calling thread, their chains run by the workers, oldest batch first.
class BatchRunner {
 public:
  BatchRunner(BatchSequence& sequence, int threads, int max_in_flight, RunObserver& observer,
              long long fits_per_chain, long long total_fits)
      : sequence_(sequence),
        workers_(std::max(1, threads)),
        max_in_flight_(std::max(1, max_in_flight)),
        observer_(observer),
        fits_per_chain_(fits_per_chain),
        total_fits_(total_fits) {}

  // Starting a thread costs the calling thread tens of microseconds on some
  // hosts, so only one is started before the first batch is planned; the
  // others start after it and find chains waiting the moment they exist.
  // False when not even the first could start.
  bool start_first_worker() {
    pool_.reserve(static_cast<std::size_t>(workers_));
    try {
      pool_.emplace_back([this] { work(); });
    } catch (...) {
      return false;
    }
    return true;
  }

  // Plans, takes and reports until the sequence ends, the observer
  // interrupts or something throws; then stops and joins the workers and
  // rethrows what ended the run early.
  void run() {
    // Planning, taking and the observer may throw (a host error, an
    // exhausted heap): the workers are then stopped and joined before the
    // exception leaves.
    std::exception_ptr failure;
    bool ended_in_order = false;
    try {
      plan_ahead();
      start_other_workers();
      take_in_order();
      ended_in_order = !interrupted_;
    } catch (...) {
      failure = std::current_exception();
    }
    close();
    // The sequence's closing work overlaps the workers' own ending:
    // abandoned chains returning and threads exiting take a millisecond on
    // some hosts.
    if (ended_in_order) {
      try {
        sequence_.after_last();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    for (WorkerThread& t : pool_) t.join();
    in_flight_.clear();
    if (failure) std::rethrow_exception(failure);
    if (interrupted_) throw RunInterrupted();
  }

 private:
  // Under the lock: the batch's waiting chains will not start.
  void withdraw(BatchInFlight& b) {
    b.stop = true;
    waiting_chains_ -= b.to_run - b.started;
    b.to_run = b.started;
  }

  // One worker: the next waiting chain of the oldest batch that has one,
  // until the runner closes.
  void work() {
    for (;;) {
      BatchInFlight* b = nullptr;
      int chain = 0;
      bool running_low = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_waiting_.wait(lock, [&] { return closing_ || waiting_chains_ > 0; });
        if (closing_) break;
        // The oldest batch first: it is the one the caller waits for.
        for (const std::unique_ptr<BatchInFlight>& candidate : in_flight_)
          if (candidate->started < candidate->to_run) {
            b = candidate.get();
            break;
          }
        chain = b->started++;
        --waiting_chains_;
        running_low = waiting_chains_ < workers_;
      }
      // Running low on waiting chains: the caller may plan the next batch.
      if (running_low) chain_ended_.notify_all();
      try {
        b->batch.run(chain, b->stop);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!b->failure) b->failure = std::current_exception();
        withdraw(*b);
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++b->ended;
      }
      chain_ended_.notify_all();
    }
  }

  void start_other_workers() {
    try {
      while (static_cast<int>(pool_.size()) < workers_) pool_.emplace_back([this] { work(); });
    } catch (...) {
      // Run with the workers that did start.
    }
  }

  // Plans batches while the workers would otherwise run out of chains.
  void plan_ahead() {
    while (!sequence_over_) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (static_cast<int>(in_flight_.size()) >= max_in_flight_ ||
            waiting_chains_ >= static_cast<int>(pool_.size()))
          return;
      }
      std::unique_ptr<BatchInFlight> b(new BatchInFlight);
      if (!sequence_.plan_next(&b->batch)) {
        sequence_over_ = true;
        return;
      }
      b->to_run = std::max(0, b->batch.nchains);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_chains_ += b->to_run;
        in_flight_.push_back(std::move(b));
      }
      work_waiting_.notify_all();
    }
  }

  // Takes every settled batch at the front, in order, planning after each;
  // true once the sequence has taken its last.
  bool take_settled_batches() {
    for (;;) {
      BatchInFlight* front = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!in_flight_.empty() && in_flight_.front()->settled()) front = in_flight_.front().get();
      }
      if (!front) return false;
      if (front->failure) std::rethrow_exception(front->failure);
      taken_fits_ += static_cast<long long>(front->to_run) * fits_per_chain_;
      report(taken_fits_);
      const bool last = sequence_.take_next();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        in_flight_.pop_front();
      }
      if (last) return true;
      plan_ahead();
    }
  }

  // The calling thread's loop: plan, take what has settled, report the
  // oldest batch's ended chains, poll for an interrupt, wait a little.
  void take_in_order() {
    for (;;) {
      plan_ahead();
      if (take_settled_batches()) return;
      long long front_ended = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (in_flight_.empty() && sequence_over_) return;
        if (!in_flight_.empty()) front_ended = in_flight_.front()->ended;
      }
      report(taken_fits_ + front_ended * fits_per_chain_);
      if (observer_.interrupted()) {
        interrupted_ = true;
        return;
      }
      std::unique_lock<std::mutex> lock(mutex_);
      const bool front_settled = !in_flight_.empty() && in_flight_.front()->settled();
      if (!front_settled) chain_ended_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  void report(long long done) {
    if (done == reported_) return;
    reported_ = done;
    observer_.progress(done, total_fits_);
  }

  // Withdraws every batch still in flight and wakes the workers to end.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
      for (const std::unique_ptr<BatchInFlight>& b : in_flight_) withdraw(*b);
    }
    work_waiting_.notify_all();
  }

  BatchSequence& sequence_;
  const int workers_;
  const int max_in_flight_;
  RunObserver& observer_;
  const long long fits_per_chain_;
  const long long total_fits_;

  std::mutex mutex_;
  std::condition_variable work_waiting_, chain_ended_;
  // Guarded by mutex_.
  std::deque<std::unique_ptr<BatchInFlight>> in_flight_;  // oldest first
  int waiting_chains_ = 0;  // handed to no worker yet, over every batch
  bool closing_ = false;

  // The calling thread's alone.
  std::vector<WorkerThread> pool_;
  bool sequence_over_ = false;
  bool interrupted_ = false;
  long long taken_fits_ = 0;
  long long reported_ = -1;
};

}  // namespace

bool run_batches_ahead(BatchSequence& sequence, int threads, int max_in_flight,
                       RunObserver& observer, long long fits_per_chain, long long total_fits) {
  BatchRunner runner(sequence, threads, max_in_flight, observer, fits_per_chain, total_fits);
  if (!runner.start_first_worker()) return false;
  runner.run();
  return true;
}

}  // namespace brevane
