/*
 * Builds a document store. Documents are serialized into an in-memory block; once a block grows
 * past block_size, it is closed with its offset list and count and handed to a
 * StoreCompressorCore, either directly or through a bounded channel to a dedicated thread. The
 * core compresses and writes each block, registers its checkpoint with the skip index builder, and
 * on finish appends the skip index and the 28-byte footer. Whole stores can be stacked: their
 * block bytes are copied, and their checkpoints are shifted by the current document and byte
 * counts. On the threaded path, the first error closes the channel, and the next send or close
 * joins the thread to return that error.
 */
#include "search/src/store/store_writer.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/panic.h"
#include "base/thread.h"
#include "search/common/coding.h"
#include "search/src/schema/doc_binary.h"
#include "search/src/schema/schema.h"

namespace sorvik {

namespace {

constexpr std::size_t kChannelCapacity = 3;
constexpr std::string_view kThreadName = "docstore-compressor-thread";

// A buffer grown past this by one oversized document is given back once
// its block is written, instead of being held for the rest of the
// segment: an indexing worker would not see it in its memory figure.
std::size_t retained_buffer_limit(std::size_t block_size) {
  // Example: a 16 KiB block size keeps buffers of up to 1 MiB, and a 4 MiB block size keeps up to
  // 8 MiB.
  constexpr std::size_t kFloor = std::size_t{1} << 20;
  return std::max(kFloor, 2 * block_size);
}

void release_if_oversized(std::vector<std::uint8_t>& buffer, std::size_t limit) {
  if (buffer.capacity() > limit) {
    // Clearing first leaves shrink_to_fit no elements to keep, so the whole allocation can go.
    buffer.clear();
    buffer.shrink_to_fit();
  }
}

// Offsets inside a block are 32-bit; only a block size beyond 4 GiB gets here.
IoError block_too_large() { return IoError(IoErrorKind::InvalidInput, "document store block beyond 4 GiB"); }

IoError other(std::string_view text) { return IoError(IoErrorKind::Other, std::string(text)); }

}  // namespace

struct StoreWriter::CompressorMessage {
  std::vector<std::uint8_t> block;  // a finished uncompressed block
  std::uint32_t num_docs = 0;
  std::optional<StoreReader> stack;  // or a store whose blocks to append
};

// Owns the file: compresses blocks, records their checkpoints, and writes
// the skip index and footer at the end.
class StoreWriter::StoreCompressorCore {
 public:
  StoreCompressorCore(WriteHandle writer, Compressor compressor, std::size_t block_size)
      : compressor_(compressor), retained_limit_(retained_buffer_limit(block_size)), writer_(std::move(writer)) {}

  IoResult compress_block(std::span<const std::uint8_t> block, std::uint32_t num_docs) {
    if (num_docs == 0) orvel::base::panic("assertion failed: num_docs_in_block > 0");
    // scratch_ is reused across blocks, so the output buffer is not allocated anew each time.
    if (auto r = sorvik::compress_block(compressor_, block, scratch_); !r) return r;
    // The byte count before the write is the block's start offset in the store body.
    const std::uint64_t byte_start = writer_->written_bytes();
    if (auto r = writer_->write(scratch_); !r) return r;
    release_if_oversized(scratch_, retained_limit_);
    // Ids are consecutive: this block takes the next num_docs ids after the previous block's
    // doc_end.
    return register_checkpoint({first_doc_in_block_, first_doc_in_block_ + num_docs, byte_start,
                                writer_->written_bytes()});
  }

  IoResult append_store(const StoreReader& reader) {
    // Stacked blocks are copied as they stand, so they must have been compressed with the same
    // compressor.
    if (reader.compressor() != compressor_) {
      return std::unexpected(IoError(IoErrorKind::InvalidInput, "stacked store uses another compressor"));
    }
    auto checkpoints = reader.block_checkpoints();
    if (!checkpoints) return std::unexpected(checkpoints.error());
    auto data = reader.block_data();
    if (!data) return std::unexpected(data.error());
    // The checkpoints must cover exactly the copied bytes; otherwise some bytes would belong to no
    // checkpoint.
    const std::uint64_t covered = checkpoints->empty() ? 0 : checkpoints->back().byte_end;
    if (covered != data->len()) {
      return std::unexpected(IoError(IoErrorKind::InvalidData, "stacked store has bytes outside its blocks"));
    }
    // Example: after 1000 documents in 52000 bytes, a stacked checkpoint for docs 0..50 at bytes
    // 0..4000 becomes docs 1000..1050 at bytes 52000..56000.
    const std::uint32_t doc_shift = first_doc_in_block_;
    const std::uint64_t byte_shift = writer_->written_bytes();
    if (auto r = writer_->write(data->as_slice()); !r) return r;
    for (Checkpoint c : *checkpoints) {
      c.doc_start += doc_shift;
      c.doc_end += doc_shift;
      c.byte_start += byte_shift;
      c.byte_end += byte_shift;
      // Registering advances first_doc_in_block_, so later blocks continue numbering after the
      // stacked store.
      if (auto r = register_checkpoint(c); !r) return r;
    }
    return {};
  }

