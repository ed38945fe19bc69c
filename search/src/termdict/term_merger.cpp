#include "search/src/termdict/term_merger.h"

#include <algorithm>

namespace sorvik {

namespace {

std::vector<std::unique_ptr<OrderedKeyStream>> streams_of(const std::vector<TermDictionary>& dictionaries) {
  std::vector<std::unique_ptr<OrderedKeyStream>> streams;
  for (const auto& dictionary : dictionaries) streams.push_back(std::make_unique<FstKeyStream>(dictionary.fst()));
  return streams;
}

}  // namespace

TermMerger::TermMerger(std::vector<TermDictionary> dictionaries)
    : dictionaries_(std::move(dictionaries)), union_(streams_of(dictionaries_)) {}

std::expected<bool, IoError> TermMerger::advance() {
  auto more = union_.next();
  if (!more) return std::unexpected(fst_error_as_io_error(more.error()));
  if (!*more) return false;
  const auto key = union_.key();
  key_.assign(key.begin(), key.end());
  segments_.clear();
  for (const StreamOutput& o : union_.outputs()) {
    segments_.push_back({static_cast<std::uint32_t>(o.index), o.output});
  }
  std::stable_sort(segments_.begin(), segments_.end(),
                   [](const SegmentTermOrdinal& a, const SegmentTermOrdinal& b) { return a.segment < b.segment; });
  return true;
}

}  // namespace sorvik
