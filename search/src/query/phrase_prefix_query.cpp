/*
 * Matches a phrase whose last term is only a prefix. PhrasePrefixQuery sorts its terms by position
 * and splits off the last one as the prefix; weight uses PrefixTermsWeight when no phrase term is
 * left, and otherwise PhrasePrefixWeight with BM25 over the phrase terms when scoring is enabled.
 * Per segment, expand_prefix opens the postings, with positions, of at most max_expansions terms
 * that begin with the prefix. PhrasePrefixScorer walks the phrase part and keeps only the
 * documents where some expanded term has positions in common with the phrase's end positions.
 */
#include "search/src/query/phrase_prefix_query.h"

#include <algorithm>

#include "base/panic.h"
#include "search/automaton/term_streamer.h"
#include "search/src/index/segment_reader.h"
#include "search/src/query/const_scorer.h"
#include "search/src/query/constant_queries.h"
#include "search/src/query/empty_scorer.h"
#include "search/src/query/logical_ast.h"
#include "search/src/query/union_scorers.h"

namespace sorvik {

namespace {

class PhrasePrefixScorer final : public Scorer {
 public:
  // phrase: the phrase part when it has two terms or more; otherwise
  // single, the one phrase term's postings already shifted.
  PhrasePrefixScorer(std::unique_ptr<PhraseScorer> phrase, std::unique_ptr<PositionedPostings> single,
                     std::optional<FieldNormReader> single_norms, std::vector<std::unique_ptr<PositionedPostings>> suffixes)
      : phrase_(std::move(phrase)),
        single_(std::move(single)),
        single_norms_(std::move(single_norms)),
        suffixes_(std::move(suffixes)) {
    // The scorer starts on the first document whose phrase part is followed by a matching suffix,
    // or on TERMINATED.
    settle(part().doc());
  }

  DocId advance() override { return settle(part().advance()); }
  DocId seek(DocId target) override {
    // A target at or before the current document leaves the scorer where it is.
    if (target <= doc()) return doc();
    return settle(part().seek(target));
  }
  DocId doc() const override { return part().doc(); }
  std::uint32_t size_hint() const override { return part().size_hint(); }
  std::uint64_t cost() const override { return part().cost(); }
  const IoError* error() const override {
    if (error_) return &*error_;
    if (const IoError* e = part().error()) return e;
    for (const auto& s : suffixes_) {
      if (const IoError* e = s->error()) return e;
    }
    return nullptr;
  }
  // Without a PhraseScorer there is no BM25 here, and every match scores 1.
  Score score() override { return phrase_ ? phrase_->score() : 1.0F; }

  // In the one-term case the count is the number of common positions summed over all suffixes for
  // the current document.
  std::uint32_t phrase_count() const { return phrase_ ? phrase_->phrase_count() : suffix_matches_; }
  std::uint8_t fieldnorm_id() const {
    if (phrase_) return phrase_->fieldnorm_id();
    // Falls back to 1 when the single term's field norms were not opened.
    return single_norms_ ? single_norms_->fieldnorm_id(doc()) : 1;
  }

 private:
  DocCursor& part() { return phrase_ ? static_cast<DocCursor&>(*phrase_) : *single_; }
  const DocCursor& part() const { return phrase_ ? static_cast<const DocCursor&>(*phrase_) : *single_; }

  // Only the first error is kept; parking the part on TERMINATED ends settle's loop, which then
  // reports TERMINATED.
  bool fail(const IoError& e) {
    if (!error_) error_ = e;
    part().seek(TERMINATED);
    return false;
  }

