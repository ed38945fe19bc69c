/*
 * Opens and creates index handles over a directory, and turns the committed meta.json into
 * segments. A folder path goes through open_folder to a memory-mapped directory, which is wrapped
 * in a ManagedDirectory before anything else is read or written. open parses meta.json and
 * registers its segment records in a new inventory, while create refuses a folder that already
 * holds meta.json and writes the first one. Segment lists are parsed through a copy of the
 * handle's inventory, which shares its state, so every segment handed out stays listed by this
 * index while it lives.
 */
#include "search/src/index/index.h"

#include "search/src/directory/mmap_directory.h"
#include "search/src/index/segment.h"

namespace sorvik {

namespace {

EngineResult<std::unique_ptr<Directory>> open_folder(const std::string& path) {
  auto directory = MmapDirectory::open(path);
  // The directory's own error is wrapped into an EngineError so every entry point reports one
  // error type.
  if (!directory) return std::unexpected(EngineError(directory.error()));
  return std::make_unique<MmapDirectory>(std::move(*directory));
}

}  // namespace

EngineResult<Index> Index::open_in_dir(const std::string& path) {
  auto directory = open_folder(path);
  if (!directory) return std::unexpected(directory.error());
  return open(std::move(*directory));
}

EngineResult<Index> Index::open(std::unique_ptr<Directory> directory) {
  // meta.json is read through the managed wrapper, so a failed wrap ends the open before any file
  // is read.
  auto managed = ManagedDirectory::wrap(std::move(directory));
  if (!managed) return std::unexpected(managed.error());
  SegmentMetaInventory inventory;
  auto meta = load_index_meta(*managed, inventory);
  if (!meta) return std::unexpected(meta.error());
  // Both registries are fresh, holding only the built-in analyzers: an analyzer registered on an
  // earlier handle is not restored by open.
  return Index(std::move(*managed), std::move(meta->schema), meta->index_settings, TokenizerManager::with_defaults(),
               TokenizerManager::with_defaults(), std::move(inventory));
}

EngineResult<Index> Index::create_in_dir(const std::string& path, Schema schema) {
  return IndexBuilder().schema(std::move(schema)).create_in_dir(path);
}

Segment Index::new_segment() const {
  // The record starts with max_doc 0 and no deletes, and it is tracked at once, so its files count
  // as in use before any commit lists it.
  return Segment(*this, inventory_.track(InnerSegmentMeta{SegmentId::generate_random(), 0, std::nullopt}));
}

EngineResult<IndexMeta> Index::load_metas() const {
  // The inventory is a shared handle: registering through a copy registers
  // in this index's inventory.
  SegmentMetaInventory inventory = inventory_;
  return load_index_meta(directory_, inventory);
}

EngineResult<std::vector<Segment>> Index::searchable_segments() const {
  auto bytes = read_index_meta_bytes(directory_);
  if (!bytes) return std::unexpected(bytes.error());
  return searchable_segments_of(*bytes);
}

EngineResult<std::vector<Segment>> Index::searchable_segments_of(std::span<const std::uint8_t> meta_bytes) const {
  // This copy shares the handle's inventory, so the records of the returned segments are listed by
  // list_all_segment_metas while the segments live.
  SegmentMetaInventory inventory = inventory_;
  auto meta = parse_index_meta_bytes(meta_bytes, inventory);
  if (!meta) return std::unexpected(meta.error());
  std::vector<Segment> segments;
  segments.reserve(meta->segments.size());
  for (auto& segment_meta : meta->segments) segments.emplace_back(*this, std::move(segment_meta));
  return segments;
}

EngineResult<Schema> IndexBuilder::require_schema() const {
  if (!schema_) return std::unexpected(EngineError::index_builder_missing_argument("schema"));
  return *schema_;
}

EngineResult<Index> IndexBuilder::create_in_dir(const std::string& path) const {
  auto directory = open_folder(path);
  if (!directory) return std::unexpected(directory.error());
  return create(std::move(*directory));
}

EngineResult<Index> IndexBuilder::create(std::unique_ptr<Directory> directory) const {
  // The existence check runs before the schema check, so a folder that already holds meta.json
  // gives IndexAlreadyExists even when no schema was passed.
  auto exists = directory->file_exists(META_FILEPATH);
  if (!exists) return std::unexpected(EngineError(exists.error()));
  if (*exists) return std::unexpected(EngineError::index_already_exists());
  if (!schema_) return std::unexpected(EngineError::invalid_argument("no schema passed"));
  auto managed = ManagedDirectory::wrap(std::move(directory));
  if (!managed) return std::unexpected(managed.error());
  // meta.json is written before the handle is built, so a failed write returns no Index.
  if (auto saved = save_new_metas(*schema_, settings_, *managed); !saved) return std::unexpected(saved.error());
  // The inventory starts empty because the first meta.json lists no segments.
  return Index(std::move(*managed), *schema_, settings_, tokenizers_, fast_field_tokenizers_, SegmentMetaInventory());
}

}  // namespace sorvik

namespace sorvik {

EngineResult<void> Index::set_multithread_executor(std::size_t num_threads) {
  // The executor is replaced only when the pool is created; on failure the handle keeps its
  // previous executor.
  auto executor = Executor::multi_thread(num_threads, "sorvik-search-");
  if (!executor) return std::unexpected(executor.error());
  executor_ = std::move(*executor);
  return {};
}

}  // namespace sorvik
