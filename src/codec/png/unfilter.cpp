// PNG unfiltering: the plain kernels for any pixel size, SSE2 kernels for
// 3- and 4-byte pixels (one pixel a step, Sub and Avg into RGBA four pixels
// a store), a branch-free Paeth in 16-bit lanes for 2- to 8-byte pixels, and
// the two-row Avg and Paeth kernels.
#include "codec/png/unfilter.h"

#include <emmintrin.h>

#include <cstdlib>
#include <cstring>

#include "codec/png/lanes.h"

namespace {

inline int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

// Any byte width: dst may be src (in place); prior is the row above,
// already unfiltered (zeros above the first row).
void unfilter_generic(uint8_t *dst, const uint8_t *src, const uint8_t *prior, size_t n, int bpp,
                      int filter) {
  const size_t b = size_t(bpp);
  switch (filter) {
    case 0:
      if (dst != src) std::memcpy(dst, src, n);
      break;
    case 1:
      for (size_t k = 0; k < n; ++k) dst[k] = uint8_t(src[k] + (k >= b ? dst[k - b] : 0));
      break;
    case 2:
      for (size_t k = 0; k < n; ++k) dst[k] = uint8_t(src[k] + prior[k]);
      break;
    case 3:
      for (size_t k = 0; k < n; ++k)
        dst[k] = uint8_t(src[k] + (((k >= b ? dst[k - b] : 0) + prior[k]) >> 1));
      break;
    default:
      for (size_t k = 0; k < n; ++k)
        dst[k] = uint8_t(src[k] + (k >= b ? paeth(dst[k - b], prior[k], prior[k - b])
                                          : paeth(0, prior[k], 0)));
      break;
  }
}


// The Paeth prediction in 16-bit lanes holding bytes (0..255), branch-free:
// with lo = min(a, b), hi = max(a, b) and t = 3c - a - b it is hi when
// t <= lo, lo when t >= hi, and c otherwise (then lo < c < hi), which is
// the nearest of a, b, c to a + b - c with ties to a, then b.  As maxima:
// m ? clamp(c) : lo is max(lo, clamp(c) & m), and n ? hi : v (v <= hi) is
// max(v, hi & n).  c3 is 3c and c3m1 3c - 1, worked out off the chain.
inline __m128i paeth16(__m128i a, __m128i b, __m128i c, __m128i c3, __m128i c3m1) {
  const __m128i lo = _mm_min_epi16(a, b), hi = _mm_max_epi16(a, b);
  const __m128i s = _mm_add_epi16(a, b);
  const __m128i above = _mm_cmpgt_epi16(hi, _mm_sub_epi16(c3, s));   // hi > t
  const __m128i below = _mm_cmpgt_epi16(lo, _mm_sub_epi16(c3m1, s));  // t <= lo
  const __m128i cc = _mm_min_epi16(_mm_max_epi16(c, lo), hi);
  return _mm_max_epi16(_mm_max_epi16(lo, _mm_and_si128(cc, above)), _mm_and_si128(hi, below));
}
inline __m128i times3(__m128i c) { return _mm_add_epi16(_mm_add_epi16(c, c), c); }

// One Paeth row of w pixels, one pixel a step.  The pixel just made stays in
// 16-bit lanes (a byte add of the prediction and the filtered byte, both
// with zero high bytes, wraps in the low byte alone), so the chain from one
// pixel to the next is the prediction and one add.  DB = 4 with BPP = 3
// writes RGBA (opaque), the row above read from the output too.
template <int BPP, int DB = BPP>
void paeth_row(uint8_t *dst, const uint8_t *src, const uint8_t *prior, size_t w) {
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
  const __m128i opaque = DB != BPP ? _mm_cvtsi32_si128(int(0xff000000u)) : zero;
  __m128i a = zero, c = zero, c3 = zero, c3m1 = _mm_sub_epi16(zero, one);
  for (size_t k = 0; k < w; ++k) {
    const __m128i b = _mm_unpacklo_epi8(load_n<DB>(prior + DB * k), zero);
    const __m128i x = _mm_unpacklo_epi8(load_n<BPP>(src + BPP * k), zero);
    a = _mm_add_epi8(paeth16(a, b, c, c3, c3m1), x);
    store_n<DB>(dst + DB * k, _mm_or_si128(_mm_packus_epi16(a, a), opaque));
    c = b;
    c3 = times3(b);
    c3m1 = _mm_sub_epi16(c3, one);
  }
}

// Two Paeth rows at once into RGBA output, in one register: the low half
// row 0's pixel k, the high half row 1's pixel k - 1, whose `b` is row 0's
// pixel k - 1 just made.  One chain of operations serves both rows.  d0 and
// d1 are the output rows, s0 and s1 their filtered bytes (w pixels of BPP),
// prior the row above d0 (RGBA).
template <int BPP>
void unfilter_paeth2(uint8_t *d0, uint8_t *d1, const uint8_t *s0, const uint8_t *s1,
                     const uint8_t *prior, size_t w) {
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
  const __m128i opaque = BPP == 3 ? _mm_set1_epi32(int(0xff000000u)) : zero;
  // Row 0's pixel 0 alone (its a and c are zero), in the low half.
  __m128i b = _mm_unpacklo_epi8(load_px(prior), zero);
  __m128i r = _mm_add_epi8(paeth16(zero, b, zero, zero, _mm_sub_epi16(zero, one)),
                           _mm_unpacklo_epi8(load_px(s0), zero));
  store_px<4>(d0, _mm_or_si128(_mm_packus_epi16(r, r), opaque));
  // Row 1's pixel -1 is zero: a for its pixel 0, and c.
  r = _mm_unpacklo_epi64(r, zero);
  __m128i c = _mm_unpacklo_epi64(b, zero);
  for (size_t k = 1; k < w; ++k) {
    b = _mm_unpacklo_epi64(_mm_unpacklo_epi8(load_px(prior + 4 * k), zero), r);
    const __m128i x =
        _mm_unpacklo_epi8(_mm_unpacklo_epi32(load_px(s0 + BPP * k), load_px(s1 + BPP * (k - 1))), zero);
    const __m128i c3 = times3(c);
    r = _mm_add_epi8(paeth16(r, b, c, c3, _mm_sub_epi16(c3, one)), x);
    const __m128i out = _mm_or_si128(_mm_packus_epi16(r, r), opaque);
    store_px<4>(d0 + 4 * k, out);
    store_px<4>(d1 + 4 * (k - 1), _mm_srli_si128(out, 4));
    c = b;
  }
  // Row 1's last pixel, in the high half.
  b = _mm_unpacklo_epi64(zero, r);
  const __m128i c3 = times3(c);
  r = _mm_add_epi8(paeth16(r, b, c, c3, _mm_sub_epi16(c3, one)),
                   _mm_unpacklo_epi8(_mm_slli_si128(load_px(s1 + BPP * (w - 1)), 4), zero));
  store_px<4>(d1 + 4 * (w - 1), _mm_srli_si128(_mm_or_si128(_mm_packus_epi16(r, r), opaque), 4));
}

// 3- and 4-byte pixels: one pixel per step in SSE2 lanes.  With DB = 4 and
// BPP = 3, RGB rows unfilter straight into RGBA output (opaque), the row
// above read from the output too.
template <int BPP, int DB = BPP>
void unfilter_px(uint8_t *dst, const uint8_t *src, const uint8_t *prior, size_t n, int filter) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i opaque = DB != BPP ? _mm_cvtsi32_si128(int(0xff000000u)) : zero;
  const __m128i opaque4 = DB != BPP ? _mm_set1_epi32(int(0xff000000u)) : zero;  // four pixels
  size_t i = 0, o = 0;  // source and destination offsets
  switch (filter) {
    case 0:
      if (DB == BPP) {
        if (dst != src) std::memcpy(dst, src, n);
      } else {
        for (; i < n; i += BPP, o += DB) store_px<DB>(dst + o, _mm_or_si128(load_px(src + i), opaque));
      }
      return;
    case 2: {
      if (DB == BPP) {
        for (; i + 16 <= n; i += 16) {
          const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
          const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(prior + i));
          _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_add_epi8(x, b));
        }
        for (; i < n; ++i) dst[i] = uint8_t(src[i] + prior[i]);
      } else {
        for (; i < n; i += BPP, o += DB)
          store_px<DB>(dst + o, _mm_or_si128(_mm_add_epi8(load_px(src + i), load_px(prior + o)), opaque));
      }
      return;
    }
    case 1: {
      __m128i a = zero;
      if (DB == 4) {
        for (; i + 4 * BPP <= n; i += 4 * BPP, o += 16) {
          const __m128i p0 = a = _mm_add_epi8(a, load_px(src + i));
          const __m128i p1 = a = _mm_add_epi8(a, load_px(src + i + BPP));
          const __m128i p2 = a = _mm_add_epi8(a, load_px(src + i + 2 * BPP));
          const __m128i p3 = a = _mm_add_epi8(a, load_px(src + i + 3 * BPP));
          store4(dst + o, _mm_or_si128(gather4(p0, p1, p2, p3), opaque4));
        }
      }
      for (; i < n; i += BPP, o += DB) {
        a = _mm_add_epi8(a, load_px(src + i));
        store_px<DB>(dst + o, _mm_or_si128(a, opaque));
      }
      return;
    }
    case 3: {
      // floor((a + b) / 2) is ~avg(~a, ~b), avg rounding up; so with the
      // complement na = ~a carried from pixel to pixel, the next pixel's
      // complement is avg(na, ~b) - x: two dependent operations a pixel.
      const __m128i ones = _mm_set1_epi8(-1);
      __m128i na = ones;
      if (DB == 4) {
        // Four pixels a step, stored together.
        for (; i + 4 * BPP <= n; i += 4 * BPP, o += 16) {
          const __m128i p0 = na = _mm_sub_epi8(
              _mm_avg_epu8(na, _mm_xor_si128(load_px(prior + o), ones)), load_px(src + i));
          const __m128i p1 = na = _mm_sub_epi8(
              _mm_avg_epu8(na, _mm_xor_si128(load_px(prior + o + 4), ones)),
              load_px(src + i + BPP));
          const __m128i p2 = na = _mm_sub_epi8(
              _mm_avg_epu8(na, _mm_xor_si128(load_px(prior + o + 8), ones)),
              load_px(src + i + 2 * BPP));
          const __m128i p3 = na = _mm_sub_epi8(
              _mm_avg_epu8(na, _mm_xor_si128(load_px(prior + o + 12), ones)),
              load_px(src + i + 3 * BPP));
          store4(dst + o, _mm_or_si128(_mm_xor_si128(gather4(p0, p1, p2, p3), ones), opaque4));
        }
      }
      for (; i < n; i += BPP, o += DB) {
        const __m128i nb = _mm_xor_si128(load_px(prior + o), ones);
        na = _mm_sub_epi8(_mm_avg_epu8(na, nb), load_px(src + i));
        store_px<DB>(dst + o, _mm_or_si128(_mm_xor_si128(na, ones), opaque));
      }
      return;
    }
    default:
      paeth_row<BPP, DB>(dst, src, prior, n / BPP);
      return;
  }
}

