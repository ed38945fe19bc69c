// The engine version written into the footer of every index file.
#pragma once

#include <cstdint>
#include <string>

namespace sorvik {

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::uint32_t index_format_version = 0;
  friend bool operator==(const Version&, const Version&) = default;
};

// major 0, minor 26, patch 2, index format 7.
const Version& version_constant();

inline constexpr std::uint32_t kIndexFormatOldestSupported = 4;
inline constexpr std::uint32_t kIndexFormatVersion = 7;

// {"major":0,"minor":26,"patch":2,"index_format_version":7}
std::string version_to_compact_json(const Version& v);

// A failed index-format check: this engine's version and the file's.
struct FormatIncompatibility {
  Version library_version;
  Version index_version;
  // "Library version: 7, index version: 3. Change sorvik to a version
  // compatible with index format 3 (e.g. 0.14.x) and rebuild your project."
  std::string display() const;
  friend bool operator==(const FormatIncompatibility&, const FormatIncompatibility&) = default;
};

}  // namespace sorvik
