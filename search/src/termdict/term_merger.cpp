#include "search/src/termdict/term_merger.h"

#include <algorithm>
#include <bit>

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

void collect_alive_doc_addresses(std::span<const MergeInputDocs> inputs, std::vector<DocAddress>& out) {
  std::size_t live = 0;
  for (const MergeInputDocs& input : inputs) {
    if (!input.alive) {
      live += input.max_doc;
      continue;
    }
    for (const std::uint8_t byte : *input.alive) live += static_cast<std::size_t>(std::popcount(byte));
  }
  out.reserve(out.size() + live);
  for (std::uint32_t ord = 0; ord < inputs.size(); ++ord) {
    const MergeInputDocs& input = inputs[ord];
    if (!input.alive) {
      for (std::uint32_t doc = 0; doc < input.max_doc; ++doc) out.push_back({ord, doc});
      continue;
    }
    const std::span<const std::uint8_t> bits = *input.alive;
    const std::size_t bytes = std::min<std::size_t>(bits.size(), (std::size_t{input.max_doc} + 7) / 8);
    for (std::size_t b = 0; b < bytes; ++b) {
      // Lowest set bit first: ids come out increasing.
      for (unsigned set = bits[b]; set != 0; set &= set - 1) {
        const auto doc = static_cast<std::uint32_t>(8 * b + static_cast<std::size_t>(std::countr_zero(set)));
        if (doc < input.max_doc) out.push_back({ord, doc});
      }
    }
  }
}

}  // namespace sorvik
