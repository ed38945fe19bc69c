/*
 * Writes and reads meta.json and moves it between the directory and an in-memory IndexMeta.
 * Writing builds a JSON tree from the settings, segment records, schema, opstamp and optional
 * payload, then prints it in pretty form. Reading checks UTF-8, parses every present field and
 * checks its type, reports missing required fields and cross-field rules afterwards, and only then
 * registers the segment records in the caller's inventory. Saving syncs the folder, then replaces
 * the file atomically.
 */
#include "search/src/index/index_meta.h"

#include <unordered_set>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "search/common/debug_text.h"
#include "search/common/json_record.h"
#include "search/src/schema/schema_json.h"

namespace sorvik {

using orvel::base::JsonArray;
using orvel::base::JsonObject;
using orvel::base::JsonValue;

namespace {

JsonValue settings_to_json(const IndexSettings& s) {
  // Any compressor other than Lz4 is written as "none"; read_settings accepts exactly "none" and
  // "lz4".
  JsonObject out{{"docstore_compression", s.docstore_compression == Compressor::Lz4 ? "lz4" : "none"}};
  // The key appears only when false; read_settings keeps the default true when it is absent, so
  // the value survives a round trip.
  if (!s.docstore_compress_dedicated_thread) out.emplace_back("docstore_compress_dedicated_thread", false);
  out.emplace_back("docstore_blocksize", s.docstore_blocksize);
  return out;
}

JsonValue segment_to_json(const InnerSegmentMeta& s) {
  // No deletes is written as null; read_segment uses get_non_null, so null reads back as no
  // deletes.
  JsonValue deletes = nullptr;
  if (s.deletes) {
    deletes = JsonObject{{"num_deleted_docs", s.deletes->num_deleted_docs}, {"opstamp", s.deletes->opstamp}};
  }
  return JsonObject{{"segment_id", s.segment_id.to_hyphenated()}, {"max_doc", s.max_doc}, {"deletes", deletes}};
}

std::string meta_to_json(const IndexSettings& settings, const JsonArray& segments, const Schema& schema,
                         Opstamp opstamp, const std::optional<std::string>& payload) {
  JsonObject root{{"index_settings", settings_to_json(settings)},
                  {"segments", segments},
                  {"schema", schema_to_json(schema)},
                  {"opstamp", opstamp}};
  // The key is left out when there is no payload; parsing treats an absent key and a null value
  // alike.
  if (payload) root.emplace_back("payload", *payload);
  return orvel::base::to_json_pretty(root);
}

JsonRead<IndexSettings> read_settings(const JsonValue& v) {
  auto rec = JsonRecord::read(
      v, "struct IndexSettings", {"docstore_compression", "docstore_compress_dedicated_thread", "docstore_blocksize"});
  if (!rec) return std::unexpected(rec.error());
  // Starts from the defaults, so each missing key keeps its default: {"docstore_blocksize": 4096}
  // gives Lz4, a dedicated thread and block size 4096.
  IndexSettings out;
  if (const JsonValue* c = rec->get("docstore_compression")) {
    auto name = json_string(*c);
    if (!name) return std::unexpected(name.error());
    if (*name == "none") {
      out.docstore_compression = Compressor::None;
    } else if (*name == "lz4") {
      out.docstore_compression = Compressor::Lz4;
    } else if (name->starts_with("zstd")) {
      return json_error("unsupported variant `zstd`, please enable Sorvik's `zstd-compression` feature", *c);
    } else {
      return json_error("unknown variant `" + *name + "`, expected one of `none`, `lz4`", *c);
    }
  }
  if (const JsonValue* t = rec->get("docstore_compress_dedicated_thread")) {
    auto b = json_bool(*t);
    if (!b) return std::unexpected(b.error());
    out.docstore_compress_dedicated_thread = *b;
  }
  if (const JsonValue* n = rec->get("docstore_blocksize")) {
    auto size = json_u64(*n);
    if (!size) return std::unexpected(size.error());
    out.docstore_blocksize = *size;
  }
  return out;
}

JsonRead<DeleteMeta> read_deletes(const JsonValue& v) {
  auto rec = JsonRecord::read(v, "struct DeleteMeta", {"num_deleted_docs", "opstamp"});
  if (!rec) return std::unexpected(rec.error());
  // Optional locals let each present key be type-checked first; a missing one is reported only
  // afterwards, so a wrongly typed opstamp is reported before a missing num_deleted_docs.
  std::optional<std::uint32_t> num;
  std::optional<std::uint64_t> opstamp;
  if (const JsonValue* n = rec->get("num_deleted_docs")) {
    auto r = json_u32(*n);
    if (!r) return std::unexpected(r.error());
    num = *r;
  }
  if (const JsonValue* o = rec->get("opstamp")) {
    auto r = json_u64(*o);
    if (!r) return std::unexpected(r.error());
    opstamp = *r;
  }
  // Unlike the settings, both counters are required and have no default.
  if (!num) return json_error("missing field `num_deleted_docs`", v);
  if (!opstamp) return json_error("missing field `opstamp`", v);
  return DeleteMeta{*num, *opstamp};
}

JsonRead<InnerSegmentMeta> read_segment(const JsonValue& v) {
  auto rec = JsonRecord::read(v, "struct InnerSegmentMeta", {"segment_id", "max_doc", "deletes"});
  if (!rec) return std::unexpected(rec.error());
  std::optional<SegmentId> id;
  std::optional<std::uint32_t> max_doc;
  std::optional<DeleteMeta> deletes;
  if (const JsonValue* s = rec->get("segment_id")) {
    auto text = json_string(*s, "a formatted UUID string");
    if (!text) return std::unexpected(text.error());
    auto parsed = SegmentId::parse(*text);
    // The UUID parser's own message is appended so the cause stays visible.
    if (!parsed) return json_error("UUID parsing failed: " + parsed.error(), *s);
    id = *parsed;
  }
  if (const JsonValue* m = rec->get("max_doc")) {
    auto r = json_u32(*m);
    if (!r) return std::unexpected(r.error());
    max_doc = *r;
  }
  if (const JsonValue* d = rec->get_non_null("deletes")) {
    auto r = read_deletes(*d);
    if (!r) return std::unexpected(r.error());
    deletes = *r;
  }
  if (!id) return json_error("missing field `segment_id`", v);
  if (!max_doc) return json_error("missing field `max_doc`", v);
  // More deleted documents than documents cannot come from a writer.
  if (deletes && deletes->num_deleted_docs > *max_doc) {
    // Equal counts pass: max_doc 5 with 5 deleted is accepted, while 6 deleted is refused here.
    return json_error("num_deleted_docs " + std::to_string(deletes->num_deleted_docs) + " exceeds max_doc " +
                          std::to_string(*max_doc),
                      v);
  }
  return InnerSegmentMeta{*id, *max_doc, deletes};
}

}  // namespace

std::string IndexMeta::write_json() const {
  JsonArray segs;
  // Segments are written in the order the meta holds them, which is the order searchable_segments
  // later returns.
  for (const auto& s : segments) segs.push_back(segment_to_json(*s));
  return meta_to_json(index_settings, segs, schema, opstamp, payload);
}

std::string untracked_index_meta_to_json(const UntrackedIndexMeta& meta) {
  JsonArray segs;
  for (const auto& s : meta.segments) segs.push_back(segment_to_json(s));
  return meta_to_json(meta.index_settings, segs, meta.schema, meta.opstamp, meta.payload);
}

JsonRead<UntrackedIndexMeta> parse_index_meta(std::string_view text) {
  auto parsed = parse_json_for_records(text);
  if (!parsed) return std::unexpected(parsed.error());
  const JsonValue& root = *parsed;
  auto rec = JsonRecord::read(root, "struct UntrackedIndexMeta",
                              {"index_settings", "segments", "schema", "opstamp", "payload"});
  if (!rec) return std::unexpected(rec.error());

  // The settings block is optional and its absence gives all defaults; segments, schema and
  // opstamp are required below.
  IndexSettings settings;
  if (const JsonValue* s = rec->get("index_settings")) {
    auto r = read_settings(*s);
    if (!r) return std::unexpected(r.error());
    settings = *r;
  }
  std::optional<std::vector<InnerSegmentMeta>> segments;
  if (const JsonValue* s = rec->get("segments")) {
    // Any non-array value, including null, is refused with a type error.
    if (!s->is_array()) return json_error("invalid type: " + s->describe() + ", expected a sequence", *s);
    segments.emplace();
    std::unordered_set<SegmentId, SegmentIdHash> seen;
    for (const auto& item : s->as_array()) {
      auto seg = read_segment(item);
      if (!seg) return std::unexpected(seg.error());
      // The second record carrying an id already seen is refused, and the error points at that
      // record.
      if (!seen.insert(seg->segment_id).second) {
        return json_error("duplicate segment id `" + seg->segment_id.to_hyphenated() + "`", item);
      }
      segments->push_back(*seg);
    }
  }
  std::optional<Schema> schema;
  if (const JsonValue* s = rec->get("schema")) {
    auto r = schema_from_json(*s);
    if (!r) return std::unexpected(r.error());
    schema = std::move(*r);
  }
  std::optional<Opstamp> opstamp;
  if (const JsonValue* o = rec->get("opstamp")) {
    auto r = json_u64(*o);
    if (!r) return std::unexpected(r.error());
    opstamp = *r;
  }
  std::optional<std::string> payload;
  if (const JsonValue* p = rec->get_non_null("payload")) {
    auto r = json_string(*p);
    if (!r) return std::unexpected(r.error());
    payload = std::move(*r);
  }
  // Missing fields are checked only after every present field has parsed, so a malformed present
  // field is reported before a missing one.
  if (!segments) return json_error("missing field `segments`", root);
  if (!schema) return json_error("missing field `schema`", root);
  if (!opstamp) return json_error("missing field `opstamp`", root);
  return UntrackedIndexMeta{settings, std::move(*segments), std::move(*schema), *opstamp, std::move(payload)};
}

EngineResult<IndexMeta> load_index_meta(const Directory& directory, SegmentMetaInventory& inventory) {
  auto bytes = read_index_meta_bytes(directory);
  if (!bytes) return std::unexpected(bytes.error());
  return parse_index_meta_bytes(*bytes, inventory);
}

EngineResult<std::vector<std::uint8_t>> read_index_meta_bytes(const Directory& directory) {
  auto bytes = directory.read_all(META_FILEPATH);
  if (!bytes) return std::unexpected(EngineError(bytes.error()));
  return std::move(*bytes);
}

EngineResult<IndexMeta> parse_index_meta_bytes(std::span<const std::uint8_t> bytes, SegmentMetaInventory& inventory) {
  // The bytes are viewed as text without a copy; the UTF-8 check must pass before the JSON parser
  // sees them.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!orvel::base::is_valid_utf8(text)) {
    orvel::base::log_error("sorvik::index::index", "Meta data is not valid utf8.");
    return std::unexpected(
        EngineError(DataCorruption::in_file(std::string(META_FILEPATH), "Meta file does not contain valid utf8 file.")));
  }
  auto parsed = parse_index_meta(text);
  if (!parsed) {
    // The message carries the parse error and the whole file content quoted, so a corrupt file can
    // be inspected from the error alone.
    return std::unexpected(EngineError(DataCorruption::in_file(
        std::string(META_FILEPATH), "Meta file cannot be deserialized. " + parsed.error().debug() +
                                        ". Content: " + debug_quote(text))));
  }
  IndexMeta meta{parsed->index_settings, {}, std::move(parsed->schema), parsed->opstamp, std::move(parsed->payload)};
  meta.segments.reserve(parsed->segments.size());
  // Records are registered only after the whole file has parsed, so a refused file registers
  // nothing in the inventory.
  for (auto& s : parsed->segments) meta.segments.push_back(inventory.track(std::move(s)));
  return meta;
}

