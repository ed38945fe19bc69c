// The ordered walk over a transducer image (a term dictionary, or a table
// index) between two bounds, steered by an automaton that is fed each key's
// bytes as the walk descends: it yields (key, output) pairs in increasing
// byte order, where the output is the sum of the outputs along the key's
// path plus its last node's final output (a term's ordinal).
//
// An automaton has a State type and
//   start() -> State            accept(State, byte) -> State
//   is_match(State) -> bool     can_match(State) -> bool
// A subtree whose state cannot match is never entered; the first key past
// the upper bound ends the walk for good. Every node is decoded with the
// image's checks, so a damaged image ends the walk with an error instead of
// a read outside it.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "search/fst/fst.h"
#include "search/fst/stream.h"

namespace sorvik {

template <class A>
concept Automaton = requires(const A& a, typename A::State s, std::uint8_t b) {
  { a.start() } -> std::convertible_to<typename A::State>;
  { a.accept(s, b) } -> std::convertible_to<typename A::State>;
  { a.is_match(s) } -> std::convertible_to<bool>;
  { a.can_match(s) } -> std::convertible_to<bool>;
};

// Accepts every key: for walks restricted by bounds alone.
struct AcceptAll {
  struct State {};
  State start() const { return {}; }
  State accept(State, std::uint8_t) const { return {}; }
  bool is_match(State) const { return true; }
  bool can_match(State) const { return true; }
};

template <Automaton A>
class TermStreamer {
 public:
  // Borrows the image and the automaton, which must outlive the walk; owns
  // copies of the bounds. Positions the walk before the first candidate.
  static std::expected<TermStreamer, FstError> start(const Fst& fst, const A& automaton, FstBound lower,
                                                     FstBound upper) {
    TermStreamer ts(fst, automaton, std::move(upper));
    ts.key_.reserve(128);
    auto root = FstNode::decode(fst, fst.root());
    if (!root) return std::unexpected(root.error());
    const bool lower_allows_empty =
        lower.kind == FstBound::Kind::Unbounded || (lower.kind == FstBound::Kind::Included && lower.key.empty());
    const bool upper_allows_empty = !(ts.end_.kind == FstBound::Kind::Excluded && ts.end_.key.empty());
    if (lower_allows_empty && upper_allows_empty && automaton.is_match(automaton.start()) && root->is_final()) {
      ts.empty_output_ = root->final_output();
    }
    if (lower.kind == FstBound::Kind::Unbounded || lower.key.empty()) {
      ts.stack_.push_back({*root, 0, 0, automaton.start(), root->num_transitions() == 0});
      return ts;
    }
    FstNode node = *root;
    std::uint64_t out = 0;
    typename A::State state = automaton.start();
    std::uint32_t last_taken = 0;
    for (const std::uint8_t b : lower.key) {
      if (const auto i = node.find_input(b)) {
        auto tr = node.transition(*i);
        if (!tr) return std::unexpected(tr.error());
        ts.push_frame(node, *i + 1, out, state);
        ts.key_.push_back(b);
        out += tr->output;
        state = automaton.accept(state, b);
        auto next = FstNode::decode(fst, tr->target);
        if (!next) return std::unexpected(next.error());
        node = *next;
        last_taken = *i;
        continue;
      }
      std::uint32_t j = 0;
      while (j < node.num_transitions() && node.input(j) < b) ++j;
      ts.push_frame(node, j, out, state);
      return ts;
    }
    if (lower.kind == FstBound::Kind::Included) {
      // Take the last transition again, so the key itself comes first.
      ts.stack_.back().trans = last_taken;
      ts.stack_.back().done = false;
      ts.key_.pop_back();
    } else {
      ts.stack_.push_back({node, 0, out, state, node.num_transitions() == 0});
    }
    return ts;
  }

  // Moves to the next key: false once the walk is over (and ever after).
  std::expected<bool, FstError> next() {
    if (empty_output_) {
      output_ = *empty_output_;
      empty_output_.reset();
      key_.clear();
      return true;
    }
    while (!stack_.empty()) {
      Frame frame = stack_.back();
      stack_.pop_back();
      if (frame.done || !automaton_->can_match(frame.state)) {
        if (frame.node.address() != fst_->root() && !key_.empty()) key_.pop_back();
        continue;
      }
      auto tr = frame.node.transition(frame.trans);
      if (!tr) return fail(tr.error());
      const std::uint64_t out = frame.out + tr->output;
      const typename A::State s = automaton_->accept(frame.state, tr->input);
      const bool match = automaton_->is_match(s);
      auto node = FstNode::decode(*fst_, tr->target);
      if (!node) return fail(node.error());
      key_.push_back(tr->input);
      push_frame(frame.node, frame.trans + 1, frame.out, frame.state);
      stack_.push_back({*node, 0, out, s, node->num_transitions() == 0});
      if (past_end()) {
        stack_.clear();
        return false;
      }
      if (node->is_final() && match) {
        output_ = out + node->final_output();
        return true;
      }
    }
    return false;
  }

  std::span<const std::uint8_t> key() const { return key_; }
  std::uint64_t output() const { return output_; }

 private:
  struct Frame {
    FstNode node;
    std::uint32_t trans = 0;  // the next transition to follow
    std::uint64_t out = 0;    // outputs from the root to node
    typename A::State state;
    bool done = false;        // no transition left
  };

  TermStreamer(const Fst& fst, const A& automaton, FstBound upper)
      : fst_(&fst), automaton_(&automaton), end_(std::move(upper)) {}

  void push_frame(const FstNode& node, std::uint32_t trans, std::uint64_t out, typename A::State state) {
    if (trans >= node.num_transitions()) {
      stack_.push_back({node, 0, out, state, true});
    } else {
      stack_.push_back({node, trans, out, state, false});
    }
  }

  bool past_end() const {
    if (end_.kind == FstBound::Kind::Unbounded) return false;
    const bool less = std::lexicographical_compare(key_.begin(), key_.end(), end_.key.begin(), end_.key.end());
    if (end_.kind == FstBound::Kind::Included) return !less && key_ != end_.key;
    return !less;
  }

  std::unexpected<FstError> fail(FstError e) {
    stack_.clear();
    return std::unexpected(std::move(e));
  }

  const Fst* fst_;
  const A* automaton_;
  FstBound end_;
  std::optional<std::uint64_t> empty_output_;
  std::vector<Frame> stack_;
  std::vector<std::uint8_t> key_;
  std::uint64_t output_ = 0;
};

}  // namespace sorvik
