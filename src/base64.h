// Base64 core (RFC 4648 alphabet, "=" padding): tables, encoder and decoder, free of R so that
// fuzz targets and microbenchmarks build it alone. Long inputs go through vector loops (SSSE3,
// AVX2 or AVX-512 VBMI on x86-64, NEON on AArch64), chosen once per process from what the CPU
// has; the scalar loops take every tail and every block a vector loop turns down.
#ifndef CLIENT_BASE64_H
#define CLIENT_BASE64_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Vector code only where the compiler can target an instruction set per function, so that the
// library as a whole needs nothing beyond the platform's baseline.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CLIENT_B64_X86 1
#include <immintrin.h>
#endif
// A test build may bring NEON of its own (an emulation) and define CLIENT_B64_NEON itself.
#if !defined(CLIENT_B64_NEON) && defined(__aarch64__) && defined(__ARM_NEON)
#define CLIENT_B64_NEON 1
#include <arm_neon.h>
#endif

namespace b64 {

inline constexpr char alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr uint8_t pad = '=';
inline constexpr uint8_t invalid = 255;

// 12 input bits -> two output characters, so a 3-byte group takes two lookups.
struct PairTable {
  uint8_t pair[4096][2];
};
constexpr PairTable make_pair_table() {
  PairTable t{};
  for (int i = 0; i < 4096; ++i) {
    t.pair[i][0] = static_cast<uint8_t>(alphabet[i >> 6]);
    t.pair[i][1] = static_cast<uint8_t>(alphabet[i & 63]);
  }
  return t;
}
inline constexpr PairTable pair_table = make_pair_table();

// Character value for bytes 0-127; 255 for anything outside the alphabet, "=" included.
// Bytes 128-255 have no entry and are invalid too.
struct ValueTable {
  uint8_t value[128];
};
constexpr ValueTable make_value_table() {
  ValueTable t{};
  for (auto &v : t.value) v = invalid;
  for (int i = 0; i < 64; ++i) t.value[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
inline constexpr ValueTable value_table = make_value_table();

// Two characters to their 12 bits, indexed by first + 256 * second: half a group per lookup.
//   aaaaaa bbbbbb -> aaaaaabbbbbb, or bad_pair (bit 15) if either is outside the alphabet,
// so one test of two lookups checks a whole group. 128 KiB, but the entries valid text reads lie
// in 64 runs of 160 bytes, about 12 KiB of cache.
inline constexpr uint16_t bad_pair = 0x8000;
struct PairValueTable {
  uint16_t value[65536];
};
constexpr PairValueTable make_pair_value_table() {
  PairValueTable t{};
  for (auto &v : t.value) v = bad_pair;
  for (int a = 0; a < 64; ++a)
    for (int b = 0; b < 64; ++b)
      t.value[uint8_t(alphabet[a]) | uint8_t(alphabet[b]) << 8] = static_cast<uint16_t>(a << 6 | b);
  return t;
}
inline constexpr PairValueTable pair_value_table = make_pair_value_table();

// Length of the Base64 text of n bytes. Fits 32 bits for every n below 2^31.
constexpr uint32_t encoded_length(uint32_t n) { return 4u * ((n + 2u) / 3u); }

// Most bytes text of length n can decode to: 3 per complete group of 4.
constexpr uint32_t decoded_capacity(uint32_t n) { return 3u * (n / 4u); }

// The decoded length of well-formed text, read off its last two characters; the decoder
// confirms or corrects it.
inline uint32_t expected_length(const uint8_t *in, uint32_t n) {
  uint32_t len = decoded_capacity(n);
  if (n % 4 != 0 || n == 0) return len;
  if (in[n - 1] == pad) len -= in[n - 2] == pad ? 2 : 1;
  return len;
}

struct Decoded {
  uint32_t length;   // the result's length: the complete bytes, or the capacity if malformed
  uint32_t complete; // leading bytes of `out` holding decoded data; the rest of it is zero
};

// ---- scalar loops ----

// The 8 bytes at p as a big-endian number: the first byte lands in the top bits whatever the
// host's byte order (compilers make this one load and a byte swap).
inline uint64_t load_be64(const uint8_t *p) {
  return uint64_t(p[0]) << 56 | uint64_t(p[1]) << 48 | uint64_t(p[2]) << 40 | uint64_t(p[3]) << 32 |
         uint64_t(p[4]) << 24 | uint64_t(p[5]) << 16 | uint64_t(p[6]) << 8 | uint64_t(p[7]);
}

// Writes encoded_length(n) characters to `out`.
inline void encode_scalar(const uint8_t *in, uint32_t n, uint8_t *out) {
  const auto &pair = pair_table.pair;
  // 12 bytes to 16 characters per step, as two 8-byte loads of which the top 6 bytes count:
  //   63      52 51     40 39     28 27     16 15             0
  //   [ 12 bits ][ 12 bits ][ 12 bits ][ 12 bits ][ next 2 bytes ]
  // The second load reads 2 bytes beyond the step, so steps stop 2 bytes short of the end.
  const uint32_t bulk = n >= 14 ? (n - 2) / 12 * 12 : 0;
  const uint8_t *end = in + bulk;
  for (; in != end; in += 12, out += 16) {
    uint64_t a = load_be64(in);
    uint64_t b = load_be64(in + 6);
    std::memcpy(out, pair[a >> 52], 2);
    std::memcpy(out + 2, pair[(a >> 40) & 0xFFF], 2);
    std::memcpy(out + 4, pair[(a >> 28) & 0xFFF], 2);
    std::memcpy(out + 6, pair[(a >> 16) & 0xFFF], 2);
    std::memcpy(out + 8, pair[b >> 52], 2);
    std::memcpy(out + 10, pair[(b >> 40) & 0xFFF], 2);
    std::memcpy(out + 12, pair[(b >> 28) & 0xFFF], 2);
    std::memcpy(out + 14, pair[(b >> 16) & 0xFFF], 2);
  }
  uint32_t rest = n - bulk;
  //   aaaaaaaa bbbbbbbb cccccccc -> [aaaaaaaabbbb][bbbbcccccccc]
  for (; rest >= 3; rest -= 3, in += 3, out += 4) {
    uint32_t a = uint32_t(in[0]) << 16 | uint32_t(in[1]) << 8 | in[2];
    std::memcpy(out, pair[a >> 12], 2);
    std::memcpy(out + 2, pair[a & 0xFFF], 2);
  }
  switch (rest) {
  case 1: // aaaaaa aa0000 = =
    out[0] = alphabet[in[0] >> 2];
    out[1] = alphabet[(in[0] & 0x03) << 4];
    out[2] = pad;
    out[3] = pad;
    break;
  case 2: // aaaaaa aabbbb bbbb00 =
    out[0] = alphabet[in[0] >> 2];
    out[1] = alphabet[(in[0] & 0x03) << 4 | in[1] >> 4];
    out[2] = alphabet[(in[1] & 0x0F) << 2];
    out[3] = pad;
    break;
  default:
    break;
  }
}

// Decodes up to `groups` groups of 4 characters into 3 bytes each while they are plain Base64;
// returns how many it decoded.
inline uint32_t decode_groups(const uint8_t *in, uint32_t groups, uint8_t *out) {
  const auto &pv = pair_value_table.value;
  const uint8_t *p = in;
  const uint8_t *last = in + size_t{4} * groups;
  for (; p != last; p += 4, out += 3) {
    uint32_t hi = pv[p[0] | p[1] << 8];
    uint32_t lo = pv[p[2] | p[3] << 8];
    if ((hi | lo) & bad_pair) break;
    //   aaaaaabbbbbb ccccccdddddd -> aaaaaabb bbbbcccc ccdddddd
    uint32_t x = hi << 12 | lo;
    out[0] = static_cast<uint8_t>(x >> 16);
    out[1] = static_cast<uint8_t>(x >> 8);
    out[2] = static_cast<uint8_t>(x);
  }
  return static_cast<uint32_t>((p - in) / 4);
}

// Decodes `in` from position `i`, a multiple of 4 below which every group was plain Base64 and
// has been written to `out`, writing at most `out_size` bytes. See decode() for the result.
inline Decoded decode_scalar(const uint8_t *in, uint32_t n, uint8_t *out, uint32_t out_size,
                             uint32_t i = 0) {
  const uint32_t capacity = decoded_capacity(n);
  uint32_t k = i / 4 * 3;
  Decoded result{capacity, 0};
  if (n % 4 == 0) {
    // Whole groups while they are valid and fit; the exact walk below takes over where not.
    uint32_t groups = (n - i) / 4;
    if (groups > (out_size - k) / 3) groups = (out_size - k) / 3;
    groups = decode_groups(in + i, groups, out + k);
    i += 4 * groups;
    k += 3 * groups;
    // Byte-by-byte: stop at "=", give up at an invalid byte.
    uint32_t partial = 0;
    bool malformed = false;
    for (; i < n; ++i) {
      uint8_t c = in[i];
      if (c == pad) break;
      uint8_t v = c < 128 ? value_table.value[c] : invalid;
      if (v == invalid) {
        malformed = true;
        break;
      }
      uint32_t byte;
      switch (i % 4) {
      case 0:
        partial = uint32_t(v) << 2;
        continue;
      case 1:
        byte = partial | v >> 4;
        partial = (uint32_t(v) << 4) & 0xFF;
        break;
      case 2:
        byte = partial | v >> 2;
        partial = (uint32_t(v) << 6) & 0xFF;
        break;
      default:
        byte = partial | v;
        break;
      }
      if (k < out_size) out[k] = static_cast<uint8_t>(byte);
      ++k;
    }
    if (!malformed) result.length = k;
  } else {
    k = 0;
  }
  result.complete = k < out_size ? k : out_size;
  uint32_t end = result.length < out_size ? result.length : out_size;
  if (end > result.complete) std::memset(out + result.complete, 0, end - result.complete);
  return result;
}

// ---- vector loops ----
// Each encoder takes whole blocks of input while a full vector load stays within the n bytes
// and returns how many bytes it encoded (a multiple of 3). Each decoder takes whole blocks of
// text while loads stay within the n characters and stores within out_size, stops before the
// first block that holds anything but the 64 characters ("=", any other byte), and returns how
// many characters it decoded (a multiple of 4). The scalar loops go on from there.
//
// Encoding, per 3-byte group (the published shuffle-and-multiply method):
//   bytes   aaaaaabb bbbbcccc ccdddddd
//   1. a shuffle makes each 32-bit lane [b1 b0 b2 b1], so its low 16 bits are b0:b1 and its
//      high 16 bits b1:b2, each with the earlier byte on top;
//   2. two masks and two 16-bit multiplies move the four 6-bit fields a, b, c, d to the bottom
//      of bytes 0, 1, 2 and 3 of the lane;
//   3. the 6-bit values become characters by adding an offset per range of values
//      (A-Z, a-z, 0-9, +, /), looked up in a register.
// Decoding, per 4-character group:
//   1. a byte is valid if the bits its low nibble and its high nibble pick from two tables
//      share none (a class per high nibble, a mask of the low nibbles invalid in each class);
//   2. the value is the character plus an offset looked up by its high nibble, "/" moved to a
//      slot of its own since it shares the high nibble of "+";
//   3. two multiply-adds join the four 6-bit values into 24 bits per 32-bit lane, and a
//      shuffle packs the three bytes of each lane together.
namespace vec {

// Decoder nibble tables (step 1 and 2 above), built from the alphabet.
//   high nibble class: 0-1 and 8-15 none valid, 2 "+/", 3 digits, 4 and 6 letters from 1,
//   5 and 7 letters up to 10.
struct NibbleTables {
  uint8_t low[16];    // per low nibble: the classes in which it is invalid
  uint8_t high[16];   // per high nibble: its class
  uint8_t offset[16]; // per high nibble (1 for "/"): value minus character
};
constexpr NibbleTables make_nibble_tables() {
  NibbleTables t{};
  constexpr uint8_t cls[16] = {1, 1, 2, 4, 8, 16, 8, 16, 1, 1, 1, 1, 1, 1, 1, 1};
  for (int h = 0; h < 16; ++h) t.high[h] = cls[h];
  for (int c = 0; c < 256; ++c) {
    const bool valid = c < 128 && value_table.value[c] != invalid;
    if (!valid) t.low[c & 15] = static_cast<uint8_t>(t.low[c & 15] | cls[c >> 4]);
    if (valid) t.offset[(c >> 4) - (c == '/')] = static_cast<uint8_t>(value_table.value[c] - c);
  }
  return t;
}
inline constexpr NibbleTables nibbles = make_nibble_tables();

// The tables must say exactly what the value table says, for every byte.
constexpr bool nibble_tables_agree() {
  for (int c = 0; c < 256; ++c) {
    const bool valid = c < 128 && value_table.value[c] != invalid;
    const bool flagged = (nibbles.low[c & 15] & nibbles.high[c >> 4]) != 0;
    if (valid == flagged) return false;
    const int index = (c >> 4) - (c == '/');
    if (valid && uint8_t(c + nibbles.offset[index]) != value_table.value[c]) return false;
  }
  return true;
}
static_assert(nibble_tables_agree(), "the decoder's nibble tables disagree with the value table");

#ifdef CLIENT_B64_X86
#define CLIENT_B64_TARGET(isa) __attribute__((target(isa)))

// Results of this size and more are written with non-temporal stores, past the caches: they
// would not stay there anyway, and a store that misses the cache first reads the line it fills.
// The fuzz targets set a small size, so that short inputs take these loops too.
#ifdef CLIENT_B64_STREAM_MIN
inline constexpr size_t stream_min = CLIENT_B64_STREAM_MIN;
#else
inline constexpr size_t stream_min = size_t{8} << 20;
#endif
static_assert(stream_min >= 256, "the aligning lead must fit in any streamed input");

// Bytes to skip for `out` to reach a multiple of `align` (a power of 2).
inline size_t misalignment(const uint8_t *out, size_t align) {
  return (align - reinterpret_cast<uintptr_t>(out) % align) % align;
}

using EncodeLoop = size_t (*)(const uint8_t *, size_t, uint8_t *);
using DecodeLoop = size_t (*)(const uint8_t *, size_t, uint8_t *, size_t);

// An encode loop with its stores plain, or, for large results, streamed after whole groups in
// scalar code up to an output address that is a multiple of `align`. Returns the bytes done.
template <size_t align, EncodeLoop plain, EncodeLoop streamed>
inline size_t encode_streaming(const uint8_t *in, size_t n, uint8_t *out) {
  if (n / 3 * 4 < stream_min || misalignment(out, 4) != 0) return plain(in, n, out);
  const size_t lead = misalignment(out, align) / 4 * 3;
  encode_scalar(in, static_cast<uint32_t>(lead), out);
  return lead + streamed(in + lead, n - lead, out + lead / 3 * 4);
}

// A decode loop likewise; its streamed stores are 16 bytes wide, reached by whole groups in
// scalar code (11 groups move the output by 33, 1 past a multiple of 16). Returns the
// characters done, 0 if the lead-in met anything but whole groups.
template <DecodeLoop plain, DecodeLoop streamed>
inline size_t decode_streaming(const uint8_t *in, size_t n, uint8_t *out, size_t out_size) {
  if (out_size < stream_min || n / 4 * 3 < stream_min) return plain(in, n, out, out_size);
  const size_t lead = misalignment(out, 16) * 11 % 16;
  if (decode_groups(in, static_cast<uint32_t>(lead), out) != lead) return 0;
  return 4 * lead + streamed(in + 4 * lead, n - 4 * lead, out + 3 * lead, out_size - 3 * lead);
}

// ---- SSSE3: 12 bytes to 16 characters, 16 characters to 12 bytes ----

CLIENT_B64_TARGET("ssse3") inline __m128i encode_fields_ssse3(__m128i bytes) {
  const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m128i x = _mm_shuffle_epi8(bytes, spread);
  // Per lane, low half b0:b1 = aaaaaabb bbbb...., high half b1:b2 = ....cccc ccdddddd.
  //   a: bits 10-15 of the low half, times 2^6, high 16 bits -> bits 0-5 of byte 0
  //   c: bits 6-11 of the high half, times 2^10, high 16 bits -> bits 0-5 of byte 2
  //   b: bits 4-9 of the low half, times 2^4 -> bits 0-5 of byte 1
  //   d: bits 0-5 of the high half, times 2^8 -> bits 0-5 of byte 3
  const __m128i ac =
      _mm_mulhi_epu16(_mm_and_si128(x, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
  const __m128i bd =
      _mm_mullo_epi16(_mm_and_si128(x, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
  return _mm_or_si128(ac, bd);
}

// Offsets by range: slot 0 for 26-51 (a-z), 1-10 for 52-61 (0-9), 11 "+", 12 "/", 13 for 0-25.
CLIENT_B64_TARGET("ssse3") inline __m128i encode_chars_ssse3(__m128i v) {
  const __m128i offsets =
      _mm_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
  __m128i slot = _mm_subs_epu8(v, _mm_set1_epi8(51));
  const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), v);
  slot = _mm_or_si128(slot, _mm_and_si128(upper, _mm_set1_epi8(13)));
  return _mm_add_epi8(v, _mm_shuffle_epi8(offsets, slot));
}

// Values of 16 characters into `values`; false if any is not one of the 64.
CLIENT_B64_TARGET("ssse3") inline bool decode_values_ssse3(__m128i c, __m128i &values) {
  const __m128i low_lut = _mm_loadu_si128(reinterpret_cast<const __m128i *>(nibbles.low));
  const __m128i high_lut = _mm_loadu_si128(reinterpret_cast<const __m128i *>(nibbles.high));
  const __m128i offset_lut = _mm_loadu_si128(reinterpret_cast<const __m128i *>(nibbles.offset));
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i high = _mm_and_si128(_mm_srli_epi32(c, 4), nibble);
  const __m128i low = _mm_and_si128(c, nibble);
  const __m128i bad =
      _mm_and_si128(_mm_shuffle_epi8(low_lut, low), _mm_shuffle_epi8(high_lut, high));
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xFFFF) return false;
  const __m128i slot = _mm_add_epi8(high, _mm_cmpeq_epi8(c, _mm_set1_epi8('/')));
  values = _mm_add_epi8(c, _mm_shuffle_epi8(offset_lut, slot));
  return true;
}

//   00aaaaaa 00bbbbbb 00cccccc 00dddddd -> aaaaaabb bbbbcccc ccdddddd, then 4 zero bytes
CLIENT_B64_TARGET("ssse3") inline __m128i decode_pack_ssse3(__m128i values) {
  const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
  const __m128i lanes = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
  return _mm_shuffle_epi8(lanes,
                          _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
}

template <bool stream>
CLIENT_B64_TARGET("ssse3")
inline size_t encode_ssse3_loop(const uint8_t *in, size_t n, uint8_t *out) {
  size_t i = 0;
  for (; n - i >= 16; i += 12, out += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
    const __m128i chars = encode_chars_ssse3(encode_fields_ssse3(bytes));
    if (stream)
      _mm_stream_si128(reinterpret_cast<__m128i *>(out), chars);
    else
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out), chars);
  }
  if (stream) _mm_sfence();
  return i;
}

inline size_t encode_ssse3(const uint8_t *in, size_t n, uint8_t *out) {
  return encode_streaming<16, encode_ssse3_loop<false>, encode_ssse3_loop<true>>(in, n, out);
}

template <bool stream>
CLIENT_B64_TARGET("ssse3")
inline size_t decode_ssse3_loop(const uint8_t *in, size_t n, uint8_t *out, size_t out_size) {
  size_t i = 0;
  size_t k = 0;
  if (!stream) {
    for (; n - i >= 16 && out_size - k >= 16; i += 16, k += 12) {
      __m128i values;
      if (!decode_values_ssse3(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i)), values))
        break;
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k), decode_pack_ssse3(values));
    }
    return i;
  }
  // Four blocks at a time, their 48 bytes joined into three aligned stores of 16.
  for (; n - i >= 64 && out_size - k >= 48; i += 64, k += 48) {
    __m128i v[4];
    bool plain = true;
    for (size_t j = 0; j < 4 && plain; ++j)
      plain = decode_values_ssse3(
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + 16 * j)), v[j]);
    if (!plain) break;
    const __m128i a = decode_pack_ssse3(v[0]);
    const __m128i b = decode_pack_ssse3(v[1]);
    const __m128i c = decode_pack_ssse3(v[2]);
    const __m128i d = decode_pack_ssse3(v[3]);
    auto *o = reinterpret_cast<__m128i *>(out + k);
    _mm_stream_si128(o, _mm_or_si128(a, _mm_slli_si128(b, 12)));
    _mm_stream_si128(o + 1, _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
    _mm_stream_si128(o + 2, _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4)));
  }
  _mm_sfence();
  return i;
}

