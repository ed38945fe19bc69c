// The slot's concurrency test alone, for a ThreadSanitizer build.
#include <cstdio>

#include "base/tests/slot_stress.h"

int main() {
  for (int round = 0; round < 5; ++round) {
    const std::string fault = orvel::base::testing::run_slot_stress(4, 2000);
    if (!fault.empty()) {
      std::fprintf(stderr, "%s\n", fault.c_str());
      return 1;
    }
  }
  return 0;
}
