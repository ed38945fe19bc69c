/*
 * Runs one SearchJob on a blocking thread. search_execute merges the job's field codes and waits
 * on the test hold if it is armed. It then checks the stop token, reloads the index reader,
 * prepares the text, builds the scoped query and collects the highlight terms. collect_page takes
 * one page of hits together with the total count, and read_hit turns each hit's stored document
 * into a SearchHitRecord. The test hold is process-wide state that set_search_hold_for_testing
 * writes and hold_if_asked reads.
 */
#include "core/src/storage/search/search_execute.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "core/src/storage/search/query_fields.h"
#include "core/src/storage/search/query_prep.h"
#include "core/src/storage/search/scoped_query.h"
#include "search/common/debug_text.h"
#include "search/src/collector/top_docs.h"
#include "search/src/schema/doc_binary.h"

namespace orvel::core::storage::search {
namespace {

// The fast field on which both time orders sort.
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
                                std::uint64_t limit, std::uint64_t offset, const std::stop_token& stop) {
  Page page;
  // Relevance pages come from TopDocs with real scores; both time orders sort on kTimeField
  // through FastFieldTopDocs.
  if (sort == SearchSortOrder::Relevance) {
    sorvik::TopDocs top(limit, offset);
    top.stop_when(stop);
    auto hits = top.search_counted(searcher, query);
    if (!hits) return std::unexpected(hits.error().to_base_error().context("搜索执行失败"));
    // A walk ended by the stop token becomes kSearchStopped, the message is_search_stopped looks
    // for.
    if (hits->stopped) return std::unexpected(base::make_error(std::string(kSearchStopped)));
    for (const auto& hit : hits->hits) page.hits.push_back({hit.score, hit.address});
    page.total = hits->count;
    return page;
  }
  const bool desc = sort == SearchSortOrder::TimeDesc;
  sorvik::FastFieldTopDocs top(std::string(kTimeField), desc ? sorvik::SortOrder::Desc : sorvik::SortOrder::Asc,
                               limit, offset);
  top.stop_when(stop);
  auto hits = top.search_counted(searcher, query);
  if (!hits) {
    return std::unexpected(hits.error().to_base_error().context(desc ? "搜索执行失败（时间排序）" : "搜索执行失败（时间升序）"));
  }
  if (hits->stopped) return std::unexpected(base::make_error(std::string(kSearchStopped)));
  // Hits sorted by time get the score 0.0.
  for (const auto& hit : hits->hits) page.hits.push_back({0.0F, hit.address});
  page.total = hits->count;
  return page;
}

// The low 32 bits of the first i64 value, as a signed number; 0 without one.
std::int32_t first_i32(const sorvik::DefaultDocument& doc, sorvik::Field field) {
  const auto value = doc.get_first(field);
  if (!value || value->kind() != sorvik::ValueKind::I64) return 0;
  // Only the low 32 bits are kept: 4294967301 (2^32 + 5) gives 5, and 2147483648 gives
  // -2147483648.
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
  // The stored bytes are read with the store's own version, and the doc_type text decides the
  // hit's kind.
  auto doc = sorvik::deserialize_document(bytes->as_slice(), store.doc_store_version());
  if (!doc) return std::unexpected(doc.error().to_engine_error().to_base_error());
  return SearchHitRecord{index::doc_kind_of_text(first_text(*doc, fields.doc_type)), first_i32(*doc, fields.id),
                         first_i32(*doc, fields.thread_id), hit.score};
}

// The test hold: armed once, by a test, before any search runs.
struct SearchHold {
  std::mutex mutex;
  std::string query;
  std::chrono::milliseconds bound{0};
};
// The flag lets unarmed searches skip the mutex; its release store, made after the query and bound
// are written, pairs with the acquire load so a search that sees it set also sees both.
std::atomic<bool> g_search_hold_armed{false};

SearchHold& search_hold() {
  static SearchHold hold;
  return hold;
}

void hold_if_asked(const std::string& query, const std::stop_token& stop) {
  if (!g_search_hold_armed.load(std::memory_order_acquire)) return;
  SearchHold& hold = search_hold();
  std::unique_lock lock(hold.mutex);
  // Only a search whose text equals the armed query waits; any other leaves at once.
  if (query != hold.query) return;
  base::log_info(kSearchLogTarget, std::string(kSearchHeld), {{"query", query}});
  // Nothing notifies the variable: only the stop (or the bound) ends the wait.
  std::condition_variable_any never;
  // wait_for releases the mutex while it waits, so other searches can check the hold; it returns
  // when a stop is requested or the bound passes, at once for a bound of zero.
  never.wait_for(lock, stop, hold.bound, [] { return false; });
  base::log_info(kSearchLogTarget, std::string(kSearchLetGo), {{"stopped", stop.stop_requested()}});
}

}  // namespace

