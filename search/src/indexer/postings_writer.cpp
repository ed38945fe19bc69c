/*
 * Builds each field's part of a segment's inverted index in memory and writes it out. A writer per
 * field, chosen from the field's type and record option, sends every token to a recorder stored as
 * its term's value in the shared term map. The recorder appends VInts to a byte list in the
 * postings arena. At serialization the map's entries are sorted and split into runs by field. Each
 * run goes to its field's writer, which decodes every term's list into documents, frequencies and
 * position deltas for the field serializer.
 */
#include "search/src/indexer/postings_writer.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/log.h"
#include "base/panic.h"
#include "search/common/coding.h"
#include "search/common/vint.h"
#include "search/stacker/expull.h"

namespace sorvik {
namespace postings_writer_impl {

constexpr std::string_view kPostingsWriterLog = "sorvik::postings::postings_writer";

// The recorders' VInts: 7 bits a byte, low group first, the last byte
// flagged with 0x80. Written here, inline, because every token appends one
// or two of them.
inline void append_vint(ExpUnrolledLinkedList& list, MemoryArena& arena, std::uint32_t value) {
  // Five bytes hold any 32-bit value at 7 bits each. Example: 300 is written 0x2C then 0x82 (44,
  // then 2 flagged), and 0 is the single byte 0x80.
  std::uint8_t buf[5];
  std::size_t n = 0;
  while (value >= 0x80) {
    buf[n++] = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
  }
  buf[n++] = static_cast<std::uint8_t>(value | 0x80);
  list.append(arena, std::span<const std::uint8_t>(buf, n));
}

// Reads one VInt of the recorder lists; the lists are our own bytes, so a
// bad one is a broken invariant. Most are a single byte.
inline std::uint32_t read_vint(std::span<const std::uint8_t>* data) {
  // Fast path: a first byte with the flag set is a whole value below 128; anything else goes to
  // the shared decoder.
  if (!data->empty() && ((*data)[0] & 0x80) != 0) {
    const std::uint32_t v = (*data)[0] & 0x7Fu;
    *data = data->subspan(1);
    return v;
  }
  auto v = vint_read_u32(data);
  if (!v) orvel::base::panic("Corrupted data. Invalid VInt 32");
  return *v;
}

// What a recorder hands the field serializer per document.
struct DocSink {
  FieldSerializer& out;
  void operator()(std::uint32_t doc, std::uint32_t tf, std::span<const std::uint32_t> deltas) {
    out.write_doc(doc, tf, deltas);
  }
};

// Keeps document deltas only: term_doc_freq reports 0 and kRecordsFreqs is false.
struct DocIdRecorder {
  ExpUnrolledLinkedList list;
  std::uint32_t current_doc = 0;

  static constexpr bool kRecordsFreqs = false;
  // Called for a term's first document or when doc differs from current_doc, so only the first
  // delta can be 0, when the first document is 0 itself.
  void new_doc(std::uint32_t doc, MemoryArena& arena) {
    append_vint(list, arena, doc - current_doc);
    current_doc = doc;
  }
  void record_position(std::uint32_t, MemoryArena&) {}
  void close_doc(MemoryArena&) {}
  std::uint32_t term_doc_freq() const { return 0; }

  template <class Sink>
  void serialize(std::span<const std::uint8_t> bytes, std::vector<std::uint32_t>&, Sink&& sink) const {
    std::uint32_t doc = 0;
    while (!bytes.empty()) {
      doc += read_vint(&bytes);
      sink(doc, 0, {});
    }
  }
};
// The recorder is its term's record value and is copied in and out of the arena on every token, so
// its size sets the record's size.
static_assert(sizeof(DocIdRecorder) == 20);

struct TermFrequencyRecorder {
  ExpUnrolledLinkedList list;
  std::uint32_t current_doc = 0;
  std::uint32_t current_tf = 0;
  std::uint32_t doc_freq = 0;

  static constexpr bool kRecordsFreqs = true;
  void new_doc(std::uint32_t doc, MemoryArena& arena) {
    ++doc_freq;
    append_vint(list, arena, doc - current_doc);
    current_doc = doc;
    current_tf = 0;
  }
  void record_position(std::uint32_t, MemoryArena&) { ++current_tf; }
  // Called only when a later document arrives, so the last document's frequency is not written to
  // the list and stays in current_tf.
  void close_doc(MemoryArena& arena) { append_vint(list, arena, current_tf); }
  std::uint32_t term_doc_freq() const { return doc_freq; }