// Two Avg rows at once into RGBA output: the second row runs one pixel
// behind the first, its `b` being the first row's pixel just made, so the
// two rows' two-operation chains overlap.  d0 and d1 are the output rows,
// s0 and s1 their filtered bytes (w pixels of BPP), prior the row above d0.
template <int BPP>
void unfilter_avg2(uint8_t *d0, uint8_t *d1, const uint8_t *s0, const uint8_t *s1,
                   const uint8_t *prior, size_t w) {
  const __m128i ones = _mm_set1_epi8(-1);
  const __m128i opaque = BPP == 3 ? _mm_cvtsi32_si128(int(0xff000000u)) : _mm_setzero_si128();
  __m128i na0 = _mm_sub_epi8(_mm_avg_epu8(ones, _mm_xor_si128(load_px(prior), ones)), load_px(s0));
  __m128i na1 = ones;
  store_px<4>(d0, _mm_or_si128(_mm_xor_si128(na0, ones), opaque));
  for (size_t k = 1; k < w; ++k) {
    const __m128i up = na0;  // the complement of row 0's pixel k-1
    na0 = _mm_sub_epi8(_mm_avg_epu8(na0, _mm_xor_si128(load_px(prior + 4 * k), ones)),
                       load_px(s0 + BPP * k));
    na1 = _mm_sub_epi8(_mm_avg_epu8(na1, up), load_px(s1 + BPP * (k - 1)));
    store_px<4>(d0 + 4 * k, _mm_or_si128(_mm_xor_si128(na0, ones), opaque));
    store_px<4>(d1 + 4 * (k - 1), _mm_or_si128(_mm_xor_si128(na1, ones), opaque));
  }
  na1 = _mm_sub_epi8(_mm_avg_epu8(na1, na0), load_px(s1 + BPP * (w - 1)));
  store_px<4>(d1 + 4 * (w - 1), _mm_or_si128(_mm_xor_si128(na1, ones), opaque));
}

}  // namespace