  IoResult finish() && {
    // The skip index starts right after the blocks, so this byte count becomes the footer's
    // offset.
    const std::uint64_t offset = writer_->written_bytes();
    std::vector<std::uint8_t> tail;
    std::move(skip_index_).write(tail);
    append_u32_le(tail, kDocStoreVersion);
    append_u64_le(tail, offset);
    tail.push_back(compressor_id(compressor_));
    // 4 + 8 + 1 bytes plus these 15 reserved zero bytes make the 28-byte footer.
    tail.insert(tail.end(), 15, 0);
    if (auto r = writer_->write(tail); !r) return r;
    // The handle is moved out so that finalize can consume it, which leaves writer_ empty.
    WriteHandle writer = std::move(*writer_);
    writer_.reset();
    return std::move(writer).finalize();
  }

 private:
  IoResult register_checkpoint(const Checkpoint& c) {
    // A uint32 doc_end that wrapped below doc_start means more documents than the id range holds.
    if (c.doc_end < c.doc_start) return std::unexpected(IoError(IoErrorKind::InvalidInput, "too many documents"));
    skip_index_.insert(c);
    first_doc_in_block_ = c.doc_end;
    return {};
  }

  Compressor compressor_;
  std::size_t retained_limit_;
  std::uint32_t first_doc_in_block_ = 0;
  SkipIndexBuilder skip_index_;
  std::vector<std::uint8_t> scratch_;
  std::optional<WriteHandle> writer_;  // counts the bytes written: the body offset
};

// A queue of at most kChannelCapacity messages between the writer and its thread.
class StoreWriter::Channel {
 public:
  // False when the receiving side has gone.
  bool send(CompressorMessage&& message) {
    std::unique_lock lock(mu_);
    // The sender blocks while three messages are waiting, which keeps only a few blocks ahead of
    // compression. A closed receiver also releases it.
    not_full_.wait(lock, [&] { return queue_.size() < kChannelCapacity || receiver_closed_; });
    // Once the receiver has gone, the message is dropped and false tells the caller that the
    // thread stopped.
    if (receiver_closed_) return false;
    queue_.push_back(std::move(message));
    not_empty_.notify_one();
    return true;
  }
  // Nothing once the sender has closed and the queue is drained.
  std::optional<CompressorMessage> recv() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !queue_.empty() || sender_closed_; });
    // Queued messages are still delivered after close_sender; only an empty queue ends the
    // receiving loop.
    if (queue_.empty()) return std::nullopt;
    CompressorMessage m = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return m;
  }
  void close_sender() {
    std::lock_guard lock(mu_);
    sender_closed_ = true;
    not_empty_.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mu_);
    receiver_closed_ = true;
    // Pending messages are discarded because nothing will process them, and any blocked sender
    // wakes to see the closure.
    queue_.clear();
    not_full_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<CompressorMessage> queue_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

struct StoreWriter::StoreCompressor {
  struct Outcome {
    bool panicked = false;
    IoResult result;
  };
  std::shared_ptr<Channel> channel = std::make_shared<Channel>();
  std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
  std::thread handle;

  static void thread_loop(std::unique_ptr<StoreCompressorCore> core, std::shared_ptr<Channel> channel,
                          std::shared_ptr<Outcome> outcome) {
    try {
      while (auto m = channel->recv()) {
        // At the first failing message the receiver is closed so the producer stops, the error is
        // stored, and finish is skipped.
        IoResult r = m->stack ? core->append_store(*m->stack) : core->compress_block(m->block, m->num_docs);
        if (!r) {
          channel->close_receiver();
          outcome->result = std::move(r);
          return;
        }
      }
      outcome->result = std::move(*core).finish();
    } catch (...) {
      channel->close_receiver();
      // Any exception is recorded only as a flag; its content is not kept.
      outcome->panicked = true;
    }
  }

  IoResult join() {
    // join can be reached twice, by send after a failure and then by close, so the second call
    // returns an error instead of joining again.
    if (!handle.joinable()) return std::unexpected(other("Thread already joined."));
    handle.join();
    if (outcome->panicked) return std::unexpected(other("Compressing thread panicked."));
    return outcome->result;
  }
};

StoreWriter::StoreWriter() = default;
StoreWriter::StoreWriter(StoreWriter&&) noexcept = default;
StoreWriter& StoreWriter::operator=(StoreWriter&&) noexcept = default;

StoreWriter::~StoreWriter() {
  // A writer dropped without close still stops its thread: closing the sender lets the thread
  // drain the queue and run finish before the join returns.
  if (thread_ && thread_->handle.joinable()) {
    thread_->channel->close_sender();
    thread_->handle.join();
  }
}

