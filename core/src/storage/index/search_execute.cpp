#include "core/src/storage/index/search_execute.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "core/src/storage/search/query_prep.h"
#include "core/src/storage/search/tokenizers.h"
#include "search/common/debug_text.h"
#include "search/src/collector/top_docs.h"
#include "search/src/indexer/fast_field_writers.h"
#include "search/src/query/automaton_queries.h"
#include "search/src/query/boolean_query.h"
#include "search/src/schema/doc_binary.h"

namespace orvel::core::storage::index {
namespace {

constexpr std::string_view kSearchTarget = "orvel_core::storage::search";
constexpr std::string_view kTimeField = "published_at";

// The phrases as a debugging list: ["a", "b c"].
std::string phrase_list_text(const std::vector<std::string>& phrases) {
  std::string out = "[";
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    if (i) out += ", ";
    out += sorvik::debug_quote(phrases[i]);
  }
  return out + "]";
}

// The word query goes to the parser only when there is something for the
// grammar in it: with the segmenter, plain words travel as bare words, so
// a word query of plain words only has nothing the bare words miss.
bool word_query_needs_parsing(bool segmenter_present, std::string_view word_query) {
  const auto words = search::split_query_text(word_query);
  if (segmenter_present) {
    return std::any_of(words.begin(), words.end(), [](std::string_view w) { return search::is_advanced_query_word(w); });
  }
  return !words.empty();
}

sorvik::Field character_field(const SearchFields& fields, SearchField code) {
  switch (code) {
    case SearchField::Title:
      return fields.title_c;
    case SearchField::Name:
      return fields.name_c;
    default:
      return fields.content_c;
  }
}

bool has_character_field(SearchField code) {
  return code == SearchField::Title || code == SearchField::Name || code == SearchField::Content;
}

// The required clauses of the user's text: each bare word, the advanced
// text, each phrase. Text that does not parse drops only its own clause.
std::vector<sorvik::BooleanClause> user_clauses(const SearchIndex& index, const sorvik::TokenizerManager& tokenizers,
                                                std::span<const SearchField> fields,
                                                const search::PreparedQuery& prepared) {
  const bool segmenter_present = tokenizers.get(search::kWordAnalyzerName).has_value();
  const sorvik::QueryParser parser = build_scoped_query_parser(tokenizers, fields, index.fields, prepared.word_query);
  std::vector<sorvik::BooleanClause> clauses;

  for (const auto& word : prepared.bare_words) {
    auto query = parser.parse_query(word);
    if (!query) {
      base::log_debug(kSearchTarget, "裸词无法解析", {{"sub", word}, {"error", query.error().display()}});
      continue;
    }
    clauses.emplace_back(sorvik::Occur::Must, std::move(*query));
  }

  if (word_query_needs_parsing(segmenter_present, prepared.word_query)) {
    auto query = parser.parse_query(prepared.word_query);
    if (query) {
      clauses.emplace_back(sorvik::Occur::Must, std::move(*query));
    } else {
      base::log_debug(kSearchTarget, "高级语法无法解析",
                      {{"query", prepared.word_query}, {"error", query.error().display()}});
    }
  }

  for (const auto& phrase : prepared.phrases) {
    std::vector<sorvik::BooleanClause> per_field;
    for (const auto code : fields) {
      if (!has_character_field(code)) continue;
      auto query = search::build_field_text_query(tokenizers, character_field(index.fields, code), phrase);
      if (query) per_field.emplace_back(sorvik::Occur::Should, std::move(query));
    }
    if (per_field.empty()) continue;
    // Any one of the chosen fields holding the phrase is enough.
    clauses.emplace_back(sorvik::Occur::Must, std::make_unique<sorvik::BooleanQuery>(std::move(per_field), 1));
  }
  return clauses;
}

base::Result<std::unique_ptr<sorvik::Query>> parse_doc_type(const sorvik::QueryParser& parser, std::string_view text) {
  auto query = parser.parse_query(text);
  if (!query) return std::unexpected(query.error().to_base_error());
  return std::move(*query);
}

// The main query restricted to the documents the scope admits; nothing
// when the scope admits none.
base::Result<std::optional<std::unique_ptr<sorvik::Query>>> scoped_query(
    const SearchIndex& index, const sorvik::TokenizerManager& tokenizers, std::unique_ptr<sorvik::Query> main,
    SearchScope scope, const std::optional<std::vector<std::int32_t>>& thread_ids) {
  if (scope == SearchScope::History && (!thread_ids || thread_ids->empty())) {
    return std::optional<std::unique_ptr<sorvik::Query>>{};
  }
  const sorvik::QueryParser parser = build_doc_type_parser(tokenizers, index.fields);
  std::vector<sorvik::BooleanClause> clauses;
  clauses.emplace_back(sorvik::Occur::Must, std::move(main));
  auto add = [&](sorvik::Occur occur, std::string_view doc_type) -> base::Status {
    auto filter = parse_doc_type(parser, doc_type);
    if (!filter) return std::unexpected(std::move(filter.error()));
    clauses.emplace_back(occur, std::move(*filter));
    return {};
  };
  base::Status added;
  switch (scope) {
    case SearchScope::ThreadsOnly:
      added = add(sorvik::Occur::Must, kDocTypeThread);
      break;
    case SearchScope::All:
      added = add(sorvik::Occur::MustNot, kDocTypeMyPost);
      break;
    case SearchScope::MyPosts:
      added = add(sorvik::Occur::Must, kDocTypeMyPost);
      break;
    case SearchScope::History:
      clauses.emplace_back(sorvik::Occur::Must, std::make_unique<sorvik::TermSetQuery>(sorvik::build_i64_term_set_query(
                                                    *thread_ids, index.fields.thread_id)));
      added = add(sorvik::Occur::MustNot, kDocTypeMyPost);
      break;
  }
  if (!added) return std::unexpected(std::move(added.error()));
  return std::optional<std::unique_ptr<sorvik::Query>>(std::make_unique<sorvik::BooleanQuery>(std::move(clauses)));
}

struct PageHit {
  float score;
  sorvik::DocAddress address;
};

struct Page {
  std::vector<PageHit> hits;
  std::uint64_t total = 0;  // every match, not only the page's
};

// The page and the count of every match come out of one walk of the
// matches: counting apart would walk them all a second time.
base::Result<Page> collect_page(const sorvik::Searcher& searcher, const sorvik::Query& query, SearchSortOrder sort,
                                std::uint64_t limit, std::uint64_t offset) {
  Page page;
  if (sort == SearchSortOrder::Relevance) {
    auto hits = sorvik::TopDocs(limit, offset).search_counted(searcher, query);
    if (!hits) return std::unexpected(hits.error().to_base_error().context("搜索执行失败"));
    for (const auto& hit : hits->hits) page.hits.push_back({hit.score, hit.address});
    page.total = hits->count;
    return page;
  }
  const bool desc = sort == SearchSortOrder::TimeDesc;
  const sorvik::FastFieldTopDocs top(std::string(kTimeField), desc ? sorvik::SortOrder::Desc : sorvik::SortOrder::Asc,
                                     limit, offset);
  auto hits = top.search_counted(searcher, query);
  if (!hits) {
    return std::unexpected(hits.error().to_base_error().context(desc ? "搜索执行失败（时间排序）" : "搜索执行失败（时间升序）"));
  }
  for (const auto& hit : hits->hits) page.hits.push_back({0.0F, hit.address});
  page.total = hits->count;
  return page;
}

// The low 32 bits of the first i64 value, as a signed number; 0 without one.
std::int32_t first_i32(const sorvik::DefaultDocument& doc, sorvik::Field field) {
  const auto value = doc.get_first(field);
  if (!value || value->kind() != sorvik::ValueKind::I64) return 0;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value->as_u64()));
}

