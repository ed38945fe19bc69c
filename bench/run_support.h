// Small helpers the benchmarks' set-up code shares.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvel::bench {

// Set-up that cannot go on ends the benchmark with its reason.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace orvel::bench
