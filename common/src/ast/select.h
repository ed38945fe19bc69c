// A small CSS selector matcher over a parsed HTML document.
//
// Selectors of this grammar (white space between compounds is the
// descendant combinator; at least one part in each compound):
//   selector := compound (blank+ compound)*
//   compound := [tag | "*"] ("." class | "#" id)*
//   tag, class, id := one or more of A-Z a-z 0-9 "-" "_" and non-ASCII
// Tags match without regard to ASCII case, classes and ids exactly (a
// class is one of the white-space separated words of the class
// attribute). That is what reading the forum's pages needs; other
// selectors are refused when parsed.
//
// A document is parsed by the HTML5 rules, its nesting first capped like
// post markup so that neither the parse nor the walk grows without bound.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::common {

class Selector {
 public:
  // Nothing when the text is not of the grammar above.
  static std::optional<Selector> parse(std::string_view text);

  struct Compound {
    std::string tag;  // lower case; empty for any
    std::vector<std::string> classes;
    std::vector<std::string> ids;
  };
  // Outermost first.
  const std::vector<Compound>& compounds() const { return compounds_; }

 private:
  std::vector<Compound> compounds_;
};

class HtmlDocument {
 public:
  static HtmlDocument parse(std::string_view html);
  HtmlDocument(HtmlDocument&&) noexcept;
  HtmlDocument& operator=(HtmlDocument&&) noexcept;
  ~HtmlDocument();

  // The text of every text node below the first element (in document
  // order) that matches, concatenated in document order; nothing when no
  // element matches.
  std::optional<std::string> first_match_text(const Selector& selector) const;

 private:
  struct Parsed;
  explicit HtmlDocument(std::unique_ptr<Parsed> parsed);
  std::unique_ptr<Parsed> parsed_;
};

}  // namespace orvel::common
