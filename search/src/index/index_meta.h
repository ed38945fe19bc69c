// The committed state of an index: meta.json.
//
// meta.json is UTF-8 JSON in pretty form (two-space indentation, ": "
// between key and value, empty containers as [] and {}) followed by one line
// feed:
//   {
//     "index_settings": {"docstore_compression": "none"|"lz4",
//                        "docstore_compress_dedicated_thread": false  (only when false),
//                        "docstore_blocksize": n},
//     "segments": [{"segment_id": "8-4-4-4-12 hex", "max_doc": n,
//                   "deletes": null | {"num_deleted_docs": n, "opstamp": n}}, ...],
//     "schema": [field entries, see schema_json.h],
//     "opstamp": n,
//     "payload": "..."   (only when the commit carried one)
//   }
// The file is only ever replaced whole, atomically.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "search/common/json_read_error.h"
#include "search/src/directory/directory.h"
#include "search/src/index/inventory.h"
#include "search/src/index/opstamp.h"
#include "search/src/index/segment_id.h"
#include "search/src/schema/schema.h"
#include "search/src/store/compressor.h"

namespace sorvik {

inline constexpr std::string_view META_FILEPATH = "meta.json";

struct IndexSettings {
  Compressor docstore_compression = Compressor::Lz4;
  bool docstore_compress_dedicated_thread = true;
  std::uint64_t docstore_blocksize = 16384;
  friend bool operator==(const IndexSettings&, const IndexSettings&) = default;
};

struct DeleteMeta {
  std::uint32_t num_deleted_docs = 0;
  Opstamp opstamp = 0;
  friend bool operator==(const DeleteMeta&, const DeleteMeta&) = default;
};

struct InnerSegmentMeta {
  SegmentId segment_id;
  std::uint32_t max_doc = 0;
  std::optional<DeleteMeta> deletes;
  friend bool operator==(const InnerSegmentMeta&, const InnerSegmentMeta&) = default;
};

// A registered, immutable segment record; a changed segment is a new one.
using SegmentMeta = Tracked<InnerSegmentMeta>;
using SegmentMetaInventory = TrackedInventory<InnerSegmentMeta>;

struct UntrackedIndexMeta {
  IndexSettings index_settings;
  std::vector<InnerSegmentMeta> segments;
  Schema schema;
  Opstamp opstamp = 0;
  std::optional<std::string> payload;
};

struct IndexMeta {
  IndexSettings index_settings;
  std::vector<SegmentMeta> segments;
  Schema schema;
  Opstamp opstamp = 0;
  std::optional<std::string> payload;

  // The text of meta.json without its final line feed.
  std::string write_json() const;
};

std::string untracked_index_meta_to_json(const UntrackedIndexMeta& meta);

// Parses the text by the record rules; refuses (as a parse error) a schema
// naming one field twice, two segments with one id, and more deleted
// documents than documents.
JsonRead<UntrackedIndexMeta> parse_index_meta(std::string_view text);

// Reads and parses meta.json and registers its segments in the inventory.
EngineResult<IndexMeta> load_index_meta(const Directory& directory, SegmentMetaInventory& inventory);
// meta.json's bytes as they are now, unparsed.
EngineResult<std::vector<std::uint8_t>> read_index_meta_bytes(const Directory& directory);
// Parses bytes read from meta.json, as load_index_meta does after reading.
EngineResult<IndexMeta> parse_index_meta_bytes(std::span<const std::uint8_t> bytes, SegmentMetaInventory& inventory);

// Writes meta.json for a commit: the folder is synced, then the file is
// replaced atomically (and the folder synced again by the directory).
EngineResult<void> save_metas(const IndexMeta& meta, const Directory& directory);

// The first meta.json of a new index: no segments, opstamp 0, no payload.
EngineResult<void> save_new_metas(const Schema& schema, const IndexSettings& settings, const Directory& directory);

}  // namespace sorvik
