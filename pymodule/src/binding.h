// The small binding layer between the module's functions and the
// interpreter: owned references, argument assignment for the fast calling
// convention, conversion of Python arguments into native values, and the
// guard that turns an escaping C++ exception into a Python one.
//
// Everything here runs with the interpreter lock held and speaks only the
// limited C API, so that one build of the module loads into every CPython
// from 3.11 on.
//
// Failure convention: a function that returns `false`, an empty `PyRef` or
// an empty optional has set the Python exception; the caller returns
// nullptr (or -1) and adds nothing.
#pragma once

#include "pymodule/src/python.h"

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/src/ast/html.h"

namespace orvel::pymodule {

// One strong reference, released when the holder goes.
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (nullptr is allowed and means "failed").
  static PyRef steal(PyObject* p) { return PyRef(p); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* p) {
    Py_XINCREF(p);
    return PyRef(p);
  }

  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit PyRef(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// Gives the interpreter lock up for the life of the object, so that other
// Python threads run while native work goes on. Nothing may touch a Python
// object while it lives.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// One declared parameter; every parameter is positional-or-keyword.
struct Param {
  const char* name;
  bool required;
};

// Assigns the arguments of a fast call (positional values, then the values
// of the names in `kwnames`) to `params`; out[i] is the borrowed argument
// of params[i] or nullptr when it was not given. TypeError for too many
// positional arguments, an unknown keyword, a parameter given twice or a
// missing required one. requires: out.size() == params.size().
bool bind_arguments(const char* function, std::span<const Param> params, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out);

// Argument conversions. Each copies what it reads into native memory and
// names the parameter in its TypeError or OverflowError.

// A str (or subclass) as UTF-8; a lone surrogate raises UnicodeEncodeError.
bool convert_text(PyObject* obj, const char* param, std::string& out);
// Absent or None: no terms. Otherwise a sequence of str, never a str itself.
bool convert_terms(PyObject* obj, const char* param, std::optional<std::vector<std::string>>& out);
// Absent: true. Otherwise True or False (a NumPy boolean is taken too).
bool convert_flag(PyObject* obj, const char* param, bool& out);
// Absent or None: no limit. Otherwise an integer (through __index__) from 0
// to 2^64-1.
bool convert_limit(PyObject* obj, const char* param, std::optional<std::uint64_t>& out);

// A batch of posts: the html and the highlight terms of each.
using BatchItem = common::HtmlItem;
// A sequence (never a str) of 2-tuples (str, sequence of str).
bool convert_items(PyObject* obj, const char* param, std::vector<BatchItem>& out);

// A new str from UTF-8 bytes that this library produced.
PyRef to_str(std::string_view utf8);

// The name of the object's type, for error texts ("int", "NoneType").
PyRef type_name(PyObject* obj);

// True when the pending exception is an Exception (not KeyboardInterrupt or
// SystemExit); clears it in that case.
bool clear_if_ordinary_exception();

// Runs `body` and turns a C++ exception that escapes it into the module's
// exception for internal faults (MemoryError for an allocation failure,
// RuntimeError naming the function otherwise), so that no fault takes the
// interpreter down.
template <typename Body>
PyObject* guarded(const char* function, Body&& body) noexcept;

void set_internal_fault(const char* function, const char* what) noexcept;

template <typename Body>
PyObject* guarded(const char* function, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_internal_fault(function, e.what());
  } catch (...) {
    set_internal_fault(function, "unknown exception");
  }
  return nullptr;
}

}  // namespace orvel::pymodule
