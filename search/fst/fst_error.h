// The errors of opening, reading and building a finite-state transducer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "search/common/io_error.h"

namespace sorvik {

class FstError {
 public:
  enum class Kind : std::uint8_t {
    BadVersion,     // opening: a version other than 1 or 2
    NotAnFst,       // opening: too short, or a root of 0 in a longer image
    RepeatedKey,    // building: the same key twice
    KeyOutOfOrder,  // building: a key below the previous one
    Corrupt,        // reading: a node that points outside the image or holds impossible sizes
    Io,             // building: the writer failed
  };

  static FstError bad_version(std::uint64_t expected, std::uint64_t got);
  static FstError not_an_fst();
  static FstError repeated_key(std::span<const std::uint8_t> key);
  static FstError key_out_of_order(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> key);
  static FstError corrupt(std::string detail);
  static FstError io(IoError error);

  Kind kind() const { return kind_; }
  std::string display() const { return text_; }
  // "Fst(<text>)", or "Io(<the I/O error's debug form>)" for a writer failure.
  std::string debug() const;
  // The carried writer failure, for Io.
  const std::optional<IoError>& io_error() const { return io_; }

 private:
  FstError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<IoError> io_;
};

// A key as errors show it: its UTF-8 text when valid, else "[1, 255, 3]".
std::string fst_key_text(std::span<const std::uint8_t> key);

}  // namespace sorvik
