// The reader of an index: the current searcher, rebuilt from meta.json on
// reload and, under ReloadPolicy::OnCommit, by itself shortly after every
// commit (the directory's watcher polls meta.json twice a second).
//
// The current searcher sits in a slot that is read without locking and
// replaced whole. Searchers are never changed in place: a reload that finds a
// new commit opens every segment again, and a searcher taken before it stays
// valid for as long as its holder keeps it. A reload that finds the segments
// and deletions of the current searcher keeps that searcher. Reloads may run at once on several threads (a
// caller's, the watcher's callback thread); whichever read meta.json last
// decides what stays current, so a slow reload of an older commit never
// replaces the searcher of a newer one. Reloads of one process read
// meta.json one at a time, and one that waited while another's read, begun
// after its own start, became current has nothing left to read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "search/src/directory/directory.h"
#include "search/src/index/index.h"
#include "search/src/reader/searcher.h"

namespace sorvik {

enum class ReloadPolicy : std::uint8_t {
  Manual = 0,    // the searcher changes only on reload()
  OnCommit = 1,  // also after every change of meta.json
};

// Work run over every new searcher before it becomes current (for example
// filling caches). The reader holds warmers weakly: dropping a warmer
// unregisters it.
class Warmer {
 public:
  virtual ~Warmer() = default;
  // A failure fails the reload; the previous searcher stays current.
  virtual EngineResult<void> warm(const Searcher& searcher) = 0;
  // Called (from the reader's garbage collection thread, about once a
  // second) after a warmed generation is no longer held by any searcher,
  // with the generations still alive: drop what was kept for the others.
  virtual void garbage_collect(std::span<const TrackedSearcherGeneration> live) { (void)live; }
};

class IndexReader;

// Plain settings; change them freely before build().
struct IndexReaderBuilder {
  explicit IndexReaderBuilder(Index index) : index(std::move(index)) {}

  // Opens the first searcher (its failure is the build's) and, under
  // OnCommit, registers the reload with the directory's watcher.
  EngineResult<IndexReader> build() const;

  ReloadPolicy reload_policy = ReloadPolicy::OnCommit;
  std::vector<std::weak_ptr<Warmer>> warmers;
  Index index;
  // Warmers run on a pool of this many threads (named "sorvik-warm-<i>")
  // when both it and the number of live warmers exceed 1, else on the
  // reloading thread.
  std::size_t num_warming_threads = 1;
  // Decompressed blocks each segment's document store reader keeps.
  std::size_t doc_store_cache_num_blocks = 100;
};

class IndexReader {
 public:
  // The current searcher: a lock-free load; never waits for a reload.
  std::shared_ptr<const Searcher> searcher() const;
  // Builds a searcher from meta.json and makes it current, unless the
  // current one already reads the same segments with the same deletions.
  // On failure the current searcher stays. When meta.json still holds the
  // bytes the current searcher was built from, that is all it reads: no
  // lock, no parsing, so calling it before every search costs one small
  // file read.
  EngineResult<void> reload() const;

  struct State;
  struct Handle;

 private:
  friend struct IndexReaderBuilder;
  explicit IndexReader(std::shared_ptr<const Handle> handle) : handle_(std::move(handle)) {}

  // Shared by the reader's copies. When the last copy goes, the watch ends
  // and a reload the watcher already started is waited for: from then on
  // nothing of this reader reads or locks files in the folder, which may be
  // emptied or removed right after. Such a reload never waits for the meta
  // lock itself (it tries it again and again while the reader lives), so
  // the drop returns promptly even while another process holds the lock.
  std::shared_ptr<const Handle> handle_;
};

}  // namespace sorvik
