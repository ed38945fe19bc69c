// The trailer of every index file written through the managed directory.
//
//   file        := body footer_json footer_len magic
//   body        := n bytes, the file's own format
//   footer_json := L bytes, compact UTF-8 JSON:
//                  {"version":{"major":M,"minor":m,"patch":p,
//                   "index_format_version":F},"crc":C}
//   footer_len  := u32 LE, L (at most 50,000)
//   magic       := u32 LE, 1337 (bytes 39 05 00 00)
//
// C is the CRC-32 (zlib / IEEE 802.3) of the body alone. Files written by
// atomic_write (meta.json, .managed.json) and lock files carry no footer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "search/common/file_slice.h"
#include "search/common/version.h"
#include "search/src/directory/directory.h"

namespace sorvik {

inline constexpr std::uint32_t kFooterMagic = 1337;
inline constexpr std::uint32_t kFooterMaxLen = 50000;

struct Footer {
  Version version;
  std::uint32_t crc = 0;

  std::string to_json() const;
  // Splits the footer off a file: (footer, body) or an I/O error of kind
  // UnexpectedEof or InvalidData. Reads only the file's last 8 + L bytes.
  static std::expected<std::pair<Footer, FileSlice>, IoError> read_from_file(const FileSlice& file);
  // Index formats 4 to 7 are readable; major/minor/patch are not compared.
  std::optional<FormatIncompatibility> is_compatible() const;

  friend bool operator==(const Footer&, const Footer&) = default;
};

// Parses the footer JSON; errors carry the reader's message and position.
std::expected<Footer, IoError> parse_footer_json(std::string_view text);

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// Passes bytes to the file and sums them; finalize appends the footer and
// then finalizes the file.
class FooterWriter final : public FinalizableWrite {
 public:
  explicit FooterWriter(std::unique_ptr<FinalizableWrite> inner) : inner_(std::move(inner)) {}
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override;
  IoResult flush() override;
  IoResult finalize() override;

 private:
  std::unique_ptr<FinalizableWrite> inner_;  // null after finalize
  std::uint32_t crc_ = 0;
};

}  // namespace sorvik
