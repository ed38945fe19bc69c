/*
 * Collects a page of the best documents for a query, ranked either by score or by one fast field's
 * value. Each segment is collected on the searcher's executor into its own TopBuffer, sized by the
 * page's keep count. Its local documents are then paired with the segment's ordinal. All segments'
 * lists are pushed into one more buffer, and its best entries, after the offset is skipped, form
 * the page. The counted variants also count live matches and report whether the stop token ended a
 * walk, and by-score collection uses the buffer's threshold to prune or to skip scoring.
 */
#include "search/src/collector/top_docs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "base/panic.h"
#include "search/src/collector/top_buffer.h"

namespace sorvik {

namespace {

// The lowest finite score, handed out as a threshold when no threshold exists yet.
constexpr Score kLowestScore = std::numeric_limits<Score>::lowest();

// Higher first; a score that is not a number after every number.
struct ScoreOrder {
  int compare(Score a, Score b) const {
    const bool na = std::isnan(a);
    const bool nb = std::isnan(b);
    // A NaN ranks after any number and two NaNs tie, e.g. compare(NaN, 1.0) is 1 - 0 = 1.
    if (na || nb) return static_cast<int>(na) - static_cast<int>(nb);
    return a > b ? -1 : (a < b ? 1 : 0);
  }
};

// The asked direction; no value after every value.
struct FieldOrder {
  SortOrder order;
  int compare(const std::optional<std::uint64_t>& a, const std::optional<std::uint64_t>& b) const {
    // A missing value ranks after any present one in both directions, and two missing values tie.
    if (!a || !b) return static_cast<int>(!a) - static_cast<int>(!b);
    if (*a == *b) return 0;
    // Under Desc, 5 against 3 gives -1 (5 first); under Asc it gives 1.
    const bool a_first = order == SortOrder::Desc ? *a > *b : *a < *b;
    return a_first ? -1 : 1;
  }
};

// The entries a buffer can ever be offered bound its size: a keep count
// above them changes nothing but the allocation.
std::size_t bounded_keep(std::uint64_t keep, std::uint64_t can_arrive) {
  // The minimum is taken in 64 bits before the cast, and the floor of 1 meets TopBuffer's keep >=
  // 1 check. For example, a keep count of 1000000 over 500 documents keeps 500 and reserves 1000
  // entries.
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min(keep, can_arrive)));
}

using SegmentArg = std::pair<std::uint32_t, const SegmentReader*>;

std::vector<SegmentArg> segment_args(const Searcher& searcher) {
  std::vector<SegmentArg> args;
  const auto& readers = searcher.segment_readers();
  args.reserve(readers.size());
  // The ordinal is the reader's index in the searcher's list, later stored in each hit's
  // DocAddress.
  for (std::size_t i = 0; i < readers.size(); ++i) args.emplace_back(static_cast<std::uint32_t>(i), &readers[i]);
  return args;
}

// Pushes every entry of every list (in order) into one buffer and cuts the
// page out of its best.
template <class Hit, class Key, class Order, class KeyOf>
std::vector<Hit> merge_fruits(const TopDocs& top, const std::vector<std::vector<Hit>>& fruits, Order order,
                              KeyOf key_of) {
  std::uint64_t total = 0;
  for (const auto& fruit : fruits) total += fruit.size();
  // When the offset skips every hit, the page is empty and no buffer is built.
  if (top.offset() >= total) return {};
  // Keeping offset + limit entries and dropping the first offset leaves at most limit hits. With
  // limit 10, offset 20 and 25 hits, the keep of 30 is bounded to 25, and the page holds ranked
  // entries 20 to 24.
  TopBuffer<Key, DocAddress, Order> buffer(bounded_keep(top.keep_count(), total), std::move(order));
  for (const auto& fruit : fruits) {
    // Key ties are broken by the whole DocAddress, so the page does not depend on the order in
    // which the segments' lists arrive.
    for (const Hit& hit : fruit) buffer.push(key_of(hit), hit.address);
  }
  auto ranked = std::move(buffer).finish();
  std::vector<Hit> page;
  for (std::size_t i = static_cast<std::size_t>(top.offset()); i < ranked.size(); ++i) {
    page.push_back(Hit{ranked[i].key, ranked[i].doc});
  }
  return page;
}

