/*
 * Encodes and decodes the 128-value blocks laid out in the header. The scalar form walks one lane
 * at a time through a 64-bit accumulator. The SSE2 form moves all four lanes per register, using
 * steps unrolled at compile time for each width. The SSE2 functions are reached through tables
 * indexed by width: one for plain unpacking, and one each for the running-sum and plus variants,
 * whose sinks change what each register stores. form() decides once which form pack_block and
 * unpack_block use; the fused unpackers ask block_packer_has_sse2 themselves and otherwise run the
 * scalar unpack and then a scalar pass.
 */
#include "search/bitpacker/block_packer.h"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "base/panic.h"
#include "search/common/coding.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define SORVIK_HAVE_SSE2 1
#else
#define SORVIK_HAVE_SSE2 0
#endif

namespace sorvik {

namespace {

using PackFn = void (*)(const std::uint32_t*, std::uint8_t*);
using UnpackFn = void (*)(const std::uint8_t*, std::uint32_t*);

// Width 32 is special-cased because shifting a 32-bit one by 32 is undefined; width 5 gives 0x1F
// and width 0 gives 0.
constexpr std::uint32_t width_mask(std::uint32_t width) {
  return width >= 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << width) - 1;
}

#if SORVIK_HAVE_SSE2

// One register holds lane position k of all four lanes, so a block is 32
// registers in and b registers out. Every step below is specialised on its
// position so that shifts are immediates and no branch is left at run time.

template <unsigned B, unsigned K>
inline void pack_step(const __m128i* in, __m128i* out, __m128i& acc) {
  // Lane position K starts at stream bit K * B of its lane. At B = 3, K = 10 starts at bit 30 of
  // word 0 and spills one bit into word 1, so word 0 is stored here and acc keeps v >> 2 for K =
  // 11, which starts at bit 33, shift 1.
  constexpr unsigned bit = K * B;
  constexpr unsigned word = bit / 32;
  constexpr unsigned shift = bit % 32;
  const __m128i v = _mm_loadu_si128(in + K);
  if constexpr (shift == 0) {
    acc = v;
  } else {
    acc = _mm_or_si128(acc, _mm_slli_epi32(v, shift));
  }
  // A word is complete once a value reaches its last bit; because 32 * B bits fill exactly B
  // words, the value at K = 31 always ends on a word boundary and stores the last word.
  if constexpr (shift + B >= 32) {
    _mm_storeu_si128(out + word, acc);
    if constexpr (shift + B > 32) acc = _mm_srli_epi32(v, 32 - shift);
  }
}

// Stores the four values of one lane position as they are.
struct StoreValues {
  __m128i* out;
  template <unsigned K>
  void emit(__m128i v) { _mm_storeu_si128(out + K, v); }
};

// Stores the values plus a constant.
struct StoreValuesPlus {
  __m128i* out;
  __m128i extra;
  // The unused middle argument lets unpack_fused_sse2 construct this sink and StoreRunningSums
  // with the same three arguments.
  StoreValuesPlus(std::uint32_t* values, std::uint32_t, std::uint32_t plus)
      : out(reinterpret_cast<__m128i*>(values)), extra(_mm_set1_epi32(static_cast<int>(plus))) {}
  template <unsigned K>
  void emit(__m128i v) { _mm_storeu_si128(out + K, _mm_add_epi32(v, extra)); }
};

// Stores running sums instead: each value plus extra plus everything
// before it. Only the carried sum waits on the previous register.
struct StoreRunningSums {
  __m128i* out;
  __m128i carried;
  __m128i extra;
  StoreRunningSums(std::uint32_t* values, std::uint32_t base, std::uint32_t plus)
      : out(reinterpret_cast<__m128i*>(values)),
        carried(_mm_set1_epi32(static_cast<int>(base))),
        extra(_mm_set1_epi32(static_cast<int>(plus))) {}
  // Register K holds values 4K to 4K + 3 in order, so two shifted adds give their prefix sums.
  // With base 10, extra 1 and stored 2, 0, 3, 1: v becomes 3, 1, 4, 2, then 3, 4, 5, 6, then 3, 4,
  // 8, 10; the stores are 13, 14, 18, 20.
  template <unsigned K>
  void emit(__m128i v) {
    v = _mm_add_epi32(v, extra);
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
    _mm_storeu_si128(out + K, _mm_add_epi32(v, carried));
    // Shuffle 0xFF broadcasts lane 3, the sum of all four, so every lane of carried moves to the
    // last stored value (20 in the example above).
    carried = _mm_add_epi32(carried, _mm_shuffle_epi32(v, 0xFF));
  }
};

template <unsigned B, unsigned K, class Sink>
inline void unpack_step(const __m128i* in, Sink& sink, __m128i& w, __m128i mask) {
  constexpr unsigned bit = K * B;
  constexpr unsigned word = bit / 32;
  constexpr unsigned shift = bit % 32;
  // A value that starts a word follows one that ended exactly at the end
  // of the previous word; a value that spans two words loads the second.
  if constexpr (shift == 0 && K > 0) w = _mm_loadu_si128(in + word);
  __m128i v = shift == 0 ? w : _mm_srli_epi32(w, shift);
  // Here the value spans two words; w is replaced by the second word, which the following values
  // at nonzero shifts then read.
  if constexpr (shift + B > 32) {
    w = _mm_loadu_si128(in + word + 1);
    v = _mm_or_si128(v, _mm_slli_epi32(w, 32 - shift));
  }
  // When the value ends exactly at bit 31 the right shift has already cleared everything above it,
  // so the mask is skipped; this covers every step at width 32.
  if constexpr (shift + B != 32) v = _mm_and_si128(v, mask);
  sink.template emit<K>(v);
}

template <unsigned B>
void pack_sse2(const std::uint32_t* values, std::uint8_t* out) {
  if constexpr (B > 0) {
    const auto* in = reinterpret_cast<const __m128i*>(values);
    auto* o = reinterpret_cast<__m128i*>(out);
    __m128i acc = _mm_setzero_si128();
    [&]<unsigned... K>(std::integer_sequence<unsigned, K...>) {
      (pack_step<B, K>(in, o, acc), ...);
    }(std::make_integer_sequence<unsigned, 32>{});
  }
}

template <unsigned B, class Sink>
void unpack_into(const std::uint8_t* in, Sink& sink) {
  if constexpr (B == 0) {
    // Width 0 still emits 32 zero registers so a fused sink adds extra and carries base: running
    // sums over an all-zero block become base + extra, base + 2 * extra, and so on.
    [&]<unsigned... K>(std::integer_sequence<unsigned, K...>) {
      (sink.template emit<K>(_mm_setzero_si128()), ...);
    }(std::make_integer_sequence<unsigned, 32>{});
  } else {
    const auto* i = reinterpret_cast<const __m128i*>(in);
    const __m128i mask = _mm_set1_epi32(static_cast<int>(width_mask(B)));
    __m128i w = _mm_loadu_si128(i);
    [&]<unsigned... K>(std::integer_sequence<unsigned, K...>) {
      (unpack_step<B, K>(i, sink, w, mask), ...);
    }(std::make_integer_sequence<unsigned, 32>{});
  }
}

template <unsigned B>
void unpack_sse2(const std::uint8_t* in, std::uint32_t* values) {
  if constexpr (B == 0) {
    std::memset(values, 0, kBlockLen * sizeof(std::uint32_t));
  } else {
    StoreValues sink{reinterpret_cast<__m128i*>(values)};
    unpack_into<B>(in, sink);
  }
}

// Unpacking fused with what the sink does to each register.
template <class Sink, unsigned B>
void unpack_fused_sse2(const std::uint8_t* in, std::uint32_t* values, std::uint32_t base, std::uint32_t extra) {
  Sink sink(values, base, extra);
  unpack_into<B>(in, sink);
}

template <unsigned... B>
constexpr std::array<PackFn, sizeof...(B)> pack_table(std::integer_sequence<unsigned, B...>) {
  return {&pack_sse2<B>...};
}
template <unsigned... B>
constexpr std::array<UnpackFn, sizeof...(B)> unpack_table(std::integer_sequence<unsigned, B...>) {
  return {&unpack_sse2<B>...};
}
using UnpackFusedFn = void (*)(const std::uint8_t*, std::uint32_t*, std::uint32_t, std::uint32_t);
template <class Sink, unsigned... B>
constexpr std::array<UnpackFusedFn, sizeof...(B)> unpack_fused_table(std::integer_sequence<unsigned, B...>) {
  return {&unpack_fused_sse2<Sink, B>...};
}

// Each table has 33 entries, for widths 0 to 32, so a width checked against kMaxBlockWidth indexes
// it directly.
constexpr auto kPackSse2 = pack_table(std::make_integer_sequence<unsigned, kMaxBlockWidth + 1>{});
constexpr auto kUnpackSse2 = unpack_table(std::make_integer_sequence<unsigned, kMaxBlockWidth + 1>{});
constexpr auto kUnpackSumsSse2 =
    unpack_fused_table<StoreRunningSums>(std::make_integer_sequence<unsigned, kMaxBlockWidth + 1>{});
constexpr auto kUnpackPlusSse2 =
    unpack_fused_table<StoreValuesPlus>(std::make_integer_sequence<unsigned, kMaxBlockWidth + 1>{});

bool cpu_has_sse2() { return __builtin_cpu_supports("sse2"); }

#endif

struct Form {
  void (*pack)(std::uint32_t, const std::uint32_t*, std::uint8_t*);
  void (*unpack)(std::uint32_t, const std::uint8_t*, std::uint32_t*);
  std::string_view name;
};

// Picked once; every block afterwards goes through the same form.
const Form& form() {
  // A function-local static is initialised once, on the first call, even with concurrent callers,
  // so every later block uses the same pair of functions.
  static const Form picked = block_packer_has_sse2() ? Form{pack_block_sse2, unpack_block_sse2, "sse2"}
                                                     : Form{pack_block_scalar, unpack_block_scalar, "scalar"};
  return picked;
}

}  // namespace

