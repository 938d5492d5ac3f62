#pragma once

// Errors of the operators name the operator.
//
// An operator that hands its work to ATen passes ATen's refusals on, and
// those name ATen's function or nothing at all ("mat1 and mat2 shapes cannot
// be multiplied (3x4 and 5x2)").  `NamedKernel` registers an operator's
// kernel so that the calls of ATen it makes through `atenCall` name it: an
// error that leaves such a call and does not already begin with the
// operator's name gets "<op>: " in front of its message, keeping the rest of
// the text and the exception's type (an ATen IndexError still reaches Python
// as IndexError; a plain std::runtime_error, as c10's overflow checks throw,
// becomes a c10::Error: RuntimeError too).  The operators' own messages
// leave unchanged.
//
// Meta and fake calls fail in Python (PyTorch's meta functions for ATen's
// operators are Python code), so the Python exception that crosses an ATen
// call is renamed the same way: its type and the rest of its text stay.
//
// Inner calls of one operator's kernel by another (not through the
// dispatcher) name the operator the caller called.

#include <cctype>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <Python.h>
#include <c10/util/Exception.h>
#include <pybind11/pybind11.h>
#include <torch/csrc/Exceptions.h>  // python_error, as torch/extension.h brings it

namespace quorlin {
namespace utils {

namespace detail {

// Whether `msg` begins with the name `op` as a word of its own ("op: ...",
// "op is ..."; not "op_other: ...").
inline bool namesOperator(const std::string& msg, const char* op) {
  const size_t n = std::char_traits<char>::length(op);
  if (msg.compare(0, n, op) != 0) {
    return false;
  }
  return msg.size() == n || !(std::isalnum(static_cast<unsigned char>(msg[n])) || msg[n] == '_');
}

inline std::string withOperatorName(const char* op, const std::string& msg) {
  return std::string(op) + ": " + msg;
}

// Throws a copy of `e` of type `E` whose message starts with the operator's
// name (contexts and backtrace kept).
template <typename E>
[[noreturn]] void rethrowNamed(const char* op, const c10::Error& e) {
  E named(withOperatorName(op, e.msg()), e.backtrace(), e.caller());
  for (const std::string& context : e.context()) {
    named.add_context(context);
  }
  throw named;
}

// The Python exception types of PyTorch's checks (torch._check and its
// kin).  Subclasses (the tracing signals among them) are left alone.
inline bool isCheckError(PyObject* value) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  return type == PyExc_RuntimeError || type == PyExc_IndexError || type == PyExc_ValueError ||
      type == PyExc_TypeError || type == PyExc_NotImplementedError;
}

// Gives the Python exception `value` (a check error whose only argument is
// its message) the operator's name.  Needs the GIL.
inline void renamePythonException(PyObject* value, const char* op) {
  if (value == nullptr || !isCheckError(value)) {
    return;
  }
  PyObject* args = PyObject_GetAttrString(value, "args");
  if (args == nullptr) {
    PyErr_Clear();
    return;
  }
  if (PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 1 && PyUnicode_Check(PyTuple_GET_ITEM(args, 0))) {
    const char* text = PyUnicode_AsUTF8(PyTuple_GET_ITEM(args, 0));
    if (text != nullptr && !namesOperator(text, op)) {
      PyObject* renamed = Py_BuildValue("(s)", withOperatorName(op, text).c_str());
      if (renamed == nullptr || PyObject_SetAttrString(value, "args", renamed) != 0) {
        PyErr_Clear();
      }
      Py_XDECREF(renamed);
    }
  }
  if (PyErr_Occurred()) {
    PyErr_Clear();
  }
  Py_DECREF(args);
}

// A Python error raised inside the kernel: held by `e` (persisted) or still
// pending on this thread.
inline void renamePythonError(::python_error& e, const char* op) {
  pybind11::gil_scoped_acquire gil;
  if (e.value != nullptr) {
    renamePythonException(e.value, op);
    e.build_message();
    return;
  }
  if (!PyErr_Occurred()) {
    return;
  }
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  renamePythonException(value, op);
  PyErr_Restore(type, value, traceback);
}

}  // namespace detail

// Runs `body`; an error leaving it names `op` (see above).
template <typename F>
decltype(auto) namingOperator(const char* op, F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (const c10::Error& e) {
    if (detail::namesOperator(e.msg(), op)) {
      throw;
    }
    // The types PyTorch maps to a Python exception class of their own; any
    // other subclass passes unchanged (its type matters more than the name).
    const std::type_info& type = typeid(e);
    if (type == typeid(c10::Error)) {
      detail::rethrowNamed<c10::Error>(op, e);
    } else if (type == typeid(c10::IndexError)) {
      detail::rethrowNamed<c10::IndexError>(op, e);
    } else if (type == typeid(c10::ValueError)) {
      detail::rethrowNamed<c10::ValueError>(op, e);
    } else if (type == typeid(c10::TypeError)) {
      detail::rethrowNamed<c10::TypeError>(op, e);
    } else if (type == typeid(c10::NotImplementedError)) {
      detail::rethrowNamed<c10::NotImplementedError>(op, e);
    } else if (type == typeid(c10::LinAlgError)) {
      detail::rethrowNamed<c10::LinAlgError>(op, e);
    } else if (type == typeid(c10::BufferError)) {
      detail::rethrowNamed<c10::BufferError>(op, e);
    } else if (type == typeid(c10::OutOfMemoryError)) {
      detail::rethrowNamed<c10::OutOfMemoryError>(op, e);
    }
    throw;
  } catch (::python_error& e) {
    detail::renamePythonError(e, op);
    throw;
  } catch (pybind11::error_already_set& e) {
    {
      pybind11::gil_scoped_acquire gil;
      detail::renamePythonException(e.value().ptr(), op);
    }
    throw;
  } catch (const std::runtime_error& e) {
    // c10's own conversions report overflow this way (a RuntimeError in
    // Python, as c10::Error is).
    if (typeid(e) != typeid(std::runtime_error) || detail::namesOperator(e.what(), op)) {
      throw;
    }
    throw c10::Error(detail::withOperatorName(op, e.what()));
  }
}

namespace detail {

// The operator whose kernel runs on this thread (the outermost one), or null.
inline const char*& currentOperator() {
  static thread_local const char* op = nullptr;
  return op;
}

// Makes `op` the running operator unless one already runs.
class OperatorScope {
 public:
  explicit OperatorScope(const char* op) : outermost_(currentOperator() == nullptr) {
    if (outermost_) {
      currentOperator() = op;
    }
  }
  ~OperatorScope() {
    if (outermost_) {
      currentOperator() = nullptr;
    }
  }
  OperatorScope(const OperatorScope&) = delete;
  OperatorScope& operator=(const OperatorScope&) = delete;

 private:
  bool outermost_;
};

}  // namespace detail

// Runs `body`, calls of ATen: an error leaving it names the running
// operator (see above).
template <typename F>
decltype(auto) atenCall(F&& body) {
  const char* op = detail::currentOperator();
  if (op == nullptr) {
    return std::forward<F>(body)();
  }
  return namingOperator(op, std::forward<F>(body));
}

// The kernel `Fn` of the operator `Op`, registered in its place
// (`TORCH_FN((NamedKernel<"op", &fn>::call))`): its `atenCall`s name `Op`.
template <size_t N>
struct OperatorName {
  constexpr OperatorName(const char (&text)[N]) {
    for (size_t i = 0; i < N; ++i) {
      value[i] = text[i];
    }
  }
  char value[N];
};

template <OperatorName Op, auto Fn>
struct NamedKernel;

template <OperatorName Op, typename Ret, typename... Args, Ret (*Fn)(Args...)>
struct NamedKernel<Op, Fn> {
  static Ret call(Args... args) {
    const detail::OperatorScope scope(Op.value);
    return Fn(std::forward<Args>(args)...);
  }
};

}  // namespace utils
}  // namespace quorlin
