/*
 * Compiles a parsed pattern into a byte program, then into a table-driven automaton. Compiler
 * walks the syntax tree, emitting Range, Split, Jump and Match instructions and checking the
 * program's size after every node. RegexDfaBuilder then runs a subset construction over that
 * program: each automaton state is the ordered list of its live Range and Match instructions, a
 * cache maps each list to a state id, and the state count is capped. FstRegex::compile chains
 * parse, compile and build and returns the first error; matches and debug_text only read the
 * finished tables.
 */
#include "search/automaton/fst_regex.h"

#include <cstdio>
#include <unordered_map>

#include "search/automaton/regex_syntax.h"
#include "search/automaton/utf8_ranges.h"
#include "search/common/debug_text.h"

namespace sorvik {

namespace {

RegexError too_big(std::size_t limit) {
  return RegexError(RegexError::Kind::CompiledTooBig,
                    "Compiled regex exceeds size limit of " + std::to_string(limit) + " bytes");
}

class Compiler {
 public:
  explicit Compiler(std::size_t size_limit) : limit_(size_limit) {}

  // The final Match is appended only after the whole tree has compiled; on error the partial
  // program is dropped along with the Compiler.
  std::expected<std::vector<RegexInst>, RegexError> run(const RegexNode& root) {
    if (auto r = node(root); !r) return std::unexpected(r.error());
    insts_.push_back({RegexInst::Kind::Match, 0, 0});
    return std::move(insts_);
  }

 private:
  using Result = std::expected<void, RegexError>;

  std::uint32_t here() const { return static_cast<std::uint32_t>(insts_.size()); }
  // Returns the new instruction's index, which later patches use as its address.
  std::uint32_t emit(RegexInst inst) {
    insts_.push_back(inst);
    return here() - 1;
  }
  // Targets start at zero and are filled in by patch_split or patch_jump once the code they point
  // past has been emitted.
  std::uint32_t placeholder_split() { return emit({RegexInst::Kind::Split, 0, 0}); }
  std::uint32_t placeholder_jump() { return emit({RegexInst::Kind::Jump, 0, 0}); }
  void patch_split(std::uint32_t at, std::uint32_t a, std::uint32_t b) { insts_[at] = {RegexInst::Kind::Split, a, b}; }
  void patch_jump(std::uint32_t at, std::uint32_t t) { insts_[at] = {RegexInst::Kind::Jump, t, 0}; }

  Result check_size() const {
    // The limit counts bytes at 24 per instruction: with a limit of 65536, 2730 instructions pass
    // (65520 bytes) and the 2731st fails.
    if (insts_.size() * kRegexInstBytes > limit_) return std::unexpected(too_big(limit_));
    return {};
  }

  // Alternation of n branches, each compiled by branch(i).
  template <class F>
  Result alternation(std::size_t n, F&& branch) {
    // For three branches the layout is split0 → (branch0, split1); branch0; jump; split1 →
    // (branch1, branch2); branch1; jump; branch2. Both jumps are then patched to point just past
    // branch2, once its end is known.
    std::vector<std::uint32_t> jumps;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const std::uint32_t split = placeholder_split();
      if (auto r = branch(i); !r) return r;
      jumps.push_back(placeholder_jump());
      patch_split(split, split + 1, here());
      // A long alternation of small branches grows without nested nodes.
      if (auto r = check_size(); !r) return r;
    }
    if (auto r = branch(n - 1); !r) return r;
    for (std::uint32_t j : jumps) patch_jump(j, here());
    return {};
  }

  Result class_range(char32_t lo, char32_t hi) {
    // Each UTF-8 byte sequence of the code-point range becomes one branch made of consecutive
    // Range instructions, one per byte, so the range is matched byte by byte.
    const auto seqs = utf8_sequences(lo, hi);
    return alternation(seqs.size(), [&](std::size_t i) -> Result {
      for (int k = 0; k < seqs[i].len; ++k) emit({RegexInst::Kind::Range, seqs[i].ranges[k].first, seqs[i].ranges[k].second});
      return {};
    });
  }

  // Every compiled node, however small, is followed by a size check, so deep or repeated nesting
  // stops as soon as the program outgrows the limit.
  Result node(const RegexNode& n) {
    Result r = compile(n);
    if (!r) return r;
    return check_size();
  }

