// The module's 20 functions, each a thin wrapper: convert the arguments
// into native values (in declaration order, the first failure raising),
// run the shared post-content and settings rules, convert the result.
// Failures of those rules come back as values (a UrlCheck with an error,
// "未知时间", a (False, message) tuple); only wrong arguments and failures
// of the Python objects called raise.
#pragma once

#include "pymodule/src/python.h"

#include <span>

namespace orvel::pymodule {

// The method entries in registration order, which is also the order of the
// module's __all__ after "UrlCheck". Static for the life of the process.
std::span<PyMethodDef> module_functions();

}  // namespace orvel::pymodule
