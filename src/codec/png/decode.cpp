// PNG fast decoder: the common well-formed files (8-bit, 16-bit and 1/2/4-bit
// grey and palette, non-interlaced), inflated with ISA-L, unfiltered and
// expanded to RGBA with SSE2, giving exactly the pixels, size and channel
// count of the reference decoder in codec/stb.cpp.
//
// The chunk walk mirrors the reference decoder's own, check for check; any
// file it would refuse, or might treat differently, is not taken (null), so
// the reference decodes it and gives the message.  The one exception is a
// stream that inflates past what the image needs: the reference would hold
// all of it in memory, so its outcome is worked out here by a streaming copy
// of its inflate (inflate_ref.cpp) and a failure is reported with its message.
#include <emmintrin.h>

#include <climits>
#include <cstring>

#include "codec/png/inflate_ref.h"
#include "bytes.h"
#include "codec/png/decode.h"
#include "rimora_limits.h"
#include "membuf.h"
#include <isa-l/igzip_lib.h>

namespace {

constexpr uint32_t tag(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 |
         uint8_t(d);
}

// One run of IDAT bytes in the file.
struct span {
  const unsigned char *p;
  uint32_t n;
};

// A small growing array of spans, freed with its owner.
struct spans {
  span *v = nullptr;
  size_t n = 0, cap = 0;
  ~spans() { std::free(v); }
  bool push(span s) {
    if (n == cap) {
      const size_t c = cap ? cap * 2 : 16;
      void *q = std::realloc(v, c * sizeof(span));
      if (!q) return false;
      v = static_cast<span *>(q);
      cap = c;
    }
    v[n++] = s;
    return true;
  }
};

// What the chunk walk learns: the header, palette, transparency and data.
struct png_info {
  uint32_t w = 0, h = 0;
  int depth = 0, color = 0, img_n = 0;
  int pal_img_n = 0;       // 3 or 4 for a palette image, else 0
  uint32_t pal_len = 0;    // entries of the last PLTE
  uint32_t pal_defined = 0;  // entries any PLTE has set
  uint32_t palette[256];   // RGBA, as the reference builds it
  bool has_trans = false;
  uint8_t tc[3] = {0, 0, 0};
  uint16_t tc16[3] = {0, 0, 0};
  spans idat;
  uint64_t idat_len = 0;
};

const uint8_t kDepthScale[9] = {0, 0xff, 0x55, 0, 0x11, 0, 0, 0, 0x01};

// Walks the chunks as the reference decoder does.  Returns false for every
// file it would refuse or that this decoder does not take.
bool walk_chunks(const unsigned char *f, size_t len, png_info *z) {
  if (len < 8 || std::memcmp(f, kPngSignature, 8) != 0) return false;
  size_t at = 8;
  bool first = true, seen_idat = false;
  for (;;) {
    if (len - at < 8) return false;  // the reference reads zeros: an unknown critical chunk
    const uint32_t n = be32(f + at), type = be32(f + at + 4);
    const unsigned char *d = f + at + 8;
    if (type == tag('I', 'E', 'N', 'D')) return !first && z->idat_len > 0;
    // Every other chunk must lie whole in the file, CRC included.
    if (uint64_t(n) + 12 > len - at) return false;
    switch (type) {
      case tag('I', 'H', 'D', 'R'): {
        if (!first || n != 13) return false;
        first = false;
        z->w = be32(d);
        z->h = be32(d + 4);
        if (z->w > (1u << 24) || z->h > (1u << 24)) return false;
        z->depth = d[8];
        z->color = d[9];
        if (z->depth != 1 && z->depth != 2 && z->depth != 4 && z->depth != 8 && z->depth != 16)
          return false;
        if (z->color > 6 || (z->color == 3 && z->depth == 16)) return false;
        if (z->color == 3) z->pal_img_n = 3;
        else if (z->color & 1) return false;
        if (d[10] || d[11] || d[12] > 1) return false;
        if (!z->w || !z->h) return false;
        if (z->pal_img_n) {
          z->img_n = 1;
          if ((1u << 30) / z->w / 4 < z->h) return false;
        } else {
          z->img_n = (z->color & 2 ? 3 : 1) + (z->color & 4 ? 1 : 0);
          if ((1u << 30) / z->w / uint32_t(z->img_n) < z->h) return false;
        }
        if (d[12]) return false;  // interlaced: the reference decodes it
        // Below 8 bits only grey and palette images are taken.
        if (z->depth < 8 && z->color != 0 && z->color != 3) return false;
        break;
      }
      case tag('C', 'g', 'B', 'I'):
        return false;
      case tag('P', 'L', 'T', 'E'): {
        if (first) return false;
        if (n > 256 * 3 || n % 3) return false;
        z->pal_len = n / 3;
        if (z->pal_len > z->pal_defined) z->pal_defined = z->pal_len;
        for (uint32_t i = 0; i < z->pal_len; ++i)
          z->palette[i] = uint32_t(d[3 * i]) | uint32_t(d[3 * i + 1]) << 8 |
                          uint32_t(d[3 * i + 2]) << 16 | 0xff000000u;
        break;
      }
      case tag('t', 'R', 'N', 'S'): {
        if (first || seen_idat) return false;
        if (z->pal_img_n) {
          if (z->pal_len == 0 || n > z->pal_len) return false;
          z->pal_img_n = 4;
          for (uint32_t i = 0; i < n; ++i)
            z->palette[i] = (z->palette[i] & 0x00ffffffu) | uint32_t(d[i]) << 24;
        } else {
          if (!(z->img_n & 1) || n != uint32_t(z->img_n) * 2) return false;
          z->has_trans = true;
          for (int k = 0; k < z->img_n; ++k) {
            const uint16_t v = uint16_t(d[2 * k] << 8 | d[2 * k + 1]);
            if (z->depth == 16) z->tc16[k] = v;
            else z->tc[k] = uint8_t((v & 255) * kDepthScale[z->depth]);
          }
        }
        break;
      }
      case tag('I', 'D', 'A', 'T'): {
        if (first) return false;
        if (z->pal_img_n && !z->pal_len) return false;
        if (n == 0) return false;  // the input screens drop these
        seen_idat = true;
        if (!z->idat.push(span{d, n})) return false;
        z->idat_len += n;
        break;
      }
      default:
        if (first) return false;
        if ((type & (1u << 29)) == 0) return false;  // unknown critical chunk
        break;
    }
    at += 12 + size_t(n);
  }
}

// ---- Unfiltering ----------------------------------------------------------------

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

void unfilter(uint8_t *dst, const uint8_t *src, const uint8_t *prior, size_t n, int bpp,
              int filter) {
  if (bpp == 4) unfilter_px<4>(dst, src, prior, n, filter);
  else if (bpp == 3) unfilter_px<3>(dst, src, prior, n, filter);
  else if (filter == 4 && bpp == 2) paeth_row<2>(dst, src, prior, n / 2);
  else if (filter == 4 && bpp == 6) paeth_row<6>(dst, src, prior, n / 6);
  else if (filter == 4 && bpp == 8) paeth_row<8>(dst, src, prior, n / 8);
  else unfilter_generic(dst, src, prior, n, bpp, filter);
}

// ---- Expansion to RGBA -----------------------------------------------------------

inline void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
inline uint32_t grey32(uint32_t g) { return g * 0x010101u; }

// An RGB row unfiltered into RGBA output (opaque) made transparent where
// it matches the key: four pixels a step, the rest one by one.
void apply_key(const png_info &z, uint8_t *o) {
  const uint32_t key = uint32_t(z.tc[0]) | uint32_t(z.tc[1]) << 8 | uint32_t(z.tc[2]) << 16 | 0xff000000u;
  const __m128i k = _mm_set1_epi32(int(key)), alpha = _mm_set1_epi32(int(0xff000000u));
  uint32_t i = 0;
  for (; i + 4 <= z.w; i += 4) {
    __m128i *p = reinterpret_cast<__m128i *>(o + 4 * size_t(i));
    const __m128i v = _mm_loadu_si128(p);
    _mm_storeu_si128(p, _mm_andnot_si128(_mm_and_si128(_mm_cmpeq_epi32(v, k), alpha), v));
  }
  for (; i < z.w; ++i) {
    uint32_t v;
    std::memcpy(&v, o + 4 * size_t(i), 4);
    if (v == key) put32(o + 4 * size_t(i), v & 0x00ffffffu);
  }
}

// One unfiltered row to RGBA.  False when a palette index has no entry
// (the reference reads undefined memory there).
bool expand_row(const png_info &z, const uint8_t *s, uint8_t *o) {
  const uint32_t w = z.w;
  if (z.depth == 8) {
    switch (z.color) {
      case 0:
        if (z.has_trans) {
          for (uint32_t i = 0; i < w; ++i)
            put32(o + 4 * i, grey32(s[i]) | (s[i] == z.tc[0] ? 0u : 0xff000000u));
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
        if (z.has_trans) apply_key(z, o);
        return true;
      case 6:
        if (s != o) std::memcpy(o, s, size_t(w) * 4);
        return true;
      default: {  // palette
        for (uint32_t i = 0; i < w; ++i) {
          if (s[i] >= z.pal_defined) return false;
          put32(o + 4 * i, z.palette[s[i]]);
        }
        return true;
      }
    }
  }
  if (z.depth == 16) {
    // The reference keeps each sample's high byte; transparency compares
    // the whole 16-bit value.
    const int n = z.img_n;
    for (uint32_t i = 0; i < w; ++i) {
      const uint8_t *p = s + size_t(2 * n) * i;
      uint32_t v;
      bool t = false;
      if (n == 1) {
        v = grey32(p[0]) | 0xff000000u;
        t = z.has_trans && uint16_t(p[0] << 8 | p[1]) == z.tc16[0];
      } else if (n == 2) {
        v = grey32(p[0]) | uint32_t(p[2]) << 24;
      } else if (n == 3) {
        v = uint32_t(p[0]) | uint32_t(p[2]) << 8 | uint32_t(p[4]) << 16 | 0xff000000u;
        t = z.has_trans && uint16_t(p[0] << 8 | p[1]) == z.tc16[0] &&
            uint16_t(p[2] << 8 | p[3]) == z.tc16[1] && uint16_t(p[4] << 8 | p[5]) == z.tc16[2];
      } else {
        v = uint32_t(p[0]) | uint32_t(p[2]) << 8 | uint32_t(p[4]) << 16 | uint32_t(p[6]) << 24;
      }
      put32(o + 4 * i, t ? v & 0x00ffffffu : v);
    }
    return true;
  }
  // 1, 2 and 4 bits: grey scaled to 0..255, or palette indices.
  const int d = z.depth, mask = (1 << d) - 1;
  const uint8_t scale = kDepthScale[d];
  for (uint32_t i = 0; i < w; ++i) {
    const uint32_t bit = i * uint32_t(d);
    const int v = (s[bit >> 3] >> (8 - d - int(bit & 7))) & mask;
    if (z.color == 3) {
      if (uint32_t(v) >= z.pal_defined) return false;
      put32(o + 4 * i, z.palette[v]);
    } else {
      const uint8_t g = uint8_t(v * scale);
      put32(o + 4 * i, grey32(g) | (z.has_trans && g == z.tc[0] ? 0u : 0xff000000u));
    }
  }
  return true;
}

// Unfilters and expands the rows one by one, in order.
struct row_sink {
  const png_info &z;
  uint8_t *out;
  uint32_t row_bytes;
  int bpp;
  bool direct;       // 8-bit RGBA and RGB rows unfilter straight into the output
  uint8_t *rows[2];  // the current and previous unfiltered rows otherwise
  uint32_t j = 0;

  enum { ROW_OK, ROW_BAD_FILTER, ROW_UNDEFINED };
  // Whether the two rows at src (each with its filter byte, `stride` apart)
  // go through a two-row kernel: both Avg or both Paeth, unfiltered into
  // the output.
  bool pair(const uint8_t *src, size_t stride) const {
    return direct && j + 1 < z.h && (src[0] == 3 || src[0] == 4) && src[stride] == src[0];
  }
  void row2(const uint8_t *src, size_t stride) {
    const size_t ob = size_t(z.w) * 4;
    uint8_t *o = out + size_t(j) * ob;
    const uint8_t *prior = j ? o - ob : rows[1];
    const uint8_t *s0 = src + 1, *s1 = src + stride + 1;
    if (src[0] == 4) {
      if (z.color == 2) unfilter_paeth2<3>(o, o + ob, s0, s1, prior, z.w);
      else unfilter_paeth2<4>(o, o + ob, s0, s1, prior, z.w);
    } else {
      if (z.color == 2) unfilter_avg2<3>(o, o + ob, s0, s1, prior, z.w);
      else unfilter_avg2<4>(o, o + ob, s0, s1, prior, z.w);
    }
    if (z.has_trans) {
      apply_key(z, o);
      apply_key(z, o + ob);
    }
    j += 2;
  }
  // `src` is the row with its filter byte.
  int row(const uint8_t *src) {
    const int filter = src[0];
    if (filter > 4) return ROW_BAD_FILTER;
    uint8_t *o = out + size_t(j) * z.w * 4;
    uint8_t *dst;
    const uint8_t *prior;
    if (direct) {
      dst = o;
      prior = j ? o - size_t(z.w) * 4 : rows[1];
    } else {
      dst = rows[j & 1];
      prior = rows[(j + 1) & 1];
    }
    ++j;
    if (direct && z.color == 2) {
      // The rows above are read for their colour only, whatever the key
      // did to their alpha.
      unfilter_px<3, 4>(dst, src + 1, prior, row_bytes, filter);
      if (z.has_trans) apply_key(z, o);
      return ROW_OK;
    }
    unfilter(dst, src + 1, prior, row_bytes, bpp, filter);
    return expand_row(z, dst, o) ? ROW_OK : ROW_UNDEFINED;
  }
};

enum outcome { TAKEN, NOT_TAKEN, EXACT };

// The fast path: ISA-L inflates into a small buffer that the rows are
// unfiltered from as they complete.  EXACT when only the reference's own
// rules can tell what it would do: ISA-L refused the data, the data runs on
// past the image, it ends too close to the end of the data for the
// reference's bit reader, or a row's filter is invalid.
outcome fast_decode(const png_info &z, row_sink *sink, uint32_t img_len) {
  const span *c = z.idat.v;
  // The zlib header, which may straddle chunks.
  unsigned char hdr[2];
  size_t ci = 0, off = 0;
  for (int k = 0; k < 2; ++k) {
    while (ci < z.idat.n && off == c[ci].n) ++ci, off = 0;
    if (ci == z.idat.n) return EXACT;
    hdr[k] = c[ci].p[off++];
  }
  const int cmf = hdr[0], flg = hdr[1];
  if ((cmf * 256 + flg) % 31 != 0 || (flg & 32) || (cmf & 15) != 8) return EXACT;

  const size_t row_len = size_t(sink->row_bytes) + 1;
  const size_t cap = row_len * 2 > (size_t(1) << 18) ? row_len * 2 : size_t(1) << 18;
  owned buf_mem(std::calloc(1, cap + 16));
  owned st_mem(std::malloc(sizeof(inflate_state)));
  if (!buf_mem.p || !st_mem.p) return NOT_TAKEN;
  uint8_t *buf = static_cast<uint8_t *>(buf_mem.p);
  inflate_state *st = static_cast<inflate_state *>(st_mem.p);
  isal_inflate_init(st);
  st->crc_flag = ISAL_DEFLATE;
  size_t fill = 0;  // bytes in buf
  uint64_t fed = 0;
  bool finished = false;
  for (; ci < z.idat.n && !finished; ++ci, off = 0) {
    st->next_in = const_cast<uint8_t *>(c[ci].p + off);
    st->avail_in = c[ci].n - uint32_t(off);
    fed += st->avail_in;
    for (;;) {
      st->next_out = buf + fill;
      st->avail_out = uint32_t(cap - fill);
      if (isal_inflate(st) < 0) return EXACT;
      fill = cap - st->avail_out;
      size_t pos = 0;
      while (sink->j < z.h && fill - pos >= row_len) {
        if (fill - pos >= 2 * row_len && sink->pair(buf + pos, row_len)) {
          sink->row2(buf + pos, row_len);
          pos += 2 * row_len;
          continue;
        }
        const int r = sink->row(buf + pos);
        if (r == row_sink::ROW_BAD_FILTER) return EXACT;
        if (r == row_sink::ROW_UNDEFINED) return NOT_TAKEN;
        pos += row_len;
      }
      if (sink->j == z.h) {
        // Past the image: a few bytes more are fine, more than that is
        // data the reference would hold whole.
        if (st->total_out > uint64_t(img_len) + 4096) return EXACT;
        pos = fill;
      }
      std::memmove(buf, buf + pos, fill - pos);
      fill -= pos;
      finished = st->block_state == ISAL_BLOCK_FINISH;
      if (finished || st->avail_in == 0) break;
    }
  }
  if (!finished) return EXACT;
  if (sink->j < z.h) return NOT_TAKEN;  // "not enough pixels"
  // The reference's Huffman decoder fails when fewer than 16 bits remain
  // buffered at the end of the data; a normal stream has its 32-bit
  // checksum there.
  const uint64_t used_bits = (fed - st->avail_in) * 8 - uint64_t(int64_t(st->read_in_length));
  if ((z.idat_len - 2) * 8 < used_bits + 16) return EXACT;
  return TAKEN;
}

}  // namespace

unsigned char *png_decode(const unsigned char *file, size_t len, int *w, int *h, int *channels,
                          const char **refused) {
  if (refused) *refused = nullptr;
  if (len > size_t(INT_MAX)) return nullptr;  // the reference counts bytes in an int
  png_info info;
  png_info *z = &info;
  if (!walk_chunks(file, len, z)) return nullptr;

  // The reference decoder's sizes, in its own 32-bit arithmetic.
  const uint32_t bpl = (z->w * uint32_t(z->depth) + 7) / 8;
  const uint32_t guess = bpl * z->h * uint32_t(z->img_n) + z->h;
  if (guess > uint32_t(INT_MAX)) return nullptr;  // it cannot allocate its first buffer
  const uint32_t row_bytes = (uint32_t(z->img_n) * z->w * uint32_t(z->depth) + 7) >> 3;
  const uint32_t img_len = (row_bytes + 1) * z->h;
  const uint64_t pixels = uint64_t(z->w) * z->h;
  // Its intermediate buffers must each stay within an int.
  if (pixels * (z->depth == 16 ? 8 : 4) > uint64_t(INT_MAX)) return nullptr;

  owned out_mem(std::malloc(size_t(pixels) * 4));
  // Two unfiltered rows, zeros above the first (as wide as an output row
  // for the rows unfiltered into the output); slack for 4-byte reads.
  const size_t row_stride = (row_bytes > z->w * 4 ? row_bytes : size_t(z->w) * 4) + 16;
  owned rows_mem(std::calloc(2, row_stride));
  if (!out_mem.p || !rows_mem.p) return nullptr;
  unsigned char *out = static_cast<unsigned char *>(out_mem.p);
  uint8_t *rows = static_cast<uint8_t *>(rows_mem.p);
  const int bpp = z->depth < 8 ? 1 : z->img_n * (z->depth / 8);
  const bool direct = z->depth == 8 && (z->color == 6 || z->color == 2);
  row_sink sink{*z, out, row_bytes, bpp, direct,
                {rows, rows + row_stride}};

  const outcome how = fast_decode(*z, &sink, img_len);
  if (how == NOT_TAKEN) return nullptr;
  if (how == EXACT) {
    // The reference's own inflate over the whole data, keeping the image.
    owned data_mem(std::malloc(size_t(z->idat_len)));
    owned raw_mem(std::malloc(size_t(img_len) + 8));
    if (!data_mem.p || !raw_mem.p) return nullptr;
    unsigned char *data = static_cast<unsigned char *>(data_mem.p);
    unsigned char *raw = static_cast<unsigned char *>(raw_mem.p);
    size_t at = 0;
    for (size_t i = 0; i < z->idat.n; ++i) {
      std::memcpy(data + at, z->idat.v[i].p, z->idat.v[i].n);
      at += z->idat.v[i].n;
    }
    const ref_inflate_result r = ref_inflate(data, at, guess, raw, img_len);
    const bool heavy = r.total > img_len;  // the reference would hold more than the image
    if (!r.ok) {
      if (heavy && refused) *refused = r.msg ? r.msg : "unknown error";
      return nullptr;
    }
    if (r.total < img_len) return nullptr;  // "not enough pixels"
    std::memset(raw + img_len, 0, 8);  // read (and discarded) by the 4- and 8-byte pixel loads
    std::memset(rows, 0, 2 * row_stride);
    sink.j = 0;
    for (uint32_t j = 0; j < z->h; ++j) {
      const int res = sink.row(raw + size_t(j) * (row_bytes + 1));
      if (res == row_sink::ROW_BAD_FILTER) {
        if (heavy && refused) *refused = "invalid filter";
        return nullptr;
      }
      if (res == row_sink::ROW_UNDEFINED) return nullptr;
    }
  }
  *w = int(z->w);
  *h = int(z->h);
  *channels = z->pal_img_n ? z->pal_img_n : z->img_n + (z->has_trans ? 1 : 0);
  out_mem.p = nullptr;
  return out;
}
