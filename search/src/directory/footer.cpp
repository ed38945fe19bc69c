/*
 * Reads and writes the footer that ends each index file. FooterWriter passes body bytes to an
 * inner writer and keeps a running CRC-32 of exactly the bytes that writer accepted. On finalize
 * it appends the compact JSON footer, the JSON's length and the magic word, and only then
 * finalizes the inner writer. Footer::read_from_file works the other way: it reads the last 8
 * bytes, checks the magic and the length, parses the JSON through parse_footer_json and
 * read_version, and returns the body slice. is_compatible then decides from the format version
 * alone.
 */
#include "search/src/directory/footer.h"

#include <zlib.h>

#include <cstring>

#include "base/panic.h"
#include "search/common/coding.h"
#include "search/common/json_record.h"

namespace sorvik {

namespace {

// The version may be an object or a four-element sequence. The fields are read in the order major,
// minor, patch, index_format_version, and the first one that is missing or not a u32 ends the read
// with its error.
JsonRead<Version> read_version(const orvel::base::JsonValue& v) {
  auto rec = JsonRecord::read(v, "struct Version", {"major", "minor", "patch", "index_format_version"},
                              RecordForm::ObjectOrSequence);
  if (!rec) return std::unexpected(rec.error());
  Version out;
  std::uint32_t* targets[] = {&out.major, &out.minor, &out.patch, &out.index_format_version};
  // keys must stay in the same order as targets: entry i names the field that fills targets[i].
  const char* keys[] = {"major", "minor", "patch", "index_format_version"};
  for (int i = 0; i < 4; ++i) {
    auto field = rec->require(keys[i]);
    if (!field) return std::unexpected(field.error());
    auto n = json_u32(**field);
    if (!n) return std::unexpected(n.error());
    *targets[i] = *n;
  }
  return out;
}

}  // namespace

// Continues a running CRC-32 from crc. Passing 0 starts a new sum, and an empty span returns crc
// unchanged.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  // zlib takes lengths as uInt; feed large spans in pieces.
  while (!bytes.empty()) {
    // Each piece is at most 2^30 bytes, so it fits zlib's uInt. A 3 GiB span is summed in three 1
    // GiB calls and gives the same CRC as one call over the whole span.
    const std::size_t n = bytes.size() > (1u << 30) ? (1u << 30) : bytes.size();
    crc = static_cast<std::uint32_t>(::crc32(crc, bytes.data(), static_cast<uInt>(n)));
    bytes = bytes.subspan(n);
  }
  return crc;
}

std::string Footer::to_json() const {
  return "{\"version\":" + version_to_compact_json(version) + ",\"crc\":" + std::to_string(crc) + "}";
}

std::expected<Footer, IoError> parse_footer_json(std::string_view text) {
  // A reader message that begins "EOF while parsing" marks truncated JSON and becomes
  // UnexpectedEof. Every other parse or field error becomes InvalidData. Both keep the reader's
  // text.
  auto fail = [](const JsonReadError& e) {
    const bool eof = e.message.starts_with("EOF while parsing");
    return std::unexpected(IoError(eof ? IoErrorKind::UnexpectedEof : IoErrorKind::InvalidData, e.to_string()));
  };
  auto parsed = parse_json_for_records(text);
  if (!parsed) return fail(parsed.error());
  auto rec = JsonRecord::read(*parsed, "struct Footer", {"version", "crc"}, RecordForm::ObjectOrSequence);
  if (!rec) return fail(rec.error());
  auto version_value = rec->require("version");
  if (!version_value) return fail(version_value.error());
  auto crc_value = rec->require("crc");
  if (!crc_value) return fail(crc_value.error());
  auto version = read_version(**version_value);
  if (!version) return fail(version.error());
  auto crc = json_u32(**crc_value);
  if (!crc) return fail(crc.error());
  return Footer{*version, *crc};
}

