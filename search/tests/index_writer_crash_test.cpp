// Crash safety of commits: a child process writes and commits until it is
// killed with SIGKILL at a random moment; the index it leaves must open, at
// a commit no older than the last one the child saw acknowledged, with
// every document of that commit readable.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/os.h"
#include "search/src/index/segment_reader.h"
#include "search/src/indexer/index_writer.h"
#include "search/src/schema/doc_binary.h"
#include "search/src/store/store_reader.h"
#include "search/tests/indexer_fixture.h"

extern char** environ;

namespace sorvik {
namespace {

constexpr const char* kChildDirVariable = "SORVIK_CRASH_CHILD_DIR";
constexpr std::uint64_t kDocsPerCommit = 7;

using testing::committed_numbers;

// Appends a line and makes it durable before answering.
void acknowledge(const std::string& path, const std::string& line) {
  auto file = orvel::base::open_file(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  ASSERT_TRUE(file);
  const std::string text = line + "\n";
  ASSERT_EQ(::write(file->get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(::fsync(file->get()), 0);
}

// The child: continues the numbering where the last commit ended and
// commits every kDocsPerCommit documents until it is killed.
TEST(IndexWriterCrashChild, commits_until_killed) {
  const char* dir = std::getenv(kChildDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  auto index = Index::open_in_dir(dir);
  ASSERT_TRUE(index) << index.error().display();
  std::uint64_t next = committed_numbers(*index).size();
  auto writer = index->writer_with_budget(15'000'000);
  ASSERT_TRUE(writer) << writer.error().display();
  for (;;) {
    for (std::uint64_t i = 0; i < kDocsPerCommit; ++i, ++next) {
      ASSERT_TRUE(writer->add_document(testing::numbered_doc(next)));
    }
    auto committed = writer->commit();
    ASSERT_TRUE(committed) << committed.error().display();
    acknowledge(std::string(dir) + "/../acks", std::to_string(*committed) + " " + std::to_string(next));
  }
}

struct Ack {
  Opstamp opstamp = 0;
  std::uint64_t docs = 0;
};

std::optional<Ack> last_ack(const std::string& path) {
  std::ifstream in(path);
  std::optional<Ack> last;
  Ack a;
  while (in >> a.opstamp >> a.docs) last = a;
  return last;
}

TEST(IndexWriterCrash, no_acknowledged_commit_is_lost_when_the_writer_is_killed) {
  testing::TempDir tmp;
  const std::string dir = (tmp.path() / "index").string();
  std::filesystem::create_directory(dir);
  ASSERT_TRUE(Index::create_in_dir(dir, testing::body_and_count_schema()));
  const std::string acks = (tmp.path() / "acks").string();
  std::mt19937 rng(12345);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.push_back(std::string(kChildDirVariable) + "=" + dir);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=IndexWriterCrashChild.commits_until_killed";
  char* argv[] = {self.data(), filter.data(), nullptr};

  std::size_t acked_rounds = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    // Kill at a random moment after the child has committed at least once
    // in this round (or after a while, should it be slow to start).
    const auto before = last_ack(acks);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto now = last_ack(acks);
      if (now && (!before || now->opstamp != before->opstamp)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 150));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

    const auto ack = last_ack(acks);
    if (ack) ++acked_rounds;
    auto index = Index::open_in_dir(dir);
    ASSERT_TRUE(index) << index.error().display();
    auto meta = index->load_metas();
    ASSERT_TRUE(meta) << meta.error().display();
    const auto numbers = committed_numbers(*index);
    if (ack) {
      EXPECT_GE(meta->opstamp, ack->opstamp);
      EXPECT_GE(numbers.size(), ack->docs);
    }
    EXPECT_EQ(numbers.size() % kDocsPerCommit, 0u);
    for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], i);
  }
  EXPECT_GT(acked_rounds, 0u);
}

}  // namespace
}  // namespace sorvik