inline size_t decode_ssse3(const uint8_t *in, size_t n, uint8_t *out, size_t out_size) {
  return decode_streaming<decode_ssse3_loop<false>, decode_ssse3_loop<true>>(in, n, out, out_size);
}

// ---- AVX2: the same per 128-bit lane, 24 bytes to 32 characters and back ----

CLIENT_B64_TARGET("avx2") inline __m256i encode_fields_avx2(__m256i bytes) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0,
                                          2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i x = _mm256_shuffle_epi8(bytes, spread);
  const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(x, _mm256_set1_epi32(0x0FC0FC00)),
                                        _mm256_set1_epi32(0x04000040));
  const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(x, _mm256_set1_epi32(0x003F03F0)),
                                        _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(ac, bd);
}

CLIENT_B64_TARGET("avx2") inline __m256i encode_chars_avx2(__m256i v) {
  const __m256i offsets =
      _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0, 71, -4, -4,
                       -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
  __m256i slot = _mm256_subs_epu8(v, _mm256_set1_epi8(51));
  const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), v);
  slot = _mm256_or_si256(slot, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
  return _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, slot));
}

CLIENT_B64_TARGET("avx2") inline __m256i broadcast16_avx2(const uint8_t *table) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(table)));
}

CLIENT_B64_TARGET("avx2") inline bool decode_values_avx2(__m256i c, __m256i &values) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi32(c, 4), nibble);
  const __m256i low = _mm256_and_si256(c, nibble);
  const __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(broadcast16_avx2(nibbles.low), low),
                                       _mm256_shuffle_epi8(broadcast16_avx2(nibbles.high), high));
  if (!_mm256_testz_si256(bad, bad)) return false;
  const __m256i slot = _mm256_add_epi8(high, _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/')));
  values = _mm256_add_epi8(c, _mm256_shuffle_epi8(broadcast16_avx2(nibbles.offset), slot));
  return true;
}

