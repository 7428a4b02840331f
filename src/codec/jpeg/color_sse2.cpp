// The JPEG decoder's upsampling and colour conversion with SSE2: the
// kernels of color_kernels.h over eight 16-bit lanes.
#include <emmintrin.h>

#include "codec/jpeg/color_kernels.h"

namespace {

// Supplies the kernel templates with their vector operations over one 128-bit register, and the
// functions below instantiate each template with it. Unpacking a single register keeps samples in
// order, so load2 and zip yield lanes 0-7 then 8-15, and a plain pack restores them with no
// permute.
struct sse2 {
  using I = __m128i;
  static constexpr int N = 8;
  // Reads exactly eight bytes, so h2's load at in + i + 1 ends no later than in[w - 1].
  static I load(const uint8_t *p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)),
                             _mm_setzero_si128());
  }
  static void load2(const uint8_t *p, I *lo, I *hi) {
    const I v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    *lo = _mm_unpacklo_epi8(v, _mm_setzero_si128());
    *hi = _mm_unpackhi_epi8(v, _mm_setzero_si128());
  }
  static void zip(I a, I b, I *lo, I *hi) {
    *lo = _mm_unpacklo_epi16(a, b);
    *hi = _mm_unpackhi_epi16(a, b);
  }
  // Zero goes in the low byte, so a sample of 200 becomes 200 << 8; ycc_math::high then subtracts
  // 128 << 8, leaving 72 << 8.
  static void load2_high(const uint8_t *p, I *lo, I *hi) {
    const I v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    *lo = _mm_unpacklo_epi8(_mm_setzero_si128(), v);
    *hi = _mm_unpackhi_epi8(_mm_setzero_si128(), v);
  }
  static I set(int v) { return _mm_set1_epi16(short(v)); }
  static I add(I a, I b) { return _mm_add_epi16(a, b); }
  static I sub(I a, I b) { return _mm_sub_epi16(a, b); }
  static I slli(I a, int n) { return _mm_slli_epi16(a, n); }
  static I srli(I a, int n) { return _mm_srli_epi16(a, n); }
  // Keeps the sign, so a negative colour is still negative when the unsigned pack clamps it to 0.
  static I srai(I a, int n) { return _mm_srai_epi16(a, n); }
  // The high half keeps four fraction bits, matching luma's y << 4: for cr - 128 = 72, (18432 *
  // 5743) >> 16 = 1615, about 100.9 * 16.
  static I mulhi(I a, I b) { return _mm_mulhi_epi16(a, b); }
  static void store(uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
  static void store_bytes(uint8_t *out, I a, I b) { store(out, _mm_packus_epi16(a, b)); }
  static void store_pair(uint8_t *out, I a, I b) {
    store(out, _mm_unpacklo_epi8(_mm_packus_epi16(a, a), _mm_packus_epi16(b, b)));
  }
  static void store_rgba(uint8_t *out, I r, I g, I b) {
    // Red and green fill the low halves, blue and alpha the high ones, so two rounds of
    // interleaving give r g b 255.
    const __m128i rb = _mm_packus_epi16(r, b), ga = _mm_packus_epi16(g, set(255));
    const __m128i t0 = _mm_unpacklo_epi8(rb, ga), t1 = _mm_unpackhi_epi8(rb, ga);
    store(out, _mm_unpacklo_epi16(t0, t1));
    store(out + 16, _mm_unpackhi_epi16(t0, t1));
  }
  static I bytes2(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  }
  static void store_rgba_bytes(uint8_t *out, I r8, I g8, I b8) { store_rgba16(out, r8, g8, b8); }
  static void store_rgba2(uint8_t *out, I r0, I r1, I g0, I g1, I b0, I b1) {
    store_rgba_bytes(out, _mm_packus_epi16(r0, r1), _mm_packus_epi16(g0, g1),
                     _mm_packus_epi16(b0, b1));
  }
};

}  // namespace

uint8_t *jdec_v2_sse2(uint8_t *out, const uint8_t *n, const uint8_t *f, int w, int) {
  return v2<sse2>(out, n, f, w);
}
uint8_t *jdec_h2_sse2(uint8_t *out, const uint8_t *n, const uint8_t *, int w, int) {
  return h2<sse2>(out, n, w);
}
uint8_t *jdec_hv2_sse2(uint8_t *out, const uint8_t *n, const uint8_t *f, int w, int) {
  return hv2<sse2>(out, n, f, w);
}
void jdec_ycc_sse2(uint8_t *out, const uint8_t *y, const uint8_t *cb, const uint8_t *cr, int n) {
  ycc<sse2>(out, y, cb, cr, n);
}
void jdec_rgba_sse2(uint8_t *out, const uint8_t *r, const uint8_t *g, const uint8_t *b, int n) {
  rgba<sse2>(out, r, g, b, n);
}
void jdec_ycc_hv2_sse2(uint8_t *out, const uint8_t *y, const uint8_t *const cb[2],
                       const uint8_t *const cr[2], int w, int n) {
  // With w = 20, steps start at j = 1 and 9, then 12 overlaps to cover outputs 23-38; scalar code
  // does output 0 and from 39 on. Rows with w below 9 are wholly scalar.
  ycc_up<sse2, up_hv2>(out, y, cb, cr, w, n);
}
void jdec_ycc_h2_sse2(uint8_t *out, const uint8_t *y, const uint8_t *const cb[2],
                      const uint8_t *const cr[2], int w, int n) {
  // The edge rule for output 2w - 2 ends the steps one sample sooner, so vectors need w of at
  // least 10.
  ycc_up<sse2, up_h2>(out, y, cb, cr, w, n);
}