  template <class Sink>
  void serialize(std::span<const std::uint8_t> bytes, std::vector<std::uint32_t>&, Sink&& sink) const {
    std::uint32_t doc = 0;
    while (!bytes.empty()) {
      doc += read_vint(&bytes);
      // Example: doc 3 twice, then doc 7 once, leaves the list 3, 2, 4 with current_tf 1. Decoding
      // yields (3, 2); after delta 4 the list is empty, so doc 7 takes tf 1 from the recorder.
      const std::uint32_t tf = bytes.empty() ? current_tf : read_vint(&bytes);
      sink(doc, tf, {});
    }
  }
};
static_assert(sizeof(TermFrequencyRecorder) == 28);

struct TfAndPositionRecorder {
  ExpUnrolledLinkedList list;
  std::uint32_t current_doc = 0;
  std::uint32_t doc_freq = 0;

  static constexpr bool kRecordsFreqs = true;
  void new_doc(std::uint32_t doc, MemoryArena& arena) {
    ++doc_freq;
    append_vint(list, arena, doc - current_doc);
    current_doc = doc;
  }
  // The last position would wrap to 0, the end-of-document marker, and
  // turn the rest of the list into documents that were never added: it is
  // kept as the one below it.
  void record_position(std::uint32_t position, MemoryArena& arena) {
    append_vint(list, arena, std::min(position, kMaxPosition) + 1);
  }
  static constexpr std::uint32_t kMaxPosition = 0xFFFFFFFEu;
  // The 0 ends a document's run of positions; it is written just before the next document's delta,
  // and the last run ends with the list.
  void close_doc(MemoryArena& arena) { append_vint(list, arena, 0); }
  std::uint32_t term_doc_freq() const { return doc_freq; }

  template <class Sink>
  void serialize(std::span<const std::uint8_t> bytes, std::vector<std::uint32_t>& deltas, Sink&& sink) const {
    std::uint32_t doc = 0;
    while (!bytes.empty()) {
      doc += read_vint(&bytes);
      deltas.clear();
      // Positions are stored plus one, so starting previous at 1 makes the first delta the
      // position itself. Example: positions 2 and 5, stored as 3 and 6, give deltas 2 and 3 and a
      // tf of 2.
      std::uint32_t previous = 1;
      while (!bytes.empty()) {
        const std::uint32_t v = read_vint(&bytes);
        if (v == 0) break;
        deltas.push_back(v - previous);
        previous = v;
      }
      sink(doc, static_cast<std::uint32_t>(deltas.size()), deltas);
    }
  }
};
static_assert(sizeof(TfAndPositionRecorder) == 24);

template <class R>
class SpecializedPostingsWriter final : public PostingsWriter {
 public:
  void subscribe(std::uint32_t doc, std::uint32_t position, std::span<const std::uint8_t> term,
                 IndexingContext& ctx) override {
    subscribe_hashed(doc, position, term, SharedArenaHashMap::hash_of(term), ctx);
  }

  void subscribe_hashed(std::uint32_t doc, std::uint32_t position, std::span<const std::uint8_t> term,
                        std::uint32_t hash, IndexingContext& ctx) {
    // Counts every occurrence, repeats within a document included.
    ++total_num_tokens_;
    MemoryArena& arena = ctx.postings_arena;
    // The recorder is copied out of the term map (or default-built for a term seen for the first
    // time), updated, and the returned copy is stored back; its byte list grows in the postings
    // arena.
    ctx.term_index.table().mutate_or_create_hashed<R>(ctx.term_index.arena(), term, hash, [&](std::optional<R> stored) {
      R r = stored.value_or(R{});
      if (!stored) {
        r.new_doc(doc, arena);
      } else if (doc != r.current_doc) {
        r.close_doc(arena);
        r.new_doc(doc, arena);
      }
      r.record_position(position, arena);
      return r;
    });
  }

  std::expected<void, IoError> serialize(std::span<const IndexedTerm> terms, std::span<const std::string>,
                                         const IndexingContext& ctx, FieldSerializer& serializer) const override {
    // Scratch buffers shared by every term, so decoding allocates only when they grow.
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> deltas;
    for (std::size_t k = 0; k < terms.size(); ++k) {
      prefetch_ahead(terms, k, ctx);
      const IndexedTerm& term = terms[k];
      // Returns the first I/O error; the terms after it are not written.
      if (auto r = serialize_one(term.value, term.recorder_addr, ctx, serializer, bytes, deltas); !r) return r;
    }
    return {};
  }

