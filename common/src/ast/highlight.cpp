/*
 * Marks search terms in a node list. Each run of text nodes and `a` elements is flattened into one
 * lower-cased code-point string. All term occurrences in that string are found, merged into
 * disjoint ranges, and cut out of each node as `highlight` elements. apply_highlight groups the
 * runs and recurses into every other element. highlight_run maps the merged ranges back onto each
 * node through that node's character span. split_text does the cutting, walking UTF-8 bytes
 * alongside a character count.
 */
#include "common/src/ast/highlight.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace orvel::common {
namespace {

struct Range {
  std::size_t start, end;  // characters, end exclusive
};

// ASCII letters are folded directly. Other code points go through ICU's simple lower-casing, which
// maps one code point to one, so positions in the folded text match the text as written.
char32_t fold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

void append_lowered(std::u32string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) out.push_back(fold(base::decode_utf8(s, i)));
}

// Collects the text below a node in document order and ignores all markup, so a link's characters
// count toward the run.
void append_plain(const ASTNode& node, std::string& out) {
  if (node.is_text()) {
    out += node.as_text().value;
    return;
  }
  for (const auto& c : node.as_element().children) append_plain(c, out);
}

bool in_run(const ASTNode& n) { return n.is_text() || n.as_element().tag_name == "a"; }

ASTNode highlight_element(std::string_view chars) {
  std::vector<ASTNode> kids;
  kids.push_back(ASTNode::text(std::string(chars)));
  return ASTNode::element("highlight", {}, std::move(kids));
}

// Splits `value` at the ranges (characters, relative to the value, sorted
// and disjoint) into text and highlight nodes.
void split_text(std::string_view value, const std::vector<Range>& ranges, std::vector<ASTNode>& out) {
  // `byte` and `chr` advance together, turning a character index into a byte offset. For example,
  // for the value "éa" and the range [1,2), the walk passes the two-byte "é", so the highlight
  // covers byte 2 to byte 3, the "a".
  std::size_t byte = 0, chr = 0, done = 0;  // `done`: bytes already emitted
  auto advance_to = [&](std::size_t target) {
    // The walk also stops at the end of the value, so a range reaching past the last character
    // ends at the last byte.
    while (chr < target && byte < value.size()) {
      base::decode_utf8(value, byte);
      ++chr;
    }
  };
  for (const Range& r : ranges) {
    advance_to(r.start);
    const std::size_t from = byte;
    advance_to(r.end);
    if (from > done) out.push_back(ASTNode::text(std::string(value.substr(done, from - done))));
    if (byte > from) out.push_back(highlight_element(value.substr(from, byte - from)));
    done = byte;
  }
  if (done < value.size()) out.push_back(ASTNode::text(std::string(value.substr(done))));
}

// Every occurrence of every term is collected, sorted by start, and merged when ranges touch or
// overlap. For example, "ab" and "bc" in "abc" give [0,2) and [1,3), which merge into [0,3).
// Adjacent ranges such as [0,2) and [2,4) also merge.
std::vector<Range> find_ranges(const std::u32string& hay, const HighlightTerms& terms) {
  std::vector<Range> matches;
  for (const auto& term : terms.terms()) {
    // A term longer than the whole run cannot occur in it and is skipped.
    if (term.size() > hay.size()) continue;
    auto it = hay.begin();
    while (true) {
      it = std::search(it, hay.end(), term.begin(), term.end());
      if (it == hay.end()) break;
      const auto start = static_cast<std::size_t>(it - hay.begin());
      matches.push_back({start, start + term.size()});
      ++it;  // overlapping occurrences count too
    }
  }
  std::sort(matches.begin(), matches.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  std::vector<Range> merged;
  for (const Range& m : matches) {
    if (!merged.empty() && m.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, m.end);
    } else {
      merged.push_back(m);
    }
  }
  return merged;
}

void highlight_run(std::vector<ASTNode>& run, const HighlightTerms& terms, std::vector<ASTNode>& out) {
  std::u32string text;
  std::vector<Range> spans;  // each node's character range in the run text
  std::string plain;
  for (const auto& n : run) {
    plain.clear();
    append_plain(n, plain);
    const std::size_t start = text.size();
    append_lowered(text, plain);
    spans.push_back({start, text.size()});
  }
  const std::vector<Range> ranges = find_ranges(text, terms);
  if (ranges.empty()) {
    for (auto& n : run) out.push_back(std::move(n));
    return;
  }
  std::vector<Range> local;
  // Each merged range is clipped to node k's span and shifted to node-relative characters. A match
  // that starts in a text node and ends inside the following link therefore becomes one highlight
  // in each node.
  for (std::size_t k = 0; k < run.size(); ++k) {
    local.clear();
    for (const Range& r : ranges) {
      const std::size_t s = std::max(r.start, spans[k].start), e = std::min(r.end, spans[k].end);
      if (s < e) local.push_back({s - spans[k].start, e - spans[k].start});
    }
    ASTNode& n = run[k];
    if (local.empty()) {
      out.push_back(std::move(n));
    } else if (n.is_text()) {
      split_text(n.as_text().value, local, out);
    } else {
      // For a link, its direct text children are joined and re-split inside the same `a` element,
      // so the link and its properties stay.
      Element& a = n.as_element();
      std::string joined;
      for (const auto& c : a.children) {
        if (c.is_text()) joined += c.as_text().value;
      }
      std::vector<ASTNode> kids;
      split_text(joined, local, kids);
      a.children = std::move(kids);
      out.push_back(std::move(n));
    }
  }
}

}  // namespace

// A term that lower-cases to nothing is dropped, so the search never looks for an empty sequence.
HighlightTerms::HighlightTerms(const std::vector<std::string>& terms) {
  for (const auto& t : terms) {
    std::u32string lowered;
    append_lowered(lowered, t);
    if (!lowered.empty()) terms_.push_back(std::move(lowered));
  }
}

std::vector<ASTNode> apply_highlight(std::vector<ASTNode> nodes, const std::vector<std::string>& terms) {
  return apply_highlight(std::move(nodes), HighlightTerms(terms));
}

std::vector<ASTNode> apply_highlight(std::vector<ASTNode> nodes, const HighlightTerms& terms) {
  // With no usable terms, the nodes come back unchanged.
  if (terms.empty()) return nodes;
  std::vector<ASTNode> out;
  out.reserve(nodes.size());
  std::vector<ASTNode> run;
  auto flush = [&] {
    if (!run.empty()) highlight_run(run, terms, out);
    run.clear();
  };
  // Text nodes and links collect into a run. Any other element ends the current run and gets its
  // own children highlighted recursively, so a match never crosses such an element.
  for (auto& n : nodes) {
    if (in_run(n)) {
      run.push_back(std::move(n));
      continue;
    }
    flush();
    Element& e = n.as_element();
    e.children = apply_highlight(std::move(e.children), terms);
    out.push_back(std::move(n));
  }
  flush();
  return out;
}

}  // namespace orvel::common