// 24 bytes, then 8 zero bytes: each lane packs to 12 bytes and 4 zeros, and the lanes join.
CLIENT_B64_TARGET("avx2") inline __m256i decode_pack_avx2(__m256i values) {
  const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
  const __m256i lanes = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
  const __m256i packed = _mm256_shuffle_epi8(
      lanes, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5,
                              4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
  return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
}

template <bool stream>
CLIENT_B64_TARGET("avx2")
inline size_t encode_avx2_loop(const uint8_t *in, size_t n, uint8_t *out) {
  size_t i = 0;
  // Two loads of 16, 12 bytes apart: each lane gets its 12 bytes at its start.
  for (; n - i >= 28; i += 24, out += 32) {
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + 12)), 1);
    const __m256i chars = encode_chars_avx2(encode_fields_avx2(bytes));
    if (stream)
      _mm256_stream_si256(reinterpret_cast<__m256i *>(out), chars);
    else
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), chars);
  }
  if (stream) _mm_sfence();
  return i;
}

inline size_t encode_avx2(const uint8_t *in, size_t n, uint8_t *out) {
  return encode_streaming<32, encode_avx2_loop<false>, encode_avx2_loop<true>>(in, n, out);
}

template <bool stream>
CLIENT_B64_TARGET("avx2")
inline size_t decode_avx2_loop(const uint8_t *in, size_t n, uint8_t *out, size_t out_size) {
  size_t i = 0;
  size_t k = 0;
  if (!stream) {
    for (; n - i >= 32 && out_size - k >= 32; i += 32, k += 24) {
      __m256i values;
      if (!decode_values_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i)),
                              values))
        break;
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + k), decode_pack_avx2(values));
    }
    return i;
  }
  // Two blocks at a time, 48 bytes as three aligned stores of 16.
  for (; n - i >= 64 && out_size - k >= 48; i += 64, k += 48) {
    __m256i v0;
    __m256i v1;
    if (!decode_values_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i)), v0) ||
        !decode_values_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i + 32)), v1))
      break;
    const __m256i a = decode_pack_avx2(v0);
    const __m256i b = decode_pack_avx2(v1);
    const __m128i b_lo = _mm256_castsi256_si128(b);
    auto *o = reinterpret_cast<__m128i *>(out + k);
    _mm_stream_si128(o, _mm256_castsi256_si128(a));
    _mm_stream_si128(o + 1, _mm_unpacklo_epi64(_mm256_extracti128_si256(a, 1), b_lo));
    _mm_stream_si128(o + 2, _mm_alignr_epi8(_mm256_extracti128_si256(b, 1), b_lo, 8));
  }
  _mm_sfence();
  return i;
}

