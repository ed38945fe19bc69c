#include "common/src/ast/nesting.h"

#include <algorithm>
#include <array>
#include <vector>

namespace orvel::common {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool one_of(std::string_view name, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

bool is_void(std::string_view n) {
  return one_of(n, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image",
                    "img", "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

// Elements that an HTML parser closes by itself when certain tags follow;
// an end tag may pass over them to reach its own element.
bool closes_implicitly(std::string_view n) {
  return one_of(n, {"p", "li", "dt", "dd", "option", "optgroup", "tr", "tbody", "thead", "tfoot"});
}

// End tags that close their element whenever it is in scope (rather than
// only when it is the current node).
bool closes_in_scope(std::string_view n) {
  return one_of(n, {"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir",
                    "div", "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup",
                    "listing", "main", "menu", "nav", "ol", "pre", "section", "summary", "ul", "li",
                    "dd", "dt", "p", "h1", "h2", "h3", "h4", "h5", "h6", "table", "tbody", "thead",
                    "tfoot", "tr", "select"});
}

// Formatting elements stay on the parser's list of active formatting
// elements after an unrelated end tag closes them, and the parser re-opens
// a copy of every one of them before each later piece of text. Few of them
// may be pending at once, or a short post could expand into a huge tree.
constexpr std::size_t kMaxFormatting = 16;

constexpr std::array<std::string_view, 14> kFormatting = {"a",     "b",      "big",    "code", "em", "font", "i",
                                                        "nobr",  "s",      "small",  "strike", "strong", "tt", "u"};

// Index into kFormatting, or -1.
int formatting_index(std::string_view n) {
  for (std::size_t k = 0; k < kFormatting.size(); ++k) {
    if (kFormatting[k] == n) return static_cast<int>(k);
  }
  return -1;
}

// Elements whose content the tokenizer reads as text, not markup.
bool is_raw_text(std::string_view n) {
  return one_of(n, {"script", "style", "xmp", "iframe", "noembed", "noframes", "textarea", "title",
                    "plaintext"});
}

// Start tags that close an open element of the same group on top.
bool closes_previous(std::string_view top, std::string_view tag) {
  if (top == "p") {
    return one_of(tag, {"address", "article", "aside", "blockquote", "center", "details", "dialog",
                        "dir", "div", "dl", "fieldset", "figcaption", "figure", "footer", "header",
                        "hgroup", "main", "menu", "nav", "ol", "p", "section", "summary", "ul", "h1",
                        "h2", "h3", "h4", "h5", "h6", "pre", "listing", "li", "dd", "dt"});
  }
  if (top == "li") return tag == "li";
  if (top == "dt" || top == "dd") return tag == "dt" || tag == "dd";
  if (top == "option") return tag == "option";
  if (top == "tr") return tag == "tr";
  return false;
}

class Scanner {
 public:
  Scanner(std::string_view s, std::size_t max_open) : s_(s), max_open_(max_open) {}

  std::optional<std::string> run() {
    while (i_ < s_.size()) {
      const std::size_t lt = s_.find('<', i_);
      if (lt == std::string_view::npos) break;
      i_ = lt + 1;
      if (i_ >= s_.size()) break;
      const char c = s_[i_];
      if (is_ascii_alpha(c)) {
        start_tag(lt);
      } else if (c == '/') {
        end_tag();
      } else if (c == '!') {
        markup_declaration();
      } else if (c == '?') {
        skip_to_gt();
      }
    }
    if (escapes_.empty()) return std::nullopt;
    std::string out;
    out.reserve(s_.size() + escapes_.size() * 3);
    std::size_t from = 0;
    for (std::size_t at : escapes_) {
      out.append(s_.substr(from, at - from));
      out.append("&lt;");
      from = at + 1;
    }
    out.append(s_.substr(from));
    return out;
  }

 private:
  std::string read_name() {
    std::string name;
    while (i_ < s_.size() && !is_tag_space(s_[i_]) && s_[i_] != '/' && s_[i_] != '>') {
      name.push_back(lower(s_[i_++]));
    }
    return name;
  }

  // Attributes up to and including the closing ">": names run to white
  // space, "/", ">" or "="; only a value right after "=" may be quoted.
  bool skip_attributes() {
    bool slash = false;  // "/" right before ">"
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '>') {
        ++i_;
        return slash;
      }
      slash = c == '/';
      if (is_tag_space(c) || c == '/') {
        ++i_;
        continue;
      }
      ++i_;  // first character of a name may be anything, "=" included
      while (i_ < s_.size() && !is_tag_space(s_[i_]) && s_[i_] != '/' && s_[i_] != '>' && s_[i_] != '=') ++i_;
      while (i_ < s_.size() && is_tag_space(s_[i_])) ++i_;
      if (i_ >= s_.size() || s_[i_] != '=') continue;
      ++i_;
      while (i_ < s_.size() && is_tag_space(s_[i_])) ++i_;
      if (i_ >= s_.size()) return false;
      if (s_[i_] == '"' || s_[i_] == '\'') {
        const std::size_t close = s_.find(s_[i_], i_ + 1);
        i_ = close == std::string_view::npos ? s_.size() : close + 1;
      } else {
        while (i_ < s_.size() && !is_tag_space(s_[i_]) && s_[i_] != '>') ++i_;
      }
    }
    return false;
  }

  void start_tag(std::size_t lt) {
    std::string name = read_name();
    const bool self_closing = skip_attributes();
    // Inside svg or math a tag may or may not leave foreign content, so
    // count it as opening an element in either case: only a self-closing
    // tag is closed at once, "col" is no void element, and nothing closes
    // implicitly.
    const bool foreign = in_foreign_content();
    if (foreign ? self_closing : is_void(name)) return;
    while (!foreign && !open_.empty() && closes_previous(open_.back(), name)) pop();
    // A new "a" or "nobr" first closes the pending one of its kind. Inside
    // svg or math the tag may have left foreign content and become a
    // formatting element after all, so it counts there too.
    const int f = formatting_index(name);
    const bool counts = f >= 0 && (foreign || !((name == "a" || name == "nobr") && pending_[f] > 0));
    if (open_.size() >= max_open_ || (counts && formatting_ >= kMaxFormatting)) {
      escapes_.push_back(lt);
      return;
    }
    if (counts) {
      ++pending_[f];
      ++formatting_;
    }
    const bool raw = is_raw_text(name) && !in_foreign_content();
    push(std::move(name));
    if (raw) skip_raw_text(open_.back());
  }

  // The stack of open elements keeps count of its svg and math elements, so
  // that asking costs nothing per tag however deep the stack is.
  static bool is_foreign_root(std::string_view n) { return n == "svg" || n == "math"; }
  bool in_foreign_content() const { return foreign_roots_ > 0; }
  void push(std::string name) {
    if (is_foreign_root(name)) ++foreign_roots_;
    open_.push_back(std::move(name));
  }
  void pop() {
    if (is_foreign_root(open_.back())) --foreign_roots_;
    open_.pop_back();
  }
  void truncate(std::size_t size) {
    while (open_.size() > size) pop();
  }

  // Text of script, style and their kind ends only at their own end tag. The
  // parser may end it later (escaped script text), never earlier, so tags
  // this skips are never real tags.
  void skip_raw_text(std::string_view name) {
    if (name == "plaintext") {
      i_ = s_.size();
      return;
    }
    for (std::size_t k = s_.find("</", i_); k != std::string_view::npos; k = s_.find("</", k + 2)) {
      std::size_t j = k + 2, n = 0;
      while (n < name.size() && j < s_.size() && lower(s_[j]) == name[n]) ++j, ++n;
      if (n == name.size() && (j == s_.size() || is_tag_space(s_[j]) || s_[j] == '/' || s_[j] == '>')) {
        i_ = k;
        return;
      }
    }
    i_ = s_.size();
  }

  void end_tag() {
    ++i_;  // the "/"
    if (i_ < s_.size() && s_[i_] == '>') {
      ++i_;
      return;
    }
    if (i_ >= s_.size() || !is_ascii_alpha(s_[i_])) {
      skip_to_gt();
      return;
    }
    const std::string name = read_name();
    skip_attributes();
    if (const int f = formatting_index(name); f >= 0 && pending_[f] > 0) {
      --pending_[f];
      --formatting_;
    }
    if (open_.empty()) return;
    if (open_.back() == name) {
      pop();
      return;
    }
    if (!closes_in_scope(name)) return;
    for (std::size_t k = open_.size(); k-- > 0;) {
      if (open_[k] == name) {
        truncate(k);
        return;
      }
      if (!closes_implicitly(open_[k])) return;
    }
  }

  void markup_declaration() {
    if (s_.compare(i_, 3, "!--") == 0) {
      i_ += 3;
      // "<!-->" and "<!--->" are complete, empty comments.
      if (s_.compare(i_, 1, ">") == 0) {
        ++i_;
        return;
      }
      if (s_.compare(i_, 2, "->") == 0) {
        i_ += 2;
        return;
      }
      while (i_ < s_.size()) {
        const std::size_t dash = s_.find("--", i_);
        if (dash == std::string_view::npos) {
          i_ = s_.size();
          return;
        }
        std::size_t k = dash + 2;
        while (k < s_.size() && s_[k] == '-') ++k;  // "--->" also ends it
        if (k < s_.size() && s_[k] == '>') {
          i_ = k + 1;
          return;
        }
        if (s_.compare(k, 2, "!>") == 0) {
          i_ = k + 2;
          return;
        }
        i_ = dash + 1;
      }
      return;
    }
    skip_to_gt();  // doctype, CDATA outside foreign content, bogus comments
  }

  void skip_to_gt() {
    const std::size_t gt = s_.find('>', i_);
    i_ = gt == std::string_view::npos ? s_.size() : gt + 1;
  }

  std::string_view s_;
  std::size_t max_open_;
  std::size_t i_ = 0;
  std::vector<std::string> open_;
  std::size_t foreign_roots_ = 0;  // svg and math elements in open_
  std::size_t formatting_ = 0;  // formatting start tags not yet matched by an end tag
  std::array<std::size_t, kFormatting.size()> pending_{};  // the same, by tag name
  std::vector<std::size_t> escapes_;  // positions of "<" to write as "&lt;"
};

}  // namespace

std::optional<std::string> cap_tag_nesting(std::string_view html, std::size_t max_open) {
  return Scanner(html, max_open).run();
}

}  // namespace orvel::common
