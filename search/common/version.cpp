/*
 * Supplies this engine's fixed version and renders a version as compact JSON, along with the
 * message shown when an index file's format does not match.
 */
#include "search/common/version.h"

namespace sorvik {

const Version& version_constant() {
  // This is a function-local static, built once on the first call; its format field comes from
  // kIndexFormatVersion.
  static const Version kVersion{0, 26, 2, kIndexFormatVersion};
  return kVersion;
}

std::string version_to_compact_json(const Version& v) {
  return "{\"major\":" + std::to_string(v.major) + ",\"minor\":" + std::to_string(v.minor) +
         ",\"patch\":" + std::to_string(v.patch) +
         ",\"index_format_version\":" + std::to_string(v.index_format_version) + "}";
}

// Only the index's major.minor is suggested, with x in place of the patch.
std::string FormatIncompatibility::display() const {
  return "Library version: " + std::to_string(library_version.index_format_version) +
         ", index version: " + std::to_string(index_version.index_format_version) +
         ". Change sorvik to a version compatible with index format " +
         std::to_string(index_version.index_format_version) + " (e.g. " +
         std::to_string(index_version.major) + "." + std::to_string(index_version.minor) +
         ".x) and rebuild your project.";
}

}  // namespace sorvik
