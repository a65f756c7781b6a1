/*
 * Formats each console call into one of two process-wide strings, which grow until clear() empties
 * them; error text also goes to stderr.
 */
#include "console_double.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include <R_ext/Print.h>

namespace {

std::string& PrintedText() {
  static std::string text;
  return text;
}

std::string& ErrorText() {
  static std::string text;
  return text;
}

void Append(std::string& out, const char* format, va_list args) {
  // Formatting consumes the list it is given, so the measuring pass runs on a copy and args stays
  // fresh for the second pass.
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A formatting error or an empty result appends nothing.
  if (length <= 0) return;
  // The extra char takes the terminating zero, which is not appended: "abc" needs 4 and adds 3.
  std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  out.append(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace

namespace console_double {

const std::string& printed() { return PrintedText(); }
const std::string& error_printed() { return ErrorText(); }
void clear() {
  PrintedText().clear();
  ErrorText().clear();
}

}  // namespace console_double

extern "C" void Rprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Append(PrintedText(), format, args);
  va_end(args);
}

extern "C" void REprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Append(ErrorText(), format, args);
  va_end(args);
  // The real console writes straight to the error stream; death tests read it there.
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}