std::string first_text(const sorvik::DefaultDocument& doc, sorvik::Field field) {
  const auto value = doc.get_first(field);
  if (!value || value->kind() != sorvik::ValueKind::Str) return {};
  return std::string(value->as_str());
}

base::Result<SearchHitRecord> read_hit(const sorvik::Searcher& searcher, const SearchFields& fields,
                                       const PageHit& hit) {
  const sorvik::StoreReader& store = searcher.store_reader(hit.address.segment_ord);
  auto bytes = store.get_document_bytes(hit.address.doc_id);
  if (!bytes) return std::unexpected(bytes.error().to_base_error());
  auto doc = sorvik::deserialize_document(bytes->as_slice(), store.doc_store_version());
  if (!doc) return std::unexpected(doc.error().to_engine_error().to_base_error());
  return SearchHitRecord{first_text(*doc, fields.doc_type), first_i32(*doc, fields.id),
                         first_i32(*doc, fields.thread_id), hit.score};
}

}  // namespace

base::Result<SearchOutcome> search_execute(SearchParams params) {
  const SearchIndex& index = *params.index;
  if (auto reloaded = index.reader.reload(); !reloaded) {
    return std::unexpected(reloaded.error().to_base_error().context("刷新 IndexReader 失败"));
  }
  const std::shared_ptr<const sorvik::Searcher> searcher = index.reader.searcher();

  const std::vector<SearchField> requested = params.fields;
  std::vector<SearchField> fields = params.fields;
  if (fields.empty()) fields.assign(std::begin(kAllSearchFields), std::end(kAllSearchFields));

  const sorvik::TokenizerManager tokenizers = index.index.tokenizers();
  const search::PreparedQuery prepared = search::preprocess_search_query(tokenizers, params.query);
  base::log_debug(kSearchTarget, "查询预处理",
                  {{"original", params.query},
                   {"word_query", prepared.word_query},
                   {"phrases", phrase_list_text(prepared.phrases)}});

  // No clause at all leaves a boolean query without clauses: it matches
  // nothing, so a text that is all syntax errors finds nothing.
  auto main = std::make_unique<sorvik::BooleanQuery>(user_clauses(index, tokenizers, fields, prepared));
  auto scoped = scoped_query(index, tokenizers, std::move(main), params.scope, params.thread_ids);
  if (!scoped) return std::unexpected(std::move(scoped.error()));
  if (!*scoped) return SearchOutcome{};
  const sorvik::Query& query = ***scoped;

  SearchOutcome outcome;
  outcome.highlight_terms = collect_highlight_terms(index.fields, query, requested, prepared);

  const std::uint64_t limit = std::clamp<std::uint64_t>(params.limit, 1, kMaxSearchLimit);
  // The collectors size their buffers by the documents that can arrive, not
  // by offset + limit, so a huge offset costs nothing and pages past the
  // end are empty.
  auto page = collect_page(*searcher, query, params.sort, limit, params.offset);
  if (!page) return std::unexpected(std::move(page.error()));
  outcome.hits.reserve(page->hits.size());
  for (const auto& hit : page->hits) {
    auto record = read_hit(*searcher, index.fields, hit);
    if (!record) return std::unexpected(std::move(record.error()));
    outcome.hits.push_back(std::move(*record));
  }
  outcome.total_count = static_cast<std::uint32_t>(page->total);

  base::log_debug(kSearchTarget, "查询完成",
                  {{"hits_count", static_cast<std::uint64_t>(outcome.hits.size())},
                   {"total_count", static_cast<std::uint64_t>(outcome.total_count)}});
  return outcome;
}

}  // namespace orvel::core::storage::index
