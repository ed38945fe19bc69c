// Replays libFuzzer targets over their seed corpora in the normal test
// build. One executable holds every fuzz target of a folder (see
// base/testing/fuzz_target.h); the first argument names the one to run:
//
//   <replay> --list                           the targets it holds, one a line
//   <replay> <target> <file or directory>...  every file one input
//
// Inputs run in sorted order. A target that finds a fault aborts, which
// fails the test; so do an unknown target name, a missing path and an empty
// corpus, so that a wrong name, a wrong path or a target nobody gave seeds
// cannot pass for a clean run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/fuzz_target.h"

namespace orvel::base::testing {

namespace {

// Filled by the static initialisers of the fuzz sources, before main.
std::map<std::string, FuzzTarget, std::less<>>& fuzz_targets() {
  static std::map<std::string, FuzzTarget, std::less<>> targets;
  return targets;
}

}  // namespace

bool register_fuzz_target(const char* name, FuzzTarget target) {
  if (!fuzz_targets().emplace(name, target).second) {
    std::fprintf(stderr, "fuzz target %s is registered twice\n", name);
    std::abort();
  }
  return true;
}

}  // namespace orvel::base::testing

namespace {

using orvel::base::testing::fuzz_targets;
using orvel::base::testing::FuzzTarget;

bool replay(FuzzTarget target, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return false;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A copy of exactly the input's size, so that AddressSanitizer sees a
  // read past its end as libFuzzer would.
  std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
  target(input.empty() ? nullptr : input.data(), input.size());
  return true;
}

void print_targets(std::FILE* out) {
  for (const auto& entry : fuzz_targets()) std::fprintf(out, "%s\n", entry.first.c_str());
}

int usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s --list\n"
               "       %s <target> <file or directory>...\n",
               self, self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage(argv[0]);
  const std::string_view first = argv[1];
  if (first == "--list") {
    if (argc != 2) return usage(argv[0]);
    print_targets(stdout);
    return 0;
  }
  if (first.starts_with("-")) return usage(argv[0]);
  const auto found = fuzz_targets().find(first);
  if (found == fuzz_targets().end()) {
    std::fprintf(stderr, "unknown fuzz target %s; this executable holds:\n", argv[1]);
    print_targets(stderr);
    return 1;
  }
  const FuzzTarget target = found->second;
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("-")) return usage(argv[0]);
  }
  std::vector<std::filesystem::path> files;
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "%s: no seed inputs found\n", argv[1]);
    return 1;
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    if (!replay(target, f)) return 1;
  }
  std::printf("%s: replayed %zu inputs\n", argv[1], files.size());
  return 0;
}
