// The heap as a test sees it: the bytes the process has asked for and not
// yet given back.
//
// Counted by request, the figure is the same whatever allocator the build
// uses: the rounding and bookkeeping an allocator adds to each block are
// its own business, while a structure that a component keeps and does not
// report shows up in full. Under the sanitizers their allocator's own count
// is read; in other builds on the GNU C library, this kit interposes the C
// allocation functions (so the C++ operators and the C libraries are seen
// too) and keeps the count itself.
#pragma once

#include <cstddef>
#include <optional>

namespace sorvik::testing {

// Nothing where the build has no way to count.
std::optional<std::size_t> heap_bytes_requested();

}  // namespace sorvik::testing
