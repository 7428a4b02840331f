// The JPEG decoder's upsampling and colour conversion with AVX2: the
// kernels of color_kernels.h over sixteen 16-bit lanes.  Called only when
// the processor has AVX2.
#include <immintrin.h>

#include "codec/jpeg/color_kernels.h"

namespace {

struct avx2 {
  using I = __m256i;
  static constexpr int N = 16;
  static I load(const uint8_t *p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
  }
  // 32 bytes as two vectors of 16-bit lanes: bytes 0-7 and 16-23, then
  // bytes 8-15 and 24-31 (unpacking within each 128-bit half).
  static void load2(const uint8_t *p, I *lo, I *hi) {
    const I v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    *lo = _mm256_unpacklo_epi8(v, _mm256_setzero_si256());
    *hi = _mm256_unpackhi_epi8(v, _mm256_setzero_si256());
  }
  static void zip(I a, I b, I *lo, I *hi) {
    *lo = _mm256_unpacklo_epi16(a, b);
    *hi = _mm256_unpackhi_epi16(a, b);
  }
  static void load2_high(const uint8_t *p, I *lo, I *hi) {
    const I v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    *lo = _mm256_unpacklo_epi8(_mm256_setzero_si256(), v);
    *hi = _mm256_unpackhi_epi8(_mm256_setzero_si256(), v);
  }
  static I set(int v) { return _mm256_set1_epi16(short(v)); }
  static I add(I a, I b) { return _mm256_add_epi16(a, b); }
  static I sub(I a, I b) { return _mm256_sub_epi16(a, b); }
  static I slli(I a, int n) { return _mm256_slli_epi16(a, n); }
  static I srli(I a, int n) { return _mm256_srli_epi16(a, n); }
  static I srai(I a, int n) { return _mm256_srai_epi16(a, n); }
  static I mulhi(I a, I b) { return _mm256_mulhi_epi16(a, b); }
  // Sixteen lanes saturated to sixteen bytes, in order.
  static __m128i bytes(I a) {
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(a, a), 0x08));
  }
  static void store(uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
  static void store32(uint8_t *p, I v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
  static void store_bytes(uint8_t *out, I a, I b) {
    store(out, bytes(a));
    store(out + 16, bytes(b));
  }
  static void store_pair(uint8_t *out, I a, I b) {
    const __m128i x = bytes(a), y = bytes(b);
    store(out, _mm_unpacklo_epi8(x, y));
    store(out + 16, _mm_unpackhi_epi8(x, y));
  }
  static void store_rgba(uint8_t *out, I r, I g, I b) {
    store_rgba16(out, bytes(r), bytes(g), bytes(b));
  }
  static I bytes2(const uint8_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  }
  // 32 pixels from 32 bytes of each of R, G, B in order: the interleaved
  // quarters come out as pixels 0-3 and 16-19, 4-7 and 20-23, 8-11 and
  // 24-27, 12-15 and 28-31, and are put in order as they are stored.
  static void store_rgba_bytes(uint8_t *out, I r8, I g8, I b8) {
    const I a8 = _mm256_set1_epi8(-1);
    const I rg0 = _mm256_unpacklo_epi8(r8, g8), rg1 = _mm256_unpackhi_epi8(r8, g8);
    const I ba0 = _mm256_unpacklo_epi8(b8, a8), ba1 = _mm256_unpackhi_epi8(b8, a8);
    const I q0 = _mm256_unpacklo_epi16(rg0, ba0), q1 = _mm256_unpackhi_epi16(rg0, ba0);
    const I q2 = _mm256_unpacklo_epi16(rg1, ba1), q3 = _mm256_unpackhi_epi16(rg1, ba1);
    store32(out, _mm256_permute2x128_si256(q0, q1, 0x20));
    store32(out + 32, _mm256_permute2x128_si256(q2, q3, 0x20));
    store32(out + 64, _mm256_permute2x128_si256(q0, q1, 0x31));
    store32(out + 96, _mm256_permute2x128_si256(q2, q3, 0x31));
  }
  // 32 pixels from vectors in load2's order: packing within each half puts
  // the bytes back in order.
  static void store_rgba2(uint8_t *out, I r0, I r1, I g0, I g1, I b0, I b1) {
    store_rgba_bytes(out, _mm256_packus_epi16(r0, r1), _mm256_packus_epi16(g0, g1),
                     _mm256_packus_epi16(b0, b1));
  }
};

}  // namespace

uint8_t *jdec_v2_avx2(uint8_t *out, const uint8_t *n, const uint8_t *f, int w, int) {
  return v2<avx2>(out, n, f, w);
}
uint8_t *jdec_h2_avx2(uint8_t *out, const uint8_t *n, const uint8_t *, int w, int) {
  return h2<avx2>(out, n, w);
}
uint8_t *jdec_hv2_avx2(uint8_t *out, const uint8_t *n, const uint8_t *f, int w, int) {
  return hv2<avx2>(out, n, f, w);
}
void jdec_ycc_avx2(uint8_t *out, const uint8_t *y, const uint8_t *cb, const uint8_t *cr, int n) {
  ycc<avx2>(out, y, cb, cr, n);
}
void jdec_rgba_avx2(uint8_t *out, const uint8_t *r, const uint8_t *g, const uint8_t *b, int n) {
  rgba<avx2>(out, r, g, b, n);
}
void jdec_ycc_hv2_avx2(uint8_t *out, const uint8_t *y, const uint8_t *const cb[2],
                       const uint8_t *const cr[2], int w, int n) {
  ycc_up<avx2, up_hv2>(out, y, cb, cr, w, n);
}
void jdec_ycc_h2_avx2(uint8_t *out, const uint8_t *y, const uint8_t *const cb[2],
                      const uint8_t *const cr[2], int w, int n) {
  ycc_up<avx2, up_h2>(out, y, cb, cr, w, n);
}
