// Fuzzes the composite file table reader: no file may crash it, and every
// section it maps must be readable inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/testing/fuzz_target.h"
#include "search/src/directory/composite_file.h"

ORVEL_FUZZ_TARGET(fuzz_sorvik_composite_file) {
  using namespace sorvik;
  const FileSlice file = FileSlice::from_bytes(OwnedBytes(std::vector<std::uint8_t>(data, data + size)));
  auto composite = CompositeFile::open(file);
  if (!composite) return 0;
  for (std::uint32_t field = 0; field < 8; ++field) {
    if (auto section = composite->open_read(Field{field})) {
      auto bytes = section->read_bytes();
      if (!bytes || bytes->len() > size) std::abort();
    }
  }
  return 0;
}
