// Compares the cuts with Debian's python3-jieba over generated sentences:
// the same dictionary and model must give the same words, apart from the few
// places where this segmenter deliberately differs (see the cases below).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "bench/corpus.h"
#include "common/src/segmenter/segmenter.h"

namespace orvel::common {
namespace {

// The agreement ratios are taken over these sentences. A threshold of 0.999 allows at most 10
// differing sentences out of 10000.
constexpr std::size_t kSentences = 10000;

using base::testing::TempDir;

std::string oracle_script() {
  // Without ORVEL_SOURCE_DIR, the script path is taken relative to the current directory.
  const char* src = std::getenv("ORVEL_SOURCE_DIR");
  return std::string(src ? src : ".") + "/common/src/segmenter/tests/jieba_oracle.py";
}

// An unreadable file gives an empty vector, which then fails the size assertion in
// expect_agreement.
std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class OracleTest : public ::testing::Test {
 protected:
  // The sentences and the segmenter are built once and shared by every test in the suite. A failed
  // ASSERT returns early and leaves the rest null.
  static void SetUpTestSuite() {
    auto corpus = bench::Corpus::load();
    ASSERT_TRUE(corpus.has_value()) << corpus.error();
    sentences_ = new std::vector<std::string>(corpus->posts(kSentences, 20260101, 4, 16));
    auto seg = Segmenter::builtin();
    ASSERT_TRUE(seg.has_value()) << seg.error();
    segmenter_ = new Segmenter(std::move(*seg));
  }
  static void TearDownTestSuite() {
    delete sentences_;
    delete segmenter_;
  }

  // The oracle's words of each sentence, joined by tabs.
  static std::vector<std::string> oracle(const std::string& mode) {
    // Each call writes the sentences one per line, runs the Python oracle in the given mode, and
    // reads back one line per sentence. Every path is single-quoted in the shell command.
    TempDir dir;
    EXPECT_FALSE(dir.path().empty());
    const auto in = dir.path() / "in.txt", out = dir.path() / "out.txt";
    {
      std::ofstream f(in);
      for (const auto& s : *sentences_) f << s << '\n';
    }
    const std::string cmd =
        "/usr/bin/python3 '" + oracle_script() + "' " + mode + " '" + in.string() + "' '" + out.string() + "'";
    const int rc = std::system(cmd.c_str());
    // std::system returns a wait status, which WIFEXITED and WEXITSTATUS decode. The failure is
    // non-fatal, so the output is still read and the size check reports a short file.
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
    return read_lines(out);
  }

  template <typename CutFn>
  static void expect_agreement(const std::string& mode, double min_ratio, CutFn cut) {
    const auto want = oracle(mode);
    ASSERT_EQ(want.size(), sentences_->size());
    std::size_t same = 0;
    std::ostringstream differences;
    for (std::size_t i = 0; i < want.size(); ++i) {
      std::vector<std::string_view> words;
      cut((*sentences_)[i], words);
      // Words are joined with tabs to match the oracle's line format, so a whole sentence compares
      // as one string.
      std::string got;
      for (const auto w : words) {
        if (!got.empty()) got += '\t';
        got += w;
      }
      if (got == want[i]) {
        ++same;
      } else {
        differences << "  ours:   " << got << "\n  oracle: " << want[i] << "\n";
      }
    }
    // For example, 9992 matches out of 10000 gives 0.9992, which passes 0.999. Every differing
    // pair is printed either way.
    const double ratio = static_cast<double>(same) / static_cast<double>(want.size());
    std::cout << mode << ": " << same << " of " << want.size() << " sentences agree\n" << differences.str();
    EXPECT_GE(ratio, min_ratio);
  }

  static std::vector<std::string>* sentences_;
  static Segmenter* segmenter_;
};

std::vector<std::string>* OracleTest::sentences_ = nullptr;
Segmenter* OracleTest::segmenter_ = nullptr;

TEST_F(OracleTest, search_cut_agrees_with_the_reference) {
  expect_agreement("search", 0.999, [](std::string_view s, std::vector<std::string_view>& out) {
    segmenter_->cut_for_search(s, false, out);
  });
}

TEST_F(OracleTest, other_cuts_agree_with_the_reference) {
  expect_agreement("cut", 0.999, [](std::string_view s, std::vector<std::string_view>& out) {
    segmenter_->cut(s, false, out);
  });
  // The new-word step gets a lower bar of 0.99, that is, up to 100 differing sentences.
  expect_agreement("search_hmm", 0.99, [](std::string_view s, std::vector<std::string_view>& out) {
    segmenter_->cut_for_search(s, true, out);
  });
}

TEST_F(OracleTest, normal_cut_with_new_words_agrees_with_the_reference) {
  expect_agreement("cut_hmm", 0.99, [](std::string_view s, std::vector<std::string_view>& out) {
    segmenter_->cut(s, true, out);
  });
}

}  // namespace
}  // namespace orvel::common
