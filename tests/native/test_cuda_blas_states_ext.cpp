// Test-only Python entry over the native readers of per-thread Python values
// and environment settings (common/states.h) and the PyTorch flag shims
// (common/torch_compat.h), built on the fly by test_cuda_blas_states.py.

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <ATen/Context.h>
#include <ATen/ThreadLocalState.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/states.h"
#include "common/torch_compat.h"

namespace py = pybind11;

namespace {

// `release_gil` calls the reader without holding the GIL, as a native
// operator on a worker thread would.
template <typename T>
std::optional<T> readTLS(const std::string& key, std::optional<T> default_value, bool accept_none, bool release_gil) {
  if (release_gil) {
    py::gil_scoped_release no_gil;
    return quorlin::utils::getTLSPythonValue<T>(key, default_value, accept_none);
  }
  return quorlin::utils::getTLSPythonValue<T>(key, default_value, accept_none);
}

// Reads on a fresh native thread (one that has never held the GIL) while
// the calling thread keeps the GIL for up to `wait_ms`.  With
// `propagate_state` the thread runs under the caller's thread-local state, so
// it sees the caller's per-thread values.  Returns whether the read finished
// while the GIL was still held, and its result (after the GIL was released,
// so a reader that needs the GIL can complete).
std::pair<bool, std::optional<int>> readTLSOnNativeThread(
    const std::string& key,
    std::optional<int> default_value,
    bool propagate_state,
    int wait_ms) {
  const at::ThreadLocalState state;
  std::packaged_task<std::optional<int>()> task([&] {
    std::optional<at::ThreadLocalStateGuard> guard;
    if (propagate_state) {
      guard.emplace(state);
    }
    return quorlin::utils::getTLSPythonValue<int>(key, default_value, false);
  });
  std::future<std::optional<int>> result = task.get_future();
  std::thread worker(std::move(task));
  const bool finished_with_gil_held =
      result.wait_for(std::chrono::milliseconds(wait_ms)) == std::future_status::ready;
  {
    py::gil_scoped_release no_gil;
    worker.join();
  }
  return {finished_with_gil_held, result.get()};
}

// Reads `key` while the calling thread's map holds an entry with an empty
// pointer for it (only native code can store one); the entry is erased
// afterwards.
std::optional<int> readTLSEmptyEntry(const std::string& key, std::optional<int> default_value) {
  at::impl::ThreadLocalPythonObjects::set(key, nullptr);
  try {
    const std::optional<int> value = quorlin::utils::getTLSPythonValue<int>(key, default_value, false);
    at::impl::ThreadLocalPythonObjects::erase(key);
    return value;
  } catch (...) {
    at::impl::ThreadLocalPythonObjects::erase(key);
    throw;
  }
}

}  // namespace

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  m.def("tls_int", &readTLS<int>, py::arg("key"), py::arg("default_value"), py::arg("accept_none"),
        py::arg("release_gil") = false);
  m.def("tls_bool", &readTLS<bool>, py::arg("key"), py::arg("default_value"), py::arg("accept_none"),
        py::arg("release_gil") = false);
  m.def("tls_int_on_native_thread", &readTLSOnNativeThread);
  m.def("tls_int_empty_entry", &readTLSEmptyEntry);
  m.def("env_bool", [](const std::string& name, std::optional<bool> default_value) {
    return quorlin::utils::getEnvVar<bool>(name, default_value);
  });
  m.def("allow_fp16_reduction", &quorlin::compat::allowFP16ReductionCuBLAS);
  m.def("allow_bf16_reduction", &quorlin::compat::allowBF16ReductionCuBLAS);
  m.def("allow_tf32_cublas", &quorlin::compat::allowTF32CuBLAS);
  m.def("should_disable_tf32", [](bool hold_guard) {
    if (hold_guard) {
      at::NoTF32Guard guard;
      return quorlin::compat::shouldDisableTF32();
    }
    return quorlin::compat::shouldDisableTF32();
  });
  m.def("alert_cublas_config", &quorlin::compat::alertCuBLASConfigNotDeterministic);
}
