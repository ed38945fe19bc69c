/*
 * Reads transducer images in place. open checks only the fixed header and footer; FstNode::decode
 * parses one node from its state byte downward, checking bounds; transition reads a packed output
 * and delta to find the next address. fst_lookup_output chains these calls, summing outputs along
 * the path and ending on the final flag. The common-byte table is built at compile time and shared
 * with the builder.
 */
#include "search/fst/fst.h"

#include <string>

#include "search/common/coding.h"

namespace sorvik {

namespace {

constexpr std::string_view kCommonFirst =
    "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHGWUV,YKJZXQ;)(~[]$!'*@";
constexpr std::uint64_t kHeaderLen = 16;
constexpr std::uint64_t kFooterLen = 16;

// The string's bytes fill the first entries in order, then every unused byte value follows in
// increasing order. The table is a permutation of 0 to 255 provided the string has no repeated
// bytes.
constexpr std::array<std::uint8_t, 256> make_common_bytes() {
  std::array<std::uint8_t, 256> table{};
  std::array<bool, 256> used{};
  std::size_t n = 0;
  for (char c : kCommonFirst) {
    table[n++] = static_cast<std::uint8_t>(c);
    used[static_cast<std::uint8_t>(c)] = true;
  }
  for (std::size_t b = 0; b < 256; ++b) {
    if (!used[b]) table[n++] = static_cast<std::uint8_t>(b);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> make_common_index() {
  const auto table = make_common_bytes();
  std::array<std::uint8_t, 256> index{};
  for (std::size_t entry = 0; entry < 256; ++entry) {
    // Only the first 63 entries get an index from 1 to 63, which fits the six state bits. A byte
    // at table entry 0 gets 1, and decode maps an index c back through FST_COMMON_BYTES[c - 1].
    index[table[entry]] = entry + 1 <= 63 ? static_cast<std::uint8_t>(entry + 1) : 0;
  }
  return index;
}

constexpr auto kCommonIndex = make_common_index();

std::uint64_t read_packed(const std::uint8_t* p, std::uint8_t n) {
  std::uint64_t v = 0;
  for (std::uint8_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

const std::array<std::uint8_t, 256> FST_COMMON_BYTES = make_common_bytes();

std::uint8_t fst_common_index(std::uint8_t byte) { return kCommonIndex[byte]; }

std::uint8_t fst_pack_size(std::uint64_t v) {
  // For example, 0 and 255 take 1 byte, 256 takes 2, and any value from 2^56 up takes 8.
  std::uint8_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

std::expected<FstNode, FstError> FstNode::decode(const Fst& fst, std::uint64_t address) {
  FstNode node;
  node.image_ = fst.bytes();
  node.address_ = address;
  // Address 0 is never stored: the default node already is the final leaf, with no transitions and
  // output 0.
  if (address == kFstFinalLeaf) return node;

  const std::uint8_t* img = node.image_.data();
  const std::uint64_t nodes_end = node.image_.size() - kFooterLen;  // opening ensured at least 32 bytes
  if (address < kHeaderLen || address >= nodes_end) {
    return std::unexpected(FstError::corrupt("node address " + std::to_string(address) + " outside the nodes"));
  }
  // Every field lies between the header and the state byte: room(n) says
  // whether n more bytes fit below what has been taken so far.
  std::uint64_t taken = 1;  // the state byte
  // The bytes from the end of the header through the state number address - 15. For example,
  // address 20 with only the state taken leaves room for 4.
  auto room = [&](std::uint64_t n) { return n <= address - kHeaderLen + 1 - taken; };
  auto cut = [&] { return std::unexpected(FstError::corrupt("node at " + std::to_string(address) + " is cut")); };

  const std::uint8_t state = img[address];
  const std::uint8_t common = state & 0x3F;
  if (state >= 0x80) {
    node.kind_ = state >= 0xC0 ? FstNodeKind::SingleNext : FstNodeKind::Single;
    node.final_ = false;
    node.num_transitions_ = 1;
    if (common == 0) {
      if (!room(1)) return cut();
      node.single_input_ = img[address - taken];
      taken += 1;
    } else {
      node.single_input_ = FST_COMMON_BYTES[common - 1];
    }
    if (node.kind_ == FstNodeKind::Single) {
      if (!room(1)) return cut();
      const std::uint8_t sizes = img[address - taken];
      taken += 1;
      node.tsize_ = sizes >> 4;
      node.osize_ = sizes & 0x0F;
      // A Single node always stores a delta of at least one byte, so tsize 0 is impossible here,
      // unlike in a Multi node with no transitions.
      if (node.tsize_ < 1 || node.tsize_ > 8 || node.osize_ > 8) {
        return std::unexpected(FstError::corrupt("impossible sizes in node at " + std::to_string(address)));
      }
      if (!room(node.tsize_ + node.osize_)) return cut();
      taken += node.tsize_ + node.osize_;
    }
    node.start_ = address + 1 - taken;
    // The one target of SingleNext is the node just before: it must be a node.
    if (node.kind_ == FstNodeKind::SingleNext && node.start_ - 1 < kHeaderLen) return cut();
    return node;
  }

  node.kind_ = FstNodeKind::Multi;
  node.final_ = (state & 0x40) != 0;
  if (common != 0) {
    node.num_transitions_ = common;
  } else {
    if (!room(1)) return cut();
    const std::uint8_t count = img[address - taken];
    taken += 1;
    node.num_transitions_ = count == 1 ? 256 : count;
  }
  if (!room(1)) return cut();
  const std::uint8_t sizes = img[address - taken];
  taken += 1;
  node.tsize_ = sizes >> 4;
  node.osize_ = sizes & 0x0F;
  if (node.tsize_ > 8 || node.osize_ > 8 || (node.num_transitions_ > 0 && node.tsize_ == 0)) {
    return std::unexpected(FstError::corrupt("impossible sizes in node at " + std::to_string(address)));
  }
  const std::uint64_t n = node.num_transitions_;
  // Version 1 images carry no index, even for nodes this large.
  if (n > 32 && fst.version() >= 2) {
    if (!room(256)) return cut();
    taken += 256;
    node.has_index_ = true;
    node.index_at_ = address + 1 - taken;
  }
  node.above_inputs_ = address + 1 - taken;
  // Each transition takes an input, a delta slot and an output slot, plus one output slot if the
  // node is final. For example, N 3, tsize 1, osize 2 and final give 3*4+2 = 14 bytes.
  const std::uint64_t body = n * (1 + node.tsize_ + node.osize_) + (node.final_ ? node.osize_ : 0);
  if (!room(body)) return cut();
  taken += body;
  node.start_ = address + 1 - taken;
  if (node.final_ && node.osize_ > 0) node.final_output_ = read_packed(img + node.start_, node.osize_);
  return node;
}

std::uint8_t FstNode::input(std::uint32_t i) const {
  if (kind_ != FstNodeKind::Multi) return single_input_;
  // Inputs are stored last transition first, so transition 0 sits right below above_inputs_.
  return image_[above_inputs_ - 1 - i];
}

std::optional<std::uint32_t> FstNode::find_input(std::uint8_t byte) const {
  switch (kind_) {
    case FstNodeKind::FinalLeaf:
      return std::nullopt;
    case FstNodeKind::SingleNext:
    case FstNodeKind::Single:
      if (byte == single_input_) return 0;
      return std::nullopt;
    case FstNodeKind::Multi:
      break;
  }
  if (has_index_) {
    const std::uint32_t i = image_[index_at_ + byte];
    // A damaged index may name another byte's transition: that is no match.
    if (i < num_transitions_ && input(i) == byte) return i;
    return std::nullopt;
  }
  const std::uint8_t* inputs = image_.data() + above_inputs_ - num_transitions_;
  for (std::uint32_t j = 0; j < num_transitions_; ++j) {
    // Scanning upward meets transition N-1 first, so position j is transition N-1-j.
    if (inputs[j] == byte) return num_transitions_ - 1 - j;
  }
  return std::nullopt;
}

std::expected<FstTransition, FstError> FstNode::transition(std::uint32_t i) const {
  FstTransition t;
  t.input = input(i);
  if (kind_ == FstNodeKind::SingleNext) {
    // A SingleNext node carries no output or delta; its target ends on the byte just below its
    // start.
    t.target = start_ - 1;
    return t;
  }
  std::uint64_t delta = 0;
  if (kind_ == FstNodeKind::Single) {
    if (osize_ > 0) t.output = read_packed(image_.data() + start_, osize_);
    delta = read_packed(image_.data() + start_ + osize_, tsize_);
  } else {
    const std::uint64_t n = num_transitions_;
    // Below the inputs come the N deltas and then the N outputs, each block last transition first.
    // For example, with N 2, tsize 1, osize 1 and above_inputs_ 100, transition 0's delta is at 97
    // and its output at 95.
    delta = read_packed(image_.data() + above_inputs_ - n - (i + 1) * tsize_, tsize_);
    if (osize_ > 0) t.output = read_packed(image_.data() + above_inputs_ - n * (1 + tsize_) - (i + 1) * osize_, osize_);
  }
  if (delta == 0) {
    t.target = kFstFinalLeaf;
  } else if (delta > start_ - kHeaderLen) {
    return std::unexpected(FstError::corrupt("transition of node at " + std::to_string(address_) +
                                             " points before the nodes"));
  } else {
    t.target = start_ - delta;
  }
  return t;
}

std::expected<Fst, FstError> Fst::open(OwnedBytes image) {
  if (image.len() < kHeaderLen + kFooterLen) return std::unexpected(FstError::not_an_fst());
  const std::uint8_t* p = image.data();
  Fst fst;
  fst.version_ = read_u64_le(p);
  if (fst.version_ != 1 && fst.version_ != 2) return std::unexpected(FstError::bad_version(kFstVersion, fst.version_));
  fst.type_ = read_u64_le(p + 8);
  fst.num_keys_ = read_u64_le(p + image.len() - 16);
  fst.root_ = read_u64_le(p + image.len() - 8);
  // A root at the final leaf means no node was written, so the image must be only the header and
  // footer.
  if (fst.root_ == kFstFinalLeaf && image.len() != kHeaderLen + kFooterLen) {
    return std::unexpected(FstError::not_an_fst());
  }
  fst.image_ = std::move(image);
  return fst;
}

std::expected<std::optional<std::uint64_t>, FstError> Fst::root_final_output() const {
  const auto root = FstNode::decode(*this, root_);
  if (!root) return std::unexpected(root.error());
  if (!root->is_final()) return std::nullopt;
  return root->final_output();
}

std::expected<std::optional<std::uint64_t>, FstError> fst_lookup_output(const Fst& fst,
                                                                        std::span<const std::uint8_t> key) {
  std::uint64_t address = fst.root();
  std::uint64_t sum = 0;
  for (std::uint8_t byte : key) {
    const auto node = FstNode::decode(fst, address);
    if (!node) return std::unexpected(node.error());
    const auto i = node->find_input(byte);
    if (!i) return std::nullopt;
    const auto t = node->transition(*i);
    if (!t) return std::unexpected(t.error());
    sum += t->output;
    address = t->target;
  }
  const auto node = FstNode::decode(fst, address);
  if (!node) return std::unexpected(node.error());
  // A key that is only a prefix of stored keys ends on a non-final node and is reported absent.
  if (!node->is_final()) return std::nullopt;
  return sum + node->final_output();
}

}  // namespace sorvik