inline size_t decode_avx2(const uint8_t *in, size_t n, uint8_t *out, size_t out_size) {
  return decode_streaming<decode_avx2_loop<false>, decode_avx2_loop<true>>(in, n, out, out_size);
}

// ---- AVX-512 VBMI: 48 bytes to 64 characters and back, with byte permutes ----
//   encode: a permute makes each 32-bit lane [b1 b0 b2 b1] (as above); a multishift takes the
//   8 bits at bits 10, 4, 22 and 16 of each lane, whose low 6 are a, b, c and d; a permute
//   with the alphabet in a register reads their characters off those 6 bits.
//   decode: a two-register permute looks up the 128-entry value table (255, bit 7, for
//   anything invalid; bytes 128-255 show by their own bit 7), then the multiply-adds above and
//   one permute pack 64 values into 48 bytes.
struct Avx512Tables {
  uint8_t spread[64];
  uint8_t pack[64];
};
constexpr Avx512Tables make_avx512_tables() {
  Avx512Tables t{};
  for (size_t g = 0; g < 16; ++g) {
    t.spread[4 * g] = static_cast<uint8_t>(3 * g + 1);
    t.spread[4 * g + 1] = static_cast<uint8_t>(3 * g);
    t.spread[4 * g + 2] = static_cast<uint8_t>(3 * g + 2);
    t.spread[4 * g + 3] = static_cast<uint8_t>(3 * g + 1);
    for (size_t j = 0; j < 3; ++j) t.pack[3 * g + j] = static_cast<uint8_t>(4 * g + 2 - j);
  }
  // The last 16 bytes come from byte 3 of lane 0, which the multiply-adds leave 0.
  for (size_t j = 48; j < 64; ++j) t.pack[j] = 3;
  return t;
}
inline constexpr Avx512Tables avx512_tables = make_avx512_tables();
#define CLIENT_B64_AVX512 "avx512f,avx512bw,avx512vbmi"

