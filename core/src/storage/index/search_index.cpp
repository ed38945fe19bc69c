#include "core/src/storage/index/search_index.h"

#include <fcntl.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/os.h"
#include "core/src/runtime/run_blocking.h"
#include "core/src/storage/db/stats.h"
#include "core/src/storage/index/index_tasks.h"
#include "core/src/storage/index/tokenizers.h"
#include "search/src/index/segment.h"
#include "search/src/index/segment_component.h"

namespace orvel::core::storage::index {

base::Slot<SearchIndex> SEARCH_INDEX;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStartTarget = "orvel_core::storage::search";
// The folder as the logs name it: the user's home stays out of them.
constexpr std::string_view kDirForLog = "search_index/";

base::Error engine_error(const sorvik::EngineError& error, std::string_view context) {
  return error.to_base_error().context(std::string(context));
}

bool marker_exists(const std::string& dir) {
  std::error_code ec;
  return fs::exists(fs::path(dir) / kRebuildMarker, ec);
}

// Another process (or another writer of this one) holds the writer lock.
bool writer_lock_held(const sorvik::EngineError& error) {
  const auto* lock = error.lock_error();
  if (lock == nullptr) return false;
  if (lock->kind == sorvik::LockError::Kind::LockBusy) return true;
  const auto kind = lock->io_error.kind();
  return kind == sorvik::IoErrorKind::WouldBlock || kind == sorvik::IoErrorKind::PermissionDenied;
}

// Removes everything in the folder and makes it again; the folder's own
// removal may fail (it is then emptied as far as possible).
std::error_code wipe_dir(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  ec.clear();
  fs::create_directories(dir, ec);
  if (!ec) fs::permissions(dir, fs::perms::all, fs::perm_options::replace, ec);
  return ec;
}

base::Result<sorvik::Index> create_index(const std::string& dir, const SearchFields& fields) {
  auto created = sorvik::Index::create_in_dir(dir, fields.schema);
  if (!created) return std::unexpected(engine_error(created.error(), "创建 sorvik 索引目录失败"));
  return std::move(*created);
}

// A damaged index stays damaged: the folder is emptied and a new index
// made in it, for the store to refill. With `analysers`, the new index
// shares those of the index it replaces.
base::Result<sorvik::Index> recreate_index(const std::string& dir, const SearchFields& fields,
                                           const sorvik::Index* analysers = nullptr) {
  if (auto wiped = wipe_dir(dir)) {
    return std::unexpected(base::Error(wiped.message()).context("创建 sorvik 索引目录失败"));
  }
  if (analysers == nullptr) return create_index(dir, fields);
  auto created = sorvik::IndexBuilder()
                     .schema(fields.schema)
                     .tokenizers(analysers->tokenizers())
                     .fast_field_tokenizers(analysers->fast_field_tokenizers())
                     .create_in_dir(dir);
  if (!created) return std::unexpected(engine_error(created.error(), "创建 sorvik 索引目录失败"));
  return std::move(*created);
}

std::uint64_t live_documents(const sorvik::IndexReader& reader) {
  std::uint64_t total = 0;
  for (const auto& segment : reader.searcher()->segment_readers()) total += segment.num_docs();
  return total;
}

// Every file of every committed segment ends with its footer. Opening a
// segment reads only some of its files; one cut short (a positions file,
// say) would otherwise surface at every search instead. Reads only the
// files' last bytes.
sorvik::EngineResult<void> segment_files_whole(const sorvik::Index& index) {
  auto segments = index.searchable_segments();
  if (!segments) return std::unexpected(segments.error());
  for (const auto& segment : *segments) {
    const sorvik::InnerSegmentMeta& meta = *segment.meta();
    for (const sorvik::SegmentComponent component : sorvik::kAllSegmentComponents) {
      if (component == sorvik::SegmentComponent::Delete && !meta.deletes) continue;
      const std::string path = sorvik::relative_path(meta, component);
      // A segment without positional fields has no positions file.
      if (component == sorvik::SegmentComponent::Positions) {
        auto exists = index.directory().file_exists(path);
        if (exists && !*exists) continue;
      }
      auto opened = index.directory().open_read(path);
      if (!opened) return std::unexpected(sorvik::EngineError(opened.error()));
    }
  }
  return {};
}

// The checks of index_needs_rebuild that need no reader.
bool marker_or_schema_stale(const std::string& dir, const sorvik::Index& index, const sorvik::Schema& expected) {
  return marker_exists(dir) || !field_entries_equal(index.schema(), expected);
}

}  // namespace

