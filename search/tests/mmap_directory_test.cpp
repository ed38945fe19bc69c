/*
 * Exercises MmapDirectory on real temporary folders: open errors, shared memory mappings of one
 * file, errors for missing files, exclusive creation, atomic replacement and file locks. Tests
 * that need a second process fork one. in_child turns the child's work into an exit status, or a
 * pipe tells the parent when the child holds a lock. One test relies on the immutable file flag
 * and skips where it cannot be set.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "search/src/directory/mmap_directory.h"
#include "search/tests/test_util.h"

namespace sorvik {
namespace {

using testing::bytes_of;
using testing::read_file;
using testing::TempDir;


void write_file(const std::filesystem::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// Runs fn in a forked child and returns its exit status.
int in_child(const std::function<int()>& fn) {
  const pid_t pid = fork();
  // _exit skips atexit handlers and stdio flushing in the child, so the parent's buffered output
  // and test state are not run twice.
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  // 100 marks a child that did not exit normally, such as one killed by a signal, apart from the
  // codes 0 to 2 the callers return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(MmapDirectory, open_refuses_missing_folders_and_files) {
  TempDir tmp;
  const std::string missing = (tmp.path() / "nope").string();
  auto r = MmapDirectory::open(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Directory does not exist: '" + missing + "'.");
  write_file(tmp.path() / "file", "x");
  const std::string file = (tmp.path() / "file").string();
  r = MmapDirectory::open(file);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Path exists but is not a directory: '" + file + "'.");
  auto ok = MmapDirectory::open(tmp.path().string());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->debug(), "MmapDirectory(\"" + ok->root_path() + "\")");
}

TEST(MmapDirectory, two_opens_share_one_mapping) {
  TempDir tmp;
  write_file(tmp.path() / "seg.idx", "0123456789");
  write_file(tmp.path() / "empty", "");
  auto dir = *MmapDirectory::open(tmp.path().string());
  auto a = dir.open_read_handle("seg.idx");
  auto b = dir.open_read_handle("seg.idx");
  ASSERT_TRUE(a && b);
  auto ba = (*a)->read_bytes(0, 10);
  // Arguments are start and end offsets: 2 to 4 yields "23", at the view's address plus 2.
  auto bb = (*b)->read_bytes(2, 4);
  ASSERT_TRUE(ba && bb);
  EXPECT_EQ(ba->owner_id(), bb->owner_id());
  EXPECT_EQ(bb->as_string_view(), "23");
  EXPECT_EQ(bb->data(), ba->data() + 2);
  const void* first_owner = ba->owner_id();
  // All handles and views are dropped so that the mapping can be released before the file is
  // opened again.
  a->reset();
  b->reset();
  ba = OwnedBytes();
  bb = OwnedBytes();
  auto c = dir.open_read_handle("seg.idx");
  ASSERT_TRUE(c);
  // A new map (the old address may be reused, so compare through a copy kept alive).
  auto held = (*c)->read_bytes(0, 1);
  auto d = dir.open_read_handle("seg.idx");
  EXPECT_EQ((*d)->read_bytes(0, 1)->owner_id(), held->owner_id());
  (void)first_owner;

  // An empty file still opens, with length 0.
  auto e = dir.open_read_handle("empty");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->len(), 0u);
}

TEST(MmapDirectory, missing_files_report_full_or_relative_paths) {
  TempDir tmp;
  auto dir = *MmapDirectory::open(tmp.path().string());
  auto h = dir.open_read_handle("gone");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, OpenReadError::Kind::FileDoesNotExist);
  // open_read_handle reports the full path under the root, while read_all and delete_file below
  // report the name as given.
  EXPECT_EQ(h.error().path, dir.root_path() + "/gone");
  auto s = dir.open_read("gone");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, OpenReadError::Kind::FileDoesNotExist);
  auto all = dir.read_all("gone");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().path, "gone");
  auto del = dir.delete_file("gone");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().kind, DeleteFileError::Kind::FileDoesNotExist);
  EXPECT_EQ(del.error().path, "gone");
  // A missing file is a plain false, not an error.
  EXPECT_EQ(dir.file_exists("gone"), false);
}

TEST(MmapDirectory, open_write_creates_exclusively_and_finalize_keeps_bytes) {
  TempDir tmp;
  auto dir = *MmapDirectory::open(tmp.path().string());
  auto w = dir.open_write("a.store");
  ASSERT_TRUE(w);
  std::string big(20000, 'x');
  ASSERT_TRUE(w->write(big));
  ASSERT_TRUE(w->write(std::string_view("tail")));
  ASSERT_TRUE(std::move(*w).finalize());
  EXPECT_EQ(read_file(tmp.path() / "a.store"), big + "tail");
  // Creation is exclusive: the second open is refused and the existing bytes stay as they were.
  auto again = dir.open_write("a.store");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "File already exists: 'a.store'");
  EXPECT_EQ(read_file(tmp.path() / "a.store"), big + "tail");
  {
    // Dropped without finalize, this handle still leaves its written bytes in the file.
    auto dropped = dir.open_write("b.store");
    ASSERT_TRUE(dropped->write(std::string_view("kept")));
  }
  EXPECT_EQ(read_file(tmp.path() / "b.store"), "kept");
}

TEST(MmapDirectory, atomic_write_replaces_whole_files) {
  TempDir tmp;
  auto dir = *MmapDirectory::open(tmp.path().string());
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("first version, rather long")));
  // The shorter second content must replace the whole file, with no tail of the first left over.
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("second")));
  EXPECT_EQ(read_file(tmp.path() / "meta.json"), "second");
  auto all = dir.read_all("meta.json");
  ASSERT_TRUE(all);
  EXPECT_EQ(std::string(all->begin(), all->end()), "second");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

TEST(MmapDirectory, failed_atomic_write_leaves_the_old_file_intact) {
  TempDir tmp;
  auto dir = *MmapDirectory::open(tmp.path().string());
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("old content")));
  // The child may not write more than 16 bytes into any file.
  const int status = in_child([&] {
    // With SIGXFSZ ignored, exceeding the 16-byte size limit makes the write return an error
    // instead of killing the child, which returns 0 exactly when atomic_write failed.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{16, 16};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto r = dir.atomic_write("meta.json", bytes_of(std::string(4096, 'n')));
    return r.has_value() ? 1 : 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(tmp.path() / "meta.json"), "old content");
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
  }
}

TEST(MmapDirectory, writer_lock_is_held_across_processes) {
  TempDir tmp;
  auto dir = *MmapDirectory::open(tmp.path().string());
  // Child status: 0 when the lock was free, 1 when busy, 2 for any other error.
  auto busy_in_child = [&] {
    return in_child([&] {
      auto g = dir.take_lock(index_writer_lock());
      if (g) return 0;  // free
      return g.error().kind == LockError::Kind::LockBusy ? 1 : 2;
    });
  };
  {
    auto guard = dir.take_lock(index_writer_lock());
    ASSERT_TRUE(guard);
    EXPECT_EQ(busy_in_child(), 1);
    // Locks are per open file: a second guard in this process is refused too.
    auto second = dir.take_lock(index_writer_lock());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().debug(), "LockBusy");
  }
  // The guard's scope has ended, so the child takes the lock freely; the lock file itself stays
  // behind.
  EXPECT_EQ(busy_in_child(), 0);
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / ".sorvik-writer.lock"));
}

// Sets or clears the immutable flag of a file; false where the file
// system or the user cannot (the caller then skips).
bool set_immutable(const std::filesystem::path& p, bool on) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  // Flags are read first and only the immutable bit is changed, so the file's other flags are
  // kept.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST(MmapDirectory, readers_lock_an_immutable_lock_file_while_the_writer_lock_is_refused) {
  TempDir tmp;
  auto dir = *MmapDirectory::open(tmp.path().string());
  // Each guard is dropped at the end of its iteration; taking the locks once only creates both
  // lock files.
  for (const auto& lock : {meta_lock(), index_writer_lock()}) {
    auto made = dir.take_lock(lock);
    ASSERT_TRUE(made);
  }
  const auto meta_file = tmp.path() / ".sorvik-meta.lock";
  const auto writer_file = tmp.path() / ".sorvik-writer.lock";
  if (!set_immutable(meta_file, true) || !set_immutable(writer_file, true)) {
    GTEST_SKIP() << "no immutable files here";
  }
  auto meta = dir.take_lock(meta_lock());
  auto writer = dir.take_lock(index_writer_lock());
  EXPECT_TRUE(meta) << meta.error().debug();
  ASSERT_FALSE(writer);  // a writer could not write here anyway
  EXPECT_EQ(writer.error().io_error.kind(), IoErrorKind::PermissionDenied);
  // Still a lock: a second holder waits (here: is refused without waiting).
  EXPECT_FALSE(dir.take_lock(LockFileSpec{".sorvik-meta.lock", false, true}));
  // Flags are cleared so the temporary folder can remove the files afterwards.
  EXPECT_TRUE(set_immutable(meta_file, false));
  EXPECT_TRUE(set_immutable(writer_file, false));
}

TEST(MmapDirectory, blocking_lock_waits_for_the_holder) {
  TempDir tmp;
  auto dir = *MmapDirectory::open(tmp.path().string());
  int ready[2];
  // The pipe makes the parent wait until the child holds the lock. The child keeps it for 300 ms,
  // and the lock is released when the child exits.
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    auto g = dir.take_lock(meta_lock());
    char c = g ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    usleep(300 * 1000);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // A non-blocking request is refused while the child holds the lock.
  EXPECT_FALSE(dir.take_lock(LockFileSpec{".sorvik-meta.lock", false}));
  auto g = dir.take_lock(meta_lock());  // returns once the child ended
  EXPECT_TRUE(g);
  int status = 0;
  waitpid(pid, &status, 0);
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
}  // namespace sorvik

#include <thread>

namespace sorvik {
namespace {

// Eight threads open the same file at once. Their views are kept alive in views, so matching owner
// ids show that a single mapping was made. A failed open leaves an empty view, which fails the
// length check.
TEST(MmapDirectory, concurrent_opens_map_a_file_once) {
  testing::TempDir tmp;
  std::ofstream(tmp.path() / "shared.pos", std::ios::binary) << std::string(4096, 'p');
  auto dir = *MmapDirectory::open(tmp.path().string());
  std::vector<OwnedBytes> views(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < views.size(); ++i) {
    threads.emplace_back([&, i] {
      auto handle = dir.open_read_handle("shared.pos");
      if (handle) views[i] = *(*handle)->read_bytes(0, 4096);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& v : views) {
    ASSERT_EQ(v.len(), 4096u);
    EXPECT_EQ(v.owner_id(), views[0].owner_id());
  }
}

}  // namespace
}  // namespace sorvik
