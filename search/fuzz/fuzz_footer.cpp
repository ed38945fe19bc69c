// Fuzzes the footer reader: no file may crash it; a file it accepts must
// give a body inside the file and a footer that writes back to JSON the
// reader accepts again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/testing/fuzz_target.h"
#include "search/src/directory/footer.h"

ORVEL_FUZZ_TARGET(fuzz_sorvik_footer) {
  using namespace sorvik;
  const FileSlice file = FileSlice::from_bytes(OwnedBytes(std::vector<std::uint8_t>(data, data + size)));
  auto r = Footer::read_from_file(file);
  if (!r) return 0;
  if (r->second.len() + 8 > size) std::abort();
  (void)r->first.is_compatible();
  auto again = parse_footer_json(r->first.to_json());
  if (!again || !(*again == r->first)) std::abort();
  return 0;
}
