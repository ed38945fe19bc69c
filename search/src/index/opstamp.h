// The sequence number of an index operation (add, delete, commit), drawn
// from the writer's stamper in the order the operations happen.
#pragma once

#include <cstdint>

namespace sorvik {

using Opstamp = std::uint64_t;

}  // namespace sorvik