  // The terms come sorted, their recorders and lists lie in the order the
  // terms first came: read one term after the other, each recorder and
  // each list's first block was a cache miss waited for in turn. Their
  // loads start a few terms ahead: the recorder first, then (once it has
  // landed) the list it heads.
  static void prefetch_ahead(std::span<const IndexedTerm> terms, std::size_t k, const IndexingContext& ctx) {
    // Recorders are fetched twice as far ahead, so the read of term k+4's recorder, needed to find
    // its list, finds it already loading.
    constexpr std::size_t kRecorderAhead = 8;
    constexpr std::size_t kListAhead = 4;
    if (k + kRecorderAhead < terms.size()) {
      __builtin_prefetch(ctx.term_index.arena().read_bytes(Addr(terms[k + kRecorderAhead].recorder_addr), sizeof(R)).data());
    }
    if (k + kListAhead < terms.size()) {
      ctx.term_index.read_value<R>(Addr(terms[k + kListAhead].recorder_addr)).list.prefetch(ctx.postings_arena);
    }
  }

  // One term: its bytes as the dictionary keeps them, and its recorder.
  static std::expected<void, IoError> serialize_one(std::span<const std::uint8_t> term_bytes,
                                                    std::uint32_t recorder_addr, const IndexingContext& ctx,
                                                    FieldSerializer& serializer, std::vector<std::uint8_t>& bytes,
                                                    std::vector<std::uint32_t>& deltas) {
    // A copy of the recorder: the head of the list and, for TermFrequencyRecorder, the last
    // document's tf that decoding needs.
    const R recorder = ctx.term_index.read_value<R>(Addr(recorder_addr));
    if (auto r = serializer.new_term(term_bytes, recorder.term_doc_freq(), R::kRecordsFreqs); !r) return r;
    bytes.clear();
    recorder.list.read_to_end(ctx.postings_arena, bytes);
    recorder.serialize(bytes, deltas, DocSink{serializer});
    return serializer.close_term();
  }

  // Tokens are taken a batch at a time: every term of the batch is hashed
  // and its table slot, then its record, prefetched before the first one
  // is looked up, so that the table's cache misses overlap instead of
  // coming one after the other.
  void index_text(std::uint32_t doc, TokenStream& stream, std::vector<std::uint8_t>& term_buffer,
                  IndexingContext& ctx, IndexingPosition& ip) override {
    // The term prefix already in term_buffer is copied ahead of each token's text in batch_bytes_;
    // term_buffer itself is only read.
    const std::size_t prefix = term_buffer.size();
    // This value's positions continue where the stream's previous value left off.
    const std::uint32_t base = ip.end_position;
    std::uint32_t end = base;
    std::uint32_t tokens = 0;
    SharedArenaHashMap& table = ctx.term_index.table();
    const MemoryArena& term_arena = ctx.term_index.arena();
    bool more = true;
    while (more) {
      // Each batch's terms are laid end to end in batch_bytes_, each as the
      // term prefix followed by the token's text.
      batch_bytes_.clear();
      std::size_t count = 0;
      // A full batch stops before calling advance, so more stays true and the next pass carries on
      // with the stream. When advance returns false, the partial batch is still indexed and the
      // loop ends.
      while (count < kBatch && (more = stream.advance())) {
        const Token& token = stream.token();
        if (token.text.size() > MAX_TOKEN_LEN) {
          if (orvel::base::log_enabled(orvel::base::Level::kWarn, kPostingsWriterLog)) {
            orvel::base::log_warn(kPostingsWriterLog, "A token exceeding MAX_TOKEN_LEN (" + std::to_string(token.text.size()) +
                                                  ">" + std::to_string(MAX_TOKEN_LEN) +
                                                  ") was dropped. Search for MAX_TOKEN_LEN in the documentation for "
                                                  "more information.");
          }
          // A dropped token takes no batch slot and is not counted, but the stream has moved past
          // it.
          continue;
        }
        Pending& p = batch_[count++];
        // Offsets rather than spans, since later inserts may reallocate batch_bytes_.
        p.offset = batch_bytes_.size();
        batch_bytes_.insert(batch_bytes_.end(), term_buffer.begin(), term_buffer.begin() + static_cast<std::ptrdiff_t>(prefix));
        batch_bytes_.insert(batch_bytes_.end(), token.text.begin(), token.text.end());
        p.len = batch_bytes_.size() - p.offset;
        p.position = base + static_cast<std::uint32_t>(token.position);
        p.position_end = p.position + static_cast<std::uint32_t>(token.position_length);
      }
      for (std::size_t i = 0; i < count; ++i) {
        Pending& p = batch_[i];
        p.hash = SharedArenaHashMap::hash_of(std::span<const std::uint8_t>(batch_bytes_).subspan(p.offset, p.len));
        table.prefetch_slot(p.hash);
      }
      for (std::size_t i = 0; i < count; ++i) table.prefetch_record(term_arena, batch_[i].hash);
      for (std::size_t i = 0; i < count; ++i) {
        const Pending& p = batch_[i];
        // The largest position_end seen, not the last one, since an earlier token may span past
        // the positions of later ones.
        end = std::max(end, p.position_end);
        subscribe_hashed(doc, p.position, std::span<const std::uint8_t>(batch_bytes_).subspan(p.offset, p.len), p.hash,
                         ctx);
        ++tokens;
      }
    }
    // Example: a value starting at 0 with one-position tokens at 0, 1 and 2 reaches end 3 and
    // leaves end_position at 4. A value with no tokens still advances it by one.
    ip.end_position = end + 1;
    ip.num_tokens += tokens;
    // Keeps term_buffer at the prefix length that callers rely on.
    term_buffer.resize(prefix);
  }

