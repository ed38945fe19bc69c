// The writer's concurrency under ThreadSanitizer, alone in an executable
// of its own (the sanitizer cannot share one with the address sanitizer of
// the test build): one caller adds, deletes and commits while the workers
// build segments, the updater commits and collects garbage, the merge
// threads merge, and a reader thread keeps opening the last commit. At the
// end the index must hold exactly the documents that were added and not
// deleted.
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "search/src/index/segment_reader.h"
#include "search/src/indexer/index_writer.h"
#include "search/src/indexer/merge_policy.h"
#include "search/src/indexer/segment_updater.h"
#include "search/src/schema/doc_binary.h"
#include "search/src/store/store_reader.h"
#include "search/tests/segment_fixture.h"

namespace sorvik {
namespace {

using testing::kBody;
constexpr Field kNumber = testing::kCount;

DefaultDocument numbered(std::uint64_t n) {
  DefaultDocument doc;
  doc.add_text(kBody, "doc " + std::to_string(n));
  doc.add_u64(kNumber, n);
  return doc;
}

// The numbers of the committed alive documents, or a text saying what
// could not be read.
std::string read_committed(const Index& index, std::set<std::uint64_t>& out) {
  std::vector<SegmentReader> readers;
  {
    // As a reader reloads: meta.json is read and its files opened under the
    // meta lock, which garbage collection takes to choose what to delete.
    auto lock = index.directory().take_lock(meta_lock());
    if (!lock) return "meta lock";
    auto segments = index.searchable_segments();
    if (!segments) return "searchable_segments: " + segments.error().display();
    for (const auto& segment : *segments) {
      auto reader = SegmentReader::open(segment);
      if (!reader) return "open segment: " + reader.error().display();
      readers.push_back(std::move(*reader));
    }
  }
  for (const SegmentReader& reader : readers) {
    auto store = StoreReader::open(reader.store_file(), 1);
    if (!store) return "open store";
    for (DocId d = 0; d < reader.max_doc(); ++d) {
      if (reader.is_deleted(d)) continue;
      auto bytes = store->get_document_bytes(d);
      if (!bytes) return "read document";
      auto doc = deserialize_document(bytes->as_slice(), store->doc_store_version());
      if (!doc) return "decode document";
      out.insert(doc->get_first(kNumber)->as_u64());
    }
  }
  return {};
}

std::string run(const std::filesystem::path& dir) {
  auto index = Index::create_in_dir(dir.string(), testing::body_and_count_schema());
  if (!index) return "create: " + index.error().display();
  auto writer = index->writer_with_budget(45'000'000);
  if (!writer) return "writer: " + writer.error().display();
  // Merge as soon as three segments sit in one list, so merges overlap the
  // commits.
  auto policy = std::make_shared<LogMergePolicy>();
  policy->min_num_segments = 3;
  writer->segment_updater().set_merge_policy(policy);

  std::atomic<bool> done{false};
  std::string reader_failure;
  std::thread reader([&] {
    while (!done.load()) {
      std::set<std::uint64_t> seen;
      if (auto f = read_committed(*index, seen); !f.empty()) {
        reader_failure = f;
        return;
      }
    }
  });

  std::set<std::uint64_t> expected;
  std::uint64_t next = 0;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 12; ++i, ++next) {
      if (!writer->add_document(numbered(next))) return "add failed";
      expected.insert(next);
    }
    // Every seventh number so far, some of them already gone.
    for (std::uint64_t n = static_cast<std::uint64_t>(round) % 3; n < next; n += 7) {
      if (!writer->delete_term(Term::for_str(kBody, std::to_string(n)))) return "delete failed";
      expected.erase(n);
    }
    if (round == 5) {
      writer->delete_all_documents();
      expected.clear();
    }
    if (auto c = writer->commit(); !c) return "commit: " + c.error().display();
  }
  writer->wait_merging_threads();
  done.store(true);
  reader.join();
  if (!reader_failure.empty()) return "reader: " + reader_failure;
  std::set<std::uint64_t> committed;
  if (auto f = read_committed(*index, committed); !f.empty()) return f;
  if (committed != expected) {
    return "committed " + std::to_string(committed.size()) + " documents, expected " +
           std::to_string(expected.size());
  }
  return {};
}

}  // namespace
}  // namespace sorvik

int main() {
  char pattern[] = "/tmp/sorvik-tsan-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 2;
  const std::filesystem::path dir(pattern);
  const std::string failure = sorvik::run(dir);
  std::filesystem::remove_all(dir);
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  return 0;
}
