// orvel-core: the local service the front end starts as a child process.
#include <cstdio>
#include <string_view>

#include "base/log.h"
#include "base/panic.h"

namespace {

constexpr std::string_view kVersionLine = "orvel-core 0.1.49\n";

// Any argument equal to -v or --version, in any position, wins over every other argument.
bool wants_version(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "-v" || arg == "--version") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (wants_version(argc, argv)) {
    // The version line is written before logging is set up, so it is the only output.
    std::fwrite(kVersionLine.data(), 1, kVersionLine.size(), stdout);
    return 0;
  }
  orvel::base::init_logging();
  orvel::base::install_panic_hook();
  orvel::base::log_info("orvel_core", "服务启动中...", {{"version", "0.1.49"}});
  return 0;
}
