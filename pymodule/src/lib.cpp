// The extension module `_orvel`, imported by the front end as
// orvel._orvel: the class UrlCheck and 20 functions over the shared
// post-content library.
//
// Multi-phase initialisation: PyInit__orvel only hands out the definition;
// the interpreter creates the module object and runs the exec slot on it,
// which registers the class and then the functions, in the order of
// __all__. Importing imports nothing else and reads no file: the styled-
// text classes are looked up when a function needs them.
#include "pymodule/src/python.h"

#include "pymodule/src/binding.h"
#include "pymodule/src/functions.h"
#include "pymodule/src/url_check.h"

namespace orvel::pymodule {
namespace {

int register_function(PyObject* module, PyMethodDef* def) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  // __self__ is the module and __module__ its __name__.
  PyRef fn = PyRef::steal(PyCMethod_New(def, module, module_name.get(), nullptr));
  if (!fn) return -1;
  PyRef name = PyRef::steal(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!name || append_to_all(module, name.get()) < 0) return -1;
  return PyObject_SetAttr(module, name.get(), fn.get());
}

// The first failing step ends the import with its exception; what was
// registered before stays on the module that the interpreter then drops.
int init_extension_module(PyObject* module) {
  if (!PyType_IsSubtype(Py_TYPE(module), &PyModule_Type)) {
    PyRef name = type_name(module);
    if (name) PyErr_Format(PyExc_TypeError, "expected a module object, got %U", name.get());
    return -1;
  }
  if (register_url_check_class(module) < 0) return -1;
  for (PyMethodDef& def : module_functions()) {
    if (register_function(module, &def) < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(init_extension_module)},
    {0, nullptr},
};

char module_doc[] =
    "orvel 的原生 Python 扩展模块（模块名 orvel._orvel）。\n"
    "\n"
    "承载加速 / 工具类函数，并作为 Python 侧与 orvel-core 共享业务规则的「唯一真源」。\n"
    "地址校验（validate_*）、配置端点归一化（normalize_*）、路径推导（get_app_dir）、\n"
    "时间格式化（format_date）、相似度比对（str_similarity）、\n"
    "以及两阶段 HTML/AST 解析与 Textual Content / rich.Text 对象直出，均构建于共享的帖子内容库之上。";

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "_orvel",
    module_doc,
    0,        // no per-module state
    nullptr,  // functions are added by the exec slot
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace orvel::pymodule

PyMODINIT_FUNC PyInit__orvel() {
  return PyModuleDef_Init(&orvel::pymodule::definition);
}
