// The entry point of a fuzz target. A fuzz source declares it as
//
//   ORVEL_FUZZ_TARGET(fuzz_sorvik_footer) {
//     ...  // reads `data` and `size`
//     return 0;
//   }
//
// under the name orvel_add_fuzzer gives the target. In the fuzz build that
// is libFuzzer's entry point, one target to an executable. The test build
// links all the fuzz targets of a folder into one replay executable (one
// compile unit and one link instead of one each), so there the body becomes
// a function of its own, registered under the name, which the replay driver
// (base/testing/fuzz_replay_main.cpp) looks up from its command line. The
// fuzz sources are compiled into that executable itself, never into a
// library, so that the linker cannot drop a registration.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvel::base::testing {

using FuzzTarget = int (*)(const std::uint8_t* data, std::size_t size);

// Adds a target to the replay driver's table. Returns true, so that it can
// initialise a static; a name registered twice ends the process.
bool register_fuzz_target(const char* name, FuzzTarget target);

}  // namespace orvel::base::testing

#ifdef ORVEL_FUZZ_REPLAY
// The folder's fuzz sources share one unit here: the names are per target,
// and a target name used twice in a folder is a redefinition.
#define ORVEL_FUZZ_TARGET(name)                                                                      \
  static int orvel_fuzz_target_##name(const std::uint8_t* data, std::size_t size);                  \
  [[maybe_unused]] static const bool orvel_fuzz_target_registered_##name =                           \
      ::orvel::base::testing::register_fuzz_target(#name, &orvel_fuzz_target_##name);                \
  static int orvel_fuzz_target_##name(const std::uint8_t* data, std::size_t size)
#else
#define ORVEL_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#endif