template <bool stream>
CLIENT_B64_TARGET(CLIENT_B64_AVX512)
inline size_t encode_avx512_loop(const uint8_t *in, size_t n, uint8_t *out) {
  const __m512i spread = _mm512_loadu_si512(avx512_tables.spread);
  const __m512i chars = _mm512_loadu_si512(alphabet);
  // Bit offsets 10, 4, 22, 16 within each 32-bit lane, for both lanes of a 64-bit word.
  const __m512i shifts = _mm512_set1_epi64(0x3036242A1016040A);
  // The zero-masking forms with every lane on: GCC 12's plain forms start from an undefined
  // register and warn that it may be used uninitialized.
  const __mmask64 all = ~__mmask64{0};
  size_t i = 0;
  for (; n - i >= 64; i += 48, out += 64) {
    const __m512i bytes = _mm512_loadu_si512(in + i);
    const __m512i fields = _mm512_maskz_multishift_epi64_epi8(
        all, shifts, _mm512_maskz_permutexvar_epi8(all, spread, bytes));
    const __m512i text = _mm512_maskz_permutexvar_epi8(all, fields, chars);
    if (stream)
      _mm512_stream_si512(reinterpret_cast<__m512i *>(out), text);
    else
      _mm512_storeu_si512(out, text);
  }
  if (stream) _mm_sfence();
  return i;
}

