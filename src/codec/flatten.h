// Flattening onto opaque white, (c*a + 255*(255-a) + 127) / 255 per colour
// byte, for the writers that take RGBA and write RGB (JPEG, BMP).  One source
// for every unit: internal linkage, so each unit keeps its own copy built for
// its own instruction set.
#ifndef RIMORA_CODEC_FLATTEN_H
#define RIMORA_CODEC_FLATTEN_H

#include <emmintrin.h>

#include <cstdint>

namespace {

// v / 255 for 0 <= v <= 65152 (the largest sum below), exact over that range.
inline uint32_t div255(uint32_t v) { return (v * 32897u) >> 23; }

// One pixel flattened into three bytes, red at d[r] and blue at d[2 - r]
// (r = 2 gives BMP's blue-green-red order).
inline void flatten1(unsigned char *d, const unsigned char *s, int r = 0) {
  const uint32_t a = s[3];
  const uint32_t white = 255 * (255 - a) + 127;
  d[r] = (unsigned char)div255(s[0] * a + white);
  d[1] = (unsigned char)div255(s[1] * a + white);
  d[2 - r] = (unsigned char)div255(s[2] * a + white);
}

// Two pixels in 16-bit lanes: c*a + 255*(255-a) + 127 stays below 65536, and
// the division is div255's multiply and shift.  The alpha lanes come out as
// some value that the callers ignore.
inline __m128i flatten_lanes(__m128i px) {
  const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(px, 0xFF), 0xFF);
  const __m128i white = _mm_add_epi16(
      _mm_mullo_epi16(_mm_sub_epi16(_mm_set1_epi16(255), a), _mm_set1_epi16(255)),
      _mm_set1_epi16(127));
  const __m128i v = _mm_add_epi16(_mm_mullo_epi16(px, a), white);
  return _mm_srli_epi16(_mm_mulhi_epu16(v, _mm_set1_epi16(short(32897))), 7);
}

// Four RGBA pixels flattened; the alpha bytes are left undefined.
inline __m128i flatten4(__m128i px) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_packus_epi16(flatten_lanes(_mm_unpacklo_epi8(px, zero)),
                          flatten_lanes(_mm_unpackhi_epi8(px, zero)));
}

// Whether all four pixels have alpha 255 (flattening then changes nothing).
inline bool opaque4(__m128i px) {
  const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
  return _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(px, alpha), alpha)) == 0xFFFF;
}

}  // namespace

#endif
