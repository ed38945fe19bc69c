/*
 * Builds an in-memory transducer image holding the given values, all with output 0, and walks it
 * as an automaton whose state is a node address, absent once no member can follow.
 */
#include "search/automaton/term_set_automaton.h"

#include "search/fst/builder.h"

namespace sorvik {

std::expected<TermSetAutomaton, FstError> TermSetAutomaton::build(std::span<const std::vector<std::uint8_t>> values) {
  std::vector<std::uint8_t> image;
  image.reserve(10240);
  auto builder = FstBuilder::create(fst_memory_sink(image));
  if (!builder) return std::unexpected(builder.error());
  for (const auto& v : values) {
    // The builder enforces the order, so repeated or unsorted values come back as its error.
    if (auto r = builder->insert(v, 0); !r) return std::unexpected(r.error());
  }
  if (auto r = std::move(*builder).finish(); !r) return std::unexpected(r.error());
  auto fst = Fst::open(OwnedBytes(std::move(image)));
  if (!fst) return std::unexpected(fst.error());
  return TermSetAutomaton(std::make_shared<const Fst>(std::move(*fst)));
}

TermSetAutomaton::State TermSetAutomaton::accept(State s, std::uint8_t byte) const {
  // An absent state stays absent, so a walk that has left the set never re-enters it.
  if (!s) return std::nullopt;
  // The image was built here; a node that fails its checks ends the match.
  auto node = FstNode::decode(*fst_, *s);
  if (!node) return std::nullopt;
  const auto i = node->find_input(byte);
  if (!i) return std::nullopt;
  auto tr = node->transition(*i);
  if (!tr) return std::nullopt;
  return tr->target;
}

bool TermSetAutomaton::is_match(State s) const {
  if (!s) return false;
  auto node = FstNode::decode(*fst_, *s);
  return node && node->is_final();
}

}  // namespace sorvik
