/*
 * Builds the error values for opening, reading and building a transducer: each factory picks a
 * Kind and composes a fixed human-readable message, with keys rendered through fst_key_text. Only
 * the Io factory also keeps the underlying I/O error, and debug() shows that error in preference
 * to the text.
 */
#include "search/fst/fst_error.h"

#include <string_view>

#include "base/text.h"

namespace sorvik {

// Keys are raw bytes, so valid UTF-8 is shown as text and anything else as a bracketed list of
// decimal byte values; for example, bytes 1, 255, 3 fail UTF-8 because of 255 and give "[1, 255,
// 3]".
std::string fst_key_text(std::span<const std::uint8_t> key) {
  const std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
  if (orvel::base::is_valid_utf8(text)) return std::string(text);
  std::string out = "[";
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Separators go only between bytes, so a one-byte key gives "[7]" with no trailing comma.
    if (i > 0) out += ", ";
    out += std::to_string(key[i]);
  }
  return out + "]";
}

FstError FstError::bad_version(std::uint64_t expected, std::uint64_t got) {
  return FstError(Kind::BadVersion,
                  "Error opening FST: expected API version " + std::to_string(expected) + ", got API version " +
                      std::to_string(got) +
                      ".\nThese bytes are either not a transducer at all, or one written by a\n"
                      "different version of the search engine. Either use the engine version that\n"
                      "wrote them, or rebuild the transducer (reindex) with this one.\n"
                      "Nothing was read past the header.");
}

FstError FstError::not_an_fst() {
  return FstError(Kind::NotAnFst,
                  "Error opening FST: An unknown error occurred. This usually means you're trying\n"
                  "to read data that isn't actually an encoded FST.");
}

FstError FstError::repeated_key(std::span<const std::uint8_t> key) {
  return FstError(Kind::RepeatedKey, "Error inserting duplicate key: " + fst_key_text(key) + ".");
}

FstError FstError::key_out_of_order(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> key) {
  return FstError(Kind::KeyOutOfOrder, "Error inserting out-of-order key: " + fst_key_text(key) +
                                           ". (Previous key was " + fst_key_text(previous) +
                                           ".) Keys must be\ninserted in lexicographic order.");
}

FstError FstError::corrupt(std::string detail) { return FstError(Kind::Corrupt, "Corrupted FST: " + detail); }

FstError FstError::io(IoError error) {
  // The display text is taken before error is moved into io_; swapping these two lines would read
  // the text from a moved-from object.
  FstError out(Kind::Io, error.display());
  out.io_ = std::move(error);
  return out;
}

std::string FstError::debug() const {
  // A writer failure is shown through its own debug form rather than the composed text, so the
  // original I/O detail survives.
  if (io_) return "Io(" + io_->debug() + ")";
  return "Fst(" + text_ + ")";
}

}  // namespace sorvik
