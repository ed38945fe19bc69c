// The fingerprint of a post's stored content.
//
// A post is rewritten (and queued for the search index) only when its
// fingerprint changes, so the fingerprint covers every field the store
// keeps of a post except its number and time. Its input is the
// concatenation, without separators or lengths, of
//
//   user_hash content title name img ext   (UTF-8 bytes, as the forum sent
//                                           them: placeholders not emptied)
//   admin sage hide                        (one byte each, 1 or 0)
//
// hashed with rapidhash (version 3, seven secrets and a seed fixed for the
// program). Fingerprints are only compared with fingerprints this program
// computed: a database written with other constants sees every post as
// changed once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/src/models/api/models.h"

namespace orvel::core::storage::db {

// rapidhash of the bytes with the program's secrets and seed.
std::uint64_t rapidhash_bytes(std::string_view bytes);

std::uint64_t post_content_hash(const models::api::BasePost& post);

}  // namespace orvel::core::storage::db
