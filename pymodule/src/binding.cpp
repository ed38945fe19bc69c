/*
 * Implements the binding helpers declared in binding.h. bind_arguments matches fast-call arguments
 * to declared parameters. The convert_* functions then turn each bound object into a native value,
 * building any TypeError text from the parameter name and, for sequences, the element index.
 * Sequences are read by read_sequence, which reserve_for sizes and each element reader fills.
 * Every helper reports failure by returning false or an empty PyRef with the Python exception
 * already set.
 */
#include "pymodule/src/binding.h"

#include <algorithm>

namespace orvel::pymodule {
namespace {

// A sequence's reported length only sizes the first allocation: a length
// that a Python class makes up must not reserve memory it never fills.
constexpr Py_ssize_t kMaxReserve = 1 << 16;

// Works for any container with reserve; the reservation is only a first guess, since read_sequence
// walks an iterator and can still grow `out`.
void reserve_for(PyObject* seq, auto& out) {
  Py_ssize_t n = PySequence_Size(seq);
  // A negative size means the length query raised (no __len__, or __len__ failed); that error is
  // dropped and nothing is reserved, so the iterator decides.
  if (n < 0) {
    PyErr_Clear();
    n = 0;
  }
  out.reserve(static_cast<std::size_t>(std::min(n, kMaxReserve)));
}

// TypeError "<where>: expected <expected>, got <type of obj>".
bool fail_expected(const std::string& where, const char* expected, PyObject* obj) {
  // If the type name cannot be built, its own exception stays set and the caller still sees false.
  PyRef name = type_name(obj);
  if (!name) return false;
  PyErr_Format(PyExc_TypeError, "%s: expected %s, got %U", where.c_str(), expected, name.get());
  return false;
}

std::string argument(const char* param) { return std::string("argument '") + param + "'"; }

// Re-raises a TypeError or OverflowError of the interpreter's own
// conversions under the parameter's name, keeping the original as the cause.
void annotate_argument_error(const char* param) {
  // Only TypeError and OverflowError are renamed; any other pending exception, such as
  // MemoryError, is left exactly as raised.
  PyObject* base = nullptr;
  if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    base = PyExc_TypeError;
  } else if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
    base = PyExc_OverflowError;
  } else {
    return;
  }
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Normalizing turns a lazily set exception into an instance, so `v` is a real exception object
  // that can be printed and attached as a cause.
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), trace = PyRef::steal(tb);
  PyRef text = PyRef::steal(v ? PyObject_Str(v.get()) : nullptr);
  // When the message cannot be printed, the failure of str() is discarded and the original
  // exception is put back unchanged, so the caller still sees an exception.
  if (!text) {
    PyErr_Clear();
    PyErr_Restore(t.release(), v.release(), trace.release());
    return;
  }
  // The traceback is stored on the old instance because it becomes the cause below and would
  // otherwise lose where it was raised.
  if (trace) PyException_SetTraceback(v.get(), trace.get());
  // For example, a float limit gives TypeError "argument 'limit': 'float' object cannot be
  // interpreted as an integer", with the original TypeError as __cause__.
  PyErr_Format(base, "argument '%s': %U", param, text.get());
  PyObject *ntype = nullptr, *nvalue = nullptr, *ntb = nullptr;
  PyErr_Fetch(&ntype, &nvalue, &ntb);
  PyErr_NormalizeException(&ntype, &nvalue, &ntb);
  // SetCause takes over the reference released from `v`.
  if (nvalue) PyException_SetCause(nvalue, v.release());
  PyErr_Restore(ntype, nvalue, ntb);
}

bool utf8_of(PyObject* str, std::string& out) {
  Py_ssize_t size = 0;
  // Fails, with the exception set, on a str holding a lone surrogate; the explicit size keeps
  // embedded NUL characters.
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

// Reads a sequence element by element; never a str, which is a sequence
// of its characters that no caller means. `read(element, index)` returns
// false with the exception set to stop.
template <typename Out, typename Read>
bool read_sequence(PyObject* obj, const std::string& where, const char* expected, Out& out, Read read) {
  // Checked before PySequence_Check, which a str passes.
  if (PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s: expected %s, got a single str", where.c_str(), expected);
    return false;
  }
  if (!PySequence_Check(obj)) return fail_expected(where, expected, obj);
  reserve_for(obj, out);
  PyRef it = PyRef::steal(PyObject_GetIter(obj));
  if (!it) return false;
  // `i` counts elements from 0 only for error texts such as "argument 'items': item 2: ...".
  for (Py_ssize_t i = 0;; ++i) {
    PyRef item = PyRef::steal(PyIter_Next(it.get()));
    // A null item with no pending error is the normal end of iteration; with an error set, the
    // iterator itself failed.
    if (!item) return !PyErr_Occurred();
    if (!read(item.get(), i)) return false;
  }
}

bool convert_str_sequence(PyObject* obj, const std::string& where, std::vector<std::string>& out) {
  return read_sequence(obj, where, "a sequence of str", out, [&](PyObject* item, Py_ssize_t i) {
    // For example, ["a", 3] fails with "argument 'highlight_terms': element 1: expected str, got
    // int".
    if (!PyUnicode_Check(item)) return fail_expected(where + ": element " + std::to_string(i), "str", item);
    std::string s;
    if (!utf8_of(item, s)) return false;
    out.push_back(std::move(s));
    return true;
  });
}

bool is_numpy_bool(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  // Matches by the type's module and name, so NumPy never has to be imported.
  PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
  // Both the older name bool_ and the name bool are accepted.
  const bool match = module && name && PyUnicode_Check(module.get()) &&
                     PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
                     (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
                      PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
  // A failed attribute or name lookup only means "not a NumPy boolean", so its exception is
  // cleared before returning.
  PyErr_Clear();
  return match;
}

}  // namespace

bool bind_arguments(const char* function, std::span<const Param> params, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out) {
  // Clearing first makes nullptr mean "not given", which the later duplicate and required checks
  // depend on.
  std::fill(out.begin(), out.end(), nullptr);
  const auto total = static_cast<Py_ssize_t>(params.size());
  // For example, with one required and three optional parameters, five positional values give "f()
  // takes from 1 to 4 positional arguments but 5 were given".
  if (nargs > total) {
    const auto required =
        static_cast<Py_ssize_t>(std::count_if(params.begin(), params.end(), [](const Param& p) { return p.required; }));
    if (required == total) {
      PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", function, total,
                   total == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    } else {
      PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments but %zd %s given", function,
                   required, total, nargs, nargs == 1 ? "was" : "were");
    }
    return false;
  }
  // Positional values fill parameters in declaration order.
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];

  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    if (key == nullptr) return false;
    std::size_t j = 0;
    while (j < params.size() && PyUnicode_CompareWithASCIIString(key, params[j].name) != 0) ++j;
    if (j == params.size()) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
      return false;
    }
    // Catches a keyword naming a parameter that a positional value or an earlier keyword already
    // filled.
    if (out[j] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, params[j].name);
      return false;
    }
    // Keyword values follow the positional ones in `args`, in the order of `kwnames`.
    out[j] = args[nargs + k];
  }
  for (std::size_t j = 0; j < params.size(); ++j) {
    if (params[j].required && out[j] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", function, params[j].name);
      return false;
    }
  }
  return true;
}

