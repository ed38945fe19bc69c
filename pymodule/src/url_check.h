// The Python face of an address check: the class `UrlCheck`.
//
// A plain immutable value holder for common::UrlCheck: two read-only
// properties, `normalized` and `error` (str or None, exactly one set by
// every producer). It has no constructor (calling the class raises
// TypeError), cannot be subclassed, has no instance dictionary, no weak
// references and no methods of its own: instances come only from the
// module's check functions, and equality is identity.
#pragma once

#include "pymodule/src/python.h"

#include "common/src/util/checks.h"
#include "pymodule/src/binding.h"

namespace orvel::pymodule {

// The type object, created on first use and kept for the life of the
// process. A new reference, or nullptr with the exception set.
PyRef url_check_type();

// A new instance holding the check's two texts.
PyRef create_url_check(common::UrlCheck check);

// Appends "UrlCheck" to the module's __all__ (creating the list when the
// module has none) and sets the module attribute. 0, or -1 on failure.
int register_url_check_class(PyObject* module);

// Appends `name` to the module's __all__, creating the list when missing.
int append_to_all(PyObject* module, PyObject* name);

}  // namespace orvel::pymodule
