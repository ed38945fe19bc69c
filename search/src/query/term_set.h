// What a term-set query needs of the postings layer: per field, the wanted
// values as an automaton over an in-memory transducer of its own, and,
// per segment, the documents of the terms that an automaton accepts.
//
// Walking a field's term dictionary with the set's automaton intersects
// the two transducers in one ordered pass: only prefixes that both share
// are entered, so a long list costs no separate lookup per term.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "search/automaton/term_set_automaton.h"
#include "search/automaton/term_streamer.h"
#include "search/common/bit_set.h"
#include "search/common/doc_address.h"
#include "search/common/field.h"
#include "search/common/io_error.h"
#include "search/src/error.h"
#include "search/src/postings/score_explanation.h"
#include "search/src/postings/segment_postings.h"
#include "search/src/schema/schema.h"
#include "search/src/schema/term.h"

namespace sorvik {

// One field's set; the automaton is shared by the walks of all segments.
struct FieldTermSet {
  Field field;
  std::shared_ptr<const TermSetAutomaton> automaton;
};

// Groups the terms by field (in increasing field number) and builds each
// field's set on the terms' value bytes, the bytes after the type code on
// which the field's dictionary is keyed. The values are sorted and cleared
// of duplicates here, on the bytes the set compares, so a list mixing
// value types in one field builds too. A field that is not indexed is the
// SchemaError "Field \"<name>\" is not indexed.".
EngineResult<std::vector<FieldTermSet>> build_term_set_automata(std::span<const Term> terms, const Schema& schema);

// The documents (below docs.max_value()) of every term of the field's
// dictionary that the automaton accepts between the bounds, read without
// frequencies, added to docs; with a limit, of that many terms at most
// (the first ones in key order). A damaged dictionary or postings list, or
// a document at or past max_value, is InvalidData.
template <Automaton A>
std::expected<void, IoError> collect_automaton_docs(const FieldIndexReader& field, const A& automaton,
                                                    FstBound lower, FstBound upper, BitSet& docs,
                                                    std::optional<std::uint64_t> limit = std::nullopt) {
  const std::uint32_t max_doc = docs.max_value();
  auto walk = TermStreamer<A>::start(field.terms().fst(), automaton, std::move(lower), std::move(upper));
  if (!walk) return std::unexpected(fst_error_as_io_error(walk.error()));
  for (std::uint64_t visited = 0;; ++visited) {
    if (limit && visited >= *limit) break;
    auto more = walk->next();
    if (!more) return std::unexpected(fst_error_as_io_error(more.error()));
    if (!*more) break;
    auto info = field.terms().term_info_at(walk->output());
    if (!info) return std::unexpected(info.error());
    auto block = field.block_postings_for_term_info(*info, RecordOption::Basic);
    if (!block) return std::unexpected(block.error());
    for (auto block_docs = block->docs(); !block_docs.empty(); block->advance(), block_docs = block->docs()) {
      for (const std::uint32_t doc : block_docs) {
        if (doc >= max_doc) {
          return std::unexpected(IoError(IoErrorKind::InvalidData, "Corrupted postings: document beyond the segment"));
        }
        docs.insert(doc);
      }
    }
    if (block->error()) return std::unexpected(*block->error());
  }
  return {};
}

template <Automaton A>
std::expected<BitSet, IoError> automaton_docs(const FieldIndexReader& field, const A& automaton, FstBound lower,
                                              FstBound upper, std::uint32_t max_doc,
                                              std::optional<std::uint64_t> limit = std::nullopt) {
  BitSet docs(max_doc);
  auto done = collect_automaton_docs(field, automaton, std::move(lower), std::move(upper), docs, limit);
  if (!done) return std::unexpected(done.error());
  return docs;
}

// The documents of one segment whose term in the set's field is a member:
// the whole dictionary walked with the set's automaton.
inline std::expected<BitSet, IoError> term_set_docs(const FieldIndexReader& field, const TermSetAutomaton& set,
                                                    std::uint32_t max_doc) {
  return automaton_docs(field, set, FstBound::unbounded(), FstBound::unbounded(), max_doc);
}

class SegmentReader;
class Searcher;

// The live documents of one segment that hold a term of any of the sets
// in its field. Errors of opening a field or reading its postings are
// answered unchanged.
EngineResult<std::uint32_t> count_term_set_matches(std::span<const FieldTermSet> sets, const SegmentReader& segment);

// Counts a term-set query over a searcher: the sets are built once (with
// the searcher's schema), then every segment in order adds its matches.
// The first error ends the count; no partial count is answered.
EngineResult<std::uint64_t> count_term_set_matches(std::span<const Term> terms, const Searcher& searcher);

// Explains one document for a term-set query, which never scores: the
// sets are built as for counting, then the document's segment alone is
// read. A document holding a term of a set (deleted or not: explaining
// looks at matching only) is "BooleanQuery with no scoring" with value 1;
// any other is the InvalidArgument "Document #(<doc>) does not match".
// requires: the address's segment is one of the searcher's (fatal check).
EngineResult<ScoreExplanation> explain_term_set_match(std::span<const Term> terms, const Searcher& searcher,
                                                      DocAddress address);

}  // namespace sorvik