  Result compile(const RegexNode& n) {
    using K = RegexNode::Kind;
    switch (n.kind) {
      case K::Empty:
        return {};
      case K::Literal:
        // A literal is compiled byte by byte, each byte a Range whose low and high are that same
        // byte.
        for (unsigned char b : n.literal) emit({RegexInst::Kind::Range, b, b});
        return {};
      case K::Class:
        return alternation(n.ranges.size(), [&](std::size_t i) { return class_range(n.ranges[i].first, n.ranges[i].second); });
      case K::Assertion:
        return std::unexpected(
            RegexError(RegexError::Kind::NoEmpty, "Empty match operators are not allowed (hopefully temporary)."));
      case K::Repetition:
        return repetition(n);
      case K::Group:
        // A group only wraps its one child; nothing is emitted for the grouping itself.
        return node(n.children[0]);
      case K::Concat:
        for (const auto& c : n.children) {
          if (auto r = node(c); !r) return r;
        }
        return {};
      case K::Alternation:
        return alternation(n.children.size(), [&](std::size_t i) { return node(n.children[i]); });
    }
    return {};
  }

  // Only greedy repetition is compiled: every Split lists the repeated body first, so continuing
  // is preferred to leaving.
  Result repetition(const RegexNode& n) {
    if (!n.greedy) {
      return std::unexpected(
          RegexError(RegexError::Kind::NoLazy, "Lazy reptition operators such as '+?' are not allowed."));
    }
    const RegexNode& sub = n.children[0];
    // A sub-expression that emits nothing emits nothing however often it
    // is repeated; compiling it once is enough (and keeps `(){1000}{1000}`
    // from spinning).
    for (std::uint32_t i = 0; i < n.min; ++i) {
      const std::uint32_t before = here();
      if (auto r = node(sub); !r) return r;
      if (here() == before) break;
    }
    // Unbounded case: split → (body, past the jump); body; jump back to the split. Starting at
    // index 0, `a*` becomes SPLIT 1, 3; RANGE a; JUMP 0.
    if (!n.max) {
      const std::uint32_t split = placeholder_split();
      if (auto r = node(sub); !r) return r;
      const std::uint32_t jump = emit({RegexInst::Kind::Jump, split, 0});
      patch_split(split, split + 1, jump + 1);
      return {};
    }
    std::vector<std::uint32_t> splits;
    // Bounded case: max − min optional copies, each behind a split whose second target is patched
    // after the loop to the end of the last copy. `a{1,3}` gives RANGE a; SPLIT; RANGE a; SPLIT;
    // RANGE a, and both splits skip to the end.
    for (std::uint32_t i = n.min; i < *n.max; ++i) {
      splits.push_back(placeholder_split());
      if (auto r = node(sub); !r) return r;
    }
    for (std::uint32_t s : splits) patch_split(s, s + 1, here());
    return {};
  }

  std::size_t limit_;
  std::vector<RegexInst> insts_;
};

// The ordered set of instruction indices: constant-time clear and
// membership, iteration in insertion order.
class SparseSet {
 public:
  // Both arrays hold one slot per instruction. sparse_ may hold stale values, which contains
  // rejects by checking that dense_ points back to i.
  explicit SparseSet(std::size_t capacity) : dense_(capacity), sparse_(capacity) {}
  bool contains(std::uint32_t i) const { return sparse_[i] < size_ && dense_[sparse_[i]] == i; }
  // Callers check contains first; inserting the same index twice would leave two dense entries.
  void insert(std::uint32_t i) {
    dense_[size_] = i;
    sparse_[i] = static_cast<std::uint32_t>(size_);
    ++size_;
  }
  // Clearing only resets the count; contains ignores the stale slots that remain.
  void clear() { size_ = 0; }
  std::size_t size() const { return size_; }
  std::uint32_t operator[](std::size_t k) const { return dense_[k]; }

 private:
  std::vector<std::uint32_t> dense_, sparse_;
  std::size_t size_ = 0;
};

struct InstListHash {
  // Seeded with the length, each index is folded in with a multiply-and-add, so the hash depends
  // on order. Keys holding the same indices in another order also compare unequal.
  std::size_t operator()(const std::vector<std::uint32_t>& v) const {
    std::size_t h = v.size();
    for (std::uint32_t x : v) h = h * 0x9E3779B97F4A7C15ULL + x;
    return h;
  }
};

}  // namespace

