#pragma once

// Settings that Python code hands to native code: environment variables read
// on every call, and (added with the cuBLAS call layer) per-thread Python
// values from PyTorch's thread-local Python object map.

#include <cstdlib>
#include <optional>
#include <string>

namespace quorlin {
namespace utils {

template <typename T>
std::optional<T> getEnvVar(const std::string& name, std::optional<T> defaultValue);

// Reads the variable on every call (no caching).  Unset: the default,
// unchanged.  Set: true exactly when the text is "1".  Never warns or fails.
template <>
inline std::optional<bool> getEnvVar<bool>(const std::string& name, std::optional<bool> defaultValue) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) {
    return defaultValue;
  }
  return std::string(value) == "1";
}

}  // namespace utils
}  // namespace quorlin