// A segment's buffer as hits with their addresses (unsorted).
template <class Hit, class Buffer>
std::vector<Hit> addressed(Buffer&& buffer, std::uint32_t segment_ord) {
  std::vector<Hit> out;
  // Each local doc gets the segment ordinal to become a global address.
  for (auto& entry : std::move(buffer).finish()) out.push_back(Hit{entry.key, DocAddress{segment_ord, entry.doc}});
  return out;
}

// The segments' counted lists as one page and the sum of their counts.
template <class Hit, class Merge>
CountedPage<Hit> merge_counted(std::vector<CountedPage<Hit>>&& fruits, Merge merge) {
  std::uint64_t count = 0, scored = 0;
  bool stopped = false;
  std::vector<std::vector<Hit>> lists;
  lists.reserve(fruits.size());
  for (auto& fruit : fruits) {
    count += fruit.count;
    scored += fruit.scored;
    // One stopped segment marks the whole page as stopped, while the other segments' counts are
    // still summed.
    stopped = stopped || fruit.stopped;
    lists.push_back(std::move(fruit.hits));
  }
  return CountedPage<Hit>{merge(lists), count, stopped, scored};
}

// The scorer's matches into visit(doc, scorer) until its end, or until
// `stop` is requested (looked at before the first match and then every
// kStopCheckInterval matches). True when stopped.
template <class Visit>
EngineResult<bool> walk_until_stopped(Scorer& scorer, const std::stop_token& stop, Visit visit) {
  std::uint32_t until_look = 0;
  for (DocId doc = scorer.doc(); doc != TERMINATED; doc = scorer.advance()) {
    // The token is read on the 0th match and then every kStopCheckInterval matches (the Nth, 2Nth,
    // and so on), which keeps the check out of most iterations.
    if (until_look == 0) {
      if (stop.stop_requested()) return true;
      until_look = kStopCheckInterval;
    }
    --until_look;
    visit(doc, scorer);
  }
  // Once the scorer reaches its end, check_cursor turns any error it holds into the result; a
  // stopped walk returns before this check.
  if (auto ok = check_cursor(scorer); !ok) return std::unexpected(ok.error());
  return false;
}

// Every match of the segment, without scores: through the weight's own
// walk when nothing can stop it, else through its scorer (the same
// matches: a weight's walks only do faster what its scorer does). True
// when stopped.
template <class Visit>
EngineResult<bool> walk_unscored(const Weight& weight, const SegmentReader& segment, const std::stop_token& stop,
                                 Visit visit) {
  // A token that can never be stopped cannot interrupt, so the weight's batched walk is used and
  // the result is always false.
  if (!stop.stop_possible()) {
    auto walked = weight.for_each_no_score(segment, [&](std::span<const DocId> docs) {
      for (const DocId doc : docs) visit(doc);
    });
    if (!walked) return std::unexpected(walked.error());
    return false;
  }
  // A stop already requested returns before any scorer is built.
  if (stop.stop_requested()) return true;
  auto scorer = weight.scorer(segment, 1.0F);
  if (!scorer) return std::unexpected(scorer.error());
  return walk_until_stopped(**scorer, stop, [&](DocId doc, Scorer&) { visit(doc); });
}

}  // namespace

TopDocs::TopDocs(std::uint64_t limit, std::uint64_t offset) : limit_(limit), offset_(offset) {
  // requires: limit > 0, which with the saturating sum makes keep_count at least 1 whatever the
  // offset.
  ORVEL_CHECK_MSG(limit > 0, "Limit must be greater than 0");
}

