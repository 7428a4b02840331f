// The JPEG decoder's resampling and colour conversion, written once over a
// vector type V of 16-bit lanes and compiled once per instruction set
// (color_sse2.cpp, color_avx2.cpp).  Each lane does stb's integer arithmetic
// on one sample, so every byte equals the plain form's (color.cpp): the
// fancy upsamplers' sums stay below 4096, and the colour conversion is
// stb's SSE2 form, whose results equal its scalar one.
//
// V provides: I (V::N lanes of 16 bits), load (N bytes widened), set,
// add, sub, slli, srli, srai, mulhi, and stores of lanes saturated to
// bytes: store_bytes (two vectors, one after the other: 2N bytes),
// store_pair (two vectors interleaved a0 b0 a1 b1 ...: 2N bytes) and
// store_rgba (N pixels from R, G, B lanes, alpha 255); load2 (2N bytes
// widened into two vectors; load2_high the same into the lanes' high
// bytes) and store_rgba2 (2N pixels from the R, G, B vectors in load2's
// lane order); bytes2 (2N bytes as they are) and store_rgba_bytes (2N
// pixels from 2N bytes each of R, G, B); zip (the 2N lanes a0 b0 a1 b1 ...
// of two vectors, as two vectors in load2's lane order).
#ifndef RIMORA_JPEG_COLOR_KERNELS_H
#define RIMORA_JPEG_COLOR_KERNELS_H

#include <emmintrin.h>

#include <cstdint>

#include "codec/jpeg/decode_parts.h"

namespace {

// 16 pixels from 16 bytes each of R, G, B, stored as RGBA (alpha 255):
// SSE2, which both paths have, for their stores of 16 pixels.
inline void store_rgba16(uint8_t *out, __m128i r8, __m128i g8, __m128i b8) {
  const __m128i a8 = _mm_set1_epi8(-1);
  const __m128i rg0 = _mm_unpacklo_epi8(r8, g8), rg1 = _mm_unpackhi_epi8(r8, g8);
  const __m128i ba0 = _mm_unpacklo_epi8(b8, a8), ba1 = _mm_unpackhi_epi8(b8, a8);
  __m128i *o = reinterpret_cast<__m128i *>(out);
  _mm_storeu_si128(o, _mm_unpacklo_epi16(rg0, ba0));
  _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(rg0, ba0));
  _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(rg1, ba1));
  _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(rg1, ba1));
}

// 3 * near + far for N samples from i.
template <class V>
inline typename V::I vsum(const uint8_t *in_near, const uint8_t *in_far, int i) {
  const typename V::I n = V::load(in_near + i);
  return V::add(V::add(V::slli(n, 1), n), V::load(in_far + i));
}

template <class V>
uint8_t *v2(uint8_t *out, const uint8_t *in_near, const uint8_t *in_far, int w) {
  const typename V::I two = V::set(2);
  int i = 0;
  for (; i + 2 * V::N <= w; i += 2 * V::N) {
    const typename V::I a = V::srli(V::add(vsum<V>(in_near, in_far, i), two), 2);
    const typename V::I b = V::srli(V::add(vsum<V>(in_near, in_far, i + V::N), two), 2);
    V::store_bytes(out + i, a, b);
  }
  jdec_v2_scalar(out + i, in_near + i, in_far + i, w - i, 1);
  return out;
}

// Output samples 2i and 2i + 1 for 1 <= i <= w - 2 in vectors; stb's edge
// rules (including its rule for sample 2w - 2) around them.
template <class V>
uint8_t *h2(uint8_t *out, const uint8_t *in, int w) {
  if (w < 2 + V::N) return jdec_h2_scalar(out, in, nullptr, w, 2);
  const typename V::I two = V::set(2);
  int i = 1;
  for (; i + V::N <= w - 1; i += V::N) {
    const typename V::I c = V::load(in + i);
    const typename V::I n = V::add(V::add(V::slli(c, 1), c), two);
    const typename V::I even = V::srli(V::add(n, V::load(in + i - 1)), 2);
    const typename V::I odd = V::srli(V::add(n, V::load(in + i + 1)), 2);
    V::store_pair(out + 2 * i, even, odd);
  }
  for (; i < w - 1; ++i) {
    const int n = 3 * in[i] + 2;
    out[i * 2] = uint8_t((n + in[i - 1]) >> 2);
    out[i * 2 + 1] = uint8_t((n + in[i + 1]) >> 2);
  }
  out[0] = in[0];
  out[1] = uint8_t((in[0] * 3 + in[1] + 2) >> 2);
  out[i * 2] = uint8_t((in[w - 2] * 3 + in[w - 1] + 2) >> 2);
  out[i * 2 + 1] = in[w - 1];
  return out;
}

