// A fuzz target for the replay driver's own tests
// (scripts/tests/test_fuzz_replay.py), built into base's replay executable
// and never fuzzed: it prints each input it is given as "input <size>
// <bytes>" and faults on demand, "abort" by aborting and "overread" by
// reading one byte past the input's end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/testing/fuzz_target.h"

ORVEL_FUZZ_TARGET(fuzz_replay_probe) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::printf("input %zu ", size);
  if (!input.empty()) std::fwrite(input.data(), 1, input.size(), stdout);
  std::printf("\n");
  std::fflush(stdout);
  if (input == "abort") std::abort();
  if (input == "overread") {
    const volatile std::uint8_t past = data[size];
    (void)past;
  }
  return 0;
}