inline size_t encode_avx512(const uint8_t *in, size_t n, uint8_t *out) {
  if (n < 64) return 0;
  return encode_streaming<64, encode_avx512_loop<false>, encode_avx512_loop<true>>(in, n, out);
}

template <bool stream>
CLIENT_B64_TARGET(CLIENT_B64_AVX512)
inline size_t decode_avx512_loop(const uint8_t *in, size_t n, uint8_t *out, size_t out_size) {
  const __m512i values_lo = _mm512_loadu_si512(value_table.value);
  const __m512i values_hi = _mm512_loadu_si512(value_table.value + 64);
  const __m512i pack = _mm512_loadu_si512(avx512_tables.pack);
  const __mmask64 all = ~__mmask64{0};
  size_t i = 0;
  size_t k = 0;
  // A plain store writes 64 bytes, the last 16 of them zeros; a streamed one only the 48.
  for (; n - i >= 64 && out_size - k >= (stream ? 48 : 64); i += 64, k += 48) {
    const __m512i c = _mm512_loadu_si512(in + i);
    const __m512i values = _mm512_permutex2var_epi8(values_lo, c, values_hi);
    if (_mm512_movepi8_mask(_mm512_or_si512(values, c)) != 0) break;
    const __m512i pairs = _mm512_maddubs_epi16(values, _mm512_set1_epi32(0x01400140));
    const __m512i lanes = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00011000));
    const __m512i bytes = _mm512_maskz_permutexvar_epi8(all, pack, lanes);
    if (stream) {
      auto *o = reinterpret_cast<__m128i *>(out + k);
      _mm_stream_si128(o, _mm512_maskz_extracti32x4_epi32(0xF, bytes, 0));
      _mm_stream_si128(o + 1, _mm512_maskz_extracti32x4_epi32(0xF, bytes, 1));
      _mm_stream_si128(o + 2, _mm512_maskz_extracti32x4_epi32(0xF, bytes, 2));
    } else {
      _mm512_storeu_si512(out + k, bytes);
    }
  }
  if (stream) _mm_sfence();
  return i;
}

