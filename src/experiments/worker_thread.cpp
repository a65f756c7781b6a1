#include "experiments/worker_thread.h"

#include <cerrno>
#include <system_error>
#include <utility>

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

}  // namespace brevane
