/*
 * Reads and writes a file that packs one section per (field, index) and ends with a table locating
 * each section. CompositeFileWriter records each section's start as the handle's byte count when
 * the section begins, then close() appends the delta-coded table and its length.
 * CompositeFile::open reads that tail back, checks every offset against the data, and builds a map
 * from address to byte range. open_read then looks an address up and slices the data.
 */
#include "search/src/directory/composite_file.h"

#include "base/panic.h"
#include "search/common/coding.h"
#include "search/common/vint.h"

namespace sorvik {

namespace {

IoError corrupt(std::string what) { return IoError(IoErrorKind::InvalidData, "Corrupted composite file: " + what); }
IoError cut() { return IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }

}  // namespace

CompositeFile CompositeFile::empty() { return CompositeFile(FileSlice::empty(), {}); }

std::expected<CompositeFile, IoError> CompositeFile::open(const FileSlice& file) {
  // The trailing u32 table length needs four bytes; a shorter file reads as cut, not corrupt.
  if (file.len() < 4) return std::unexpected(cut());
  auto [rest, len_slice] = file.split_from_end(4);
  auto len_bytes = len_slice.read_bytes();
  if (!len_bytes) return std::unexpected(len_bytes.error());
  if (len_bytes->len() != 4) return std::unexpected(cut());
  const std::uint32_t table_len = read_u32_le(len_bytes->data());
  if (table_len > rest.len()) return std::unexpected(corrupt("table length exceeds the file"));
  // After this split, `data` holds only the sections and `table_slice` holds the count and
  // entries.
  auto [data, table_slice] = rest.split_from_end(table_len);
  auto table = table_slice.read_bytes();
  if (!table) return std::unexpected(table.error());
  std::span<const std::uint8_t> in = table->as_slice();

  auto count = vint_read_u64(&in);
  if (!count) return std::unexpected(count.error());
  // Every entry takes at least six bytes: no count can claim more.
  if (*count > in.size() / 6) return std::unexpected(corrupt("section count exceeds the table"));

  const std::uint64_t table_start = data.len();
  std::vector<std::pair<FileAddr, std::uint64_t>> entries;
  entries.reserve(static_cast<std::size_t>(*count));
  std::uint64_t offset = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto delta = vint_read_u64(&in);
    if (!delta) return std::unexpected(delta.error());
    // Comparing against the room left keeps offset + delta within the data without overflowing,
    // and offsets never decrease because deltas are unsigned.
    if (*delta > table_start - offset) return std::unexpected(corrupt("section offset beyond the data"));
    offset += *delta;
    if (in.size() < 4) return std::unexpected(cut());
    const std::uint32_t field = read_u32_le(in.data());
    in = in.subspan(4);
    auto idx = vint_read_u64(&in);
    if (!idx) return std::unexpected(idx.error());
    entries.emplace_back(FileAddr{Field{field}, *idx}, offset);
  }
  std::map<FileAddr, std::pair<std::size_t, std::size_t>> offsets;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A section ends where the next begins, the last where the table begins. Example: sections of
    // 10 and 5 bytes give deltas 0 and 10 and table_start 15, so the ranges are [0,10) and
    // [10,15).
    const std::uint64_t end = i + 1 < entries.size() ? entries[i + 1].second : table_start;
    // A repeated address would make one section unreachable, so the whole file is rejected.
    if (!offsets.emplace(entries[i].first, std::make_pair(entries[i].second, end)).second) {
      return std::unexpected(corrupt("a section is listed twice"));
    }
  }
  return CompositeFile(data, std::move(offsets));
}

std::optional<FileSlice> CompositeFile::open_read(Field field, std::uint64_t idx) const {
  auto it = offsets_.find(FileAddr{field, idx});
  if (it == offsets_.end()) return std::nullopt;
  return data_.slice(it->second.first, it->second.second);
}

WriteHandle& CompositeFileWriter::for_field_with_idx(Field field, std::uint64_t idx) {
  const FileAddr addr{field, idx};
  // A linear scan over the sections written so far; a reused address is a fatal check.
  for (const auto& [used, offset] : sections_) {
    ORVEL_CHECK_MSG(used != addr, "assertion failed: !self.offsets.iter().any(|el| el.0 == file_addr)");
  }
  // The handle's byte count is where this section's first byte will land, because sections are
  // written back to back.
  sections_.emplace_back(addr, file_.written_bytes());
  return file_;
}

IoResult CompositeFileWriter::write_section(Field field, std::span<const std::uint8_t> bytes) {
  return for_field(field).write(bytes);
}

IoResult CompositeFileWriter::close() && {
  const std::uint64_t table_start = file_.written_bytes();
  std::vector<std::uint8_t> table;
  vint_encode_u64(sections_.size(), table);
  std::uint64_t previous = 0;
  for (const auto& [addr, offset] : sections_) {
    // sections_ is in write order, so each offset is at least the previous one and the delta
    // cannot go negative.
    vint_encode_u64(offset - previous, table);
    previous = offset;
    append_u32_le(table, addr.field.id);
    vint_encode_u64(addr.idx, table);
  }
  // Nothing is written between table_start and here, so this is the size of the count and entries,
  // excluding the length field appended next.
  const auto table_len = static_cast<std::uint32_t>(file_.written_bytes() - table_start + table.size());
  append_u32_le(table, table_len);
  if (auto r = file_.write(table); !r) return r;
  return std::move(file_).finalize();
}

}  // namespace sorvik
