// SSE2 lane helpers for the PNG unfilter kernels: loading and storing one
// pixel of 2 to 8 bytes in the low lanes of a register, and four pixels side
// by side.  Internal linkage: each unit keeps its own copy.
#ifndef RIMORA_PNG_LANES_H
#define RIMORA_PNG_LANES_H

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace {

// A pixel's bytes in the low lanes.  Always four bytes read: every row in
// the buffers is followed by at least one more byte (the next row's filter
// byte, or slack), and a 3-byte pixel's fourth lane is never stored.
inline __m128i load_px(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(int(v));
}
template <int BPP>
inline void store_px(uint8_t *p, __m128i v) {
  const uint32_t x = uint32_t(_mm_cvtsi128_si32(v));
  if (BPP == 4) {
    std::memcpy(p, &x, 4);
  } else {
    const uint16_t lo = uint16_t(x);
    std::memcpy(p, &lo, 2);
    p[2] = uint8_t(x >> 16);
  }
}

// Four pixels' low dwords side by side, and their 16-byte store.
inline __m128i gather4(__m128i p0, __m128i p1, __m128i p2, __m128i p3) {
  return _mm_unpacklo_epi64(_mm_unpacklo_epi32(p0, p1), _mm_unpacklo_epi32(p2, p3));
}
inline void store4(uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

// A pixel of 2 to 8 bytes in the low lanes, and its store.  Pixels of more
// than four bytes read eight: the rows have the slack for that too.
template <int BPP>
inline __m128i load_n(const uint8_t *p) {
  if (BPP <= 4) return load_px(p);
  return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}
template <int BPP>
inline void store_n(uint8_t *p, __m128i v) {
  if (BPP == 3 || BPP == 4) {
    store_px<BPP>(p, v);
  } else if (BPP == 2) {
    const uint16_t x = uint16_t(_mm_cvtsi128_si32(v));
    std::memcpy(p, &x, 2);
  } else if (BPP == 6) {
    store_px<4>(p, v);
    const uint16_t x = uint16_t(_mm_extract_epi16(v, 2));
    std::memcpy(p + 4, &x, 2);
  } else {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
  }
}

}  // namespace

#endif
