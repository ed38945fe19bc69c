// The error of column bytes that cannot be what they claim to be, shared by
// the readers of the column formats.
#pragma once

#include <string>
#include <utility>

#include "search/common/io_error.h"

namespace sorvik::columnar {

inline IoError corrupt(std::string message) { return IoError(IoErrorKind::InvalidData, std::move(message)); }

}  // namespace sorvik::columnar
