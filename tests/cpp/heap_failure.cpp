#include "heap_failure.h"

#if defined(__SANITIZE_ADDRESS__)
#define HEAP_FAILURE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define HEAP_FAILURE_LSAN 1
#endif
#endif
#ifdef HEAP_FAILURE_LSAN
#include <sanitizer/lsan_interface.h>
#endif

extern "C" void* __real_malloc(std::size_t size);

namespace {

// Calls still to succeed before the injected failure; negative: none armed.
int successes_left = -1;

// Set in a death-test child that ends on purpose holding its blocks.
bool leak_check_off = false;

// A fixed log: the wrapper must not allocate while it records.
constexpr std::size_t kLogSize = 64;
bool recording = false;
heap_failure::Request log_entries[kLogSize];
std::size_t log_length = 0;

}  // namespace

namespace heap_failure {

void fail_after(int successful_calls) {
  ignore_leaks();
  successes_left = successful_calls;
}

void ignore_leaks() {
  leak_check_off = true;
#ifdef HEAP_FAILURE_LSAN
  __lsan_disable();
#endif
}

void start_recording() {
  log_length = 0;
  recording = true;
}

std::vector<Request> stop_recording() {
  recording = false;
  return std::vector<Request>(log_entries, log_entries + log_length);
}

}  // namespace heap_failure

#ifdef HEAP_FAILURE_LSAN
// Consulted by LeakSanitizer before its check at exit.
extern "C" int __lsan_is_turned_off() { return leak_check_off ? 1 : 0; }
#endif

extern "C" void* __wrap_malloc(std::size_t size) {
  void* block = nullptr;
  if (successes_left == 0) {
    successes_left = -1;
  } else {
    if (successes_left > 0) --successes_left;
    block = __real_malloc(size);
  }
  if (recording && log_length < kLogSize) log_entries[log_length++] = {size, block};
  return block;
}
