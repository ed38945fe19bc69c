// The writer's queue of delete operations.
//
// Deletes are not applied when they are pushed. Every consumer (an indexing
// worker for the segment it builds, the code that brings a segment's
// deletes up to a commit, a merge) holds a cursor of its own and reads the
// operations in push order at its own pace.
//
// Pushed operations wait in the queue until some cursor reaches the end of
// what has been published; that cursor moves them, in order, into a new
// immutable block and links it behind the block it stood on, so every other
// cursor on that block follows the same successor. Cursors share the
// blocks; a block is freed once no cursor is at or before it.
//
// Ownership: a cursor keeps its block; a block whose successor exists keeps
// that successor; the newest block keeps the queue (to flush it later); the
// queue keeps only a weak reference to the newest block.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "search/src/index/opstamp.h"

namespace sorvik {

// A query compiled for an index; per segment it enumerates the documents to
// delete. Defined by the query layer.
class Weight;

struct DeleteOperation {
  Opstamp opstamp = 0;
  std::shared_ptr<const Weight> target;
};

class DeleteCursor;

// A shared handle: copies are the same queue. Safe to use from any thread.
class DeleteQueue {
 public:
  DeleteQueue();

  void push(DeleteOperation operation);
  // A cursor after every operation already published in a block: it sees
  // the operations still waiting in the queue and every later one.
  DeleteCursor new_cursor() const;

  struct Block;

 private:
  friend class DeleteCursor;
  struct Inner;
  explicit DeleteQueue(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  // Moves the waiting operations into a new block (the newest), or answers
  // nothing when none wait.
  std::shared_ptr<Block> flush() const;

  std::shared_ptr<Inner> inner_;
};

// One consumer's place in the queue. Used by one thread at a time; cursors
// of one queue may be used on different threads at once.
class DeleteCursor {
 public:
  // The operation at the cursor, or null at the end of everything pushed so
  // far. The pointer stays valid until the cursor moves.
  const DeleteOperation* get();
  // Steps past the current operation; false (and no move) at the end.
  bool advance();
  // Advances past every operation whose opstamp is below target: the cursor
  // then rests on the first one at or above it, or at the end.
  void skip_to(Opstamp target);

 private:
  friend class DeleteQueue;
  DeleteCursor(std::shared_ptr<DeleteQueue::Block> block, std::size_t pos) : block_(std::move(block)), pos_(pos) {}
  // Moves on to later blocks (publishing waiting operations when needed)
  // until the cursor stands on an operation; false at the end.
  bool load();

  std::shared_ptr<DeleteQueue::Block> block_;
  std::size_t pos_;
};

}  // namespace sorvik
