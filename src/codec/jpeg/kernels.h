// The JPEG writer's per-pixel and per-block work, written once over a vector
// type V and compiled once per instruction set (encode.cpp for SSE2,
// encode_avx2.cpp for AVX2).
//
// A group is V::N horizontally adjacent MCUs (16x16 pixels with 4:2:0
// subsampling, 8x8 without), one MCU per lane: lane m holds pixel (r, c) of
// MCU m, so every step below (flattening, colour conversion, subsampling, the
// two DCT passes, quantisation) is the writer's scalar arithmetic on one value,
// done for N MCUs at once.  Each value goes through the same single-precision
// multiplies and adds, separately rounded, in the same order as the scalar
// form; no step is reassociated or fused.
//
// V provides: F and I (float and 32-bit integer vectors of N lanes), set(f),
// add, sub, mul, sign (the sign bits of a float vector), or_, trunc (convert
// with truncation), to_float, load (N RGBA pixels), flatten (onto white),
// opaque (whether every pixel of an AND of pixel vectors has alpha 255),
// channel(v, k) (byte k of every lane, as floats), transpose (N x N lanes),
// nonzero (a lane mask of the lanes that are not zero), store_i.
#ifndef RIMORA_JPEG_KERNELS_H
#define RIMORA_JPEG_KERNELS_H

#include <cstdint>

#include "codec/jpeg/jpeg.h"