std::uint64_t TopDocs::keep_count() const {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The sum saturates instead of wrapping: an offset of max - 5 with a limit of 10 gives max.
  return offset_ > max - limit_ ? max : offset_ + limit_;
}

EngineResult<std::vector<ScoredDoc>> TopDocs::collect_segment_by_score(const Weight& weight, std::uint32_t segment_ord,
                                                                       const SegmentReader& segment,
                                                                       std::uint64_t* scored) const {
  // An empty segment returns no hits without building a buffer or walking the weight.
  if (segment.max_doc() == 0) return std::vector<ScoredDoc>{};
  TopBuffer<Score, DocId, ScoreOrder> buffer(bounded_keep(keep_count(), segment.max_doc()), ScoreOrder{});
  const std::optional<BitSet>& alive = segment.alive_bitset();
  // Documents come in increasing order: one scoring the threshold's score
  // ranks after it, so the walk may skip every score up to it.
  auto current = [&buffer] {
    const auto& threshold = buffer.threshold();
    // A NaN threshold is replaced by the lowest score, because every number ranks before NaN and
    // so no score may be skipped against it.
    return threshold && !std::isnan(threshold->key) ? threshold->key : kLowestScore;
  };
  const PruningCallback offer([&](DocId doc, Score score) {
    // A deleted document is not pushed, but the current threshold is still returned to the walk.
    if (!alive || alive->contains(doc)) buffer.push(score, doc);
    return current();
  });
  // Until the buffer first overflows and sets a threshold, the value handed back stays at this
  // lowest score.
  auto walked = weight.for_each_pruning(kLowestScore, segment, offer);
  if (!walked) return std::unexpected(walked.error());
  if (scored != nullptr) *scored = offer.scored();
  return addressed<ScoredDoc>(std::move(buffer), segment_ord);
}

EngineResult<CountedPage<ScoredDoc>> TopDocs::collect_segment_by_score_counted(const Weight& weight,
                                                                                std::uint32_t segment_ord,
                                                                                const SegmentReader& segment) const {
  if (segment.max_doc() == 0) return CountedPage<ScoredDoc>{};
  TopBuffer<Score, DocId, ScoreOrder> buffer(bounded_keep(keep_count(), segment.max_doc()), ScoreOrder{});
  const std::optional<BitSet>& alive = segment.alive_bitset();
  // A stop requested before the walk gives an empty page with zero counts, marked as stopped.
  if (stop_.stop_requested()) return CountedPage<ScoredDoc>{{}, 0, true};
  auto scorer = weight.scorer(segment, 1.0F);
  if (!scorer) return std::unexpected(scorer.error());
  std::uint64_t count = 0, scored = 0;
  // Every match is counted, but only one whose bound could still enter the
  // page is scored: documents come in increasing order, so one that at
  // best ties the threshold ranks after it (and a threshold that is not a
  // number is beaten by every number). A phrase then reads positions only
  // for the few matches that may rank.
  auto walked = walk_until_stopped(**scorer, stop_, [&](DocId doc, Scorer& s) {
    // A deleted document is neither counted nor scored.
    if (alive && !alive->contains(doc)) return;
    ++count;
    const auto& threshold = buffer.threshold();
    // A skipped match is already in count, so count minus scored is the number of matches whose
    // bound could not beat the threshold.
    if (threshold && s.doc_score_bound() <= threshold->key) return;
    ++scored;
    buffer.push(s.score(), doc);
  });
  if (!walked) return std::unexpected(walked.error());
  // *walked is true when the stop token ended the walk, so count covers only the matches seen by
  // then.
  return CountedPage<ScoredDoc>{addressed<ScoredDoc>(std::move(buffer), segment_ord), count, *walked, scored};
}

std::vector<ScoredDoc> TopDocs::merge_fruits_by_score(const std::vector<std::vector<ScoredDoc>>& fruits) const {
  return merge_fruits<ScoredDoc, Score>(*this, fruits, ScoreOrder{}, [](const ScoredDoc& h) { return h.score; });
}

