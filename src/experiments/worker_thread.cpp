/*
 * Runs a function on a worker thread and splits a range of items over several of them. With
 * pthreads a small stack is requested before the start; elsewhere std::thread keeps its default.
 * The splitter hands every block but the first to a worker, runs the first itself, and joins
 * before it reads the failures, so the locals the workers use by reference outlive them.
 */
#include "experiments/worker_thread.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#define BREVANE_POSIX_THREADS 1
#else
#include <thread>
#endif

namespace brevane {

namespace {

// Room for the deepest chain call with sanitizers' redzones, and still small
// enough that a pool of every core's threads fits the C library's cache of
// freed stacks (40 MB in glibc).
constexpr std::size_t kWorkerStackBytes = 2u << 20;

}  // namespace

#ifdef BREVANE_POSIX_THREADS

// The running thread holds a pointer to body, so State stays on the heap: moving a WorkerThread
// moves only the owning pointer.
struct WorkerThread::State {
  std::function<void()> body;
  pthread_t thread{};
  bool joinable = false;
};

namespace {

extern "C" void* RunWorkerBody(void* state) {
  static_cast<std::function<void()>*>(state)->operator()();
  return nullptr;
}

}  // namespace

WorkerThread::WorkerThread(std::function<void()> body) : state_(new State) {
  state_->body = std::move(body);
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0)
    throw std::system_error(ENOMEM, std::generic_category(), "worker thread");
  // A host that refuses the size keeps its default.
  pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
  const int status = pthread_create(&state_->thread, &attributes, RunWorkerBody, &state_->body);
  pthread_attr_destroy(&attributes);
  if (status != 0) throw std::system_error(status, std::generic_category(), "worker thread");
  state_->joinable = true;
}

void WorkerThread::join() {
  // A moved-from object has a null state_, and a second call finds joinable false; joining a
  // pthread twice is undefined.
  if (!state_ || !state_->joinable) return;
  pthread_join(state_->thread, nullptr);
  state_->joinable = false;
}

#else

struct WorkerThread::State {
  std::thread thread;
};

WorkerThread::WorkerThread(std::function<void()> body) : state_(new State) {
  state_->thread = std::thread(std::move(body));
}

void WorkerThread::join() {
  if (state_ && state_->thread.joinable()) state_->thread.join();
}

#endif

WorkerThread::WorkerThread(WorkerThread&& other) noexcept = default;

// A thread still running would outlive the body it runs.
WorkerThread::~WorkerThread() { join(); }

void split_over_threads(int count, int threads, long long values_per_item,
                        const std::function<void(int first, int last)>& work) {
  if (count <= 0) return;
  const long long values = static_cast<long long>(count) * std::max(1LL, values_per_item);
  const long long worth = std::max(1LL, values / kValuesPerThread);
  const int nblocks = static_cast<int>(
      std::min<long long>({static_cast<long long>(std::max(1, threads)), worth, (count + 7) / 8}));
  if (nblocks <= 1) {
    work(1, count);
    return;
  }
  // Rounding up to a multiple of 8 can leave later blocks empty: 33 items in 4 blocks give 9,
  // rounded to 16, so the blocks are 1..16, 17..32 and 33..33, and the fourth, starting at 49,
  // returns at once.
  const int per_block = ((count + nblocks - 1) / nblocks + 7) / 8 * 8;
  // One slot per block lets threads store failures without a lock; the lowest block's is rethrown,
  // not the earliest in time.
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(nblocks));
  auto run_block = [&](int b) {
    const int first = b * per_block + 1;
    const int last = std::min(count, first + per_block - 1);
    if (first > last) return;
    try {
      work(first, last);
    } catch (...) {
      failures[static_cast<std::size_t>(b)] = std::current_exception();
    }
  };
  std::vector<WorkerThread> others;
  others.reserve(static_cast<std::size_t>(nblocks - 1));
  int started = 1;
  try {
    // started grows only once a thread runs, so after a throw it names the first block without
    // one.
    for (; started < nblocks; ++started)
      others.emplace_back([&run_block, started] { run_block(started); });
  } catch (...) {
    // The blocks whose thread did not start run here.
  }
  run_block(0);
  for (int b = started; b < nblocks; ++b) run_block(b);
  for (WorkerThread& thread : others) thread.join();
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace brevane