template <class V>
uint8_t *hv2(uint8_t *out, const uint8_t *in_near, const uint8_t *in_far, int w) {
  if (w < 2 + V::N) return jdec_hv2_scalar(out, in_near, in_far, w, 2);
  const typename V::I eight = V::set(8);
  int i = 1;
  for (; i + V::N <= w - 1; i += V::N) {
    const typename V::I c = vsum<V>(in_near, in_far, i);
    const typename V::I c3 = V::add(V::add(V::slli(c, 1), c), eight);
    const typename V::I even = V::srli(V::add(c3, vsum<V>(in_near, in_far, i - 1)), 4);
    const typename V::I odd = V::srli(V::add(c3, vsum<V>(in_near, in_far, i + 1)), 4);
    V::store_pair(out + 2 * i, even, odd);
  }
  auto t = [&](int k) { return 3 * in_near[k] + in_far[k]; };
  for (; i < w - 1; ++i) {
    out[i * 2] = uint8_t((3 * t(i) + t(i - 1) + 8) >> 4);
    out[i * 2 + 1] = uint8_t((3 * t(i) + t(i + 1) + 8) >> 4);
  }
  out[0] = uint8_t((t(0) + 2) >> 2);
  out[1] = uint8_t((3 * t(0) + t(1) + 8) >> 4);
  out[2 * w - 2] = uint8_t((3 * t(w - 1) + t(w - 2) + 8) >> 4);
  out[2 * w - 1] = uint8_t((t(w - 1) + 2) >> 2);
  return out;
}

// stb's fixed-point YCbCr to RGB on one vector of samples (16-bit lanes).
template <class V>
struct ycc_math {
  using I = typename V::I;
  const I cr0 = V::set(short(1.40200f * 4096.0f + 0.5f)),
          cr1 = V::set(-short(0.71414f * 4096.0f + 0.5f));
  const I cb0 = V::set(-short(0.34414f * 4096.0f + 0.5f)),
          cb1 = V::set(short(1.77200f * 4096.0f + 0.5f));
  const I eight = V::set(8), bias = V::set(128), bias_high = V::set(128 << 8);
  void operator()(I y, I cb, I cr, I *r, I *g, I *b) const {
    wide(y, V::slli(V::sub(cb, bias), 8), V::slli(V::sub(cr, bias), 8), r, g, b);
  }
  // From chroma samples in the high bytes of their lanes (c << 8): less
  // 128 << 8, which wraps to the same 16 bits, is (c - 128) << 8.
  void high(I y, I cb_high, I cr_high, I *r, I *g, I *b) const {
    wide(y, V::sub(cb_high, bias_high), V::sub(cr_high, bias_high), r, g, b);
  }
  void wide(I y, I cbw, I crw, I *r, I *g, I *b) const {
    const I yws = V::add(V::slli(y, 4), eight);
    *r = V::srai(V::add(V::mulhi(cr0, crw), yws), 4);
    *g = V::srai(V::add(V::add(V::mulhi(cb0, cbw), yws), V::mulhi(crw, cr1)), 4);
    *b = V::srai(V::add(yws, V::mulhi(cbw, cb1)), 4);
  }
};

// 2N pixels a step: load2 splits 2N bytes into two vectors in whatever lane
// order suits the instruction set, and store_rgba2 undoes that order.
template <class V>
void ycc(uint8_t *out, const uint8_t *y, const uint8_t *cb, const uint8_t *cr, int n) {
  using I = typename V::I;
  const ycc_math<V> math;
  int i = 0;
  for (; i + 2 * V::N <= n; i += 2 * V::N) {
    I y0, y1, cb0, cb1, cr0, cr1, r0, r1, g0, g1, b0, b1;
    V::load2(y + i, &y0, &y1);
    V::load2_high(cb + i, &cb0, &cb1);
    V::load2_high(cr + i, &cr0, &cr1);
    math.high(y0, cb0, cr0, &r0, &g0, &b0);
    math.high(y1, cb1, cr1, &r1, &g1, &b1);
    V::store_rgba2(out + 4 * i, r0, r1, g0, g1, b0, b1);
  }
  if (i + V::N <= n) {
    I r, g, b;
    math(V::load(y + i), V::load(cb + i), V::load(cr + i), &r, &g, &b);
    V::store_rgba(out + 4 * i, r, g, b);
    i += V::N;
  }
  jdec_ycc_scalar(out + 4 * i, y + i, cb + i, cr + i, n - i);
}