void set_search_hold_for_testing(std::string query, std::chrono::milliseconds bound) {
  SearchHold& hold = search_hold();
  {
    const std::lock_guard lock(hold.mutex);
    hold.query = std::move(query);
    hold.bound = bound;
  }
  g_search_hold_armed.store(true, std::memory_order_release);
}

bool is_search_stopped(const base::Error& error) { return error.message() == kSearchStopped; }

base::Result<SearchOutcome> search_execute(SearchJob job) {
  // The codes are merged once here so the scoped query and the highlight terms see each code once.
  job.params.fields = merged_search_fields(job.params.fields);
  const SearchParams& params = job.params;
  // The hold comes before the stop check, so a search stopped while held ends there with
  // kSearchStopped.
  hold_if_asked(params.query, job.stop);
  // A search queued behind others may find its caller already gone.
  if (job.stop.stop_requested()) return std::unexpected(base::make_error(std::string(kSearchStopped)));
  const index::SearchIndex& index = *job.index;
  // Reloading before the searcher is taken lets this search see commits made since the reader last
  // loaded.
  if (auto reloaded = index.reader.reload(); !reloaded) {
    return std::unexpected(reloaded.error().to_base_error().context("刷新 IndexReader 失败"));
  }
  const std::shared_ptr<const sorvik::Searcher> searcher = index.reader.searcher();

  const sorvik::TokenizerManager tokenizers = index.index.tokenizers();
  const PreparedQuery prepared = preprocess_search_query(tokenizers, params.query);
  base::log_debug(kSearchLogTarget, "查询预处理",
                  {{"original", params.query},
                   {"word_query", prepared.word_query},
                   {"phrases", phrase_list_text(prepared.phrases)}});

  auto scoped = scoped_query(job, tokenizers, prepared);
  if (!scoped) return std::unexpected(std::move(scoped.error()));
  // A scope that admits no document ends in an empty outcome, not an error.
  if (!*scoped) return SearchOutcome{};
  // Unwraps the Result, then the optional, then the pointer.
  const sorvik::Query& query = ***scoped;

  SearchOutcome outcome;
  outcome.highlight_terms = collect_highlight_terms(index.fields, query, params.fields, prepared);

  // A limit of 0 becomes 1, and one above kMaxSearchLimit becomes kMaxSearchLimit.
  const std::uint64_t limit = std::clamp<std::uint64_t>(params.limit, 1, kMaxSearchLimit);
  // The collectors size their buffers by the documents that can arrive, not
  // by offset + limit, so a huge offset costs nothing and pages past the
  // end are empty.
  auto page = collect_page(*searcher, query, params.sort, limit, params.offset, job.stop);
  if (!page) return std::unexpected(std::move(page.error()));
  outcome.hits.reserve(page->hits.size());
  for (const auto& hit : page->hits) {
    auto record = read_hit(*searcher, index.fields, hit);
    // One hit whose document cannot be read fails the whole search.
    if (!record) return std::unexpected(std::move(record.error()));
    outcome.hits.push_back(std::move(*record));
  }
  outcome.total_count = static_cast<std::uint32_t>(page->total);

  base::log_debug(kSearchLogTarget, "查询完成",
                  {{"hits_count", static_cast<std::uint64_t>(outcome.hits.size())},
                   {"total_count", static_cast<std::uint64_t>(outcome.total_count)}});
  return outcome;
}

}  // namespace orvel::core::storage::search
