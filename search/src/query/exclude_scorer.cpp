/*
 * Keeps only the underlying scorer's documents that no excluded cursor holds: after each move of
 * the underlying cursor, skip_excluded tests the document it lands on and advances past any
 * excluded one, while scores and bounds pass through unchanged.
 */
#include "search/src/query/exclude_scorer.h"

namespace sorvik {

ExcludeScorer::ExcludeScorer(std::unique_ptr<Scorer> underlying, std::vector<std::unique_ptr<Scorer>> excluded)
    : underlying_(std::move(underlying)), excluded_(std::move(excluded)) {
  skip_excluded(underlying_->doc());
}

bool ExcludeScorer::is_excluded(DocId doc) {
  for (auto& e : excluded_) {
    // seek_exact's first member is the miss flag, so false means this cursor holds doc.
    if (!e->seek_exact(doc).first) return true;
  }
  return false;
}

DocId ExcludeScorer::skip_excluded(DocId doc) {
  while (doc != TERMINATED && is_excluded(doc)) doc = underlying_->advance();
  return doc;
}

DocId ExcludeScorer::advance() { return skip_excluded(underlying_->advance()); }

DocId ExcludeScorer::seek(DocId target) { return skip_excluded(underlying_->seek(target)); }

const IoError* ExcludeScorer::error() const {
  if (const IoError* e = underlying_->error()) return e;
  for (const auto& e : excluded_) {
    if (const IoError* error = e->error()) return error;
  }
  return nullptr;
}

}  // namespace sorvik
