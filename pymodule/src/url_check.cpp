/*
 * Gives common::UrlCheck results a Python class built from a PyType_Spec. Each instance stores the
 * two optional texts inside the object, and two read-only getters turn them into str or None. The
 * type object is made on first need and cached in a file-level pointer. create_url_check allocates
 * through the type's own allocation slot and move-constructs the texts in place; dealloc destroys
 * them before freeing the memory. register_url_check_class publishes the class in the module's
 * __all__ and then as a module attribute.
 */
#include "pymodule/src/url_check.h"

#include <memory>
#include <new>
#include <optional>
#include <string>

namespace orvel::pymodule {
namespace {

// The optionals live in memory that the type's allocation slot hands out, so no C++ constructor or
// destructor runs for them on its own: create_url_check and dealloc run them by hand.
struct UrlCheckObject {
  PyObject_HEAD
  std::optional<std::string> normalized;
  std::optional<std::string> error;
};

UrlCheckObject* as_url_check(PyObject* self) { return reinterpret_cast<UrlCheckObject*>(self); }

// An empty optional gives None; otherwise a new str is made, and release passes its reference to
// the caller.
PyObject* optional_text(const std::optional<std::string>& field) {
  if (!field) Py_RETURN_NONE;
  return to_str(*field).release();
}

PyObject* get_normalized(PyObject* self, void*) { return optional_text(as_url_check(self)->normalized); }
PyObject* get_error(PyObject* self, void*) { return optional_text(as_url_check(self)->error); }

void dealloc(PyObject* self) {
  UrlCheckObject* obj = as_url_check(self);
  std::destroy_at(&obj->normalized);
  std::destroy_at(&obj->error);
  // The type is read before freeing, since self's memory is gone once free_fn returns.
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // Instances of a heap type hold a reference to it.
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

PyGetSetDef getset[] = {
    {"normalized", get_normalized, nullptr, nullptr, nullptr},
    {"error", get_error, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

char type_doc[] = "URL 校验结果：normalized（合法时的归一化值，空输入为空串）与 error（错误信息）二者互斥。";

PyType_Slot url_check_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_getset, getset},
    {Py_tp_doc, type_doc},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE: the class is final. DISALLOW_INSTANTIATION
// leaves it without a constructor; IMMUTABLETYPE keeps its attributes fixed.
PyType_Spec spec = {
    "_orvel.UrlCheck",
    static_cast<int>(sizeof(UrlCheckObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    url_check_slots,
};

// Owned for the life of the process; only touched with the lock held.
PyObject* url_check_type_object = nullptr;

}  // namespace

// Only the first successful call creates the type; every later call hands out the cached object.
PyRef url_check_type() {
  if (url_check_type_object == nullptr) {
    PyObject* created = PyType_FromSpec(&spec);
    if (created == nullptr) return {};
    // Creating the type can run Python code (a collection) that lets
    // another thread in; the first type made wins.
    if (url_check_type_object == nullptr) {
      url_check_type_object = created;
    } else {
      Py_DECREF(created);
    }
  }
  return PyRef::borrow(url_check_type_object);
}

PyRef create_url_check(common::UrlCheck check) {
  PyRef type = url_check_type();
  if (!type) return {};
  auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* self = alloc(tp, 0);
  if (self == nullptr) return {};
  UrlCheckObject* obj = as_url_check(self);
  new (&obj->normalized) std::optional<std::string>(std::move(check.normalized));
  new (&obj->error) std::optional<std::string>(std::move(check.error));
  return PyRef::steal(self);
}

int append_to_all(PyObject* module, PyObject* name) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing __all__ is repaired, by installing a fresh empty list; any other lookup error
    // goes back to the caller with its exception still set.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return -1;
  }
  return PyList_Append(all.get(), name);
}

int register_url_check_class(PyObject* module) {
  PyRef type = url_check_type();
  if (!type) return -1;
  PyRef name = PyRef::steal(PyUnicode_FromString("UrlCheck"));
  // __all__ is updated before the attribute is set, so a failure there leaves the module without
  // the name.
  if (!name || append_to_all(module, name.get()) < 0) return -1;
  return PyObject_SetAttr(module, name.get(), type.get());
}

}  // namespace orvel::pymodule
