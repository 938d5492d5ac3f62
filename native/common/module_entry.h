#pragma once

// Module entry shared by _ext_cuda and _ext_inductor.
//
// Importing either extension loads its shared library, whose static
// initialisers register the operator library with the PyTorch dispatcher.
// The module object itself is empty: operators are reached through
// torch.ops.<library>.<op>, never through Python functions of the module.

#include <Python.h>
#include <pybind11/pybind11.h>

#include "common/python_version.h"

#define QUORLIN_STRINGIFY_IMPL(x) #x
#define QUORLIN_STRINGIFY(x) QUORLIN_STRINGIFY_IMPL(x)
// The interpreter version the module is built for (overridable for tests).
#ifndef QUORLIN_COMPILED_PYTHON_VERSION
#define QUORLIN_COMPILED_PYTHON_VERSION \
  QUORLIN_STRINGIFY(PY_MAJOR_VERSION) "." QUORLIN_STRINGIFY(PY_MINOR_VERSION)
#endif

namespace quorlin {
namespace utils {

// Steps of the module entry: version check, pybind11 internals, empty module.
inline PyObject* createEmptyExtensionModule(PyModuleDef* def) {
  const char* running = Py_GetVersion();
  if (!isCompatiblePythonVersion(running, QUORLIN_COMPILED_PYTHON_VERSION)) {
    PyErr_Format(
        PyExc_ImportError,
        "Python version mismatch: module was compiled for Python %s, "
        "but the interpreter version is incompatible: %s.",
        QUORLIN_COMPILED_PYTHON_VERSION,
        running);
    return nullptr;
  }
  pybind11::detail::get_internals();
  PyObject* module = PyModule_Create2(def, PYTHON_API_VERSION);
  if (module == nullptr) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(
          PyExc_ImportError,
          "Internal error in module_::create_extension_module()");
    }
    return nullptr;
  }
  return module;
}

}  // namespace utils
}  // namespace quorlin

// Defines PyInit_<name> returning an empty module called <name>.
#define QUORLIN_DEFINE_EMPTY_MODULE(name)                                  \
  static PyModuleDef quorlin_module_def_##name = {                        \
      PyModuleDef_HEAD_INIT, #name, nullptr, -1, nullptr,                  \
      nullptr, nullptr, nullptr, nullptr};                                 \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                   \
    return quorlin::utils::createEmptyExtensionModule(                     \
        &quorlin_module_def_##name);                                       \
  }