std::expected<StoreWriter, IoError> StoreWriter::create(WriteHandle writer, Compressor compressor,
                                                        std::size_t block_size, bool dedicated_thread) {
  StoreWriter out;
  out.compressor_ = compressor;
  out.block_size_ = block_size;
  out.current_block_.reserve(block_size);
  auto core = std::make_unique<StoreCompressorCore>(std::move(writer), compressor, block_size);
  // Without a dedicated thread, the core is called directly from flush_block, stack_store and
  // close.
  if (!dedicated_thread) {
    out.inline_core_ = std::move(core);
    return out;
  }
  // The thread receives shared references to the channel and the outcome, so both live as long as
  // either side needs them.
  out.thread_ = std::make_unique<StoreCompressor>();
  try {
    out.thread_->handle =
        orvel::base::start_thread(std::string(kThreadName),
                                  [core = std::move(core), channel = out.thread_->channel,
                                   outcome = out.thread_->outcome]() mutable {
                                    StoreCompressor::thread_loop(std::move(core), std::move(channel),
                                                                 std::move(outcome));
                                  });
  } catch (const std::system_error& e) {
    orvel::base::log_error("sorvik::store", "无法启动文档存储压缩线程", {{"error", e.what()}});
    // A thread that cannot start becomes an IoError built from the system error code.
    return std::unexpected(IoError::from_errno(e.code().value()));
  }
  return out;
}

IoResult StoreWriter::send(CompressorMessage message) {
  if (thread_->channel->send(std::move(message))) return {};
  // The thread has stopped: its own result says why.
  IoResult r = thread_->join();
  if (!r) return r;
  // If the joined thread reports success anyway, a generic error is returned.
  return std::unexpected(other("Unidentified error."));
}

IoResult StoreWriter::after_document() {
  ++num_docs_in_current_block_;
  // The block is flushed once its bytes plus 8 per document pass block_size. Example: with
  // block_size 16384, 16000 bytes in 50 documents give 16400, so the block flushes. A block can
  // therefore overshoot by up to one document.
  if (current_block_.size() + 8 * doc_pos_.size() > block_size_) return flush_block();
  return {};
}

IoResult StoreWriter::store(const DefaultDocument& doc, const Schema& schema) {
  const std::size_t start = current_block_.size();
  // Offsets are 32-bit, so a document may start no later than UINT32_MAX.
  if (start > UINT32_MAX) return std::unexpected(block_too_large());
  if (auto r = serialize_document(doc, schema, current_block_); !r) {
    current_block_.resize(start);  // the block keeps only whole documents
    return r;
  }
  doc_pos_.push_back(static_cast<std::uint32_t>(start));
  return after_document();
}

IoResult StoreWriter::store_bytes(std::span<const std::uint8_t> doc_bytes) {
  if (current_block_.size() > UINT32_MAX) return std::unexpected(block_too_large());
  doc_pos_.push_back(static_cast<std::uint32_t>(current_block_.size()));
  // The bytes are appended as given, so they must already be in the stored document form.
  current_block_.insert(current_block_.end(), doc_bytes.begin(), doc_bytes.end());
  return after_document();
}

IoResult StoreWriter::flush_block() {
  if (current_block_.empty()) return {};
  // Appending the offsets and then the count in place completes the tail layout that
  // doc_range_in_block reads.
  for (const std::uint32_t pos : doc_pos_) append_u32_le(current_block_, pos);
  append_u32_le(current_block_, static_cast<std::uint32_t>(doc_pos_.size()));
  IoResult r;
  if (inline_core_) {
    r = inline_core_->compress_block(current_block_, num_docs_in_current_block_);
  } else {
    CompressorMessage m;
    // The block moves to the thread instead of being copied.
    m.block = std::move(current_block_);
    // A moved-from vector is valid but in an unspecified state; clear makes it empty before reuse.
    current_block_.clear();
    m.num_docs = num_docs_in_current_block_;
    r = send(std::move(m));
  }
  if (!r) return r;
  // On the inline path the buffer keeps its capacity, so an oversized one is released here.
  release_if_oversized(current_block_, retained_buffer_limit(block_size_));
  current_block_.clear();
  current_block_.reserve(block_size_);
  doc_pos_.clear();
  // The offset list can also grow large when a block holds many tiny documents, and it is trimmed
  // against the same limit.
  if (doc_pos_.capacity() * sizeof(std::uint32_t) > retained_buffer_limit(block_size_)) doc_pos_.shrink_to_fit();
  num_docs_in_current_block_ = 0;
  return {};
}

IoResult StoreWriter::stack_store(StoreReader reader) {
  // The open block is written first, so its documents keep ids below those of the stacked store.
  if (auto r = flush_block(); !r) return r;
  if (inline_core_) return inline_core_->append_store(reader);
  CompressorMessage m;
  m.stack = std::move(reader);
  return send(std::move(m));
}

IoResult StoreWriter::close() && {
  // The final partial block has to be written before the skip index and footer that finish
  // appends.
  if (auto r = flush_block(); !r) return r;
  if (inline_core_) {
    std::unique_ptr<StoreCompressorCore> core = std::move(inline_core_);
    return std::move(*core).finish();
  }
  // Closing the sender lets the thread drain the queue and run finish; join returns that result,
  // or the first error.
  thread_->channel->close_sender();
  return thread_->join();
}

}  // namespace sorvik