namespace {

// Position in the zigzag scan of each coefficient, in natural (row-major) order.
constexpr unsigned char kZigZag[64] = {
    0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42, 3,  8,  12, 17, 25, 30,
    41, 43, 9,  11, 18, 24, 31, 40, 44, 53, 10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38,
    46, 51, 55, 60, 21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63};

// Transposes an 8x8 bit matrix held one row per byte (bit j of byte i is
// row i, column j).
inline uint64_t transpose_bits(uint64_t x) {
  uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
  x = x ^ t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
  x = x ^ t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
  return x ^ t ^ (t << 28);
}

// The one-dimensional scaled DCT of eight values, in place.
template <class V>
inline void dct8(typename V::F *d) {
  using F = typename V::F;
  const F tmp0 = V::add(d[0], d[7]), tmp7 = V::sub(d[0], d[7]);
  const F tmp1 = V::add(d[1], d[6]), tmp6 = V::sub(d[1], d[6]);
  const F tmp2 = V::add(d[2], d[5]), tmp5 = V::sub(d[2], d[5]);
  const F tmp3 = V::add(d[3], d[4]), tmp4 = V::sub(d[3], d[4]);

  // Even part.
  const F e10 = V::add(tmp0, tmp3), e13 = V::sub(tmp0, tmp3);
  const F e11 = V::add(tmp1, tmp2), e12 = V::sub(tmp1, tmp2);
  d[0] = V::add(e10, e11);
  d[4] = V::sub(e10, e11);
  const F z1 = V::mul(V::add(e12, e13), V::set(0.707106781f));
  d[2] = V::add(e13, z1);
  d[6] = V::sub(e13, z1);

  // Odd part.
  const F o10 = V::add(tmp4, tmp5), o11 = V::add(tmp5, tmp6), o12 = V::add(tmp6, tmp7);
  const F z5 = V::mul(V::sub(o10, o12), V::set(0.382683433f));
  const F z2 = V::add(V::mul(o10, V::set(0.541196100f)), z5);
  const F z4 = V::add(V::mul(o12, V::set(1.306562965f)), z5);
  const F z3 = V::mul(o11, V::set(0.707106781f));
  const F z11 = V::add(tmp7, z3), z13 = V::sub(tmp7, z3);
  d[5] = V::add(z13, z2);
  d[3] = V::sub(z13, z2);
  d[1] = V::add(z11, z4);
  d[7] = V::sub(z11, z4);
}

// The DCT of one block per lane, element (r, c) at b[r * stride + c], rows
// first and then columns; then each coefficient times its factor, rounded
// half away from zero and truncated, stored in zigzag order at q[z * N].
// nz[m] gets bit z set for each coefficient of lane m that is not zero.
template <class V>
inline void block(typename V::F *b, int stride, const float *factor, int32_t *q, uint64_t *nz) {
  using F = typename V::F;
  constexpr int N = V::N;
  F d[8];
  for (int r = 0; r < 8; ++r) {
    F *row = b + r * stride;
    for (int k = 0; k < 8; ++k) d[k] = row[k];
    dct8<V>(d);
    for (int k = 0; k < 8; ++k) row[k] = d[k];
  }
  alignas(8) unsigned char lanes[64];
  for (int c = 0; c < 8; ++c) {
    for (int k = 0; k < 8; ++k) d[k] = b[k * stride + c];
    dct8<V>(d);
    for (int k = 0; k < 8; ++k) {
      const int j = k * 8 + c;
      const F v = V::mul(d[k], V::set(factor[j]));
      // v - 0.5 below zero, v + 0.5 otherwise (at -0 both truncate to 0).
      const typename V::I t = V::trunc(V::add(v, V::or_(V::sign(v), V::set(0.5f))));
      V::store_i(q + kZigZag[j] * N, t);
      lanes[kZigZag[j]] = (unsigned char)V::nonzero(t);
    }
  }
  uint64_t mask[8] = {};
  for (int g = 0; g < 8; ++g) {
    uint64_t x;
    __builtin_memcpy(&x, lanes + 8 * g, 8);
    x = transpose_bits(x);
    for (int m = 0; m < N; ++m) mask[m] |= ((x >> (8 * m)) & 0xFF) << (8 * g);
  }
  for (int m = 0; m < N; ++m) nz[m] = mask[m];
}

// One row of the group: M pixels of each of the N MCUs, flattened, lane m
// of px[c] holding pixel (m * M + c).
template <class V, int M>
inline void row_pixels(const unsigned char *row, typename V::I *px) {
  using I = typename V::I;
  constexpr int N = V::N, P = M / N;  // P vectors of N pixels per MCU row
  I v[M];
  for (int k = 0; k < M; ++k) v[k] = V::load(row + 4 * N * k);
  I all = v[0];
  for (int k = 1; k < M; ++k) all = V::and_i(all, v[k]);
  if (!V::opaque(all))
    for (int k = 0; k < M; ++k) v[k] = V::flatten(v[k]);
  for (int t = 0; t < P; ++t) {
    I g[N];
    for (int m = 0; m < N; ++m) g[m] = v[m * P + t];
    V::transpose(g);
    for (int e = 0; e < N; ++e) px[t * N + e] = g[e];
  }
}

template <class V>
inline void to_ycc(typename V::I p, typename V::F *y, typename V::F *u, typename V::F *v) {
  using F = typename V::F;
  const F r = V::channel(p, 0), g = V::channel(p, 1), b = V::channel(p, 2);
  *y = V::sub(V::add(V::add(V::mul(V::set(0.29900f), r), V::mul(V::set(0.58700f), g)),
                     V::mul(V::set(0.11400f), b)),
              V::set(128.0f));
  *u = V::add(V::sub(V::mul(V::set(-0.16874f), r), V::mul(V::set(0.33126f), g)),
              V::mul(V::set(0.50000f), b));
  *v = V::sub(V::sub(V::mul(V::set(0.50000f), r), V::mul(V::set(0.41869f), g)),
              V::mul(V::set(0.08131f), b));
}

// A group of N MCUs with 4:2:0 subsampling: blocks Y0, Y1, Y2, Y3, U, V.
template <class V>
inline void group_420(const jpeg_group &g) {
  using F = typename V::F;
  using I = typename V::I;
  constexpr int N = V::N;
  F Y[256], sub_u[64], sub_v[64];
  for (int p = 0; p < 8; ++p) {
    F u[2][16], v[2][16];
    for (int k = 0; k < 2; ++k) {
      const int r = 2 * p + k;
      I px[16];
      row_pixels<V, 16>(g.rows[r], px);
      for (int c = 0; c < 16; ++c) to_ycc<V>(px[c], &Y[r * 16 + c], &u[k][c], &v[k][c]);
    }
    for (int x = 0; x < 8; ++x) {
      const F quarter = V::set(0.25f);
      sub_u[p * 8 + x] = V::mul(
          V::add(V::add(V::add(u[0][2 * x], u[0][2 * x + 1]), u[1][2 * x]), u[1][2 * x + 1]),
          quarter);
      sub_v[p * 8 + x] = V::mul(
          V::add(V::add(V::add(v[0][2 * x], v[0][2 * x + 1]), v[1][2 * x]), v[1][2 * x + 1]),
          quarter);
    }
  }
  static const int offset[4] = {0, 8, 128, 136};
  for (int k = 0; k < 4; ++k)
    block<V>(Y + offset[k], 16, g.factor_y, g.q + k * 64 * N, g.nz + k * N);
  block<V>(sub_u, 8, g.factor_uv, g.q + 4 * 64 * N, g.nz + 4 * N);
  block<V>(sub_v, 8, g.factor_uv, g.q + 5 * 64 * N, g.nz + 5 * N);
}

// A group of N MCUs without subsampling: blocks Y, U, V.
template <class V>
inline void group_444(const jpeg_group &g) {
  using F = typename V::F;
  using I = typename V::I;
  constexpr int N = V::N;
  F Y[64], U[64], Vv[64];
  for (int r = 0; r < 8; ++r) {
    I px[8];
    row_pixels<V, 8>(g.rows[r], px);
    for (int c = 0; c < 8; ++c) to_ycc<V>(px[c], &Y[r * 8 + c], &U[r * 8 + c], &Vv[r * 8 + c]);
  }
  block<V>(Y, 8, g.factor_y, g.q, g.nz);
  block<V>(U, 8, g.factor_uv, g.q + 64 * N, g.nz + N);
  block<V>(Vv, 8, g.factor_uv, g.q + 2 * 64 * N, g.nz + 2 * N);
}

}  // namespace

#endif