std::expected<std::pair<Footer, FileSlice>, IoError> Footer::read_from_file(const FileSlice& file) {
  const std::size_t len = file.len();
  // Files of 0 to 3 bytes and files of 4 to 7 bytes get separate messages. Both are UnexpectedEof,
  // because neither holds a full trailer.
  if (len < 4) {
    return std::unexpected(IoError(IoErrorKind::UnexpectedEof,
                                   "File corrupted. The file is smaller than 4 bytes (len=" +
                                       std::to_string(len) + ")."));
  }
  if (len < 8) {
    return std::unexpected(IoError(IoErrorKind::UnexpectedEof,
                                   "File corrupted. The file is smaller than the 8 bytes of its footer trailer (len=" +
                                       std::to_string(len) + ")."));
  }
  auto trailer = file.slice_from_end(8).read_bytes();
  if (!trailer) return std::unexpected(trailer.error());
  if (trailer->len() != 8) return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  const std::uint32_t footer_len = read_u32_le(trailer->data());
  const std::uint32_t magic = read_u32_le(trailer->data() + 4);
  if (magic != kFooterMagic) {
    return std::unexpected(IoError(
        IoErrorKind::InvalidData,
        "Footer magic byte mismatch. File corrupted or index was created using old an sorvik version which is "
        "not supported anymore. Please use sorvik 0.15 or above to recreate the index."));
  }
  // The length is bounded before any slicing, so a corrupt trailer cannot make the reader take up
  // to 4 GiB as JSON.
  if (footer_len > kFooterMaxLen) {
    return std::unexpected(IoError(IoErrorKind::InvalidData,
                                   "Footer seems invalid as it suggests a footer len of " +
                                       std::to_string(footer_len) +
                                       ". File is corrupted, or the index was created with a different & old "
                                       "version of sorvik."));
  }
  // Computed in 64 bits. For example, a 120-byte file with footer_len 60 needs 68 bytes, which
  // leaves a 52-byte body.
  const std::uint64_t needed = static_cast<std::uint64_t>(footer_len) + 8;
  if (len < needed) {
    return std::unexpected(IoError(IoErrorKind::UnexpectedEof,
                                   "File corrupted. The file is smaller than it's footer bytes (len=" +
                                       std::to_string(needed) + ")."));
  }
  // rest begins at the JSON, so its first footer_len bytes are the JSON and its last 8 bytes are
  // the trailer. The CRC is parsed here but is not compared with the body.
  auto [body, rest] = file.split_from_end(static_cast<std::size_t>(needed));
  auto json_bytes = rest.read_bytes_slice(0, footer_len);
  if (!json_bytes) return std::unexpected(json_bytes.error());
  auto footer = parse_footer_json(json_bytes->as_string_view());
  if (!footer) return std::unexpected(footer.error());
  return std::make_pair(*footer, body);
}

std::optional<FormatIncompatibility> Footer::is_compatible() const {
  const std::uint32_t f = version.index_format_version;
  // Only index_format_version is checked. Any value in the inclusive range from the oldest
  // supported format to the current one is accepted.
  if (f >= kIndexFormatOldestSupported && f <= kIndexFormatVersion) return std::nullopt;
  return FormatIncompatibility{version_constant(), version};
}

std::expected<std::size_t, IoError> FooterWriter::write(std::span<const std::uint8_t> bytes) {
  if (!inner_) orvel::base::panic("write after finalize");
  auto n = inner_->write(bytes);
  // Only the *n bytes the inner writer accepted are summed. A short write followed by a retry of
  // the rest therefore counts each byte once, and a failed write leaves the CRC unchanged.
  if (n) crc_ = crc32_update(crc_, bytes.first(*n));
  return n;
}

IoResult FooterWriter::flush() {
  if (!inner_) orvel::base::panic("flush after finalize");
  return inner_->flush();
}

IoResult FooterWriter::finalize() {
  if (!inner_) orvel::base::panic("footer writer finalized twice");
  // inner_ is emptied before anything is written, so a second finalize panics even if writing the
  // footer failed.
  std::unique_ptr<FinalizableWrite> inner = std::move(inner_);
  const Footer footer{version_constant(), crc_};
  const std::string json = footer.to_json();
  std::uint8_t trailer[8];
  // The length covers the JSON alone, not the 8-byte trailer, which matches what read_from_file
  // adds back.
  put_u32_le(trailer, static_cast<std::uint32_t>(json.size()));
  put_u32_le(trailer + 4, kFooterMagic);
  if (auto r = inner->write_all({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()}); !r) return r;
  if (auto r = inner->write_all(trailer); !r) return r;
  // The inner finalize runs only after the JSON and the trailer were both written in full.
  return inner->finalize();
}

}  // namespace sorvik
