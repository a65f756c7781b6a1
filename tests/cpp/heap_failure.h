// Heap observation and failure injection for the tests. The test executable
// is linked with -Wl,--wrap=malloc, so every malloc call (the library's
// included) goes through the wrapper in heap_failure.cpp. By default it
// passes straight through.
#pragma once

#include <cstddef>
#include <vector>

namespace heap_failure {

// Lets the next successful_calls calls of malloc succeed and makes the one
// after them return NULL; later calls succeed again, so the fatal report can
// still be written. Use it only inside death-test children: the failure is
// meant to end the process. Implies ignore_leaks().
void fail_after(int successful_calls);

// In sanitizer builds, turns the leak check at exit off for this process.
// For death-test children: the fatal path ends the process without
// releasing anything, by design.
void ignore_leaks();

// One malloc call: the size asked for and the block returned.
struct Request {
  std::size_t size;
  const void* block;
};

// Records every malloc call from now on (earlier records are dropped).
void start_recording();
// Stops recording and returns the calls made since start_recording(), in
// order (at most the first 64).
std::vector<Request> stop_recording();

}  // namespace heap_failure
