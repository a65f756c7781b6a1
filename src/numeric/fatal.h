// Fatal conditions inside the library.
//
// Inside, a fatal condition is a C++ exception, so every buffer is released
// on the way out and a host that links the C++ interface can recover. Only
// the exported C functions turn it into the process-ending report, through
// exit_on_fatal().
#pragma once

#include <new>
#include <stdexcept>
#include <string>

#include "brevane.h"

namespace brevane {

class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

// Runs body(); a FatalError or an exhausted heap ends the process with the
// fatal report. heap_message names the allocation that failed when the heap
// itself ran out (std::bad_alloc carries no text of ours).
template <class Body>
decltype(auto) exit_on_fatal(const char* heap_message, Body&& body) {
  try {
    return body();
  } catch (const FatalError& error) {
    nrerror(error.what());
  } catch (const std::bad_alloc&) {
    nrerror(heap_message);
  }
}

}  // namespace brevane