  bool prefix_match() {
    suffix_matches_ = 0;
    if (phrase_) {
      // The end positions of the exact phrase matches in the current document are what the suffix
      // positions are compared with.
      phrase_positions_ = phrase_->exact_end_positions();
    } else if (auto ok = single_->positions(phrase_positions_); !ok) {
      return fail(ok.error());
    }
    // With no phrase position, no suffix can match, so the suffix postings are not read.
    if (phrase_positions_.empty()) return false;
    const DocId d = doc();
    for (auto& s : suffixes_) {
      // Suffix cursors only move forward and documents only increase, so a suffix already past d
      // cannot hold it and is skipped without seeking.
      if (s->doc() > d || s->seek(d) != d) continue;
      if (auto ok = s->positions(suffix_positions_); !ok) return fail(ok.error());
      suffix_matches_ += count_common_positions(phrase_positions_, suffix_positions_);
    }
    // One shared position with any expanded term is enough for the document to match.
    return suffix_matches_ > 0;
  }

  DocId settle(DocId d) {
    while (d != TERMINATED && !prefix_match()) d = part().advance();
    // After an error, TERMINATED is reported even when the part itself stopped elsewhere.
    return error_ ? TERMINATED : d;
  }

  std::unique_ptr<PhraseScorer> phrase_;
  std::unique_ptr<PositionedPostings> single_;
  std::optional<FieldNormReader> single_norms_;  // the single term's field, for explanations
  std::vector<std::unique_ptr<PositionedPostings>> suffixes_;
  std::vector<std::uint32_t> phrase_positions_, suffix_positions_;
  std::uint32_t suffix_matches_ = 0;
  std::optional<IoError> error_;
};

class PhrasePrefixWeight final : public Weight {
 public:
  PhrasePrefixWeight(std::vector<PhraseTerm> phrase_terms, PhraseTerm prefix, std::optional<Bm25Weight> similarity,
                     std::uint32_t max_expansions)
      : phrase_terms_(std::move(phrase_terms)),
        prefix_(std::move(prefix)),
        similarity_(std::move(similarity)),
        max_expansions_(max_expansions) {}

  EngineResult<std::unique_ptr<PhrasePrefixScorer>> prefix_scorer(const SegmentReader& segment, Score boost) const {
    // The constructor made every term share one field, so the first term's field serves all; the
    // last argument asks for norms only when BM25 will use them.
    auto norms = phrase_norms(segment, phrase_terms_.front().second.field(), similarity_.has_value());
    if (!norms) return std::unexpected(norms.error());
    auto postings = open_phrase_postings(segment, phrase_terms_);
    if (!postings) return std::unexpected(postings.error());
    // A null result means the phrase part cannot match in this segment; scorer turns the null
    // scorer into an EmptyScorer, explain into a does-not-match error.
    if (!*postings) return nullptr;
    auto suffix_postings = expand_prefix(segment, prefix_.second, max_expansions_);
    if (!suffix_postings) return std::unexpected(suffix_postings.error());
    // No term of the segment starts with the prefix, so nothing can match.
    if (suffix_postings->empty()) return nullptr;
    const std::uint32_t ps = prefix_.first;
    std::uint32_t max_position = ps;
    for (const auto& t : phrase_terms_) max_position = std::max(max_position, t.first);
    std::vector<std::unique_ptr<PositionedPostings>> suffixes;
    // Example: phrase terms at 0 and 1 with the prefix at 2 give max_position 2 and an offset of
    // 0.
    for (auto& p : *suffix_postings) suffixes.push_back(std::make_unique<PositionedPostings>(std::move(p), max_position - ps));
    std::unique_ptr<PhraseScorer> phrase;
    std::unique_ptr<PositionedPostings> single;
    std::optional<FieldNormReader> single_norms;
    if (phrase_terms_.size() >= 2) {
      std::optional<Bm25Weight> boosted;
      // The boost is folded into the BM25 weight, the way a BoostWeight passes it down to the
      // scorer.
      if (similarity_) boosted = similarity_->boost_by(boost);
      phrase = std::make_unique<PhraseScorer>(std::move(**postings), std::move(boosted), std::move(*norms), 0, 1);
    } else {
      // A one-term phrase has a single place, holding its position and the index of its postings.
      const auto [position, term] = (**postings).places.front();
      // Example: a term at 0 and the prefix at 1 shift the term's positions by 1; terms are
      // sorted, so ps is never below position.
      single = std::make_unique<PositionedPostings>(std::move((**postings).terms[term]), ps - position);
      single_norms = std::move(*norms);
    }
    return std::make_unique<PhrasePrefixScorer>(std::move(phrase), std::move(single), std::move(single_norms),
                                                std::move(suffixes));
  }

  EngineResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& segment, Score boost) const override {
    auto s = prefix_scorer(segment, boost);
    if (!s) return std::unexpected(s.error());
    if (!*s) return std::make_unique<EmptyScorer>();
    return std::move(*s);
  }

  EngineResult<ScoreExplanation> explain(const SegmentReader& segment, DocId doc) const override {
    // The scorer is rebuilt with boost 1 and moved to doc, so the explained score carries no
    // boost.
    auto s = prefix_scorer(segment, 1.0F);
    if (!s) return std::unexpected(s.error());
    if (!*s) return std::unexpected(does_not_match(doc));
    auto& scorer = **s;
    if (scorer.seek(doc) != doc) {
      // A seek can miss because of an I/O error; check_cursor reports that before the document is
      // called non-matching.
      if (auto ok = check_cursor(scorer); !ok) return std::unexpected(ok.error());
      return std::unexpected(does_not_match(doc));
    }
    ScoreExplanation out("Phrase Prefix Scorer", scorer.score());
    // The BM25 detail is built from the document's field norm id and its phrase count.
    if (similarity_) out.add_detail(similarity_->explain(scorer.fieldnorm_id(), scorer.phrase_count()));
    return out;
  }

 private:
  std::vector<PhraseTerm> phrase_terms_;
  PhraseTerm prefix_;
  std::optional<Bm25Weight> similarity_;
  std::uint32_t max_expansions_;
};

// A lone prefix: the documents of the expanded terms, the boost as score.
class PrefixTermsWeight final : public Weight {
 public:
  PrefixTermsWeight(Term prefix, std::uint32_t max_expansions)
      : prefix_(std::move(prefix)), max_expansions_(max_expansions) {}

  EngineResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& segment, Score boost) const override {
    auto postings = expand_prefix(segment, prefix_, max_expansions_);
    if (!postings) return std::unexpected(postings.error());
    if (postings->empty()) return std::make_unique<EmptyScorer>();
    std::vector<std::unique_ptr<Scorer>> children;
    // Each expanded term scores 1, and the union runs with the constant combiner; the outer
    // ConstScorer makes every match score exactly the boost.
    for (auto& p : *postings) children.push_back(std::make_unique<ConstScorer>(std::make_unique<SegmentPostings>(std::move(p)), 1.0F));
    return std::make_unique<ConstScorer>(
        std::make_unique<BufferedUnion>(std::move(children), ScoreCombiner::Constant, segment.num_docs()), boost);
  }

  EngineResult<ScoreExplanation> explain(const SegmentReader& segment, DocId doc) const override {
    auto s = scorer(segment, 1.0F);
    if (!s) return std::unexpected(s.error());
    if ((*s)->seek(doc) != doc) {
      if (auto ok = check_cursor(**s); !ok) return std::unexpected(ok.error());
      return std::unexpected(does_not_match(doc));
    }
    // explain builds the scorer with boost 1, so the explained score is always 1.
    return ScoreExplanation("RangeQuery", 1.0F);
  }

 private:
  Term prefix_;
  std::uint32_t max_expansions_;
};

}  // namespace

// Computes the smallest byte string above every string that starts with the prefix: trailing 0xFF
// bytes are dropped and the last remaining byte is incremented, e.g. {0x61, 0xFF} becomes {0x62}.
// A prefix made only of 0xFF bytes has no such bound and yields nullopt.
std::optional<std::vector<std::uint8_t>> prefix_end_bound(std::span<const std::uint8_t> prefix_value) {
  std::vector<std::uint8_t> end(prefix_value.begin(), prefix_value.end());
  while (!end.empty() && end.back() == 0xFF) end.pop_back();
  if (end.empty()) return std::nullopt;
  ++end.back();
  return end;
}