class RegexDfaBuilder {
 public:
  // Takes the program from re and writes states straight into it; both sparse sets have room for
  // every instruction index.
  explicit RegexDfaBuilder(FstRegex& re) : re_(re), insts_(re.insts_), cur_(insts_.size()), next_(insts_.size()) {
    re_.states_.reserve(16);
    cache_.reserve(1024);
  }

  std::expected<void, RegexError> run() {
    add_closure(cur_, 0);
    // The start state is created first, so it gets id 0, the id FstRegex::start() returns.
    const std::uint32_t start = cached_state(cur_);
    std::vector<std::uint32_t> stack{start};
    std::vector<bool> queued;
    // Bytes that no Range tells apart lead to the same set: compute each
    // class once per state, in increasing byte order, which creates states
    // in the same order as going byte by byte.
    std::array<std::uint8_t, 256> byte_class = byte_classes();
    while (!stack.empty()) {
      const std::uint32_t s = stack.back();
      stack.pop_back();
      std::array<std::uint32_t, 256> class_target;
      class_target.fill(kUnset);
      for (unsigned b = 0; b < 256; ++b) {
        std::uint32_t target = class_target[byte_class[b]];
        // Only the first byte of each class computes a successor. Every Range in the state that
        // accepts the byte contributes the closure of the instruction after it, and the resulting
        // set finds an existing state or becomes a new one. The class's other bytes copy that
        // result.
        if (target == kUnset) {
          cur_.clear();
          for (std::uint32_t ip : re_.states_[s].insts) cur_.insert(ip);
          next_.clear();
          for (std::size_t k = 0; k < cur_.size(); ++k) {
            const RegexInst& inst = insts_[cur_[k]];
            if (inst.kind == RegexInst::Kind::Range && inst.a <= b && b <= inst.b) add_closure(next_, cur_[k] + 1);
          }
          target = cached_state(next_);
          class_target[byte_class[b]] = target;
        }
        re_.states_[s].next[b] = target;
        // A state is pushed at most once after it first appears as a target; kNone, which has no
        // live instruction, is never explored.
        if (target != FstRegex::kNone) {
          if (queued.size() <= target) queued.resize(target + 1, false);
          if (!queued[target]) {
            queued[target] = true;
            stack.push_back(target);
          }
        }
        // Checked after every byte, so construction stops as soon as the 1001st state appears.
        if (re_.states_.size() > kRegexMaxStates) {
          return std::unexpected(RegexError(RegexError::Kind::TooManyStates, "Compiled regex exceeds size limit of " +
                                                                                 std::to_string(kRegexMaxStates) +
                                                                                 " states"));
        }
      }
    }
    return {};
  }

 private:
  // Distinct from kNone, so a class whose successor is the dead state is still remembered as
  // computed.
  static constexpr std::uint32_t kUnset = 0xFFFFFFFE;

  // A new class starts at every Range's low byte and just past its high byte. With one Range
  // 0x61-0x7A, bytes 0x00-0x60 are class 0, 0x61-0x7A class 1 and 0x7B-0xFF class 2. Index 256
  // absorbs a high byte of 0xFF, and the at most 255 boundaries between 1 and 255 keep the count
  // within uint8_t.
  std::array<std::uint8_t, 256> byte_classes() const {
    std::array<bool, 257> boundary{};
    for (const auto& inst : insts_) {
      if (inst.kind != RegexInst::Kind::Range) continue;
      boundary[inst.a] = true;
      boundary[inst.b + 1] = true;
    }
    std::array<std::uint8_t, 256> classes{};
    std::uint8_t c = 0;
    for (unsigned b = 1; b < 256; ++b) {
      if (boundary[b]) ++c;
      classes[b] = c;
    }
    return classes;
  }

  // Follows Jump and Split edges depth-first and adds every instruction reached; Range and Match
  // end a path. Instructions already in the set are skipped, which ends loops such as a star's
  // jump back to its split.
  void add_closure(SparseSet& set, std::uint32_t ip) {
    std::vector<std::uint32_t>& todo = todo_;
    todo.clear();
    todo.push_back(ip);
    while (!todo.empty()) {
      const std::uint32_t i = todo.back();
      todo.pop_back();
      if (set.contains(i)) continue;
      set.insert(i);
      const RegexInst& inst = insts_[i];
      if (inst.kind == RegexInst::Kind::Jump) {
        todo.push_back(inst.a);
      } else if (inst.kind == RegexInst::Kind::Split) {
        todo.push_back(inst.b);  // after everything reachable from the first
        todo.push_back(inst.a);
      }
    }
  }

