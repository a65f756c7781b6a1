// A stand-in for the host's console (R's Rprintf and REprintf): it records
// everything the library prints so tests can assert exact text.
#pragma once

#include <string>

namespace console_double {

// Text printed so far through Rprintf / REprintf.
const std::string& printed();
const std::string& error_printed();
// Forget everything recorded.
void clear();

}  // namespace console_double