EngineResult<CountedPage<ScoredDoc>> TopDocs::search_counted(const Searcher& searcher, const Query& query) const {
  // Scoring is enabled so that the weight can produce the scores the buffers rank by.
  auto weight = query.weight(ScoringMode::enabled(searcher));
  if (!weight) return std::unexpected(weight.error());
  const Weight& w = **weight;
  // One collection runs per segment; if map returns an error, it becomes the result and no merge
  // happens.
  auto fruits = searcher.index().search_executor()->map(
      [&](const SegmentArg& arg) { return collect_segment_by_score_counted(w, arg.first, *arg.second); },
      segment_args(searcher));
  if (!fruits) return std::unexpected(fruits.error());
  return merge_counted(std::move(*fruits), [this](const auto& lists) { return merge_fruits_by_score(lists); });
}

EngineResult<std::vector<ScoredDoc>> TopDocs::search(const Searcher& searcher, const Query& query,
                                                     std::uint64_t* scored) const {
  auto weight = query.weight(ScoringMode::enabled(searcher));
  if (!weight) return std::unexpected(weight.error());
  const Weight& w = **weight;
  using Fruit = std::pair<std::vector<ScoredDoc>, std::uint64_t>;
  auto fruits = searcher.index().search_executor()->map(
      [&](const SegmentArg& arg) -> EngineResult<Fruit> {
        std::uint64_t segment_scored = 0;
        auto hits = collect_segment_by_score(w, arg.first, *arg.second, &segment_scored);
        if (!hits) return std::unexpected(hits.error());
        return Fruit{std::move(*hits), segment_scored};
      },
      segment_args(searcher));
  if (!fruits) return std::unexpected(fruits.error());
  std::vector<std::vector<ScoredDoc>> lists;
  lists.reserve(fruits->size());
  std::uint64_t total_scored = 0;
  // Each segment's hits go to the merge, while its scored count is added to the total.
  for (auto& [hits, n] : *fruits) {
    lists.push_back(std::move(hits));
    total_scored += n;
  }
  if (scored != nullptr) *scored = total_scored;
  return merge_fruits_by_score(lists);
}

namespace {

// The column types the order field may be read from, each read as a u64 column.
constexpr std::array<ColumnType, 3> kOrderColumnTypes = {ColumnType::I64, ColumnType::U64, ColumnType::DateTime};

}  // namespace

EngineResult<void> FastFieldTopDocs::check_order_field(const Schema& schema) const {
  auto field = schema.field_by_name(field_name_);
  if (!field) return std::unexpected(field.error());
  const FieldEntry& entry = schema.get_field_entry(*field);
  const FieldTypeKind kind = entry.field_type.kind();
  // A Facet passes this fast-field test but fails the type test below, so it gets the type error.
  if (!entry.is_fast() && kind != FieldTypeKind::Facet) {
    return std::unexpected(EngineError::schema_error("Field `" + field_name_ + "` is not a fast field."));
  }
  // Only I64, U64 and Date fields can order hits; any other kind is named in the error by its
  // value type.
  if (kind != FieldTypeKind::I64 && kind != FieldTypeKind::U64 && kind != FieldTypeKind::Date) {
    return std::unexpected(EngineError::schema_error("Field `" + field_name_ + "` is of type " +
                                                     std::string(value_type_name(value_type_of(kind))) +
                                                     ", not of the type I64."));
  }
  return {};
}

