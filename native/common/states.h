#pragma once

// Settings that Python code hands to native code without operator arguments:
// environment variables and per-thread Python values stored in PyTorch's
// thread-local Python object map.  Both readers are stateless: every call
// reads afresh.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <ATen/ThreadLocalPythonObjects.h>
#include <c10/core/SafePyObject.h>
#include <c10/util/Exception.h>
#include <pybind11/pybind11.h>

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

// Reads the calling thread's per-thread Python value under `key` and
// converts it to T with pybind11's conversion (implicit conversions allowed;
// a failed conversion raises pybind11::cast_error).
//
// - Nothing stored (no entry, or an empty entry) and a default given: the
//   default, without taking the GIL.
// - Nothing stored and no default: "TLS object <key> value is not set".
// - A stored None: an empty optional when `accept_none`, else the default,
//   else "TLS object <key> is None".
//
// The GIL is taken only when a stored object has to be inspected, so the
// reader may be called from any thread, holding the GIL or not.
template <typename T>
std::optional<T> getTLSPythonValue(const std::string& key, std::optional<T> defaultValue, bool accept_none) {
  using at::impl::ThreadLocalPythonObjects;
  const bool stored = ThreadLocalPythonObjects::contains(key) && ThreadLocalPythonObjects::get(key) != nullptr;
  if (!stored) {
    TORCH_CHECK(defaultValue.has_value(), "TLS object ", key, " value is not set");
    return defaultValue;
  }
  pybind11::gil_scoped_acquire gil;
  // The map is the calling thread's own; hold the entry so that the object
  // stays alive while it is converted.
  const std::shared_ptr<c10::SafePyObject> entry = ThreadLocalPythonObjects::get(key);
  PyObject* object = entry->ptr(&entry->pyinterpreter());
  if (object != Py_None) {
    return pybind11::cast<T>(pybind11::handle(object));
  }
  if (accept_none) {
    return std::nullopt;
  }
  TORCH_CHECK(defaultValue.has_value(), "TLS object ", key, " is None");
  return defaultValue;
}

}  // namespace utils
}  // namespace quorlin
