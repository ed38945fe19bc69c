/*
 * Checks that a managed directory records the plain names of files it creates in a .managed.json
 * list, reads that list back strictly, strips and checks a footer on read, and garbage collects
 * recorded files outside a living set. Directories are wrapped over a temporary folder, or over a
 * memory directory with injected rename faults. A new wrapper over the same folder reads the saved
 * list, which is how the tests show that changes persist.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "search/src/directory/managed_directory.h"
#include "search/src/directory/mmap_directory.h"
#include "search/tests/memory_directory.h"
#include "search/tests/test_util.h"

namespace sorvik {
namespace {

using testing::bytes_of;
using testing::read_file;
using testing::TempDir;


// Wrapping reads any list file already in the folder, so calling this twice shows what was saved.
ManagedDirectory managed(const TempDir& tmp) {
  auto mmap = MmapDirectory::open(tmp.path().string());
  auto dir = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(*mmap));
  EXPECT_TRUE(dir.has_value());
  return *dir;
}

// The listing order is not fixed, so comparisons go through a sorted copy.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A failed ASSERT here returns only from this helper, not from the calling test.
void write_finalized(const ManagedDirectory& dir, const std::string& name, std::string_view body) {
  auto w = dir.open_write(name);
  ASSERT_TRUE(w) << w.error().display();
  ASSERT_TRUE(w->write(body));
  ASSERT_TRUE(std::move(*w).finalize());
}

TEST(ManagedDirectory, records_created_files_but_not_dot_files) {
  TempDir tmp;
  auto dir = managed(tmp);
  // The list file appears only with the first recorded name; neither the lock nor a dot file
  // creates it.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / ".managed.json"));
  auto lock = dir.take_lock(index_writer_lock());
  ASSERT_TRUE(lock);
  ASSERT_TRUE(dir.atomic_write(".hidden", bytes_of("x")));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / ".managed.json"));

  write_finalized(dir, "a.idx", "body");
  EXPECT_EQ(read_file(tmp.path() / ".managed.json"), "[\"a.idx\"]\n");
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{}")));
  EXPECT_EQ(sorted(dir.managed_paths()), (std::vector<std::string>{"a.idx", "meta.json"}));
  ASSERT_TRUE(dir.register_file("a.idx"));  // already there: nothing changes
  // Deleting a file leaves its name recorded, as the unchanged list below shows.
  ASSERT_TRUE(dir.delete_file("a.idx"));
  EXPECT_EQ(sorted(dir.managed_paths()), (std::vector<std::string>{"a.idx", "meta.json"}));

  // A second handle over the same folder reads the list back.
  auto again = managed(tmp);
  EXPECT_EQ(sorted(again.managed_paths()), (std::vector<std::string>{"a.idx", "meta.json"}));
  // Dot names are never recorded; names with a separator are refused.
  EXPECT_TRUE(dir.register_file("../escape"));
  EXPECT_FALSE(dir.register_file("sub/file"));
  // open_write refuses such a name as well, not just registration.
  EXPECT_FALSE(dir.open_write("sub/file"));
  EXPECT_EQ(sorted(dir.managed_paths()), (std::vector<std::string>{"a.idx", "meta.json"}));
}

TEST(ManagedDirectory, registers_several_files_with_one_save_and_none_when_it_fails) {
  struct Case {
    std::size_t fail_at;  // the list save that fails (0: none)
    std::vector<std::string> recorded;
    std::size_t saves;  // list saves tried, the failed one included
  };
  const std::vector<Case> cases = {
      {0, {"s.idx", "s.pos", "s.term"}, 1},
      {1, {}, 1},
  };
  for (const auto& c : cases) {
    // Faults hit renames, which count as list saves. 1000 is never reached here, so the first case
    // never fails.
    auto inner = std::make_unique<testing::FaultyDirectory>(std::make_unique<testing::MemoryDirectory>(),
                                                            c.fail_at == 0 ? 1000 : c.fail_at, testing::kFaultRename);
    const testing::FaultyDirectory* faulty = inner.get();
    auto dir = ManagedDirectory::wrap(std::move(inner));
    ASSERT_TRUE(dir);
    // The duplicate s.idx and the dot name .lock leave three distinct names, saved together once.
    const std::vector<std::string_view> names = {"s.idx", "s.pos", ".lock", "s.term", "s.idx"};
    EXPECT_EQ(dir->register_files(names).has_value(), c.fail_at == 0);
    // A failed save records none of the batch.
    EXPECT_EQ(sorted(dir->managed_paths()), c.recorded) << c.fail_at;
    EXPECT_EQ(faulty->steps_seen(), c.saves) << c.fail_at;
    // Registered already, or tried again after the failure: one more save
    // at most, and every name recorded.
    ASSERT_TRUE(dir->register_files(names));
    EXPECT_EQ(sorted(dir->managed_paths()), (std::vector<std::string>{"s.idx", "s.pos", "s.term"}));
    // After a success, the second call saves nothing new. After the failure, it takes exactly one
    // more save.
    EXPECT_EQ(faulty->steps_seen(), c.fail_at == 0 ? 1u : 2u);
  }
  // A name that is not plain refuses the whole batch.
  auto dir = ManagedDirectory::wrap(std::make_unique<testing::MemoryDirectory>());
  ASSERT_TRUE(dir);
  const std::vector<std::string_view> bad = {"ok.idx", "sub/x"};
  // The plain name ok.idx is refused along with sub/x.
  EXPECT_FALSE(dir->register_files(bad));
  EXPECT_TRUE(dir->managed_paths().empty());
}

TEST(ManagedDirectory, open_read_strips_and_checks_the_footer) {
  TempDir tmp;
  auto dir = managed(tmp);
  write_finalized(dir, "seg.term", "hello");
  auto body = dir.open_read("seg.term");
  ASSERT_TRUE(body) << body.error().display();
  EXPECT_EQ(body->read_bytes()->as_string_view(), "hello");
  auto handle = dir.open_read_handle("seg.term");
  ASSERT_TRUE(handle);
  // The handle length is 5, the body without the footer.
  EXPECT_EQ((*handle)->len(), 5u);

  // Written straight to disk, the file has no footer, so reading it through the managed directory
  // fails.
  std::ofstream(tmp.path() / "raw.idx", std::ios::binary) << "no footer here";
  auto raw = dir.open_read("raw.idx");
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().kind, OpenReadError::Kind::IoError);
  EXPECT_TRUE(raw.error().display().find("Footer magic byte mismatch") != std::string::npos);

  {  // dropped without finalize: no footer
    // A writer dropped without finalize leaves its bytes but no footer, so the read below fails.
    auto w = dir.open_write("unfinished.pos");
    ASSERT_TRUE(w->write(std::string_view("abcdefghijkl")));
  }
  EXPECT_FALSE(dir.open_read("unfinished.pos"));
}

TEST(ManagedDirectory, reads_its_list_strictly) {
  struct Case {
    std::string content;
    bool ok;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"[]\n", true, {}},
      {"[\"a\",\"b\",\"a\"]\n", true, {"a", "b"}},
      {"[\"../up\",\"/etc/passwd\",\"x/y\",\".\",\"..\",\"ok\"]", true, {"ok"}},
      {"{}", false, {}},
      {"[1]", false, {}},
      {"[\"a\"", false, {}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::ofstream(tmp.path() / ".managed.json", std::ios::binary) << c.content;
    auto mmap = MmapDirectory::open(tmp.path().string());
    auto dir = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(*mmap));
    ASSERT_EQ(dir.has_value(), c.ok) << c.content;
    if (c.ok) {
      EXPECT_EQ(sorted(dir->managed_paths()), c.paths);
    } else {
      EXPECT_EQ(dir.error().kind(), EngineError::Kind::DataCorruption);
      EXPECT_TRUE(dir.error().display().starts_with(
          "Data corrupted: 'Data corruption (in file `\".managed.json\"`): Managed file cannot be deserialized: "
          "Error(\""))
          << dir.error().display();
    }
  }
  // The full message for a map, including the parser's line and column.
  TempDir tmp;
  std::ofstream(tmp.path() / ".managed.json", std::ios::binary) << "{}";
  auto dir = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(*MmapDirectory::open(tmp.path().string())));
  EXPECT_EQ(dir.error().display(),
            "Data corrupted: 'Data corruption (in file `\".managed.json\"`): Managed file cannot be deserialized: "
            "Error(\"invalid type: a map, expected a sequence\", line: 1, column: 1). .'");
}

TEST(ManagedDirectory, garbage_collection_spares_files_in_use) {
  TempDir tmp;
  auto dir = managed(tmp);
  for (const char* name : {"live.idx", "dead.idx", "gone.idx"}) write_finalized(dir, name, "x");
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{}")));
  // gone.idx is still recorded, so collection below reports it as deleted and drops it from the
  // list.
  std::filesystem::remove(tmp.path() / "gone.idx");
  std::ofstream(tmp.path() / "unmanaged.txt") << "left alone";
  auto lock = dir.take_lock(index_writer_lock());

  // The lock is held while collecting; the lock file and the unrecorded text file both survive it.
  auto result = dir.garbage_collect([] { return std::unordered_set<std::string>{"live.idx", "meta.json"}; });
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(sorted(result->deleted_files), (std::vector<std::string>{"dead.idx", "gone.idx"}));
  EXPECT_TRUE(result->failed_to_delete_files.empty());
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "live.idx"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "dead.idx"));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "unmanaged.txt"));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / ".sorvik-writer.lock"));
  EXPECT_EQ(sorted(dir.managed_paths()), (std::vector<std::string>{"live.idx", "meta.json"}));
  // A fresh wrapper sees the pruned list, so the pruning was saved.
  EXPECT_EQ(sorted(managed(tmp).managed_paths()), (std::vector<std::string>{"live.idx", "meta.json"}));
}

TEST(ManagedDirectory, garbage_collection_never_leaves_the_folder) {
  TempDir tmp;
  std::filesystem::create_directory(tmp.path() / "index");
  std::ofstream(tmp.path() / "outside.txt") << "precious";
  // The list names a file in the parent folder, and a name "a" that was never created.
  std::ofstream(tmp.path() / "index" / ".managed.json") << "[\"../outside.txt\",\"a\"]\n";
  auto mmap = MmapDirectory::open((tmp.path() / "index").string());
  auto dir = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(*mmap));
  ASSERT_TRUE(dir);
  auto result = dir->garbage_collect([] { return std::unordered_set<std::string>{}; });
  ASSERT_TRUE(result);
  // Only "a" is reported: the name with a parent step is dropped when the list is read, so
  // outside.txt survives.
  EXPECT_EQ(result->deleted_files, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "outside.txt"));
}

}  // namespace
}  // namespace sorvik
