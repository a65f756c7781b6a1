// A worker thread for the chain pools, started with a small stack.
//
// A chain needs little stack (its buffers live on the heap), while the
// default stack is as large as the host's limit (8 MB here). The C library
// keeps a bounded cache of freed stacks for new threads; with stacks that
// large, most of a pool's threads map a new stack and unmap it at the end,
// which costs the calling thread tens of microseconds per thread on some
// hosts, in every run. Small stacks all come from that cache.
#pragma once

#include <functional>
#include <memory>

namespace brevane {

class WorkerThread {
 public:
  // Starts body() on a new thread; throws std::system_error when the thread
  // cannot start. body must not throw.
  explicit WorkerThread(std::function<void()> body);
  WorkerThread(WorkerThread&& other) noexcept;
  WorkerThread& operator=(WorkerThread&&) = delete;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  // Joins the thread if it has not been joined.
  ~WorkerThread();

  void join();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Calls work(first, last) on contiguous blocks [first, last] that together
// cover 1..count, each block on its own thread (the calling thread takes the
// first), and returns once all have ended; the first exception a block
// throws is rethrown then. `values_per_item` is the work of one item: below
// kValuesPerThread values a block is not worth a thread, and the whole runs
// on the calling thread. Blocks start at multiples of 8 items plus one, so
// that threads writing per-item arrays of doubles share no cache line.
// Where a thread cannot start, the calling thread runs its block.
constexpr long long kValuesPerThread = 1 << 16;
void split_over_threads(int count, int threads, long long values_per_item,
                        const std::function<void(int first, int last)>& work);

}  // namespace brevane
