// How the document store compresses its blocks.
//
//   stored_block := none: the uncompressed block as it is
//                 | lz4:  uncompressed_len:u32 LE, LZ4 block-format bytes
//
// The compressor's id byte sits in the store footer (store_reader.h); the
// index settings name it in meta.json.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "search/common/io_error.h"
#include "search/common/owned_bytes.h"

namespace sorvik {

enum class Compressor : std::uint8_t { None, Lz4 };

// The compressor's id byte in the store footer.
std::uint8_t compressor_id(Compressor c);
// Nothing for an id byte that names no compressor.
std::optional<Compressor> compressor_from_id(std::uint8_t id);

// Compresses one uncompressed block into out (cleared first).
std::expected<void, IoError> compress_block(Compressor c, std::span<const std::uint8_t> block,
                                            std::vector<std::uint8_t>& out);
// Decompresses one block as it lies in the store. A block that declares
// more bytes than its compressed form can hold is refused before anything
// is allocated.
std::expected<OwnedBytes, IoError> decompress_block(Compressor c, std::span<const std::uint8_t> stored);

}  // namespace sorvik