  std::uint64_t total_num_tokens() const override { return total_num_tokens_; }

 private:
  // One token of the batch index_text is working through.
  struct Pending {
    std::size_t offset = 0;  // of the term in batch_bytes_
    std::size_t len = 0;
    std::uint32_t position = 0;
    std::uint32_t position_end = 0;
    std::uint32_t hash = 0;
  };
  static constexpr std::size_t kBatch = 16;

  std::uint64_t total_num_tokens_ = 0;
  std::array<Pending, kBatch> batch_{};
  std::vector<std::uint8_t> batch_bytes_;
};

// Text values of a JSON field go to a writer of the field's recorder kind;
// every other value keeps documents only.
template <class R>
class JsonPostingsWriter final : public PostingsWriter {
 public:
  void subscribe(std::uint32_t doc, std::uint32_t position, std::span<const std::uint8_t> term,
                 IndexingContext& ctx) override {
    // Values other than text come through here and keep document ids only, whatever the field's
    // record option.
    non_text_.subscribe(doc, position, term, ctx);
  }

  // The dictionary key of a JSON term: the path (0x00 written as '0'), the
  // end-of-path byte, then the type code and value.
  std::expected<void, IoError> serialize(std::span<const IndexedTerm> terms, std::span<const std::string> ordered_paths,
                                         const IndexingContext& ctx, FieldSerializer& serializer) const override {
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> deltas;
    // Empty at first, so the first term always builds its path. After that the path bytes are
    // rebuilt only when the ordinal changes, and the sort places each path's terms in one run.
    std::optional<std::uint32_t> key_path;
    std::size_t path_len = 0;
    for (const IndexedTerm& term : terms) {
      if (key_path != term.path_ordinal) {
        ORVEL_CHECK(term.path_ordinal < ordered_paths.size());
        key.clear();
        // A 0 byte inside the path becomes '0', so the 0 byte pushed next is the only one that
        // ends the path.
        for (const char c : ordered_paths[term.path_ordinal]) key.push_back(c == '\0' ? '0' : static_cast<std::uint8_t>(c));
        key.push_back(0);
        path_len = key.size();
        key_path = term.path_ordinal;
      }
      // Drops the previous term's value and keeps the path with its end byte.
      key.resize(path_len);
      key.insert(key.end(), term.value.begin(), term.value.end());
      ORVEL_CHECK(!term.value.empty());
      std::expected<void, IoError> r;
      // text_ and non_text_ write into the same term map, so only the type code tells which
      // recorder lies at recorder_addr: 's' marks text recorded with R, the other listed codes
      // values recorded with DocIdRecorder.
      switch (term.value[0]) {
        case 's':
          r = SpecializedPostingsWriter<R>::serialize_one(key, term.recorder_addr, ctx, serializer, bytes, deltas);
          break;
        case 'b': case 'd': case 'f': case 'h': case 'i': case 'j': case 'o': case 'p': case 'u':
          r = SpecializedPostingsWriter<DocIdRecorder>::serialize_one(key, term.recorder_addr, ctx, serializer, bytes,
                                                                      deltas);
          break;
        default:
          orvel::base::panic("Invalid type code in JSON term");
      }
      if (!r) return r;
    }
    return {};
  }

  void index_text(std::uint32_t doc, TokenStream& stream, std::vector<std::uint8_t>& term_buffer,
                  IndexingContext& ctx, IndexingPosition& position) override {
    text_.index_text(doc, stream, term_buffer, ctx, position);
  }

  std::uint64_t total_num_tokens() const override { return text_.total_num_tokens() + non_text_.total_num_tokens(); }