base::Status write_index_marker(const std::string& dir, std::string_view name) {
  const std::string path = (fs::path(dir) / name).string();
  auto file = base::open_file(path, O_WRONLY | O_CREAT, 0600);
  if (!file) return base::make_error(base::os_error_text(file.error()));
  if (auto synced = base::sync_file(file->get()); !synced) return base::make_error(base::os_error_text(synced.error()));
  if (auto synced = base::sync_directory(dir); !synced) return base::make_error(base::os_error_text(synced.error()));
  return {};
}

bool remove_index_marker(const std::string& dir, std::string_view name) {
  std::error_code ec;
  fs::remove(fs::path(dir) / name, ec);
  return !index_marker_exists(dir, name);
}

bool index_marker_exists(const std::string& dir, std::string_view name) {
  std::error_code ec;
  const bool exists = fs::exists(fs::path(dir) / name, ec);
  return exists || static_cast<bool>(ec);  // when it cannot be told: as if there
}

std::shared_ptr<const SearchIndex> load_search_index() { return SEARCH_INDEX.load(); }

std::optional<std::uint64_t> search_index_doc_count(const std::shared_ptr<const SearchIndex>& index) {
  if (!index) return std::nullopt;
  return index->reader.searcher()->num_docs();
}

std::optional<bool> search_index_writable() {
  auto index = load_search_index();
  if (!index) return std::nullopt;
  return index->writable;
}

bool index_needs_rebuild(const std::string& dir, const sorvik::Index& index, const sorvik::Schema& expected) {
  if (marker_or_schema_stale(dir, index, expected)) return true;
  // A look at the segments only: no watcher for a reader thrown away at once.
  auto builder = index.reader_builder();
  builder.reload_policy = sorvik::ReloadPolicy::Manual;
  auto reader = builder.build();
  if (!reader) return false;
  return live_documents(*reader) == 0;
}

base::Result<sorvik::Index> reset_index_if_stale(const std::string& dir, sorvik::Index index,
                                                 const sorvik::Schema& expected) {
  SearchFields fields = build_search_schema();
  fields.schema = expected;
  if (marker_exists(dir)) {
    base::log_warn(kStartTarget, "检测到上一次索引重建被中断，已清空索引，开始重建", {{"index_dir", dir}});
    { sorvik::Index dropped = std::move(index); }
    (void)wipe_dir(dir);
    std::error_code ec;
    fs::remove(fs::path(dir) / kRebuildMarker, ec);
    return create_index(dir, fields);
  }
  if (field_entries_equal(index.schema(), expected)) return index;
  base::log_warn(kStartTarget, "索引 Schema 发生变化，已清空索引，开始重建", {{"index_dir", dir}});
  { sorvik::Index dropped = std::move(index); }
  if (auto ec = wipe_dir(dir)) return base::make_error(ec.message());
  return create_index(dir, fields);
}

