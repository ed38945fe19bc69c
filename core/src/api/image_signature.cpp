/*
 * Recognises an image by matching its leading bytes against an ordered table of signatures.
 * sniff_image_kind walks kSignatures from the top and returns the kind of the first test that
 * accepts, so order decides overlaps: cr2 is tried before tiff because both begin with a TIFF
 * header, and heif is tried before avif because both read the same file type box. Each test checks
 * its own length first, so any buffer, even an empty one, can be passed safely to every test.
 */
#include "core/src/api/image_signature.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace orvel::core::api {
namespace {

using namespace std::string_view_literals;

bool starts(std::string_view b, std::string_view prefix) { return b.starts_with(prefix); }

// True only when all of `what` lies inside b at that offset; a short buffer gives false instead of
// a partial compare.
bool at(std::string_view b, std::size_t offset, std::string_view what) {
  return b.size() >= offset + what.size() && b.substr(offset, what.size()) == what;
}

bool tiff_header(std::string_view b) { return starts(b, "\x49\x49\x2A\x00"sv) || starts(b, "\x4D\x4D\x00\x2A"sv); }

// The brands of a file type box: the major one and the compatible ones
// that lie inside both the box and the bytes given.
template <typename Test>
bool any_brand(std::string_view b, Test test) {
  // The major brand is at bytes 8..11 and the minor version at 12..15 is skipped, so the
  // compatible brands start at offset 16.
  if (b.size() < 16 || !at(b, 4, "ftyp")) return false;
  if (test(b.substr(8, 4))) return true;
  // The box size is the big-endian u32 in the first four bytes.
  const std::uint32_t box = (std::uint32_t(std::uint8_t(b[0])) << 24) | (std::uint32_t(std::uint8_t(b[1])) << 16) |
                            (std::uint32_t(std::uint8_t(b[2])) << 8) | std::uint32_t(std::uint8_t(b[3]));
  // The scan stops at the smaller of the box size and the bytes given: a box size of 24 with 40
  // bytes scans offsets 16 and 20, and a box size below 20 scans none.
  const std::size_t end = std::min<std::size_t>(box, b.size());
  for (std::size_t off = 16; off + 4 <= end; off += 4) {
    if (test(b.substr(off, 4))) return true;
  }
  return false;
}

bool heif_brand(std::string_view brand) {
  static constexpr std::array kBrands = {"heic"sv, "heix"sv, "hevc"sv, "hevx"sv, "heim"sv,
                                         "heis"sv, "hevm"sv, "hevs"sv, "mif1"sv, "msf1"sv};
  return std::ranges::find(kBrands, brand) != kBrands.end();
}

bool avif_brand(std::string_view brand) { return brand == "avif" || brand == "avis"; }

bool autocad(std::string_view b) {
  // Both forms need six bytes, so a buffer holding exactly "MC0.0" (five bytes) is rejected.
  if (b.size() < 6) return false;
  if (starts(b, "MC0.0")) return true;
  if (!starts(b, "AC")) return false;
  // The version codes of the drawing format's releases.
  static constexpr std::array kVersions = {"1.2"sv,  "1.40"sv, "1.50"sv, "2.10"sv, "1001"sv, "1002"sv, "1003"sv,
                                           "1004"sv, "1005"sv, "1006"sv, "1009"sv, "1012"sv, "1014"sv, "1015"sv,
                                           "1018"sv, "1021"sv, "1024"sv, "1027"sv, "1032"sv};
  const std::string_view rest = b.substr(2);
  // Each code is a prefix test on the text after "AC", so "AC1018" followed by anything matches.
  return std::ranges::any_of(kVersions, [&](std::string_view v) { return rest.starts_with(v); });
}

// A captureless lambda converts to the plain function pointer, which lets the table below be
// constexpr.
struct Signature {
  std::string_view kind;
  bool (*test)(std::string_view);
};

constexpr Signature kSignatures[] = {
    {"jpeg", [](std::string_view b) { return starts(b, "\xFF\xD8\xFF"sv); }},
    {"jpeg2000", [](std::string_view b) { return starts(b, "\x00\x00\x00\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A\x00"sv); }},
    {"png", [](std::string_view b) { return starts(b, "\x89\x50\x4E\x47"sv); }},
    {"gif", [](std::string_view b) { return starts(b, "GIF"sv); }},
    {"webp", [](std::string_view b) { return at(b, 8, "WEBP"); }},
    {"cr2", [](std::string_view b) { return b.size() >= 11 && tiff_header(b) && at(b, 8, "\x43\x52\x02"sv); }},
    {"tiff", [](std::string_view b) { return b.size() >= 10 && tiff_header(b) && b[8] != 0x43 && b[9] != 0x52; }},
    {"bmp", [](std::string_view b) { return starts(b, "BM"sv); }},
    {"jxr", [](std::string_view b) { return starts(b, "\x49\x49\xBC"sv); }},
    {"psd", [](std::string_view b) { return starts(b, "8BPS"sv); }},
    {"ico", [](std::string_view b) { return starts(b, "\x00\x00\x01\x00"sv); }},
    {"heif", [](std::string_view b) { return any_brand(b, heif_brand); }},
    {"avif", [](std::string_view b) { return any_brand(b, avif_brand); }},
    {"jxl",
     [](std::string_view b) {
       return (b.size() > 2 && starts(b, "\xFF\x0A"sv)) ||
              (b.size() > 12 && starts(b, "\x00\x00\x00\x0C\x4A\x58\x4C\x20\x0D\x0A\x87\x0A"sv));
     }},
    {"ora",
     [](std::string_view b) { return b.size() >= 58 && starts(b, "PK\x03\x04"sv) && at(b, 30, "mimetypeimage/openraster"); }},
    {"djvu", [](std::string_view b) { return b.size() >= 15 && starts(b, "AT&TFORM"sv) && at(b, 12, "DJV"); }},
    {"dwg", autocad},
};

}  // namespace

// The returned view points at a string literal, so it stays valid for the whole program; when no
// test matches, including for empty input, the result is nullopt.
std::optional<std::string_view> sniff_image_kind(std::string_view bytes) {
  for (const auto& s : kSignatures) {
    if (s.test(bytes)) return s.kind;
  }
  return std::nullopt;
}

}  // namespace orvel::core::api
