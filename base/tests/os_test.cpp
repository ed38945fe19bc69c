/*
 * Tests the POSIX wrappers. FileHandle owns a descriptor. open_file, write_all and read_all return
 * a value or the errno of the failure. replace_file_atomically writes a temporary file and renames
 * it over the target. numbered_temps hands out predictable temporary names from a shared counter,
 * so tests can occupy some of them in advance.
 */
#include "base/os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "base/testing/temp_dir.h"

namespace orvel::base {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// F_GETFD returns -1 on a descriptor that is not open, which is how the tests check whether
// FileHandle closed it.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(OsErrorText, names_the_error_and_its_number) {
  EXPECT_EQ(os_error_message(ENOENT), "No such file or directory");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(FileHandle, closes_once_and_passes_ownership_on) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[1]);
  const int fd = pipe_fds[0];
  {
    // Ownership moves from a to b to c, and the moved-from a tests false. The descriptor stays
    // open until the scope ends, when c, its last owner, closes it.
    FileHandle a(fd);
    FileHandle b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), fd);
    FileHandle c;
    c = std::move(b);
    EXPECT_TRUE(is_open(fd));
  }
  EXPECT_FALSE(is_open(fd));

  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[1]);
  FileHandle kept(pipe_fds[0]);
  // release() gives up the descriptor without closing it, so the test has to close it itself.
  const int released = kept.release();
  EXPECT_TRUE(is_open(released));
  ::close(released);
}

TEST(OpenFile, answers_the_errno_of_the_failure) {
  TempDir dir;
  auto missing = open_file((dir.path() / "missing").string(), O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  auto fresh = open_file((dir.path() / "fresh").string(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fresh);
  // The returned descriptor has close-on-exec set even though O_CLOEXEC was not among the flags
  // passed.
  EXPECT_TRUE(::fcntl(fresh->get(), F_GETFD) & FD_CLOEXEC);
  auto again = open_file((dir.path() / "fresh").string(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), EEXIST);
}

TEST(WriteAllReadAll, move_more_than_a_pipe_holds_at_once) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FileHandle reader(fds[0]);
  const std::string text(1 << 20, 'x');
  // One mebibyte is more than the pipe holds at once, so writer and reader must run together.
  // Closing the write end then gives read_all its end of file.
  std::thread writer([fd = fds[1], &text] {
    EXPECT_TRUE(write_all(fd, text));
    ::close(fd);
  });
  auto read = read_all(reader.get());
  writer.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, text);
}

TEST(WriteAll, reports_a_closed_reader) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  FileHandle writer(fds[1]);
  // Ignored, so that the write answers EPIPE instead of ending the process.
  const auto old = ::signal(SIGPIPE, SIG_IGN);
  auto written = write_all(writer.get(), std::string_view("x"));
  ::signal(SIGPIPE, old);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), EPIPE);
}

TEST(ReadAll, stops_past_its_limit) {
  TempDir dir;
  const fs::path file = dir.path() / "f";
  write_file(file, "0123456789");
  struct Case {
    std::size_t limit;
    bool fits;
  };
  // The file holds ten bytes: a limit of 10 fits, while limits of 9 and 0 fail with EFBIG.
  for (const Case c : {Case{10, true}, Case{9, false}, Case{0, false}}) {
    auto fd = open_file(file.string(), O_RDONLY);
    ASSERT_TRUE(fd);
    auto read = read_all(fd->get(), c.limit);
    EXPECT_EQ(read.has_value(), c.fits) << c.limit;
    if (!read) {
      EXPECT_EQ(read.error(), EFBIG);
    }
  }
}

TEST(ParentDirectory, of_each_form_of_path) {
  struct Case {
    std::string path, parent;
  };
  const Case cases[] = {{"a/b", "a"}, {"/a/b/c", "/a/b"}, {"/b", "/"}, {"b", "."}};
  for (const auto& c : cases) EXPECT_EQ(parent_directory(c.path), c.parent) << c.path;
}

ReplaceOptions numbered_temps(const fs::path& dir, int* counter) {
  ReplaceOptions options;
  // The counter is read and then bumped on each call, so successive names are .tmp0, .tmp1, .tmp2
  // and so on.
  options.temp_path = [dir, counter] { return (dir / (".tmp" + std::to_string((*counter)++))).string(); };
  return options;
}

TEST(ReplaceFileAtomically, replaces_the_content_owner_only_and_leaves_no_temporary_file) {
  TempDir dir;
  const fs::path target = dir.path() / "config";
  write_file(target, "old");
  int counter = 0;
  ASSERT_TRUE(replace_file_atomically(target.string(), "new text", numbered_temps(dir.path(), &counter)));
  EXPECT_EQ(read_file(target), "new text");
  // Only the target remains in the directory, so no temporary file is left behind, and its
  // permission bits are 0600.
  EXPECT_EQ(entries_in(dir.path()), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ReplaceFileAtomically, takes_another_temporary_name_while_one_is_taken) {
  TempDir dir;
  const fs::path target = dir.path() / "meta";
  write_file(dir.path() / ".tmp0", "someone else's");
  write_file(dir.path() / ".tmp1", "someone else's");
  int counter = 0;
  ReplaceOptions options = numbered_temps(dir.path(), &counter);

  // With .tmp0 and .tmp1 taken, two attempts both fail to create with EEXIST and the target is
  // never made. After the counter is reset, three attempts reach .tmp2 and succeed, leaving the
  // other files untouched.
  options.max_attempts = 2;
  auto full = replace_file_atomically(target.string(), "x", options);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().step, ReplaceError::Step::kCreate);
  EXPECT_EQ(full.error().code, EEXIST);
  EXPECT_FALSE(fs::exists(target));

  counter = 0;
  options.max_attempts = 3;
  ASSERT_TRUE(replace_file_atomically(target.string(), "x", options));
  EXPECT_EQ(read_file(target), "x");
  EXPECT_EQ(read_file(dir.path() / ".tmp0"), "someone else's");
}

TEST(ReplaceFileAtomically, failures_name_their_step_and_remove_the_temporary_file) {
  TempDir dir;
  // A directory in the target's place cannot be replaced by a file.
  const fs::path target = dir.path() / "taken";
  fs::create_directory(target);
  write_file(target / "inside", "");
  int counter = 0;
  // Renaming a file over a non-empty directory fails with EISDIR, and the temporary file is
  // removed, so only the directory remains.
  auto renamed = replace_file_atomically(target.string(), "x", numbered_temps(dir.path(), &counter));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().step, ReplaceError::Step::kRename);
  EXPECT_EQ(renamed.error().code, EISDIR);
  EXPECT_FALSE(fs::exists(renamed.error().temp_path));
  EXPECT_EQ(entries_in(dir.path()), 1u);

  ReplaceOptions nowhere;
  // The temporary file's directory does not exist, so the create step fails with ENOENT before any
  // rename is tried.
  nowhere.temp_path = [&] { return (dir.path() / "no-such-dir" / "t").string(); };
  auto created = replace_file_atomically((dir.path() / "f").string(), "x", nowhere);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().step, ReplaceError::Step::kCreate);
  EXPECT_EQ(created.error().code, ENOENT);
}

}  // namespace
}  // namespace orvel::base
