// Merges several ordered key streams into one ordered stream of distinct
// keys, each with the (stream index, output) of every stream that holds
// it: the walk that visits each term of several segments once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "search/fst/fst.h"
#include "search/fst/fst_error.h"
#include "search/fst/stream.h"

namespace sorvik {

// A stream of (key, output) in strictly increasing key order.
class OrderedKeyStream {
 public:
  virtual ~OrderedKeyStream() = default;
  // true when there is a next item, false at the end.
  virtual std::expected<bool, FstError> next() = 0;
  // The current item; valid until the next call.
  virtual std::span<const std::uint8_t> key() const = 0;
  virtual std::uint64_t output() const = 0;
};

// Every key of an image, in order; keeps the image alive.
class FstKeyStream final : public OrderedKeyStream {
 public:
  FstKeyStream(Fst fst, FstBound lower = FstBound::unbounded(), FstBound upper = FstBound::unbounded())
      : fst_(std::make_unique<Fst>(std::move(fst))), stream_(*fst_, std::move(lower), std::move(upper)) {}
  std::expected<bool, FstError> next() override { return stream_.next(); }
  std::span<const std::uint8_t> key() const override { return stream_.key(); }
  std::uint64_t output() const override { return stream_.output(); }

 private:
  std::unique_ptr<Fst> fst_;  // the stream points into it
  FstStream stream_;
};

struct StreamOutput {
  std::size_t index;  // the stream's position in the input list
  std::uint64_t output;
  friend bool operator==(const StreamOutput&, const StreamOutput&) = default;
};

class FstUnionStream {
 public:
  explicit FstUnionStream(std::vector<std::unique_ptr<OrderedKeyStream>> streams);

  // Moves to the next distinct key: true when there is one. A failing
  // input stream fails the union.
  std::expected<bool, FstError> next();
  // The current key and its holders, in increasing output; valid until the
  // next call.
  std::span<const std::uint8_t> key() const { return current_ ? slots_[*current_].key : std::span<const std::uint8_t>(); }
  std::span<const StreamOutput> outputs() const { return outputs_; }

 private:
  struct Slot {
    std::vector<std::uint8_t> key;
    std::uint64_t output = 0;
  };
  // Pulls the slot's next item and pushes it on the heap, or drops it.
  std::expected<void, FstError> refill(std::size_t slot);
  bool greater(std::size_t a, std::size_t b) const;
  void push(std::size_t slot);
  std::size_t pop();

  std::vector<std::unique_ptr<OrderedKeyStream>> streams_;
  std::vector<Slot> slots_;
  std::vector<std::size_t> heap_;  // slot indexes, smallest (key, output) first
  std::optional<std::size_t> current_;
  std::vector<StreamOutput> outputs_;
  bool ended_ = false;
  std::optional<FstError> init_error_;
};

}  // namespace sorvik
