// Small fixtures shared by the engine's tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "search/src/directory/directory.h"

namespace sorvik::testing {

// A file in memory: bytes appended to a shared vector; counts finalizes.
class VecWriter final : public FinalizableWrite {
 public:
  struct State {
    std::vector<std::uint8_t> bytes;
    int finalized = 0;
  };
  explicit VecWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> b) override {
    state_->bytes.insert(state_->bytes.end(), b.begin(), b.end());
    return b.size();
  }
  IoResult flush() override { return {}; }
  IoResult finalize() override {
    ++state_->finalized;
    return {};
  }

 private:
  std::shared_ptr<State> state_;
};

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A fresh folder under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "sorvik-test-XXXXXX").string();
    path_ = mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace sorvik::testing
