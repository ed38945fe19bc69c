// Fuzzes the positions reader: any stream bytes and any reads must answer
// values or an error, never a read outside the stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/testing/fuzz_target.h"
#include "search/src/postings/positions.h"

ORVEL_FUZZ_TARGET(fuzz_sorvik_positions) {
  using namespace sorvik;
  if (size < 2) return 0;
  // The first two bytes steer the reads, the rest is the stream.
  const std::uint8_t step = data[0];
  const std::uint8_t len = data[1];
  auto reader = PositionReader::open(OwnedBytes(std::vector<std::uint8_t>(data + 2, data + size)));
  if (!reader) return 0;
  std::vector<std::uint32_t> out(len % 200 + 1);
  std::uint64_t index = 0;
  for (int i = 0; i < 64; ++i) {
    if (!reader->read(index, out)) break;
    index += out.size() + step % 50;
  }
  (void)reader->read(step, out);  // backwards: a rewind
  return 0;
}