inline size_t decode_avx512(const uint8_t *in, size_t n, uint8_t *out, size_t out_size) {
  // Too short for a block: not even the tables are worth loading.
  if (n < 64 || out_size < 64) return 0;
  return decode_streaming<decode_avx512_loop<false>, decode_avx512_loop<true>>(in, n, out,
                                                                               out_size);
}
#endif // CLIENT_B64_X86

#ifdef CLIENT_B64_NEON
// ---- NEON: structure loads split 48 bytes into their three positions of a group (and 64
// characters into four), so the shifts work on whole registers; table lookups over four
// registers map 6-bit values to characters and characters (0-127) to values ----
inline size_t encode_neon(const uint8_t *in, size_t n, uint8_t *out) {
  uint8x16x4_t chars;
  for (int r = 0; r < 4; ++r)
    chars.val[r] = vld1q_u8(reinterpret_cast<const uint8_t *>(alphabet) + 16 * r);
  const uint8x16_t low6 = vdupq_n_u8(0x3F);
  size_t i = 0;
  for (; n - i >= 48; i += 48, out += 64) {
    const uint8x16x3_t b = vld3q_u8(in + i);
    uint8x16x4_t v;
    v.val[0] = vshrq_n_u8(b.val[0], 2);
    v.val[1] = vandq_u8(vorrq_u8(vshlq_n_u8(b.val[0], 4), vshrq_n_u8(b.val[1], 4)), low6);
    v.val[2] = vandq_u8(vorrq_u8(vshlq_n_u8(b.val[1], 2), vshrq_n_u8(b.val[2], 6)), low6);
    v.val[3] = vandq_u8(b.val[2], low6);
    for (int r = 0; r < 4; ++r) v.val[r] = vqtbl4q_u8(chars, v.val[r]);
    vst4q_u8(out, v);
  }
  return i;
}

inline size_t decode_neon(const uint8_t *in, size_t n, uint8_t *out, size_t out_size) {
  uint8x16x4_t lo;
  uint8x16x4_t hi;
  for (int r = 0; r < 4; ++r) {
    lo.val[r] = vld1q_u8(value_table.value + 16 * r);
    hi.val[r] = vld1q_u8(value_table.value + 64 + 16 * r);
  }
  const uint8x16_t sixty_four = vdupq_n_u8(64);
  size_t i = 0;
  size_t k = 0;
  for (; n - i >= 64 && out_size - k >= 48; i += 64, k += 48) {
    const uint8x16x4_t c = vld4q_u8(in + i);
    uint8x16x4_t v;
    uint8x16_t flags = vdupq_n_u8(0);
    for (int r = 0; r < 4; ++r) {
      // 0-63 from the first table, 64-127 from the second; 128-255 stay 0 and show by bit 7.
      v.val[r] = vqtbx4q_u8(vqtbl4q_u8(lo, c.val[r]), hi, vsubq_u8(c.val[r], sixty_four));
      flags = vorrq_u8(flags, vorrq_u8(v.val[r], c.val[r]));
    }
    if (vmaxvq_u8(flags) >= 128) break;
    uint8x16x3_t b;
    b.val[0] = vorrq_u8(vshlq_n_u8(v.val[0], 2), vshrq_n_u8(v.val[1], 4));
    b.val[1] = vorrq_u8(vshlq_n_u8(v.val[1], 4), vshrq_n_u8(v.val[2], 2));
    b.val[2] = vorrq_u8(vshlq_n_u8(v.val[2], 6), v.val[3]);
    vst3q_u8(out + k, b);
  }
  return i;
}
#endif // CLIENT_B64_NEON

} // namespace vec