// OR-ing loses no high bit, so the result is the width of the largest value: values 5 and 2 give
// 7, width 3; an all-zero block gives 0.
std::uint32_t block_width(std::span<const std::uint32_t, kBlockLen> values) {
  std::uint32_t all = 0;
  for (std::uint32_t v : values) all |= v;
  return static_cast<std::uint32_t>(std::bit_width(all));
}

void pack_block_scalar(std::uint32_t width, const std::uint32_t* values, std::uint8_t* out) {
  ORVEL_CHECK(width <= kMaxBlockWidth);
  if (width == 0) return;
  for (std::size_t lane = 0; lane < 4; ++lane) {
    std::uint64_t acc = 0;
    std::uint32_t filled = 0;
    std::size_t word = 0;
    for (std::size_t k = 0; k < 32; ++k) {
      // filled stays below 32 between values and width is at most 32, so acc never needs more than
      // 63 bits.
      acc |= static_cast<std::uint64_t>(values[4 * k + lane]) << filled;
      filled += width;
      // A completed word goes to its slot in the interleaved layout, 16 bytes per word index and 4
      // per lane; the bits past 32 stay in acc for the next word.
      if (filled >= 32) {
        put_u32_le(out + 16 * word + 4 * lane, static_cast<std::uint32_t>(acc));
        ++word;
        acc >>= 32;
        filled -= 32;
      }
    }
  }
}

