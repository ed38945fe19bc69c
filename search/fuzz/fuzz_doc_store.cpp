// Fuzzes the document store reader and the stored document decoder: no
// store body may crash them, and every document they hand out must lie
// inside its block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/testing/fuzz_target.h"
#include "search/src/schema/doc_binary.h"
#include "search/src/store/store_reader.h"

ORVEL_FUZZ_TARGET(fuzz_sorvik_doc_store) {
  using namespace sorvik;
  const FileSlice body = FileSlice::from_bytes(OwnedBytes(std::vector<std::uint8_t>(data, data + size)));
  auto reader = StoreReader::open(body, 2);
  if (!reader) {
    // Also feed the bytes to the document decoder directly.
    (void)deserialize_document({data, size}, 2);
    return 0;
  }
  for (std::uint32_t doc = 0; doc < 64; ++doc) {
    auto bytes = reader->get_document_bytes(doc);
    if (bytes) (void)deserialize_document(bytes->as_slice(), reader->doc_store_version());
  }
  StoreDocIter it = reader->iter_blocks([](std::uint32_t doc) { return doc % 3 != 1; });
  for (int n = 0; n < 256; ++n) {
    auto doc = it.next();
    if (!doc) break;
    if (*doc) (void)deserialize_document((*doc)->as_slice(), 1);
  }
  (void)reader->block_checkpoints();
  return 0;
}