  // Jump and Split are left out of the key because they only lead elsewhere. The key keeps the
  // set's insertion order, so the same instructions reached in another priority order make a
  // distinct state. An empty key means nothing can match any more and maps to kNone without
  // creating a state.
  std::uint32_t cached_state(const SparseSet& set) {
    key_.clear();
    bool match = false;
    for (std::size_t k = 0; k < set.size(); ++k) {
      const RegexInst& inst = insts_[set[k]];
      if (inst.kind == RegexInst::Kind::Range || inst.kind == RegexInst::Kind::Match) key_.push_back(set[k]);
      match |= inst.kind == RegexInst::Kind::Match;
    }
    if (key_.empty()) return FstRegex::kNone;
    if (auto it = cache_.find(key_); it != cache_.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(re_.states_.size());
    FstRegex::DfaState state;
    state.insts = key_;
    state.next.fill(FstRegex::kNone);
    state.is_match = match;
    re_.states_.push_back(std::move(state));
    cache_.emplace(key_, id);
    return id;
  }

  FstRegex& re_;
  const std::vector<RegexInst>& insts_;
  SparseSet cur_, next_;
  std::vector<std::uint32_t> key_, todo_;
  std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, InstListHash> cache_;
};

std::expected<FstRegex, RegexError> FstRegex::compile(std::string_view pattern, std::size_t size_limit) {
  auto tree = parse_regex(pattern);
  // A parse failure keeps only its message, now tagged Syntax; compile and build errors pass
  // through unchanged.
  if (!tree) return std::unexpected(RegexError(RegexError::Kind::Syntax, tree.error().message));
  auto insts = Compiler(size_limit).run(*tree);
  if (!insts) return std::unexpected(insts.error());
  FstRegex re;
  re.pattern_ = std::string(pattern);
  re.insts_ = std::move(*insts);
  if (auto r = RegexDfaBuilder(re).run(); !r) return std::unexpected(r.error());
  return re;
}

// Stops at the first byte with no successor; an empty key is accepted exactly when the start state
// is a match state.
bool FstRegex::matches(std::string_view key) const {
  State s = start();
  for (unsigned char b : key) {
    s = accept(s, b);
    if (!s) return false;
  }
  return is_match(s);
}

// Instruction and state ids are printed zero-padded to three digits, Range bounds and bytes in
// hex, and match states carry a star. Only transitions to an existing state are listed.
std::string FstRegex::debug_text() const {
  std::string out = "Regex(" + debug_quote(pattern_) + ")\n";
  char buf[64];
  for (std::size_t i = 0; i < insts_.size(); ++i) {
    const RegexInst& inst = insts_[i];
    switch (inst.kind) {
      case RegexInst::Kind::Match: std::snprintf(buf, sizeof buf, "%03zu Match\n", i); break;
      case RegexInst::Kind::Jump: std::snprintf(buf, sizeof buf, "%03zu JUMP %u\n", i, inst.a); break;
      case RegexInst::Kind::Split: std::snprintf(buf, sizeof buf, "%03zu SPLIT %u, %u\n", i, inst.a, inst.b); break;
      case RegexInst::Kind::Range: std::snprintf(buf, sizeof buf, "%03zu RANGE %X-%X\n", i, inst.a, inst.b); break;
    }
    out += buf;
  }
  out += "------------\n";
  for (std::size_t s = 0; s < states_.size(); ++s) {
    std::snprintf(buf, sizeof buf, "%03zu%s[", s, states_[s].is_match ? "* " : "  ");
    out += buf;
    for (std::size_t k = 0; k < states_[s].insts.size(); ++k) {
      if (k) out += ", ";
      out += std::to_string(states_[s].insts[k]);
    }
    out += "]\n";
    for (unsigned b = 0; b < 256; ++b) {
      if (states_[s].next[b] == kNone) continue;
      std::snprintf(buf, sizeof buf, "%03zu   %X => %u\n", s, b, states_[s].next[b]);
      out += buf;
    }
  }
  return out;
}

}  // namespace sorvik
