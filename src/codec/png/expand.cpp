// Expansion of unfiltered PNG rows to RGBA: every depth and colour type the
// fast decoder takes, with the reference decoder's scaling, palette and
// transparency rules; RGB keys four pixels a step.
#include "codec/png/expand.h"

#include <emmintrin.h>

#include <cstring>

namespace {

inline void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
inline uint32_t grey32(uint32_t g) { return g * 0x010101u; }

}  // namespace

// An RGB row unfiltered into RGBA output (opaque) made transparent where
// it matches the key: four pixels a step, the rest one by one.
void apply_key(const png_info &png, uint8_t *o) {
  const uint32_t key = uint32_t(png.tc[0]) | uint32_t(png.tc[1]) << 8 | uint32_t(png.tc[2]) << 16 | 0xff000000u;
  const __m128i k = _mm_set1_epi32(int(key)), alpha = _mm_set1_epi32(int(0xff000000u));
  uint32_t i = 0;
  for (; i + 4 <= png.w; i += 4) {
    __m128i *p = reinterpret_cast<__m128i *>(o + 4 * size_t(i));
    const __m128i v = _mm_loadu_si128(p);
    _mm_storeu_si128(p, _mm_andnot_si128(_mm_and_si128(_mm_cmpeq_epi32(v, k), alpha), v));
  }
  for (; i < png.w; ++i) {
    uint32_t v;
    std::memcpy(&v, o + 4 * size_t(i), 4);
    if (v == key) put32(o + 4 * size_t(i), v & 0x00ffffffu);
  }
}

// One unfiltered row to RGBA.  False when a palette index has no entry
// (the reference reads undefined memory there).
bool expand_row(const png_info &png, const uint8_t *s, uint8_t *o) {
  const uint32_t w = png.w;
  if (png.depth == 8) {
    switch (png.color) {
      case 0:
        if (png.has_trans) {
          for (uint32_t i = 0; i < w; ++i)
            put32(o + 4 * i, grey32(s[i]) | (s[i] == png.tc[0] ? 0u : 0xff000000u));
        } else {
          uint32_t i = 0;
          const __m128i ff = _mm_set1_epi32(int(0xff000000u));
          for (; i + 16 <= w; i += 16) {
            const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
            const __m128i lo = _mm_unpacklo_epi8(g, g), hi = _mm_unpackhi_epi8(g, g);
            __m128i *d = reinterpret_cast<__m128i *>(o + 4 * i);
            _mm_storeu_si128(d + 0, _mm_or_si128(_mm_unpacklo_epi16(lo, lo), ff));
            _mm_storeu_si128(d + 1, _mm_or_si128(_mm_unpackhi_epi16(lo, lo), ff));
            _mm_storeu_si128(d + 2, _mm_or_si128(_mm_unpacklo_epi16(hi, hi), ff));
            _mm_storeu_si128(d + 3, _mm_or_si128(_mm_unpackhi_epi16(hi, hi), ff));
          }
          for (; i < w; ++i) put32(o + 4 * i, grey32(s[i]) | 0xff000000u);
        }
        return true;
      case 4:
        for (uint32_t i = 0; i < w; ++i)
          put32(o + 4 * i, grey32(s[2 * i]) | uint32_t(s[2 * i + 1]) << 24);
        return true;
      case 2:
        // Four bytes read per pixel: the row is followed by at least one
        // more byte in the buffer.
        for (uint32_t i = 0; i < w; ++i) {
          uint32_t v;
          std::memcpy(&v, s + 3 * i, 4);
          put32(o + 4 * i, v | 0xff000000u);
        }
        if (png.has_trans) apply_key(png, o);
        return true;
      case 6:
        if (s != o) std::memcpy(o, s, size_t(w) * 4);
        return true;
      default: {  // palette
        for (uint32_t i = 0; i < w; ++i) {
          if (s[i] >= png.pal_defined) return false;
          put32(o + 4 * i, png.palette[s[i]]);
        }
        return true;
      }
    }
  }
  if (png.depth == 16) {
    // The reference keeps each sample's high byte; transparency compares
    // the whole 16-bit value.
    const int n = png.img_n;
    for (uint32_t i = 0; i < w; ++i) {
      const uint8_t *p = s + size_t(2 * n) * i;
      uint32_t v;
      bool t = false;
      if (n == 1) {
        v = grey32(p[0]) | 0xff000000u;
        t = png.has_trans && uint16_t(p[0] << 8 | p[1]) == png.tc16[0];
      } else if (n == 2) {
        v = grey32(p[0]) | uint32_t(p[2]) << 24;
      } else if (n == 3) {
        v = uint32_t(p[0]) | uint32_t(p[2]) << 8 | uint32_t(p[4]) << 16 | 0xff000000u;
        t = png.has_trans && uint16_t(p[0] << 8 | p[1]) == png.tc16[0] &&
            uint16_t(p[2] << 8 | p[3]) == png.tc16[1] && uint16_t(p[4] << 8 | p[5]) == png.tc16[2];
      } else {
        v = uint32_t(p[0]) | uint32_t(p[2]) << 8 | uint32_t(p[4]) << 16 | uint32_t(p[6]) << 24;
      }
      put32(o + 4 * i, t ? v & 0x00ffffffu : v);
    }
    return true;
  }
  // 1, 2 and 4 bits: grey scaled to 0..255, or palette indices.
  const int d = png.depth, mask = (1 << d) - 1;
  const uint8_t scale = kDepthScale[d];
  for (uint32_t i = 0; i < w; ++i) {
    const uint32_t bit = i * uint32_t(d);
    const int v = (s[bit >> 3] >> (8 - d - int(bit & 7))) & mask;
    if (png.color == 3) {
      if (uint32_t(v) >= png.pal_defined) return false;
      put32(o + 4 * i, png.palette[v]);
    } else {
      const uint8_t g = uint8_t(v * scale);
      put32(o + 4 * i, grey32(g) | (png.has_trans && g == png.tc[0] ? 0u : 0xff000000u));
    }
  }
  return true;
}

