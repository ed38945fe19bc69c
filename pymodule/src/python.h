// The interpreter's C API. The build defines Py_LIMITED_API, so only the
// stable ABI is visible here: the module built against one CPython loads
// into every later one. Included before any standard header, as the
// interpreter asks.
#pragma once

#ifndef Py_LIMITED_API
#error "the module is built against the stable ABI; the build defines Py_LIMITED_API"
#endif

#define PY_SSIZE_T_CLEAN
#include <Python.h>