EngineResult<CountedPage<FieldDoc>> FastFieldTopDocs::collect_segment_by_field_counted(
    const Weight& weight, std::uint32_t segment_ord, const SegmentReader& segment) const {
  if (segment.max_doc() == 0) return CountedPage<FieldDoc>{};
  auto column = segment.fast_fields().u64_column_for_types(std::span<const ColumnType>(kOrderColumnTypes), field_name_);
  if (!column) return std::unexpected(column.error());
  // The lookup can fail, which returns its error, or find no column for the field, which is
  // reported as a schema error.
  if (!*column) return std::unexpected(EngineError::schema_error("Fast field not available: '" + field_name_ + "'"));
  const Column<std::uint64_t>& values = (*column)->first;
  TopBuffer<std::optional<std::uint64_t>, DocId, FieldOrder> buffer(
      bounded_keep(top_.keep_count(), segment.max_doc()), FieldOrder{order_});
  const std::optional<BitSet>& alive = segment.alive_bitset();
  std::uint64_t count = 0;
  auto walked = walk_unscored(weight, segment, top_.stop(), [&](DocId doc) {
    if (alive && !alive->contains(doc)) return;
    ++count;
    // values.first(doc) is absent for a document without a value, and FieldOrder ranks such
    // documents last.
    buffer.push(values.first(doc), doc);
  });
  if (!walked) return std::unexpected(walked.error());
  // scored is left at its default because no scores are computed.
  return CountedPage<FieldDoc>{addressed<FieldDoc>(std::move(buffer), segment_ord), count, *walked};
}

EngineResult<std::vector<FieldDoc>> FastFieldTopDocs::collect_segment_by_field(const Weight& weight,
                                                                               std::uint32_t segment_ord,
                                                                               const SegmentReader& segment) const {
  auto counted = collect_segment_by_field_counted(weight, segment_ord, segment);
  if (!counted) return std::unexpected(counted.error());
  return std::move(counted->hits);
}

std::vector<FieldDoc> FastFieldTopDocs::merge_fruits_by_field(const std::vector<std::vector<FieldDoc>>& fruits) const {
  return merge_fruits<FieldDoc, std::optional<std::uint64_t>>(top_, fruits, FieldOrder{order_},
                                                              [](const FieldDoc& h) { return h.key; });
}

namespace {

// The query compiled without scoring and the field checked, then one
// collection per segment on the searcher's executor.
template <class Fruit, class Collect>
EngineResult<std::vector<Fruit>> collect_by_field(const FastFieldTopDocs& top, const Searcher& searcher,
                                                  const Query& query, Collect collect) {
  // Scoring is disabled because field order needs no scores.
  auto weight = query.weight(ScoringMode::disabled(searcher.schema(), &searcher));
  if (!weight) return std::unexpected(weight.error());
  // The weight is built before the field is checked, so a query error is reported ahead of a field
  // error; the field is checked once on the schema, not once per segment.
  if (auto checked = top.check_order_field(searcher.schema()); !checked) return std::unexpected(checked.error());
  const Weight& w = **weight;
  return searcher.index().search_executor()->map([&](const SegmentArg& arg) { return collect(w, arg); },
                                                 segment_args(searcher));
}

}  // namespace

EngineResult<std::vector<FieldDoc>> FastFieldTopDocs::search(const Searcher& searcher, const Query& query) const {
  auto fruits = collect_by_field<std::vector<FieldDoc>>(*this, searcher, query, [this](const Weight& w,
                                                                                       const SegmentArg& arg) {
    return collect_segment_by_field(w, arg.first, *arg.second);
  });
  if (!fruits) return std::unexpected(fruits.error());
  return merge_fruits_by_field(*fruits);
}

EngineResult<CountedPage<FieldDoc>> FastFieldTopDocs::search_counted(const Searcher& searcher,
                                                                     const Query& query) const {
  auto fruits = collect_by_field<CountedPage<FieldDoc>>(*this, searcher, query, [this](const Weight& w,
                                                                                        const SegmentArg& arg) {
    return collect_segment_by_field_counted(w, arg.first, *arg.second);
  });
  if (!fruits) return std::unexpected(fruits.error());
  // Counts are summed and the hit lists merged by field value, in the same way as for the by-score
  // counted search.
  return merge_counted(std::move(*fruits), [this](const auto& lists) { return merge_fruits_by_field(lists); });
}

}  // namespace sorvik
