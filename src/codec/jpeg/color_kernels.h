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
// widened into two vectors) and store_rgba2 (2N pixels from the R, G, B
// vectors in load2's lane order).
#ifndef RIMORA_JPEG_COLOR_KERNELS_H
#define RIMORA_JPEG_COLOR_KERNELS_H

#include <cstdint>

#include "codec/jpeg/decode_parts.h"

namespace {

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
  const I eight = V::set(8), bias = V::set(128);
  void operator()(I y, I cb, I cr, I *r, I *g, I *b) const {
    const I yws = V::add(V::slli(y, 4), eight);
    const I crw = V::slli(V::sub(cr, bias), 8);
    const I cbw = V::slli(V::sub(cb, bias), 8);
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
    V::load2(cb + i, &cb0, &cb1);
    V::load2(cr + i, &cr0, &cr1);
    math(y0, cb0, cr0, &r0, &g0, &b0);
    math(y1, cb1, cr1, &r1, &g1, &b1);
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

template <class V>
void rgba(uint8_t *out, const uint8_t *r, const uint8_t *g, const uint8_t *b, int n) {
  int i = 0;
  for (; i + V::N <= n; i += V::N)
    V::store_rgba(out + 4 * i, V::load(r + i), V::load(g + i), V::load(b + i));
  jdec_rgba_scalar(out + 4 * i, r + i, g + i, b + i, n - i);
}

}  // namespace

#endif
