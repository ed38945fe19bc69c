#include "core/src/storage/db/content_hash.h"

#include <bit>
#include <cstring>
#include <string>

namespace orvel::core::storage::db {

namespace {

constexpr std::uint64_t kSeed = 0x5f1d7c3a9b2e4d61ull;
constexpr std::uint64_t kSecret[7] = {
    0x2d358dccaa6c78a5ull, 0x8bb84b93962eacc9ull, 0x4b33a62ed433d4a3ull, 0x4d5a2da51de1aa47ull,
    0xa0761d6478bd642full, 0xe7037ed1a0b428dbull, 0x90ed1765281c388cull,
};

// The 128-bit product of a and b: low half into a, high half into b.
inline void mum(std::uint64_t& a, std::uint64_t& b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  a = static_cast<std::uint64_t>(r);
  b = static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  mum(a, b);
  return a ^ b;
}

// Little-endian reads, whatever the host's order, so that fingerprints
// travel with the database file.
inline std::uint64_t read64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline std::uint64_t read32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

}  // namespace

std::uint64_t rapidhash_bytes(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t len = bytes.size();
  const auto* s = kSecret;
  std::uint64_t seed = kSeed;
  seed ^= mix(seed ^ s[2], s[1]);
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::size_t i = len;
  if (len <= 16) {
    if (len >= 4) {
      seed ^= len;
      if (len >= 8) {
        a = read64(p);
        b = read64(p + len - 8);
      } else {
        a = read32(p);
        b = read32(p + len - 4);
      }
    } else if (len > 0) {
      a = (std::uint64_t{p[0]} << 45) | p[len - 1];
      b = p[len >> 1];
    }
  } else {
    if (i > 112) {
      std::uint64_t see1 = seed, see2 = seed, see3 = seed, see4 = seed, see5 = seed, see6 = seed;
      do {
        seed = mix(read64(p) ^ s[0], read64(p + 8) ^ seed);
        see1 = mix(read64(p + 16) ^ s[1], read64(p + 24) ^ see1);
        see2 = mix(read64(p + 32) ^ s[2], read64(p + 40) ^ see2);
        see3 = mix(read64(p + 48) ^ s[3], read64(p + 56) ^ see3);
        see4 = mix(read64(p + 64) ^ s[4], read64(p + 72) ^ see4);
        see5 = mix(read64(p + 80) ^ s[5], read64(p + 88) ^ see5);
        see6 = mix(read64(p + 96) ^ s[6], read64(p + 104) ^ see6);
        p += 112;
        i -= 112;
      } while (i > 112);
      seed ^= see1;
      see2 ^= see3;
      see4 ^= see5;
      seed ^= see6;
      see2 ^= see4;
      seed ^= see2;
    }
    // Up to 112 bytes remain: 16-byte lanes while more than 16 are left
    // after them, then the last 16 bytes (which may overlap the lanes).
    for (std::size_t off = 0, lane = 0; i > off + 16; off += 16, ++lane) {
      seed = mix(read64(p + off) ^ s[lane % 2 == 0 ? 2 : 1], read64(p + off + 8) ^ seed);
    }
    a = read64(p + i - 16) ^ i;
    b = read64(p + i - 8);
  }
  a ^= s[1];
  b ^= seed;
  mum(a, b);
  return mix(a ^ s[7 - 1], b ^ s[1] ^ i);
}

std::uint64_t post_content_hash(const models::api::BasePost& post) {
  // One buffer per thread: fingerprinting a page's posts allocates nothing
  // once it has grown to the longest post.
  thread_local std::string buf;
  buf.clear();
  buf.append(post.user_hash)
      .append(post.content)
      .append(post.title)
      .append(post.name)
      .append(post.img)
      .append(post.ext);
  buf.push_back(post.admin ? 1 : 0);
  buf.push_back(post.sage ? 1 : 0);
  buf.push_back(post.hide ? 1 : 0);
  return rapidhash_bytes(buf);
}

}  // namespace orvel::core::storage::db