void unfilter(uint8_t *dst, const uint8_t *src, const uint8_t *prior, size_t n, int bpp,
              int filter) {
  if (bpp == 4) unfilter_px<4>(dst, src, prior, n, filter);
  else if (bpp == 3) unfilter_px<3>(dst, src, prior, n, filter);
  else if (filter == 4 && bpp == 2) paeth_row<2>(dst, src, prior, n / 2);
  else if (filter == 4 && bpp == 6) paeth_row<6>(dst, src, prior, n / 6);
  else if (filter == 4 && bpp == 8) paeth_row<8>(dst, src, prior, n / 8);
  else unfilter_generic(dst, src, prior, n, bpp, filter);
}


void unfilter_rgb_to_rgba(uint8_t *dst, const uint8_t *src, const uint8_t *prior, size_t n,
                          int filter) {
  unfilter_px<3, 4>(dst, src, prior, n, filter);
}

void unfilter_two_rows(int filter, int bpp, uint8_t *d0, uint8_t *d1, const uint8_t *s0,
                       const uint8_t *s1, const uint8_t *prior, uint32_t w) {
  if (filter == 4) {
    if (bpp == 3) unfilter_paeth2<3>(d0, d1, s0, s1, prior, w);
    else unfilter_paeth2<4>(d0, d1, s0, s1, prior, w);
  } else {
    if (bpp == 3) unfilter_avg2<3>(d0, d1, s0, s1, prior, w);
    else unfilter_avg2<4>(d0, d1, s0, s1, prior, w);
  }
}
