// The test kit's own directories and writers: a test that trusts a fake
// which forgets too little would pass over a lost commit.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "search/tests/memory_directory.h"
#include "search/tests/test_util.h"

namespace sorvik::testing {
namespace {

std::vector<std::uint8_t> big(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }

// Reads a snapshot of every listed file's bytes. A listed file that cannot be read fails the test.
std::map<std::string, std::string> contents(const MemoryDirectory& dir) {
  std::map<std::string, std::string> out;
  for (const auto& name : dir.list()) {
    auto bytes = dir.read_all(name);
    EXPECT_TRUE(bytes);
    out[name] = std::string(bytes->begin(), bytes->end());
  }
  return out;
}

// Fails the test at any step. Without finalize the bytes are written but never made durable, which
// the power cut cases rely on.
void write_file(const Directory& dir, std::string_view name, std::string_view text, bool finalize) {
  auto w = dir.open_write(name);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write(text));
  if (finalize) {
    ASSERT_TRUE(std::move(*w).finalize());
  }
}

// A power cut keeps a file's bytes only after finalize and its name only after sync_dir. A name
// synced without finalize survives empty, and a delete not followed by sync_dir is undone.
TEST(MemoryDirectoryTest, power_cut_keeps_only_synced_bytes_under_synced_names) {
  struct Case {
    const char* what;
    std::function<void(MemoryDirectory&)> before_cut;
    std::map<std::string, std::string> after;
  };
  const Case cases[] = {
      {"finalized and listed", [](MemoryDirectory& d) { write_file(d, "a", "xy", true); ASSERT_TRUE(d.sync_dir()); },
       {{"a", "xy"}}},
      {"finalized, never listed", [](MemoryDirectory& d) { write_file(d, "a", "xy", true); }, {}},
      {"listed, never finalized", [](MemoryDirectory& d) { write_file(d, "a", "xy", false); ASSERT_TRUE(d.sync_dir()); },
       {{"a", ""}}},
      {"deleted without a sync",
       [](MemoryDirectory& d) {
         write_file(d, "a", "xy", true);
         ASSERT_TRUE(d.sync_dir());
         ASSERT_TRUE(d.delete_file("a"));
       },
       {{"a", "xy"}}},
      {"deleted and synced",
       [](MemoryDirectory& d) {
         write_file(d, "a", "xy", true);
         ASSERT_TRUE(d.sync_dir());
         ASSERT_TRUE(d.delete_file("a"));
         ASSERT_TRUE(d.sync_dir());
       },
       {}},
      {"replaced atomically, which syncs the folder",
       [](MemoryDirectory& d) {
         ASSERT_TRUE(d.atomic_write("meta.json", bytes_of("old")));
         write_file(d, "seg", "data", true);
         // atomic_write syncs the folder, so the finalized seg keeps its name too, though sync_dir
         // is never called.
         ASSERT_TRUE(d.atomic_write("meta.json", bytes_of("new")));
       },
       {{"meta.json", "new"}, {"seg", "data"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryDirectory dir;
    c.before_cut(dir);
    dir.power_cut();
    EXPECT_EQ(contents(dir), c.after);
  }
}

TEST(MemoryDirectoryTest, behaves_as_a_directory) {
  MemoryDirectory dir;
  write_file(dir, "a", "abc", true);
  // Files are write-once, so reopening an existing name fails.
  EXPECT_EQ(dir.open_write("a").error().kind, OpenWriteError::Kind::FileAlreadyExists);
  auto slice = dir.open_read("a");
  ASSERT_TRUE(slice);
  EXPECT_EQ(slice->read_bytes()->as_string_view(), "abc");
  EXPECT_EQ(dir.open_read_handle("b").error().kind, OpenReadError::Kind::FileDoesNotExist);
  EXPECT_EQ(dir.delete_file("b").error().kind, DeleteFileError::Kind::FileDoesNotExist);
  EXPECT_FALSE(*dir.file_exists("b"));

  auto clone = dir.clone_boxed();  // shares the files
  EXPECT_TRUE(*clone->file_exists("a"));
  {
    // The lock is held until held leaves this scope, and a lock taken through dir is busy for the
    // clone as well.
    auto held = dir.take_lock(index_writer_lock());
    ASSERT_TRUE(held);
    EXPECT_EQ(clone->take_lock(index_writer_lock()).error().kind, LockError::Kind::LockBusy);
  }
  EXPECT_TRUE(clone->take_lock(index_writer_lock()));

  int calls = 0;
  // The watcher fires for the meta.json replacement only, so the two writes give one call.
  // Resetting the registration stops further calls.
  auto registration = dir.watch([&] { ++calls; });
  ASSERT_TRUE(registration);
  ASSERT_TRUE(clone->atomic_write("meta.json", bytes_of("{}")));
  ASSERT_TRUE(clone->atomic_write("other.json", bytes_of("{}")));
  EXPECT_EQ(calls, 1);
  registration->reset();
  ASSERT_TRUE(clone->atomic_write("meta.json", bytes_of("{}")));
  EXPECT_EQ(calls, 1);
}

// fail_at counts from 1 over the steps of the chosen kinds only. With kFaultSync the finalize is
// step 1 and sync_dir step 2. kFaultWrite at step 3 never fires, since there are only two writes.
TEST(FaultyDirectoryTest, fails_the_chosen_step_of_the_chosen_kinds_once) {
  struct Case {
    unsigned kinds;
    std::size_t fail_at;
    const char* failing;  // which of the operations below fails
  };
  // The operations: two writes reaching the file, its finalize, a folder
  // sync, an atomic replacement.
  const Case cases[] = {
      {kFaultAnyStep, 1, "write1"}, {kFaultAnyStep, 2, "write2"}, {kFaultAnyStep, 3, "finalize"},
      {kFaultAnyStep, 4, "sync"},   {kFaultAnyStep, 5, "rename"}, {kFaultAnyStep, 6, "none"},
      {kFaultSync, 1, "finalize"},  {kFaultSync, 2, "sync"},     {kFaultRename, 1, "rename"},
      {kFaultWrite, 3, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kinds) + " at " + std::to_string(c.fail_at));
    FaultyDirectory dir(std::make_unique<MemoryDirectory>(), c.fail_at, c.kinds);
    // Only the first failure is recorded; the later steps still run.
    std::string failed = "none";
    auto w = dir.open_write("f");
    ASSERT_TRUE(w);
    // Each write of a buffer's worth reaches the file at once.
    if (!w->write(big(WriteHandle::kBufferSize, 1))) failed = "write1";
    if (!w->write(big(WriteHandle::kBufferSize, 2)) && failed == "none") failed = "write2";
    if (!std::move(*w).finalize() && failed == "none") failed = "finalize";
    if (!dir.sync_dir() && failed == "none") failed = "sync";
    if (!dir.atomic_write("meta.json", bytes_of("{}")) && failed == "none") failed = "rename";
    EXPECT_EQ(failed, c.failing);
    // fault_fired tells whether the injected fault was used.
    EXPECT_EQ(dir.fault_fired(), failed != "none");
  }
}

TEST(FaultyDirectoryTest, an_outage_fails_every_counted_step_until_it_ends) {
  // With fail_at 0 no single step fails, as the first atomic_write shows, so only the outage
  // causes failures here.
  FaultyDirectory dir(std::make_unique<MemoryDirectory>(), 0, kFaultSync | kFaultRename);
  EXPECT_TRUE(dir.atomic_write("a", bytes_of("1")));
  dir.set_outage(true);
  // During the outage every sync and rename step fails, finalize included.
  EXPECT_FALSE(dir.atomic_write("a", bytes_of("2")));
  EXPECT_FALSE(dir.sync_dir());
  auto w = dir.open_write("f");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->write(bytes_of("x")));  // writes are not counted here
  EXPECT_FALSE(std::move(*w).finalize());
  EXPECT_TRUE(dir.fault_fired());
  dir.set_outage(false);
  // Once the outage ends the steps succeed again and the last value is readable.
  EXPECT_TRUE(dir.atomic_write("a", bytes_of("3")));
  EXPECT_TRUE(dir.sync_dir());
  EXPECT_EQ(*dir.read_all("a"), bytes_of("3"));
}

// The sweep puts the fault at every step in turn: a commit that replaces
// meta.json after its segment is durable leaves, whatever step failed and
// whatever a power cut then forgets, either the old commit or the new one
// with its whole segment.
TEST(FaultSweepTest, every_step_of_a_commit_fails_once) {
  std::size_t failed_commits = 0;
  // Each run gets a fresh disk holding the old meta.json and reports whether its fault fired.
  const std::size_t runs = sweep_faults([&](std::size_t n) {
    auto memory = std::make_unique<MemoryDirectory>();
    // disk keeps a reference after ownership moves into dir, so the test can cut power under the
    // wrapper and read what survived.
    MemoryDirectory& disk = *memory;
    EXPECT_TRUE(disk.atomic_write("meta.json", bytes_of("old")));
    FaultyDirectory dir(std::move(memory), n);
    const auto commit = [&]() -> IoResult {
      auto w = dir.open_write("seg");
      // A failed open is turned into its IoError so every failure shares one result type.
      if (!w) return std::unexpected(w.error().io_error);
      for (int i = 0; i < 3; ++i) {
        if (auto r = w->write(big(WriteHandle::kBufferSize, 7)); !r) return r;
      }
      if (auto r = std::move(*w).finalize(); !r) return r;
      if (auto r = dir.sync_dir(); !r) return r;
      // If finalize or sync_dir came after the replacement, a power cut could leave new pointing
      // at a segment that was lost.
      return dir.atomic_write("meta.json", bytes_of("new"));
    };
    const bool committed = commit().has_value();
    failed_commits += committed ? 0 : 1;
    disk.power_cut();
    const auto meta = disk.read_all("meta.json");
    EXPECT_TRUE(meta);
    const std::string text(meta->begin(), meta->end());
    // What survives the cut must match the commit's own result: new only when the commit
    // succeeded.
    EXPECT_EQ(text, committed ? "new" : "old") << n;
    if (text == "new") {
      EXPECT_EQ(disk.read_all("seg")->size(), 3 * WriteHandle::kBufferSize);
    }
    return dir.fault_fired();
  });
  // Three writes, the finalize, the folder sync and the replacement.
  EXPECT_EQ(runs, 7u);
  // Each of the six steps fails once, and one further run commits with no fault.
  EXPECT_EQ(failed_commits, 6u);
}

TEST(FailingWriterTest, fails_at_the_chosen_write_and_keeps_what_came_before) {
  using orvel::base::testing::FailingWrites;
  auto state = std::make_shared<VecWriter::State>();
  // at_write(2) fails the second write and every later one, and only the first write's bytes are
  // kept.
  FailingWriter w(state, FailingWrites::at_write(2));
  EXPECT_TRUE(w.write(bytes_of("ab")));
  EXPECT_FALSE(w.write(bytes_of("cd")));
  EXPECT_FALSE(w.write(bytes_of("ef")));
  EXPECT_EQ(state->bytes, bytes_of("ab"));

  auto sized = std::make_shared<VecWriter::State>();
  // after_bytes(3) admits three bytes in all, so a fourth byte fails even when it comes as its own
  // write.
  FailingWriter by_bytes(sized, FailingWrites::after_bytes(3));
  EXPECT_TRUE(by_bytes.write(bytes_of("abc")));
  auto r = by_bytes.write(bytes_of("d"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "injected write failure");
}

}  // namespace
}  // namespace sorvik::testing