// ---- choice of loops ----

enum class Path : uint8_t { scalar, ssse3, avx2, avx512, neon };
inline constexpr int path_count = 5;
inline constexpr const char *path_names[path_count] = {"scalar", "ssse3", "avx2", "avx512", "neon"};

// Whether this build has the loops of `path` and this CPU (and system) can run them.
inline bool supported(Path path) {
  switch (path) {
  case Path::scalar:
    return true;
#ifdef CLIENT_B64_X86
  case Path::ssse3:
    return __builtin_cpu_supports("ssse3");
  case Path::avx2:
    return __builtin_cpu_supports("avx2");
  case Path::avx512:
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi");
#endif
#ifdef CLIENT_B64_NEON
  case Path::neon:
    return true;
#endif
  default:
    return false;
  }
}

// The fastest path this CPU supports.
inline Path best_path() {
  constexpr Path order[] = {Path::avx512, Path::avx2, Path::neon, Path::ssse3};
  for (Path path : order)
    if (supported(path)) return path;
  return Path::scalar;
}

// The path named by `request` (a developer's choice, for tests and benchmarks) if the CPU
// supports it, else the best one.
inline Path choose_path(const char *request) {
  if (request != nullptr)
    for (int p = 0; p < path_count; ++p)
      if (std::strcmp(request, path_names[p]) == 0 && supported(Path(p))) return Path(p);
  return best_path();
}

// Chosen at the first call, once for the process: CLIENT_BASE64_PATH=scalar|ssse3|avx2|avx512|
// neon forces a path.
inline Path active_path() {
  static const Path path = choose_path(std::getenv("CLIENT_BASE64_PATH"));
  return path;
}

// Encodes n bytes into encoded_length(n) characters at `out` through `path`, which must be
// supported().
inline void encode_with(Path path, const uint8_t *in, uint32_t n, uint8_t *out) {
  size_t done = 0;
  switch (path) {
#ifdef CLIENT_B64_X86
  case Path::ssse3:
    done = vec::encode_ssse3(in, n, out);
    break;
  case Path::avx2:
    done = vec::encode_avx2(in, n, out);
    break;
  case Path::avx512:
    done = vec::encode_avx512(in, n, out);
    break;
#endif
#ifdef CLIENT_B64_NEON
  case Path::neon:
    done = vec::encode_neon(in, n, out);
    break;
#endif
  default:
    break;
  }
  encode_scalar(in + done, n - static_cast<uint32_t>(done), out + done / 3 * 4);
}

// Decodes `in`, writing at most `out_size` bytes, through `path`, which must be supported().
// The result has `length` bytes: the decoded bytes when the walk ends at the first "=" or at the
// end; the capacity when n is not a multiple of 4 or a byte outside the alphabet stops it. Bytes
// of `out` from `complete` up to min(length, out_size) are set to 0, so no partly decoded byte is
// ever exposed. Bytes from there up to out_size may be overwritten.
inline Decoded decode_with(Path path, const uint8_t *in, uint32_t n, uint8_t *out,
                           uint32_t out_size) {
  size_t done = 0;
  if (n % 4 == 0) {
    switch (path) {
#ifdef CLIENT_B64_X86
    case Path::ssse3:
      done = vec::decode_ssse3(in, n, out, out_size);
      break;
    case Path::avx2:
      done = vec::decode_avx2(in, n, out, out_size);
      break;
    case Path::avx512:
      done = vec::decode_avx512(in, n, out, out_size);
      break;
#endif
#ifdef CLIENT_B64_NEON
    case Path::neon:
      done = vec::decode_neon(in, n, out, out_size);
      break;
#endif
    default:
      break;
    }
  }
  return decode_scalar(in, n, out, out_size, static_cast<uint32_t>(done));
}

inline void encode(const uint8_t *in, uint32_t n, uint8_t *out) {
  encode_with(active_path(), in, n, out);
}

inline Decoded decode(const uint8_t *in, uint32_t n, uint8_t *out, uint32_t out_size) {
  return decode_with(active_path(), in, n, out, out_size);
}

} // namespace b64

#endif
