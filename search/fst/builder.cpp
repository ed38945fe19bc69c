/*
 * Builds the transducer image incrementally. The current key lives as a chain of StackEntry nodes;
 * each entry's edge to the next is pending, and the part below the point where a new key diverges
 * is compiled bottom-up. compile first asks a fixed registry of two cells per bucket for an equal
 * node, so repeated subtrees are written once; otherwise it encodes into scratch and appends
 * through write, which buffers bytes for the sink. A node's address is a running byte count, so a
 * node can point only at nodes already written. create writes the header and must come first;
 * finish compiles the root, writes the footer and must come last.
 */
#include "search/fst/builder.h"

#include <algorithm>
#include <array>

#include "search/common/coding.h"
#include "search/fst/fst.h"

namespace sorvik {

namespace {

constexpr std::size_t kRegistryBuckets = 10000;
constexpr std::size_t kFlushAt = 64 * 1024;
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

struct BuildTransition {
  std::uint8_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t target = 0;
  friend bool operator==(const BuildTransition&, const BuildTransition&) = default;
};

struct BuildNode {
  bool final = false;
  std::uint64_t final_output = 0;
  std::vector<BuildTransition> transitions;  // increasing input
  friend bool operator==(const BuildNode&, const BuildNode&) = default;
};

// A transition whose target is still on the stack: its input and output are known, and its address
// arrives when the child is compiled.
struct Pending {
  std::uint8_t input = 0;
  std::uint64_t output = 0;
};

struct StackEntry {
  BuildNode node;
  std::optional<Pending> pending;
};

struct Cell {
  BuildNode node;
  std::uint64_t address = kFstNoNode;  // no node: the cell is empty
};

// Every field is mixed in, targets included, so two nodes collide only by chance; find_or_insert
// still compares whole nodes.
std::uint64_t fnv_hash(const BuildNode& node) {
  std::uint64_t h = kFnvOffset;
  auto mix = [&h](std::uint64_t v) { h = (h ^ v) * kFnvPrime; };
  mix(node.final ? 1 : 0);
  mix(node.final_output);
  for (const BuildTransition& t : node.transitions) {
    mix(t.input);
    mix(t.output);
    mix(t.target);
  }
  return h;
}

// Writes the low n bytes of v, little-endian. For example, v 0x1234 with n 2 gives 0x34 0x12.
void put_packed(std::vector<std::uint8_t>& out, std::uint64_t v, std::uint8_t n) {
  for (std::uint8_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

struct FstBuilder::State {
  Sink sink;
  std::vector<std::uint8_t> buffer;  // written but not yet handed to the sink
  std::uint64_t written = 0;         // every byte so far, the header included
  std::vector<StackEntry> stack;     // entries [0, depth) are live; the rest keep their storage
  std::size_t depth = 0;
  std::vector<Cell> registry = std::vector<Cell>(2 * kRegistryBuckets);
  std::optional<std::vector<std::uint8_t>> previous;
  // Address of the node written most recently. It lets a one-transition node that targets it be
  // encoded as SingleNext.
  std::uint64_t last_written = kFstNoNode;
  std::uint64_t num_keys = 0;
  std::vector<std::uint8_t> scratch;

  std::expected<void, FstError> flush() {
    if (buffer.empty()) return {};
    auto r = sink(buffer);
    // The buffer is cleared even when the sink fails, so those bytes are never offered again.
    buffer.clear();
    if (!r) return std::unexpected(FstError::io(std::move(r.error())));
    return {};
  }

  std::expected<void, FstError> write(std::span<const std::uint8_t> bytes) {
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    // Counts every byte accepted, whether buffered or not, so it is always the offset where the
    // next node starts.
    written += bytes.size();
    if (buffer.size() >= kFlushAt) return flush();
    return {};
  }

  // Entries beyond depth are reused and cleared rather than reallocated, so the stack allocates
  // only when a key is longer than any before it.
  StackEntry& push() {
    if (depth == stack.size()) stack.emplace_back();
    StackEntry& e = stack[depth++];
    e.node.final = false;
    e.node.final_output = 0;
    e.node.transitions.clear();
    e.pending.reset();
    return e;
  }

  // A found address, or the index of the claimed cell to receive one.
  struct Lookup {
    std::optional<std::uint64_t> found;
    std::size_t claimed = 0;
  };
  // The two cells of a bucket are kept most-recent first. A hit in the second cell is swapped to
  // the front. A miss puts the new node first, moves the old first cell to second and drops the
  // old second. The claimed cell keeps kFstNoNode, which reads as empty, until compile stores the
  // address.
  Lookup find_or_insert(const BuildNode& node) {
    const std::size_t bucket = static_cast<std::size_t>(fnv_hash(node) % kRegistryBuckets);
    Cell& first = registry[2 * bucket];
    Cell& second = registry[2 * bucket + 1];
    if (first.address != kFstNoNode && first.node == node) return {first.address, 0};
    if (second.address != kFstNoNode && second.node == node) {
      std::swap(first, second);
      return {first.address, 0};
    }
    second.node = node;
    second.address = kFstNoNode;
    std::swap(first, second);
    return {std::nullopt, 2 * bucket};
  }

  void encode(const BuildNode& node, std::uint64_t start) {
    scratch.clear();
    const std::size_t n = node.transitions.size();
    // A delta is the distance from this node's start back to its target, with 0 for the final
    // leaf. For example, start 120 and target 100 give 20.
    auto delta_of = [start](const BuildTransition& t) { return t.target == kFstFinalLeaf ? 0 : start - t.target; };
    if (n == 1 && !node.final) {
      const BuildTransition& t = node.transitions[0];
      const std::uint8_t common = fst_common_index(t.input);
      // The target is the last node written, so it ends right below this node's start and needs no
      // delta, sizes or output.
      if (t.target == last_written && t.output == 0) {
        if (common == 0) scratch.push_back(t.input);
        scratch.push_back(static_cast<std::uint8_t>(0xC0 | common));
        return;
      }
      const std::uint8_t osize = t.output == 0 ? 0 : fst_pack_size(t.output);
      const std::uint64_t delta = delta_of(t);
      const std::uint8_t tsize = fst_pack_size(delta);
      put_packed(scratch, t.output, osize);
      put_packed(scratch, delta, tsize);
      scratch.push_back(static_cast<std::uint8_t>(tsize << 4 | osize));
      if (common == 0) scratch.push_back(t.input);
      scratch.push_back(static_cast<std::uint8_t>(0x80 | common));
      return;
    }
    // A Multi node uses one osize and one tsize for all its fields, the largest any field needs,
    // so every field sits in a fixed-width slot.
    bool any_output = node.final_output != 0;
    std::uint8_t osize = fst_pack_size(node.final_output);
    std::uint8_t tsize = 0;
    for (const BuildTransition& t : node.transitions) {
      any_output = any_output || t.output != 0;
      osize = std::max(osize, fst_pack_size(t.output));
      tsize = std::max(tsize, fst_pack_size(delta_of(t)));
    }
    // osize starts at 1 even for a zero final output, so it is reset when every output is zero.
    if (!any_output) osize = 0;
    if (node.final && osize > 0) put_packed(scratch, node.final_output, osize);
    if (osize > 0) {
      // Transitions are written last to first, so reading down from the state meets transition 0
      // first.
      for (std::size_t i = n; i-- > 0;) put_packed(scratch, node.transitions[i].output, osize);
    }
    for (std::size_t i = n; i-- > 0;) put_packed(scratch, delta_of(node.transitions[i]), tsize);
    for (std::size_t i = n; i-- > 0;) scratch.push_back(node.transitions[i].input);
    if (n > 32) {
      std::array<std::uint8_t, 256> index;
      index.fill(255);
      for (std::size_t i = 0; i < n; ++i) index[node.transitions[i].input] = static_cast<std::uint8_t>(i);
      scratch.insert(scratch.end(), index.begin(), index.end());
    }
    scratch.push_back(static_cast<std::uint8_t>(tsize << 4 | osize));
    // A count byte is needed when N does not fit the six state bits (0, or more than 63). 256 is
    // stored as 1, which cannot clash because a node with N of 1 never reaches this path.
    if (n == 0 || n >= 64) scratch.push_back(static_cast<std::uint8_t>(n == 256 ? 1 : n));
    scratch.push_back(static_cast<std::uint8_t>((node.final ? 0x40 : 0) + (n >= 1 && n <= 63 ? n : 0)));
  }

  std::expected<std::uint64_t, FstError> compile(const BuildNode& node) {
    // A final node with no transitions and output 0 is the implicit final leaf at address 0, and
    // it is never written.
    if (node.final && node.transitions.empty() && node.final_output == 0) return kFstFinalLeaf;
    const Lookup lookup = find_or_insert(node);
    if (lookup.found) return *lookup.found;
    encode(node, written);
    if (auto r = write(scratch); !r) return std::unexpected(r.error());
    // The address is the node's last byte, its state. The claimed registry cell receives it so
    // that later equal nodes reuse it.
    const std::uint64_t address = written - 1;
    last_written = address;
    registry[lookup.claimed].address = address;
    return address;
  }

  // Writes every entry deeper than p, each completing its parent's
  // pending transition.
  std::expected<void, FstError> compile_from(std::size_t p) {
    // The deepest entry is the previous key's final node and has no pending transition, so the
    // loop starts with no address to attach.
    std::uint64_t address = kFstNoNode;
    while (depth > p + 1) {
      StackEntry& e = stack[--depth];
      if (address != kFstNoNode) {
        e.node.transitions.push_back({e.pending->input, e.pending->output, address});
        e.pending.reset();
      }
      auto compiled = compile(e.node);
      if (!compiled) return std::unexpected(compiled.error());
      address = *compiled;
    }
    // Entry p stays on the stack because the new key still shares it; only its pending transition
    // is completed here.
    StackEntry& top = stack[depth - 1];
    if (top.pending) {
      top.node.transitions.push_back({top.pending->input, top.pending->output, address});
      top.pending.reset();
    }
    return {};
  }

  // Shares the longest prefix whose transitions are pending, moving output
  // down where the key's output is smaller; answers the prefix length and
  // leaves in out what is left for the suffix.
  std::size_t find_common_prefix(std::span<const std::uint8_t> key, std::uint64_t& out) {
    std::size_t i = 0;
    // For example, with the previous key "ab" and output 5 held as a:5 then b:0, inserting "ac"
    // with 3 keeps min 3 on a and leaves out at 0. The surplus 2 moves onto b, so "ab" still sums
    // to 5. The loop then stops at b versus c, with p 1.
    while (i < key.size() && stack[i].pending && stack[i].pending->input == key[i]) {
      Pending& pending = *stack[i].pending;
      const std::uint64_t common = std::min(pending.output, out);
      const std::uint64_t surplus = pending.output - common;
      pending.output = common;
      out -= common;
      ++i;
      // The surplus is added to every way out of the node below (its final output, its transitions
      // and its pending transition), so each key already passing this edge keeps its sum.
      if (surplus > 0) {
        StackEntry& below = stack[i];
        if (below.node.final) below.node.final_output += surplus;
        for (BuildTransition& t : below.node.transitions) t.output += surplus;
        if (below.pending) below.pending->output += surplus;
      }
    }
    return i;
  }

  void add_suffix(std::span<const std::uint8_t> key, std::size_t p, std::uint64_t out) {
    // The key's remaining output rides on the first new transition and later transitions carry 0;
    // the last entry pushed is the key's final node.
    stack[p].pending = Pending{key[p], out};
    for (std::size_t j = p + 1; j < key.size(); ++j) push().pending = Pending{key[j], 0};
    push().node.final = true;
  }
};

FstBuilder::FstBuilder(std::unique_ptr<State> state) : state_(std::move(state)) {}
FstBuilder::FstBuilder(FstBuilder&&) noexcept = default;
FstBuilder& FstBuilder::operator=(FstBuilder&&) noexcept = default;
FstBuilder::~FstBuilder() = default;

std::expected<FstBuilder, FstError> FstBuilder::create(Sink sink, std::uint64_t type) {
  auto state = std::make_unique<State>();
  state->sink = std::move(sink);
  state->stack.reserve(64);
  // The root entry is pushed first and stays at index 0 until finish.
  state->push();
  std::uint8_t header[16];
  put_u64_le(header, kFstVersion);
  put_u64_le(header + 8, type);
  if (auto r = state->write(header); !r) return std::unexpected(r.error());
  return FstBuilder(std::move(state));
}

std::expected<void, FstError> FstBuilder::insert(std::span<const std::uint8_t> key, std::uint64_t output) {
  State& s = *state_;
  if (s.previous) {
    const auto order = std::lexicographical_compare_three_way(key.begin(), key.end(), s.previous->begin(),
                                                              s.previous->end());
    if (order == 0) return std::unexpected(FstError::repeated_key(key));
    if (order < 0) return std::unexpected(FstError::key_out_of_order(*s.previous, key));
    s.previous->assign(key.begin(), key.end());
  } else {
    s.previous.emplace(key.begin(), key.end());
  }
  // The empty key sorts below every other key, so it can only be the first insert; it marks the
  // root final and counts as the one key so far.
  if (key.empty()) {
    s.stack[0].node.final = true;
    s.stack[0].node.final_output = output;
    s.num_keys = 1;
    return {};
  }
  const std::size_t p = s.find_common_prefix(key, output);
  if (p == key.size()) return {};  // only an equal key gets here, and the order check refused it
  ++s.num_keys;
  // Everything deeper than the shared prefix is compiled before the new suffix replaces it on the
  // stack.
  if (auto r = s.compile_from(p); !r) return r;
  s.add_suffix(key, p, output);
  return {};
}

std::expected<std::uint64_t, FstError> FstBuilder::finish() && {
  State& s = *state_;
  // This writes every subtree below the root and completes the root's pending transition; only
  // then is the root itself compiled.
  if (auto r = s.compile_from(0); !r) return std::unexpected(r.error());
  const auto root = s.compile(s.stack[0].node);
  if (!root) return std::unexpected(root.error());
  // The footer holds the key count, then the root address, 8 bytes each, little-endian; the flush
  // hands what remains in the buffer to the sink.
  std::uint8_t footer[16];
  put_u64_le(footer, s.num_keys);
  put_u64_le(footer + 8, *root);
  if (auto r = s.write(footer); !r) return std::unexpected(r.error());
  if (auto r = s.flush(); !r) return std::unexpected(r.error());
  return s.written;
}

// This count includes bytes that are still buffered and not yet given to the sink.
std::uint64_t FstBuilder::bytes_written() const { return state_->written; }

}  // namespace sorvik
