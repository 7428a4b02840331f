// The JPEG decoder's inverse DCT with SSE2: stb's own vector IDCT, step for
// step (the form stb's x86-64 build runs on every block), so its results
// are stb's to the bit.  idct.cpp holds the same arithmetic one lane at a
// time.
#include <emmintrin.h>

#include "codec/jpeg/decode_parts.h"

namespace {

constexpr short f2f(double x) { return short(int(x * 4096 + 0.5)); }
inline __m128i pair(short x, short y) { return _mm_setr_epi16(x, y, x, y, x, y, x, y); }

// 32-bit values in two halves.
struct wide {
  __m128i l, h;
};
inline wide wadd(wide a, wide b) { return {_mm_add_epi32(a.l, b.l), _mm_add_epi32(a.h, b.h)}; }
inline wide wsub(wide a, wide b) { return {_mm_sub_epi32(a.l, b.l), _mm_sub_epi32(a.h, b.h)}; }
// in << 12, widened.
inline wide widen(__m128i in) {
  const __m128i z = _mm_setzero_si128();
  return {_mm_srai_epi32(_mm_unpacklo_epi16(z, in), 4), _mm_srai_epi32(_mm_unpackhi_epi16(z, in), 4)};
}
// (x, y) pairs times the two constant pairs.
inline void rot(wide *o0, wide *o1, __m128i x, __m128i y, __m128i c0, __m128i c1) {
  const __m128i lo = _mm_unpacklo_epi16(x, y), hi = _mm_unpackhi_epi16(x, y);
  *o0 = {_mm_madd_epi16(lo, c0), _mm_madd_epi16(hi, c0)};
  *o1 = {_mm_madd_epi16(lo, c1), _mm_madd_epi16(hi, c1)};
}
inline void bfly(__m128i *o0, __m128i *o1, wide a, wide b, __m128i bias, int s) {
  const wide ab = {_mm_add_epi32(a.l, bias), _mm_add_epi32(a.h, bias)};
  const wide sum = wadd(ab, b), dif = wsub(ab, b);
  *o0 = _mm_packs_epi32(_mm_srai_epi32(sum.l, s), _mm_srai_epi32(sum.h, s));
  *o1 = _mm_packs_epi32(_mm_srai_epi32(dif.l, s), _mm_srai_epi32(dif.h, s));
}
inline void inter16(__m128i &a, __m128i &b) {
  const __m128i t = a;
  a = _mm_unpacklo_epi16(a, b);
  b = _mm_unpackhi_epi16(t, b);
}
inline void inter8(__m128i &a, __m128i &b) {
  const __m128i t = a;
  a = _mm_unpacklo_epi8(a, b);
  b = _mm_unpackhi_epi8(t, b);
}

inline void dct_pass(__m128i r[8], __m128i bias, int shift) {
  const __m128i rot0_0 = pair(f2f(0.5411961f), f2f(0.5411961f) + f2f(-1.847759065f));
  const __m128i rot0_1 = pair(f2f(0.5411961f) + f2f(0.765366865f), f2f(0.5411961f));
  const __m128i rot1_0 = pair(f2f(1.175875602f) + f2f(-0.899976223f), f2f(1.175875602f));
  const __m128i rot1_1 = pair(f2f(1.175875602f), f2f(1.175875602f) + f2f(-2.562915447f));
  const __m128i rot2_0 = pair(f2f(-1.961570560f) + f2f(0.298631336f), f2f(-1.961570560f));
  const __m128i rot2_1 = pair(f2f(-1.961570560f), f2f(-1.961570560f) + f2f(3.072711026f));
  const __m128i rot3_0 = pair(f2f(-0.390180644f) + f2f(2.053119869f), f2f(-0.390180644f));
  const __m128i rot3_1 = pair(f2f(-0.390180644f), f2f(-0.390180644f) + f2f(1.501321110f));
  // even part
  wide t2e, t3e;
  rot(&t2e, &t3e, r[2], r[6], rot0_0, rot0_1);
  const wide t0e = widen(_mm_add_epi16(r[0], r[4])), t1e = widen(_mm_sub_epi16(r[0], r[4]));
  const wide x0 = wadd(t0e, t3e), x3 = wsub(t0e, t3e), x1 = wadd(t1e, t2e), x2 = wsub(t1e, t2e);
  // odd part
  wide y0o, y2o, y1o, y3o, y4o, y5o;
  rot(&y0o, &y2o, r[7], r[3], rot2_0, rot2_1);
  rot(&y1o, &y3o, r[5], r[1], rot3_0, rot3_1);
  rot(&y4o, &y5o, _mm_add_epi16(r[1], r[7]), _mm_add_epi16(r[3], r[5]), rot1_0, rot1_1);
  const wide x4 = wadd(y0o, y4o), x5 = wadd(y1o, y5o), x6 = wadd(y2o, y5o), x7 = wadd(y3o, y4o);
  bfly(&r[0], &r[7], x0, x7, bias, shift);
  bfly(&r[1], &r[6], x1, x6, bias, shift);
  bfly(&r[2], &r[5], x2, x5, bias, shift);
  bfly(&r[3], &r[4], x3, x4, bias, shift);
}

}  // namespace

void jdec_idct_sse2(uint8_t *out, int stride, const short *data) {
  __m128i r[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 8 * i));
  dct_pass(r, _mm_set1_epi32(512), 10);
  inter16(r[0], r[4]);
  inter16(r[1], r[5]);
  inter16(r[2], r[6]);
  inter16(r[3], r[7]);
  inter16(r[0], r[2]);
  inter16(r[1], r[3]);
  inter16(r[4], r[6]);
  inter16(r[5], r[7]);
  inter16(r[0], r[1]);
  inter16(r[2], r[3]);
  inter16(r[4], r[5]);
  inter16(r[6], r[7]);
  dct_pass(r, _mm_set1_epi32(65536 + (128 << 17)), 17);
  __m128i p0 = _mm_packus_epi16(r[0], r[1]), p1 = _mm_packus_epi16(r[2], r[3]);
  __m128i p2 = _mm_packus_epi16(r[4], r[5]), p3 = _mm_packus_epi16(r[6], r[7]);
  inter8(p0, p2);
  inter8(p1, p3);
  inter8(p0, p1);
  inter8(p2, p3);
  inter8(p0, p2);
  inter8(p1, p3);
  const __m128i rows[8] = {p0, _mm_shuffle_epi32(p0, 0x4e), p2, _mm_shuffle_epi32(p2, 0x4e),
                           p1, _mm_shuffle_epi32(p1, 0x4e), p3, _mm_shuffle_epi32(p3, 0x4e)};
  for (int i = 0; i < 8; ++i)
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + int64_t(i) * stride), rows[i]);
}