bool convert_text(PyObject* obj, const char* param, std::string& out) {
  if (!PyUnicode_Check(obj)) return fail_expected(argument(param), "str", obj);
  return utf8_of(obj, out);
}

bool convert_terms(PyObject* obj, const char* param, std::optional<std::vector<std::string>>& out) {
  out.reset();
  // A missing argument and an explicit None mean the same here.
  if (obj == nullptr || obj == Py_None) return true;
  std::vector<std::string> terms;
  if (!convert_str_sequence(obj, argument(param), terms)) return false;
  out = std::move(terms);
  return true;
}

bool convert_flag(PyObject* obj, const char* param, bool& out) {
  // An absent flag defaults to true; an explicit None is rejected below as not a bool.
  if (obj == nullptr) {
    out = true;
    return true;
  }
  // Plain ints such as 0 or 1 are not accepted; only the bool singletons and NumPy booleans are.
  if (PyBool_Check(obj)) {
    out = obj == Py_True;
    return true;
  }
  if (is_numpy_bool(obj)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return false;
    out = truth == 1;
    return true;
  }
  return fail_expected(argument(param), "bool", obj);
}

bool convert_limit(PyObject* obj, const char* param, std::optional<std::uint64_t>& out) {
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  // __index__ takes int and int-like objects and rejects float and str with TypeError.
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) {
    annotate_argument_error(param);
    return false;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // -1 is also the legitimate value 2^64-1, so only a pending error marks failure; a negative int
  // raises OverflowError here.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    annotate_argument_error(param);
    return false;
  }
  out = static_cast<std::uint64_t>(value);
  return true;
}

bool convert_items(PyObject* obj, const char* param, std::vector<BatchItem>& out) {
  const std::string where = argument(param);
  return read_sequence(obj, where, "a sequence of (html, terms) tuples", out, [&](PyObject* item, Py_ssize_t i) {
    const std::string at = where + ": item " + std::to_string(i);
    // Only a real tuple (or subclass) is accepted; a list pair is rejected.
    if (!PyTuple_Check(item)) return fail_expected(at, "a tuple (html, terms)", item);
    const Py_ssize_t size = PyTuple_Size(item);
    if (size != 2) {
      PyErr_Format(PyExc_TypeError, "%s: expected a tuple (html, terms) of 2 elements, got %zd elements",
                   at.c_str(), size);
      return false;
    }
    PyObject* html = PyTuple_GetItem(item, 0);
    PyObject* terms = PyTuple_GetItem(item, 1);
    // The size check above makes these lookups succeed; the test only guards the convention.
    if (html == nullptr || terms == nullptr) return false;
    BatchItem native;
    if (!PyUnicode_Check(html)) return fail_expected(at + ": html", "str", html);
    // `first` holds the html and `second` the terms of the item.
    if (!utf8_of(html, native.first)) return false;
    if (!convert_str_sequence(terms, at + ": terms", native.second)) return false;
    out.push_back(std::move(native));
    return true;
  });
}

PyRef to_str(std::string_view utf8) {
  // Fails with the exception set if the bytes are not valid UTF-8.
  return PyRef::steal(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}

PyRef type_name(PyObject* obj) { return PyRef::steal(PyType_GetName(Py_TYPE(obj))); }

bool clear_if_ordinary_exception() {
  // KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, so they
  // stay pending.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

void set_internal_fault(const char* function, const char* what) noexcept {
  // Formats into RuntimeError; the `what` text is inserted as a C string.
  PyErr_Format(PyExc_RuntimeError, "internal fault in %s(): %s", function, what);
}

}  // namespace orvel::pymodule
