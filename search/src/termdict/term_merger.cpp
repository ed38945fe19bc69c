/*
 * Merges the term dictionaries of several segments. One key stream per dictionary's FST feeds a
 * union stream, and each advance copies the next key and gathers the (segment, ordinal) pairs of
 * the dictionaries holding it. collect_alive_doc_addresses lists the live documents of the merge
 * inputs, input by input.
 */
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
  // The sort gives the holders in segment order whatever order the union reports its outputs in,
  // which matching_segments promises.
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
    live += input.alive->len();
  }
  // The reserve is only a size hint; the loop below decides what is appended.
  out.reserve(out.size() + live);
  for (std::uint32_t ord = 0; ord < inputs.size(); ++ord) {
    const MergeInputDocs& input = inputs[ord];
    if (!input.alive) {
      for (std::uint32_t doc = 0; doc < input.max_doc; ++doc) out.push_back({ord, doc});
      continue;
    }
    for (const std::uint32_t doc : input.alive->members()) {
      // Alive bits at or past max_doc are skipped as deleted.
      if (doc < input.max_doc) out.push_back({ord, doc});
    }
  }
}

}  // namespace sorvik
