// The running post index and how it is opened at start-up.
//
// One process writes an index folder at a time: the engine's writer lock
// decides. A second instance on the same folder opens it read-only and still
// searches. Inside the process every use of the writer holds the
// SearchIndex's writer lock, an asynchronous lock, so that waiting for it
// never ties up a thread.
//
// The start-up checks throw the index away (the local store can always
// refill it) when:
//   - the marker ".rebuild_in_progress" is there: a rebuild was interrupted
//     and the index holds an unknown part of the posts;
//   - the schema it was written with differs from today's;
//   - its meta.json cannot be read back, or a segment it lists cannot be
//     opened (a file missing, cut short or damaged): the index is unusable
//     as it is. Only a writable start does this; a read-only one leaves the
//     folder to the instance that writes it.
// An index that merely holds no document is kept, but reported fresh so
// that the start-up fills it. Damage that only a read finds (bytes
// overwritten in a file that still opens) is met by a search or a commit
// while the service runs: the index is then replaced the same way, and
// refilled (replace_damaged_index; heal_if_damaged in rebuild.h).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/slot.h"
#include "core/src/runtime/runtime.h"
#include "core/src/runtime/semaphore.h"
#include "core/src/storage/index/post_schema.h"
#include "search/src/index/index.h"
#include "search/src/indexer/index_writer.h"
#include "search/src/reader/index_reader.h"

namespace orvel::core::storage::index {

// The writer's overall memory budget, in bytes.
inline constexpr std::uint64_t kWriterMemoryBudget = 50'000'000;
// The marker a full rebuild keeps in the index folder while it runs.
inline constexpr std::string_view kRebuildMarker = ".rebuild_in_progress";
// The error of every index operation while no index is open.
inline constexpr std::string_view kIndexNotInitialized = "搜索引擎未初始化";

// Writes the empty marker file `name` in the index folder and makes it
// durable (its folder entry synced). Fails with the system's error.
base::Status write_index_marker(const std::string& dir, std::string_view name);
// Removes the marker; false when it is still there afterwards.
bool remove_index_marker(const std::string& dir, std::string_view name);
bool index_marker_exists(const std::string& dir, std::string_view name);

// A change waiting for the index writer: the addition of a post (its older
// documents deleted first) or the deletion of every document holding a
// term.
struct QueuedChange {
  std::optional<SearchPost> post;
  std::optional<sorvik::Term> term;           // when no post
  bool counted = true;                        // counted for the commit loop (else its caller commits)
  std::shared_ptr<base::Status> outcome;      // its caller's first failure
};

struct SearchIndex {
  SearchIndex(sorvik::Index index, sorvik::IndexReader reader, SearchFields fields,
              std::optional<sorvik::IndexWriter> writer, std::string dir)
      : index(std::move(index)),
        reader(std::move(reader)),
        fields(std::move(fields)),
        dir(std::move(dir)),
        writable(writer.has_value()),
        writer(std::move(writer)) {
    // A large merge leaves its buffers with the allocator, as a large
    // commit does.
    if (this->writer) this->writer->set_merge_observer(count_work_for_give_back);
  }
  SearchIndex(const SearchIndex&) = delete;
  SearchIndex& operator=(const SearchIndex&) = delete;

  sorvik::Index index;
  sorvik::IndexReader reader;
  SearchFields fields;
  std::string dir;  // the index folder
  bool writable;    // opened with a writer; never changes

  // Held by every user of `writer`; waiters are served in arrival order.
  mutable Semaphore writer_lock{1};
  // Empty in read-only mode, and once the index was replaced for damage
  // (replace_damaged_index). Only touched while holding writer_lock.
  mutable std::optional<sorvik::IndexWriter> writer;

  // Changes waiting for the writer, in arrival order. Whoever holds
  // writer_lock takes and applies all of them: a burst of changes costs one
  // hand-off to the blocking pool, not one each.
  mutable std::mutex queue_mutex;
  mutable std::vector<QueuedChange> queued;  // guarded by queue_mutex
};

// The open index; empty until open_search_index succeeds.
extern base::Slot<SearchIndex> SEARCH_INDEX;

// A new reference to the open index, or nothing; never blocks.
std::shared_ptr<const SearchIndex> load_search_index();

// The live documents of the index's current searcher (commits the reader
// has not picked up yet are not counted); nothing without an index. Never
// reloads the reader, never blocks.
std::optional<std::uint64_t> search_index_doc_count(const std::shared_ptr<const SearchIndex>& index);
// Whether this process holds the open index's writer; nothing without an
// open index.
std::optional<bool> search_index_writable();

// Opens (or creates) the index in `dir`, runs the start-up checks, registers
// the analysers and publishes the result in SEARCH_INDEX. The answer is
// `fresh`: true when the index is writable and was created, reset or found
// empty during this call (the store's posts should be indexed again);
// false when it is healthy or read-only. On failure SEARCH_INDEX is left as
// it was. Blocking (files, the segmenter's tables).
base::Result<bool> open_search_index(const std::string& dir, std::span<const std::string> extra_words);

// Whether the closer look of reset_index_if_stale is needed: the marker
// exists, the schema differs, or the index holds no live document.
bool index_needs_rebuild(const std::string& dir, const sorvik::Index& index, const sorvik::Schema& expected);

// The index to go on with: the same one when only empty, a new empty one
// (the folder wiped) after an interrupted rebuild or a schema change.
base::Result<sorvik::Index> reset_index_if_stale(const std::string& dir, sorvik::Index index,
                                                 const sorvik::Schema& expected);

// Logs that the index in `dir` is damaged and starts over ("索引文件损坏，
// 已清空索引，开始重建" with the engine's `error`).
void log_damaged_index(const std::string& dir, const std::string& error);

// Puts a new, empty index in the place of `damaged`, the open index, whose
// files turned out damaged: its writer goes (queued changes then find no
// writer and are dropped: the store still holds their posts, and the
// rebuild that follows reads it afterwards), the folder is emptied, and
// the new index, with the same analysers, is published. When no new index
// can be made, none is left open; when the open index is no longer
// `damaged` (shutdown released it), the new one is not published either.
// requires: damaged's writer lock is held. Blocking.
base::Status replace_damaged_index(const std::shared_ptr<const SearchIndex>& damaged);

// Total size in bytes of the files below the index folder `dir`, links
// followed (a folder reached twice counted once); 0 when it cannot be
// listed. Measured on the blocking pool. requires: a Runtime exists.
asio::awaitable<std::uint64_t> spawn_index_dir_size(std::string dir);

}  // namespace orvel::core::storage::index
