// The NEON intrinsics the codec's AArch64 loops use, in plain C++ after the architecture's
// definitions, so that those loops run and are checked on a machine without NEON
// (tools/neon-check.sh builds with -DCLIENT_B64_NEON=1 -include fuzz/neon_emulation.h).
#ifndef CLIENT_FUZZ_NEON_EMULATION_H
#define CLIENT_FUZZ_NEON_EMULATION_H

#include <cstddef>
#include <cstdint>

struct uint8x16_t {
  uint8_t lane[16];
};
struct uint8x16x3_t {
  uint8x16_t val[3];
};
struct uint8x16x4_t {
  uint8x16_t val[4];
};

inline uint8x16_t vdupq_n_u8(uint8_t x) {
  uint8x16_t r;
  for (auto &v : r.lane) v = x;
  return r;
}

inline uint8x16_t vld1q_u8(const uint8_t *p) {
  uint8x16_t r;
  for (size_t i = 0; i < 16; ++i) r.lane[i] = p[i];
  return r;
}

// Structure loads and stores: element i of register r is byte r + k * i of memory.
inline uint8x16x3_t vld3q_u8(const uint8_t *p) {
  uint8x16x3_t r;
  for (size_t i = 0; i < 16; ++i)
    for (size_t k = 0; k < 3; ++k) r.val[k].lane[i] = p[3 * i + k];
  return r;
}

inline uint8x16x4_t vld4q_u8(const uint8_t *p) {
  uint8x16x4_t r;
  for (size_t i = 0; i < 16; ++i)
    for (size_t k = 0; k < 4; ++k) r.val[k].lane[i] = p[4 * i + k];
  return r;
}

inline void vst3q_u8(uint8_t *p, const uint8x16x3_t &v) {
  for (size_t i = 0; i < 16; ++i)
    for (size_t k = 0; k < 3; ++k) p[3 * i + k] = v.val[k].lane[i];
}

inline void vst4q_u8(uint8_t *p, const uint8x16x4_t &v) {
  for (size_t i = 0; i < 16; ++i)
    for (size_t k = 0; k < 4; ++k) p[4 * i + k] = v.val[k].lane[i];
}

// Shifts of each 8-bit lane, bits shifted out lost.
inline uint8x16_t vshrq_n_u8(uint8x16_t a, int n) {
  for (auto &v : a.lane) v = static_cast<uint8_t>(v >> n);
  return a;
}

inline uint8x16_t vshlq_n_u8(uint8x16_t a, int n) {
  for (auto &v : a.lane) v = static_cast<uint8_t>(v << n);
  return a;
}

inline uint8x16_t vandq_u8(uint8x16_t a, uint8x16_t b) {
  for (size_t i = 0; i < 16; ++i) a.lane[i] = static_cast<uint8_t>(a.lane[i] & b.lane[i]);
  return a;
}

inline uint8x16_t vorrq_u8(uint8x16_t a, uint8x16_t b) {
  for (size_t i = 0; i < 16; ++i) a.lane[i] = static_cast<uint8_t>(a.lane[i] | b.lane[i]);
  return a;
}

inline uint8x16_t vsubq_u8(uint8x16_t a, uint8x16_t b) {
  for (size_t i = 0; i < 16; ++i) a.lane[i] = static_cast<uint8_t>(a.lane[i] - b.lane[i]);
  return a;
}

// Table lookup over 64 bytes: an index of 64 or more gives 0 (vqtbl4q) or keeps the lane of the
// first argument (vqtbx4q).
inline uint8x16_t vqtbx4q_u8(uint8x16_t fallback, const uint8x16x4_t &t, uint8x16_t idx) {
  for (size_t i = 0; i < 16; ++i) {
    const uint8_t j = idx.lane[i];
    if (j < 64) fallback.lane[i] = t.val[j / 16].lane[j % 16];
  }
  return fallback;
}

inline uint8x16_t vqtbl4q_u8(const uint8x16x4_t &t, uint8x16_t idx) {
  return vqtbx4q_u8(vdupq_n_u8(0), t, idx);
}

inline uint8_t vmaxvq_u8(uint8x16_t a) {
  uint8_t m = 0;
  for (uint8_t v : a.lane) m = v > m ? v : m;
  return m;
}

#endif
