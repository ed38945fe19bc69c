// Text that arrives with its tokens already made.
//
// Wherever a document keeps one it is kept as compact JSON text:
//   {"text":T,"tokens":[{"offset_from":N,"offset_to":N,"position":N,
//                        "text":T,"position_length":N},...]}
// members in exactly this order, no white space. The reader is lenient:
// members in any order, unknown members skipped, white space allowed, and
// an array of the members in that order in place of an object; every
// member is required, a known member may not repeat and numbers are
// non-negative integers of at most 64 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvik {

struct Token {
  std::uint64_t offset_from = 0;  // byte offsets into the text
  std::uint64_t offset_to = 0;
  std::uint64_t position = 0;
  std::string text;
  std::uint64_t position_length = 1;
  friend bool operator==(const Token&, const Token&) = default;
};

struct PreTokenizedString {
  std::string text;
  std::vector<Token> tokens;
  friend bool operator==(const PreTokenizedString&, const PreTokenizedString&) = default;
};

// Appends the compact JSON text.
void append_pre_tokenized_json(std::string& out, const PreTokenizedString& value);
std::string pre_tokenized_to_json(const PreTokenizedString& value);
// Nothing when the text is not a pre-tokenized string by the rules above;
// callers report every refusal with one text of their own.
std::optional<PreTokenizedString> pre_tokenized_from_json(std::string_view text);

inline constexpr std::string_view kPreTokenizedDumpFailed = "Failed to dump PreTokenizedString to json.";
inline constexpr std::string_view kPreTokenizedParseFailed = "Failed to parse string data as PreTokenizedString.";

}  // namespace sorvik