EngineResult<void> save_metas(const IndexMeta& meta, const Directory& directory) {
  orvel::base::log_info("sorvik::indexer::segment_updater", "save metas");
  std::string text;
  text.reserve(128);
  text = meta.write_json();
  // The trailing line feed is added here; write_json itself does not add it.
  text.push_back('\n');
  // The folder is synced first so that files created in it earlier reach disk before the new
  // meta.json replaces the old one.
  if (auto r = directory.sync_dir(); !r) return std::unexpected(EngineError(r.error()));
  if (auto r = directory.atomic_write(META_FILEPATH, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      !r) {
    return std::unexpected(EngineError(r.error()));
  }
  // The quoted text is built only when debug logging is enabled for this target, so the whole file
  // is not copied otherwise.
  if (orvel::base::log_enabled(orvel::base::Level::kDebug, "sorvik::indexer::segment_updater")) {
    orvel::base::log_debug("sorvik::indexer::segment_updater", "Saved metas " + debug_quote(text));
  }
  return {};
}

EngineResult<void> save_new_metas(const Schema& schema, const IndexSettings& settings, const Directory& directory) {
  // No segments, opstamp 0 and no payload: the state of an index with nothing committed.
  const IndexMeta meta{settings, {}, schema, 0, std::nullopt};
  if (auto r = save_metas(meta, directory); !r) return r;
  // The folder is synced once more after the file is written.
  if (auto r = directory.sync_dir(); !r) return std::unexpected(EngineError(r.error()));
  return {};
}

}  // namespace sorvik