// The chroma of 2x horizontal upsampling, for the fused passes below, by
// stb's rules: output 2k + 1 weighs source sample k by 3 and k + 1 by 1,
// output 2k the other way round with k - 1, and the edges have rules of
// their own.  at(k) gives outputs 2k and 2k + 1 with every rule; vec(j)
// the outputs 2j - 1 + 2m (odd) and 2j + 2m (even) for lanes m, from the
// source samples j - 1 .. j + N - 1 (by the general rule only).  kLast is
// how many source samples at the end have an edge rule for output 2k.
// hv2 is 2x2 ("fancy" vertically too, from a nearer and a farther row);
// h2 is 2x1, from one row.
struct up_hv2 {
  static constexpr int kLast = 0;
  static int t(const uint8_t *n, const uint8_t *f, int k) { return 3 * n[k] + f[k]; }
  static void at(const uint8_t *n, const uint8_t *f, int w, int k, uint8_t *e, uint8_t *o) {
    const int c = t(n, f, k);
    *e = uint8_t(k == 0 ? (c + 2) >> 2 : (3 * c + t(n, f, k - 1) + 8) >> 4);
    *o = uint8_t(k == w - 1 ? (c + 2) >> 2 : (3 * c + t(n, f, k + 1) + 8) >> 4);
  }
  // With a = t(k - 1) and b = t(k): odd (3a + b + 8) >> 4, even (3b + a + 8) >> 4.
  template <class V>
  static void vec(const uint8_t *n, const uint8_t *f, int j, typename V::I *odd,
                  typename V::I *even) {
    const typename V::I a = vsum<V>(n, f, j - 1), b = vsum<V>(n, f, j);
    const typename V::I s = V::add(V::add(a, b), V::set(8));
    *odd = V::srli(V::add(V::slli(a, 1), s), 4);
    *even = V::srli(V::add(V::slli(b, 1), s), 4);
  }
};
struct up_h2 {
  static constexpr int kLast = 1;
  static void at(const uint8_t *in, const uint8_t *, int w, int k, uint8_t *e, uint8_t *o) {
    if (w == 1) {
      *e = *o = in[0];
      return;
    }
    // stb's sample 2w - 2 weighs in[w - 2] by 3, not in[w - 1].
    *e = uint8_t(k == 0       ? in[0]
                 : k == w - 1 ? (3 * in[w - 2] + in[w - 1] + 2) >> 2
                              : (3 * in[k] + in[k - 1] + 2) >> 2);
    *o = uint8_t(k == w - 1 ? in[w - 1] : (3 * in[k] + in[k + 1] + 2) >> 2);
  }
  template <class V>
  static void vec(const uint8_t *in, const uint8_t *, int j, typename V::I *odd,
                  typename V::I *even) {
    const typename V::I a = V::load(in + j - 1), b = V::load(in + j);
    const typename V::I s = V::add(V::add(a, b), V::set(2));
    *odd = V::srli(V::add(V::slli(a, 1), s), 2);
    *even = V::srli(V::add(V::slli(b, 1), s), 2);
  }
};

// Chroma upsampled 2x horizontally (by Up's rule) and YCbCr to RGBA in one
// pass, for n pixels from w chroma samples a row (n is 2w or 2w - 1):
// exactly the bytes of the resampler then ycc, with no resampled row
// stored.  A step covers the 2N outputs from 2j - 1: its odd and even
// chroma, zipped, fall in load2's lane order for the 2N luma samples from
// there.  The outputs the steps leave (the first, the last one to three,
// or a whole row too short for a step) take the scalar rules.
template <class V, class Up>
void ycc_up(uint8_t *out, const uint8_t *y, const uint8_t *const cb[2], const uint8_t *const cr[2],
            int w, int n) {
  using I = typename V::I;
  const ycc_math<V> math;
  auto scalar = [&](int from, int to) {
    uint8_t ub[2 * V::N + 4], vb[2 * V::N + 4], e, o;
    for (int p = from; p < to; ++p) {
      Up::at(cb[0], cb[1], w, p >> 1, &e, &o);
      ub[p - from] = p & 1 ? o : e;
      Up::at(cr[0], cr[1], w, p >> 1, &e, &o);
      vb[p - from] = p & 1 ? o : e;
    }
    jdec_ycc_scalar(out + 4 * from, y + from, ub, vb, to - from);
  };
  auto step = [&](int j) {
    I uo, ue, vo, ve, u0, u1, v0, v1, y0, y1, r0, r1, g0, g1, b0, b1;
    Up::template vec<V>(cb[0], cb[1], j, &uo, &ue);
    Up::template vec<V>(cr[0], cr[1], j, &vo, &ve);
    V::zip(uo, ue, &u0, &u1);
    V::zip(vo, ve, &v0, &v1);
    V::load2(y + 2 * j - 1, &y0, &y1);
    math(y0, u0, v0, &r0, &g0, &b0);
    math(y1, u1, v1, &r1, &g1, &b1);
    V::store_rgba2(out + 4 * (2 * j - 1), r0, r1, g0, g1, b0, b1);
  };
  const int last = w - V::N - Up::kLast;  // the last step that is general throughout
  if (last < 1) return scalar(0, n);
  scalar(0, 1);
  int j = 1;
  for (; j <= last; j += V::N) step(j);
  if (j - V::N != last) step(last);  // over outputs already written the same
  scalar(2 * last + 2 * V::N - 1, n);
}

template <class V>
void rgba(uint8_t *out, const uint8_t *r, const uint8_t *g, const uint8_t *b, int n) {
  int i = 0;
  for (; i + 2 * V::N <= n; i += 2 * V::N)
    V::store_rgba_bytes(out + 4 * i, V::bytes2(r + i), V::bytes2(g + i), V::bytes2(b + i));
  for (; i + V::N <= n; i += V::N)
    V::store_rgba(out + 4 * i, V::load(r + i), V::load(g + i), V::load(b + i));
  jdec_rgba_scalar(out + 4 * i, r + i, g + i, b + i, n - i);
}

}  // namespace

#endif
