#pragma once

// Interpreter-version test shared by the extension module entries.  Kept
// free of Python and PyTorch headers so it can be unit-tested on its own.

#include <cctype>
#include <cstring>

namespace quorlin {
namespace utils {

// True when `running` (a Py_GetVersion() string such as "3.11.7 (main, ...)")
// starts with `compiled` ("3.11") and the next character is not a digit, so
// that "3.1" does not accept "3.11" and "3.9" does not accept "3.91".
inline bool isCompatiblePythonVersion(const char* running, const char* compiled) {
  if (running == nullptr || compiled == nullptr) {
    return false;
  }
  const size_t n = std::strlen(compiled);
  if (n == 0 || std::strncmp(running, compiled, n) != 0) {
    return false;
  }
  return !std::isdigit(static_cast<unsigned char>(running[n]));
}

}  // namespace utils
}  // namespace quorlin