// Walks the field's term dictionary from the prefix, included, to prefix_end_bound, excluded, or
// to the end when there is no bound; every FST, dictionary or postings error is wrapped and
// returned.
EngineResult<std::vector<SegmentPostings>> expand_prefix(const SegmentReader& segment, const Term& prefix,
                                                         std::uint32_t max_expansions) {
  auto field = segment.field_index_reader(prefix.field());
  if (!field) return std::unexpected(field.error());
  const auto value = prefix.serialized_value_bytes();
  const auto end = prefix_end_bound(value);
  const AcceptAll all;
  auto walk = TermStreamer<AcceptAll>::start(
      (*field)->terms().fst(), all, FstBound::included(std::string_view(reinterpret_cast<const char*>(value.data()), value.size())),
      end ? FstBound::excluded(std::string_view(reinterpret_cast<const char*>(end->data()), end->size()))
          : FstBound::unbounded());
  if (!walk) return std::unexpected(wrap_io_error(fst_error_as_io_error(walk.error())));
  std::vector<SegmentPostings> out;
  // Only the first max_expansions terms in dictionary order are opened; a limit of 0 opens none,
  // and the caller then treats the prefix as matching nothing.
  while (out.size() < max_expansions) {
    auto more = walk->next();
    if (!more) return std::unexpected(wrap_io_error(fst_error_as_io_error(more.error())));
    if (!*more) break;
    auto info = (*field)->terms().term_info_at(walk->output());
    if (!info) return std::unexpected(wrap_io_error(info.error()));
    // Positions are needed because matching compares suffix positions with phrase positions.
    auto postings = (*field)->postings_for_term_info(*info, RecordOption::WithFreqsAndPositions);
    if (!postings) return std::unexpected(wrap_io_error(postings.error()));
    out.push_back(std::move(*postings));
  }
  return out;
}

// prefix_ gets a placeholder here, which is replaced below before the constructor returns.
PhrasePrefixQuery::PhrasePrefixQuery(std::vector<PhraseTerm> terms) : prefix_(0, Term::for_str(Field{0}, "")) {
  if (terms.empty()) orvel::base::panic("A phrase prefix query is required to have at least one term.");
  // The sort is stable, so among terms with the same position the one given last becomes the
  // prefix.
  std::stable_sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  field_ = terms.front().second.field();
  for (const auto& t : terms) {
    if (t.second.field() != field_) orvel::base::panic("All terms from a phrase query must belong to the same field");
  }
  // The highest-positioned term is the prefix; the ones before it form the phrase part, which may
  // be empty.
  prefix_ = std::move(terms.back());
  terms.pop_back();
  phrase_terms_ = std::move(terms);
}

std::string PhrasePrefixQuery::debug() const {
  return "PhrasePrefixQuery { field: " + field_.debug() + ", phrase_terms: " + phrase_terms_debug(phrase_terms_) +
         ", prefix: (" + std::to_string(prefix_.first) + ", " + term_debug_text(prefix_.second) +
         "), max_expansions: " + std::to_string(max_expansions_) + " }";
}

EngineResult<std::unique_ptr<Weight>> PhrasePrefixQuery::weight(const ScoringMode& mode) const {
  // A lone prefix skips the field check and BM25, so its matches score only the boost.
  if (phrase_terms_.empty()) return std::make_unique<PrefixTermsWeight>(prefix_.second, max_expansions_);
  if (auto ok = check_phrase_field(mode.schema(), field_); !ok) return std::unexpected(ok.error());
  std::optional<Bm25Weight> similarity;
  if (mode.is_scoring_enabled()) {
    std::vector<Term> terms;
    for (const auto& t : phrase_terms_) terms.push_back(t.second);
    // BM25 statistics come from the phrase terms alone; the expanded prefix terms do not
    // contribute.
    auto w = Bm25Weight::for_terms(*mode.statistics(), terms);
    if (!w) return std::unexpected(w.error());
    similarity = std::move(*w);
  }
  return std::make_unique<PhrasePrefixWeight>(phrase_terms_, prefix_, std::move(similarity), max_expansions_);
}

}  // namespace sorvik
