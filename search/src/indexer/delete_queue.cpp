#include "search/src/indexer/delete_queue.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace sorvik {

struct DeleteQueue::Inner {
  std::shared_mutex mu;
  std::vector<DeleteOperation> writer;  // pushed since the last flush, in push order
  std::weak_ptr<Block> last_block;
};

struct DeleteQueue::Block {
  Block(std::vector<DeleteOperation> ops, DeleteQueue queue) : operations(std::move(ops)), open_queue(std::move(queue)) {}
  ~Block();

  const std::vector<DeleteOperation> operations;
  // The link to what follows: open (open_queue set, no successor yet) until
  // the first cursor at its end publishes waiting operations, then closed
  // (successor set) for good. Guarded by link_mu.
  std::shared_mutex link_mu;
  std::optional<DeleteQueue> open_queue;
  std::shared_ptr<Block> successor;
};

// A long run of blocks that only their predecessors hold would otherwise be
// released by one nested destructor call per block.
DeleteQueue::Block::~Block() {
  std::shared_ptr<Block> next = std::move(successor);
  while (next) {
    std::shared_ptr<Block> after;
    {
      std::unique_lock lock(next->link_mu);
      // A closed block is no longer the queue's newest, so nothing can take
      // a new reference to it: held once, it is held by us alone.
      if (!next->successor || next.use_count() != 1) break;
      after = std::move(next->successor);
    }
    next = std::move(after);
  }
}

DeleteQueue::DeleteQueue() : inner_(std::make_shared<Inner>()) {}

void DeleteQueue::push(DeleteOperation operation) {
  std::unique_lock lock(inner_->mu);
  inner_->writer.push_back(std::move(operation));
}

DeleteCursor DeleteQueue::new_cursor() const {
  std::shared_ptr<Block> block;
  {
    std::shared_lock lock(inner_->mu);
    block = inner_->last_block.lock();
  }
  if (!block) {
    std::unique_lock lock(inner_->mu);
    block = inner_->last_block.lock();  // another thread may have made one meanwhile
    if (!block) {
      block = std::make_shared<Block>(std::vector<DeleteOperation>{}, *this);
      inner_->last_block = block;
    }
  }
  const std::size_t end = block->operations.size();
  return DeleteCursor(std::move(block), end);
}

std::shared_ptr<DeleteQueue::Block> DeleteQueue::flush() const {
  std::unique_lock lock(inner_->mu);
  if (inner_->writer.empty()) return nullptr;
  auto block = std::make_shared<Block>(std::exchange(inner_->writer, {}), *this);
  inner_->last_block = block;
  return block;
}

bool DeleteCursor::load() {
  while (pos_ >= block_->operations.size()) {
    std::shared_ptr<DeleteQueue::Block> next;
    {
      std::shared_lock read(block_->link_mu);
      next = block_->successor;
    }
    if (!next) {
      // Lock order: a block's link, then the queue (inside flush).
      std::unique_lock write(block_->link_mu);
      next = block_->successor;
      if (!next) {
        next = block_->open_queue->flush();
        if (!next) return false;
        block_->successor = next;
        block_->open_queue.reset();
      }
    }
    block_ = std::move(next);
    pos_ = 0;
  }
  return true;
}

const DeleteOperation* DeleteCursor::get() {
  if (!load()) return nullptr;
  return &block_->operations[pos_];
}

bool DeleteCursor::advance() {
  if (!load()) return false;
  ++pos_;
  return true;
}

void DeleteCursor::skip_to(Opstamp target) {
  while (const DeleteOperation* op = get()) {
    if (op->opstamp >= target) return;
    advance();
  }
}

}  // namespace sorvik