void unpack_block_scalar(std::uint32_t width, const std::uint8_t* in, std::uint32_t* values) {
  ORVEL_CHECK(width <= kMaxBlockWidth);
  if (width == 0) {
    std::memset(values, 0, kBlockLen * sizeof(std::uint32_t));
    return;
  }
  const std::uint32_t mask = width_mask(width);
  for (std::size_t lane = 0; lane < 4; ++lane) {
    std::uint64_t acc = 0;
    std::uint32_t available = 0;
    std::size_t word = 0;
    for (std::size_t k = 0; k < 32; ++k) {
      // Another word is loaded only when fewer than width bits wait, so each lane reads exactly
      // width words; at width 32 every value loads its own word.
      if (available < width) {
        acc |= static_cast<std::uint64_t>(read_u32_le(in + 16 * word + 4 * lane)) << available;
        ++word;
        available += 32;
      }
      values[4 * k + lane] = static_cast<std::uint32_t>(acc) & mask;
      acc >>= width;
      available -= width;
    }
  }
}

#if SORVIK_HAVE_SSE2
void pack_block_sse2(std::uint32_t width, const std::uint32_t* values, std::uint8_t* out) {
  ORVEL_CHECK(width <= kMaxBlockWidth);
  kPackSse2[width](values, out);
}
void unpack_block_sse2(std::uint32_t width, const std::uint8_t* in, std::uint32_t* values) {
  ORVEL_CHECK(width <= kMaxBlockWidth);
  kUnpackSse2[width](in, values);
}
bool block_packer_has_sse2() {
  static const bool has = cpu_has_sse2();
  return has;
}
#else
void pack_block_sse2(std::uint32_t width, const std::uint32_t* values, std::uint8_t* out) {
  pack_block_scalar(width, values, out);
}
void unpack_block_sse2(std::uint32_t width, const std::uint8_t* in, std::uint32_t* values) {
  unpack_block_scalar(width, in, values);
}
bool block_packer_has_sse2() { return false; }
#endif

void pack_block(std::uint32_t width, const std::uint32_t* values, std::uint8_t* out) {
  ORVEL_CHECK(width <= kMaxBlockWidth);
  form().pack(width, values, out);
}

void unpack_block(std::uint32_t width, const std::uint8_t* in, std::uint32_t* values) {
  ORVEL_CHECK(width <= kMaxBlockWidth);
  form().unpack(width, in, values);
}

void unpack_block_running_sums(std::uint32_t width, const std::uint8_t* in, std::uint32_t* values, std::uint32_t base,
                               std::uint32_t extra) {
  ORVEL_CHECK(width <= kMaxBlockWidth);
#if SORVIK_HAVE_SSE2
  if (block_packer_has_sse2()) {
    kUnpackSumsSse2[width](in, values, base, extra);
    return;
  }
#endif
  unpack_block_scalar(width, in, values);
  std::uint32_t previous = base;
  // Each sum wraps modulo 2^32, matching the unsigned lane additions of the SSE2 sink.
  for (std::size_t i = 0; i < kBlockLen; ++i) previous = values[i] = previous + values[i] + extra;
}

void unpack_block_plus(std::uint32_t width, const std::uint8_t* in, std::uint32_t* values, std::uint32_t extra) {
  ORVEL_CHECK(width <= kMaxBlockWidth);
#if SORVIK_HAVE_SSE2
  if (block_packer_has_sse2()) {
    kUnpackPlusSse2[width](in, values, 0, extra);
    return;
  }
#endif
  unpack_block_scalar(width, in, values);
  for (std::size_t i = 0; i < kBlockLen; ++i) values[i] += extra;
}

std::string_view block_packer_form() { return form().name; }

}  // namespace sorvik
