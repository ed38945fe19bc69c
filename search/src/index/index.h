// The handle of one full-text index: its managed directory, schema,
// settings, the two analyzer registries and the inventory of segment
// records in use.
//
// A handle is cheap to copy; copies share everything (the directory through
// its own clone). Nothing in it changes after it is built: the registries
// and the inventory carry their own locks, so copies may be used from any
// thread.
//
// Two lock files guard an index folder: the writer lock (index_writer_lock,
// never waits) and the meta lock (meta_lock, waits), both taken through
// directory().take_lock and held while the guard lives.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "search/src/directory/managed_directory.h"
#include "search/src/error.h"
#include "search/src/index/executor.h"
#include "search/src/index/index_meta.h"
#include "search/src/schema/schema.h"
#include "search/src/tokenizer/tokenizer_manager.h"

namespace sorvik {

class Segment;
class IndexReader;
class IndexWriter;
struct IndexReaderBuilder;

class Index {
 public:
  // Opens the folder (OpenDirectoryError when it cannot be), then as open().
  static EngineResult<Index> open_in_dir(const std::string& path);
  // The committed index in the directory: schema and settings as meta.json
  // has them, fresh registries with the built-in analyzers, a new inventory.
  static EngineResult<Index> open(std::unique_ptr<Directory> directory);
  // A new, empty index in the folder with default settings; see IndexBuilder.
  static EngineResult<Index> create_in_dir(const std::string& path, Schema schema);

  // The defaults of a reader over this index, and a reader built with them.
  // (Defined with the reader, a layer above this one: include
  // search/src/reader/index_reader.h to call them.)
  IndexReaderBuilder reader_builder() const;
  EngineResult<IndexReader> reader() const;

  // The index's single writer, with the overall memory budget shared by
  // its workers, holding the folder's writer lock for its whole life.
  // LockFailure (LockBusy, with the lock text) while another writer, of
  // this process or another, holds it. (Defined with the writer, a layer
  // above: include search/src/indexer/index_writer.h to call it.)
  EngineResult<IndexWriter> writer_with_budget(std::uint64_t budget) const;

  // A fresh segment for the writer: a new random id, no documents yet.
  Segment new_segment() const;
  // The segments of the last commit, in the order meta.json lists them.
  EngineResult<std::vector<Segment>> searchable_segments() const;
  // The same from meta.json's bytes read earlier (read_index_meta_bytes).
  EngineResult<std::vector<Segment>> searchable_segments_of(std::span<const std::uint8_t> meta_bytes) const;
  // meta.json, its segment records registered in this index's inventory.
  EngineResult<IndexMeta> load_metas() const;
  // Every segment record still held anywhere (readers, writer, merges):
  // their files are in use.
  std::vector<SegmentMeta> list_all_segment_metas() const { return inventory_.list(); }
  // Registers a record in this index's inventory.
  SegmentMeta track_segment_meta(InnerSegmentMeta meta) const { return inventory_.track(std::move(meta)); }

  const ManagedDirectory& directory() const { return directory_; }
  const Schema& schema() const { return schema_; }
  const IndexSettings& settings() const { return settings_; }
  // Handles on the registries every copy of this index shares: an analyzer
  // registered through one is seen through all.
  TokenizerManager tokenizers() const { return tokenizers_; }
  TokenizerManager fast_field_tokenizers() const { return fast_field_tokenizers_; }

  // The executor the searches of this index run their segments on: the
  // calling thread unless a pool was set.
  const std::shared_ptr<const Executor>& search_executor() const { return executor_; }
  // A pool of num_threads threads named "sorvik-search-<i>" for this
  // handle and the copies made from it afterwards; SystemError when the
  // system refuses the threads.
  EngineResult<void> set_multithread_executor(std::size_t num_threads);

 private:
  friend class IndexBuilder;
  Index(ManagedDirectory directory, Schema schema, IndexSettings settings, TokenizerManager tokenizers,
        TokenizerManager fast_field_tokenizers, SegmentMetaInventory inventory)
      : directory_(std::move(directory)),
        schema_(std::move(schema)),
        settings_(settings),
        tokenizers_(std::move(tokenizers)),
        fast_field_tokenizers_(std::move(fast_field_tokenizers)),
        inventory_(std::move(inventory)) {}

  ManagedDirectory directory_;
  Schema schema_;
  IndexSettings settings_;
  TokenizerManager tokenizers_;
  TokenizerManager fast_field_tokenizers_;
  SegmentMetaInventory inventory_;  // shared by every copy of the handle
  std::shared_ptr<const Executor> executor_ = Executor::single_thread();
};

// Creates new indexes.
class IndexBuilder {
 public:
  IndexBuilder& schema(Schema schema) {
    schema_ = std::move(schema);
    return *this;
  }
  IndexBuilder& settings(IndexSettings settings) {
    settings_ = settings;
    return *this;
  }
  IndexBuilder& tokenizers(TokenizerManager manager) {
    tokenizers_ = std::move(manager);
    return *this;
  }
  IndexBuilder& fast_field_tokenizers(TokenizerManager manager) {
    fast_field_tokenizers_ = std::move(manager);
    return *this;
  }

  // The schema given, or IndexBuilderMissingArgument "schema".
  EngineResult<Schema> require_schema() const;

  // Opens the folder (OpenDirectoryError), then as create().
  EngineResult<Index> create_in_dir(const std::string& path) const;
  // IndexAlreadyExists when meta.json is there; InvalidArgument "no schema
  // passed" without a schema; otherwise writes the first meta.json (no
  // segment, opstamp 0) and syncs the folder.
  EngineResult<Index> create(std::unique_ptr<Directory> directory) const;

 private:
  std::optional<Schema> schema_;
  IndexSettings settings_;
  TokenizerManager tokenizers_ = TokenizerManager::with_defaults();
  TokenizerManager fast_field_tokenizers_ = TokenizerManager::with_defaults();
};

}  // namespace sorvik
