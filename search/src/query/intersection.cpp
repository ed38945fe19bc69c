/*
 * Estimates intersection sizes and puts Intersection<Scorer> behind the scorer interface. Children
 * with a two-phase approximation are wrapped in ApproximationCursor so that the walk runs over
 * candidates only, and settle then confirms each candidate with every cursor before the scorer
 * stands on it. Scores and bounds are sums over the cursors.
 */
#include "search/src/query/intersection.h"

#include "search/src/query/empty_scorer.h"

namespace sorvik {

std::uint32_t intersection_size_estimate(const std::vector<std::uint32_t>& sizes, std::uint32_t num_docs) {
  if (num_docs == 0 || sizes.empty()) return 0;
  double estimate = sizes[0];
  std::uint32_t smallest = sizes[0];
  double factor = 1.3;
  for (std::size_t i = 1; i < sizes.size(); ++i) {
    // The factor is lowered before its first use, so the second size gets 1.2, the third 1.1, and
    // every later one 1.0.
    factor = std::max(factor - 0.1, 1.0);
    // Example: sizes {100, 50} over 1000 documents give 100 * 1.2 * 0.05 = 6.
    estimate = estimate * factor * (static_cast<double>(sizes[i]) / num_docs);
    smallest = std::min(smallest, sizes[i]);
  }
  const double rounded = std::round(estimate);  // halves away from zero
  // Example: sizes {1000, 900} over 1000 documents give 1080, which is capped to 900.
  return rounded < smallest ? static_cast<std::uint32_t>(rounded) : smallest;
}

namespace {

bool any_two_phase(const std::vector<std::unique_ptr<Scorer>>& scorers) {
  return std::any_of(scorers.begin(), scorers.end(), [](const auto& s) { return s->has_approximation(); });
}

std::vector<std::unique_ptr<Scorer>> approximations(std::vector<std::unique_ptr<Scorer>> scorers) {
  for (auto& s : scorers) {
    // The wrapped child is walked by its candidates, so its confirm runs only where every cursor
    // already agrees.
    if (s->has_approximation()) s = std::make_unique<ApproximationCursor>(std::move(s));
  }
  return scorers;
}

}  // namespace

IntersectionScorer::IntersectionScorer(std::vector<std::unique_ptr<Scorer>> scorers, std::uint32_t num_docs)
    : two_phase_(any_two_phase(scorers)), inner_(approximations(std::move(scorers))), num_docs_(num_docs) {
  // inner_ already stands on the first common candidate; settle moves it on to the first one every
  // cursor confirms.
  if (two_phase_) settle(inner_.doc());
}

bool IntersectionScorer::confirm() {
  // Cursor order: the rarest clause's positions are read first, and a
  // miss spares the others'.
  for (auto& c : inner_.cursors()) {
    if (!c->confirm()) return false;
  }
  return true;
}

DocId IntersectionScorer::settle(DocId d) {
  while (d != TERMINATED && !confirm()) d = inner_.advance();
  return d;
}

Score IntersectionScorer::score() {
  Score total = 0.0F;
  for (auto& c : inner_.cursors()) total += c->score();
  return total;
}

Score IntersectionScorer::doc_score_bound() {
  Score total = 0.0F;
  for (auto& c : inner_.cursors()) total += c->doc_score_bound();
  return total;
}

Score IntersectionScorer::max_score() const {
  Score total = 0.0F;
  for (const auto& c : inner_.cursors()) total += c->max_score();
  return total;
}

std::unique_ptr<Scorer> intersect_scorers(std::vector<std::unique_ptr<Scorer>> scorers, std::uint32_t num_docs) {
  if (scorers.empty()) return std::make_unique<EmptyScorer>();
  // A single scorer is returned unwrapped, so any two-phase walk stays its own.
  if (scorers.size() == 1) return std::move(scorers.front());
  auto out = std::make_unique<IntersectionScorer>(std::move(scorers), num_docs);
  // An error stops a child on TERMINATED too; the intersection keeps it to
  // answer it, instead of turning into an empty scorer that hides it.
  if (out->doc() == TERMINATED && out->error() == nullptr) return std::make_unique<EmptyScorer>();
  return out;
}

}  // namespace sorvik