base::Result<bool> open_search_index(const std::string& dir, std::span<const std::string> extra_words) {
  const SearchFields fields = build_search_schema();
  bool fresh = false;

  // A missing folder shows up as a failure of the steps below.
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::optional<sorvik::Index> opened;
  if (fs::exists(fs::path(dir) / "meta.json", ec)) {
    auto index = sorvik::Index::open_in_dir(dir);
    if (!index && index.error().kind() == sorvik::EngineError::Kind::DataCorruption) {
      base::log_warn(kStartTarget, "索引元数据损坏，已清空索引，开始重建",
                     {{"index_dir", dir}, {"error", index.error().display()}});
      auto created = recreate_index(dir, fields);
      if (!created) return std::unexpected(std::move(created.error()));
      opened = std::move(*created);
      fresh = true;
    } else if (!index) {
      return std::unexpected(engine_error(index.error(), "打开 sorvik 索引目录失败"));
    } else {
      opened = std::move(*index);
    }
  } else {
    auto created = create_index(dir, fields);
    if (!created) return std::unexpected(std::move(created.error()));
    opened = std::move(*created);
    fresh = true;
  }

  auto writer = opened->writer_with_budget(kWriterMemoryBudget);
  if (!writer && !writer_lock_held(writer.error())) {
    return std::unexpected(engine_error(writer.error(), "创建 IndexWriter 失败"));
  }
  const bool writable = writer.has_value();
  std::optional<sorvik::IndexWriter> held;
  std::optional<sorvik::IndexReader> reader;
  std::optional<sorvik::EngineError> reader_failure;
  // Opening every segment is most of the cost of a start over a full index:
  // the reader that counts the live documents is the one that is published.
  auto build_reader = [&]() -> base::Status {
    auto built = opened->reader_builder().build();
    if (!built) {
      reader_failure = built.error();
      return std::unexpected(engine_error(built.error(), "创建 IndexReader 失败"));
    }
    reader.emplace(std::move(*built));
    return {};
  };
  // At a writable start the segments' files are checked too (see
  // segment_files_whole); a damaged one counts as a reader failure.
  auto build_checked_reader = [&]() -> base::Status {
    if (auto st = build_reader(); !st) return st;
    if (auto whole = segment_files_whole(*opened); !whole) {
      reader.reset();
      reader_failure = whole.error();
      return std::unexpected(engine_error(whole.error(), "创建 IndexReader 失败"));
    }
    return {};
  };
  // Drops the writer (freeing its lock), makes `replacement` the index and
  // takes a writer on it.
  auto start_over = [&](base::Result<sorvik::Index> replacement) -> base::Status {
    if (!replacement) return std::unexpected(std::move(replacement.error()));
    opened = std::move(*replacement);
    auto again = opened->writer_with_budget(kWriterMemoryBudget);
    if (!again) return std::unexpected(engine_error(again.error(), "创建 IndexWriter 失败"));
    held.emplace(std::move(*again));
    fresh = true;
    return {};
  };
  if (writable) {
    held.emplace(std::move(*writer));
    if (marker_or_schema_stale(dir, *opened, fields.schema)) {
      held.reset();  // frees the writer lock for the new index
      auto reset = reset_index_if_stale(dir, std::move(*opened), fields.schema);
      if (auto st = start_over(std::move(reset)); !st) return std::unexpected(std::move(st.error()));
    } else if (auto st = build_checked_reader(); !st) {
      // A segment that cannot be opened stays so: start over and let the
      // store refill the index. Only a held lock is not damage.
      if (reader_failure->kind() == sorvik::EngineError::Kind::LockFailure) {
        return std::unexpected(std::move(st.error()));
      }
      log_damaged_index(dir, reader_failure->display());
      held.reset();
      { sorvik::Index dropped = std::move(*opened); }
      opened.reset();
      if (auto again = start_over(recreate_index(dir, fields)); !again) return std::unexpected(std::move(again.error()));
    } else if (live_documents(*reader) == 0) {
      // An index that is merely empty is kept as it is (resetting it would
      // hand back the same index), but reported fresh so that the start-up
      // fills it.
      fresh = true;
    }
    adopt_own_posts_marker(dir);
  }

  sorvik::TokenizerManager tokenizers = opened->tokenizers();
  register_search_tokenizers(tokenizers, extra_words);
  if (!reader) {
    if (auto st = build_reader(); !st) return std::unexpected(std::move(st.error()));
  }

  SEARCH_INDEX.store(std::make_shared<const SearchIndex>(std::move(*opened), std::move(*reader), fields,
                                                         std::move(held), dir));
  if (!writable) {
    base::log_warn(kStartTarget, "搜索索引初始化完成 | 只读模式（写锁被另一实例占用）", {{"dir", kDirForLog}});
    return false;
  }
  base::log_info(kStartTarget, "搜索索引初始化完成 | 读写模式", {{"dir", kDirForLog}});
  return fresh;
}

void log_damaged_index(const std::string& dir, const std::string& error) {
  base::log_warn(kStartTarget, "索引文件损坏，已清空索引，开始重建", {{"index_dir", dir}, {"error", error}});
}

base::Status replace_damaged_index(const std::shared_ptr<const SearchIndex>& damaged) {
  // Its worker threads end here, and the folder's writer lock goes with it.
  damaged->writer.reset();
  auto fresh = [&]() -> base::Result<std::shared_ptr<const SearchIndex>> {
    auto created = recreate_index(damaged->dir, damaged->fields, &damaged->index);
    if (!created) return std::unexpected(std::move(created.error()));
    auto writer = created->writer_with_budget(kWriterMemoryBudget);
    if (!writer) return std::unexpected(engine_error(writer.error(), "创建 IndexWriter 失败"));
    auto reader = created->reader_builder().build();
    if (!reader) return std::unexpected(engine_error(reader.error(), "创建 IndexReader 失败"));
    return std::make_shared<const SearchIndex>(std::move(*created), std::move(*reader), damaged->fields,
                                               std::move(*writer), damaged->dir);
  }();
  index_folder_replaced();
  // Without a writer the damaged index can only answer its damage: when no
  // new one could be made, no index is open until the next start (which
  // finds the folder emptied or damaged, and starts over).
  std::shared_ptr<const SearchIndex> replacement = fresh ? std::move(*fresh) : nullptr;
  if (!SEARCH_INDEX.replace(damaged, std::move(replacement))) {
    return base::make_error(std::string(kIndexNotInitialized));  // shutdown released it meanwhile
  }
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  return {};
}

asio::awaitable<std::uint64_t> spawn_index_dir_size(std::string dir) {
  auto measure = [dir = std::move(dir)] { return db::dir_size(dir); };
  co_return co_await run_blocking(std::move(measure));
}

}  // namespace orvel::core::storage::index
