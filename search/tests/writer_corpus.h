// Indexes written by the index writer for the read-side tests: one commit
// (so one segment) per batch of documents, merges off, then deletions.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "search/src/indexer/index_writer.h"
#include "search/src/indexer/merge_policy.h"
#include "search/src/indexer/segment_updater.h"
#include "search/src/reader/index_reader.h"

namespace sorvik::testing {

class NoMerges final : public MergePolicy {
 public:
  std::string debug() const override { return "NoMerges"; }
  std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>&) const override { return {}; }
};

// One worker, so a segment's documents keep the order they were added in.
inline std::optional<IndexWriter> start_unmerged_writer(const Index& index) {
  auto lock = index.directory().take_lock(index_writer_lock());
  EXPECT_TRUE(lock);
  if (!lock) return std::nullopt;
  auto made = IndexWriter::create(index, IndexWriterOptions{15'000'000, 1, 1}, std::move(*lock));
  EXPECT_TRUE(made) << made.error().display();
  if (!made) return std::nullopt;
  std::optional<IndexWriter> writer(std::move(*made));
  writer->segment_updater().set_merge_policy(std::make_shared<NoMerges>());
  return writer;
}

// The searcher of the last commit, reloaded by hand only.
inline std::shared_ptr<const Searcher> manual_searcher(const Index& index) {
  auto builder = index.reader_builder();
  builder.reload_policy = ReloadPolicy::Manual;
  auto reader = builder.build();
  EXPECT_TRUE(reader) << reader.error().display();
  return reader ? reader->searcher() : nullptr;
}

}  // namespace sorvik::testing
