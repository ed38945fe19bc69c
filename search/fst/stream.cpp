/*
 * Walks a transducer depth-first with an explicit stack of frames, yielding the keys of final
 * nodes in increasing byte order with the outputs summed along each path. The first next() pushes
 * the root. Each frame first considers its node's own key and then follows its transitions one by
 * one, with key_ growing by one byte per push and shrinking on pop. push() decodes a node and,
 * while the path still matches the lower bound's prefix, skips the transitions that lead below it.
 * Any error clears the stack and ends the stream.
 */
#include "search/fst/stream.h"

#include <algorithm>

namespace sorvik {

namespace {

// Byte-wise three-way order in which a proper prefix sorts first, e.g. "ab" < "abc" < "b".
std::strong_ordering compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

FstStream::FstStream(const Fst& fst, FstBound lower, FstBound upper)
    : fst_(&fst), lower_(std::move(lower)), upper_(std::move(upper)) {}

FstStream FstStream::with_prefix(const Fst& fst, std::string_view prefix) {
  // The smallest key above every key with the prefix: the prefix without its
  // trailing 0xFF bytes, its last byte raised by one; none when it is all 0xFF.
  std::vector<std::uint8_t> end(prefix.begin(), prefix.end());
  while (!end.empty() && end.back() == 0xFF) end.pop_back();
  // For prefix "ab" the upper bound is excluded "ac". For an empty prefix, or one made only of
  // 0xFF bytes, it stays unbounded, so the walk runs to the image's last key.
  FstBound upper;
  if (!end.empty()) {
    // Cannot wrap: trailing 0xFF bytes were removed above.
    ++end.back();
    upper = {FstBound::Kind::Excluded, std::move(end)};
  }
  return FstStream(fst, FstBound::included(prefix), std::move(upper));
}

bool FstStream::above_lower() const {
  switch (lower_.kind) {
    case FstBound::Kind::Unbounded: return true;
    case FstBound::Kind::Included: return compare(key_, lower_.key) >= 0;
    case FstBound::Kind::Excluded: return compare(key_, lower_.key) > 0;
  }
  // Reached only for a value outside the enum.
  return true;
}

bool FstStream::past_upper() const {
  switch (upper_.kind) {
    case FstBound::Kind::Unbounded: return false;
    case FstBound::Kind::Included: return compare(key_, upper_.key) > 0;
    case FstBound::Kind::Excluded: return compare(key_, upper_.key) >= 0;
  }
  return false;
}

std::expected<void, FstError> FstStream::push(std::uint64_t address, std::uint64_t output, bool on_lower) {
  auto node = FstNode::decode(*fst_, address);
  if (!node) return std::unexpected(node.error());
  Frame frame{*node, output, 0, on_lower, false};
  const std::size_t depth = key_.size();
  // depth is the index of the bound byte this node's transitions compete with, because the caller
  // has already appended the incoming byte. When the key already equals the whole bound, no
  // transition is skipped.
  if (on_lower && depth < lower_.key.size()) {
    // Straight to the lower bound: transitions on smaller bytes lead below it.
    while (frame.next < node->num_transitions() && node->input(frame.next) < lower_.key[depth]) ++frame.next;
  }
  stack_.push_back(std::move(frame));
  return {};
}

std::expected<bool, FstError> FstStream::next() {
  // Marking done and clearing the stack makes every later call return false instead of walking a
  // damaged image further.
  auto fail = [this](FstError e) -> std::expected<bool, FstError> {
    done_ = true;
    stack_.clear();
    return std::unexpected(std::move(e));
  };
  if (done_) return false;
  if (!started_) {
    started_ = true;
    // The empty key is a prefix of every bound key, so the root starts on the lower path whenever
    // any lower bound exists.
    if (auto r = push(fst_->root(), 0, lower_.kind != FstBound::Kind::Unbounded); !r) return fail(r.error());
  }
  while (!stack_.empty()) {
    Frame& frame = stack_.back();
    // A node's own key precedes all its extensions, so it is considered once, before any child is
    // visited.
    if (!frame.final_seen) {
      frame.final_seen = true;
      // Keys come in increasing order: past the upper bound nothing follows.
      if (past_upper()) break;
      // Nodes on the lower path can still sit below the bound: with lower included "ab", a final
      // node at "a" compares less and is passed over.
      if (frame.node.is_final() && above_lower()) {
        output_ = frame.output + frame.node.final_output();
        return true;
      }
    }
    if (frame.next < frame.node.num_transitions()) {
      const auto t = frame.node.transition(frame.next++);
      if (!t) return fail(t.error());
      const std::size_t depth = key_.size();
      // A child stays on the lower path only if its parent was and its byte equals the bound's
      // byte at this depth.
      const bool on_lower = frame.on_lower && depth < lower_.key.size() && t->input == lower_.key[depth];
      const std::uint64_t output = frame.output + t->output;
      key_.push_back(t->input);
      if (auto r = push(t->target, output, on_lower); !r) return fail(r.error());
      continue;
    }
    stack_.pop_back();
    // The root frame has no byte in key_, so a byte is dropped only when a parent frame remains.
    if (!stack_.empty()) key_.pop_back();
  }
  done_ = true;
  stack_.clear();
  return false;
}

}  // namespace sorvik
