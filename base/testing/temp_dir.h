// Scratch files for tests: a fresh directory removed at the end, and whole
// files read and written in one call.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvel::base::testing {

// Told when a TempDir could not remove its directory: its path and why.
// The default prints both on standard error; the test executables make it
// a failure of the test that owned the directory, so that folders a test
// leaves (a thread still writing into one, say) do not pile up unseen.
using LeftoverHandler = void (*)(const std::filesystem::path& path, const std::string& why);
void set_leftover_handler(LeftoverHandler handler);

// A fresh directory under the system's temporary directory, named
// "<prefix>-XXXXXX", removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "orvel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Replaces the file's content with `text`.
void write_file(const std::filesystem::path& path, std::string_view text);

}  // namespace orvel::base::testing
