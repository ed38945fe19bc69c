// The desktop's proxy settings. On GNOME they live in the settings schema
// org.gnome.system.proxy, which we read by running the settings tool by its
// absolute path with a fixed list of arguments (nothing from outside goes
// into the command). We report the mode and the HTTP entry; the caller
// uses that host and port as an HTTP proxy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvel::core::api {

inline constexpr const char* kGsettingsPath = "/usr/bin/gsettings";

struct SystemProxy {
  bool manual = false;  // the desktop's proxy mode is "manual"
  std::string host;
  std::int64_t port = 0;
};

// Blocking: runs the settings tool (each run limited to a few seconds).
base::Result<SystemProxy> read_system_proxy();

// Reads one printed settings value: a quoted string ('...' or "...", with
// backslash escapes) or an integer. Exposed for tests.
base::Result<std::string> parse_settings_string(std::string_view printed);
base::Result<std::int64_t> parse_settings_integer(std::string_view printed);

}  // namespace orvel::core::api