 private:
  SpecializedPostingsWriter<R> text_;
  SpecializedPostingsWriter<DocIdRecorder> non_text_;
};

template <template <class> class W>
std::unique_ptr<PostingsWriter> writer_for(RecordOption record) {
  switch (record) {
    case RecordOption::Basic:
      return std::make_unique<W<DocIdRecorder>>();
    case RecordOption::WithFreqs:
      return std::make_unique<W<TermFrequencyRecorder>>();
    case RecordOption::WithFreqsAndPositions:
      return std::make_unique<W<TfAndPositionRecorder>>();
  }
  // Reached only for a value outside the three options; such a field keeps document ids only.
  return std::make_unique<W<DocIdRecorder>>();
}

}  // namespace postings_writer_impl

IndexingContext::IndexingContext(std::size_t table_slots) : term_index(ArenaHashMap::with_capacity(table_slots)) {}

std::uint64_t IndexingContext::mem_usage() const {
  // Whole pages of both arenas plus 8 bytes per slot of the table; the path map is reported apart
  // by path_map_mem_usage.
  return kArenaPageSize * (term_index.arena().num_pages() + postings_arena.num_pages()) +
         8 * term_index.table().num_slots();
}

std::uint64_t IndexingContext::path_map_mem_usage() const { return path_to_unordered_id.mem_usage(); }

std::unique_ptr<PostingsWriter> postings_writer_for_field(const FieldEntry& entry) {
  const FieldType& type = entry.field_type;
  // A text field without indexing options falls through to the document-only writer at the end.
  if (const auto* text = type.options_as<TextOptions>(); text && text->indexing) {
    return postings_writer_impl::writer_for<postings_writer_impl::SpecializedPostingsWriter>(text->indexing->record);
  }
  if (const auto* json = type.options_as<JsonObjectOptions>()) {
    // A JSON field without indexing options still gets a JSON writer, with Basic recording.
    return postings_writer_impl::writer_for<postings_writer_impl::JsonPostingsWriter>(json->indexing ? json->indexing->record : RecordOption::Basic);
  }
  return std::make_unique<postings_writer_impl::SpecializedPostingsWriter<postings_writer_impl::DocIdRecorder>>();
}

EngineResult<void> serialize_postings(const IndexingContext& ctx, const Schema& schema,
                                      std::span<const std::unique_ptr<PostingsWriter>> writers,
                                      const FieldNormReaders& norms, std::uint32_t max_doc,
                                      InvertedIndexSerializer& serializer) {
  const std::vector<std::uint32_t> path_ranks = ctx.path_to_unordered_id.ordered_ids();
  const std::vector<std::string> ordered_paths = ctx.path_to_unordered_id.ordered_paths();
  std::vector<std::uint32_t> table;
  table.reserve(ctx.term_index.len());
  ctx.term_index.for_each([&](std::span<const std::uint8_t> key, Addr value) {
    // The map gives each record's value address, and the entry starts 2 length bytes plus the key
    // before it. Example: a 9-byte key whose value sits at 111 gives entry address 100.
    table.push_back(value.raw() - 2 - static_cast<std::uint32_t>(key.size()));
  });
  const MemoryArena& arena = ctx.term_index.arena();
  const std::vector<IndexedTerm> terms = collect_indexed_terms(
      table,
      [&](std::uint32_t addr) {
        // The length word is little-endian. Example: head bytes 0x09 0x00 give 11 bytes, the word
        // plus a 9-byte key.
        const auto head = arena.read_bytes(Addr(addr), 2);
        return arena.read_bytes(Addr(addr), 2 + (std::size_t{head[0]} | std::size_t{head[1]} << 8));
      },
      schema, path_ranks);

  for (std::size_t start = 0; start < terms.size();) {
    const Field field = terms[start].field;
    std::size_t end = start;
    while (end < terms.size() && terms[end].field == field) ++end;
    auto norm = fieldnorm_reader_for_field(norms, field, max_doc);
    if (!norm) return std::unexpected(norm.error());
    // writers is indexed by field id, so every field that has terms needs a writer there.
    const PostingsWriter& writer = *writers[field.id];
    auto field_serializer = serializer.new_field(field, writer.total_num_tokens(), std::move(*norm));
    if (!field_serializer) return std::unexpected(wrap_io_error(field_serializer.error()));
    if (auto r = writer.serialize(std::span(terms).subspan(start, end - start), ordered_paths, ctx, *field_serializer);
        !r) {
      return std::unexpected(wrap_io_error(r.error()));
    }
    // close consumes the field serializer, and its error ends serialization just as a write error
    // does.
    if (auto r = std::move(*field_serializer).close(); !r) return std::unexpected(wrap_io_error(r.error()));
    start = end;
  }
  return {};
}

}  // namespace sorvik
