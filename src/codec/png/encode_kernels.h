// The PNG writer's row kernels, written once over a vector type V of bytes
// and compiled once per instruction set (png_encoder_sse2.cpp for SSE2,
// png_encoder_avx2.cpp for AVX2).
//
// A row of n bytes z (4 bytes a pixel) has the row u above it; the first row
// has none and is filtered as if u were all zeros, which gives exactly the
// writer's first-row filters (up = none, average = half the left byte,
// Paeth = sub).  With a = z[i-4], b = u[i], c = u[i-4] (0 left of the row):
//   0 none: z     1 sub: z - a     2 up: z - b
//   3 average: z - floor((a + b) / 2)     4 Paeth: z - paeth(a, b, c)
// all modulo 256.  The kernels cover bytes 4.. (where a and c exist); the
// caller does the first pixel and the tail with the scalar forms.
//
// V provides: type, lanes (bytes), zero(), set1(byte), load(p), store(p, v),
// sub, add_sat, sub_sat, avg (rounding up), eq, and_, or_, xor_, andnot
// (~a & b), sad (sums of |a - b| into 64-bit lanes), add64, sum64.
// Everything has internal linkage: each unit keeps its own copy.
#ifndef RIMORA_PNG_ENCODE_KERNELS_H
#define RIMORA_PNG_ENCODE_KERNELS_H

#include <cstdint>

namespace {

template <class V>
struct png_rows {
  using T = typename V::type;

  // floor((a + b) / 2): the rounding-up average less the dropped half.
  static T avg_down(T a, T b) {
    return V::sub(V::avg(a, b), V::and_(V::xor_(a, b), V::set1(1)));
  }

  // The Paeth predictor in bytes.  With pa = |b - c| and pb = |a - c|,
  // pc = |(b - c) + (a - c)| is pa + pb when the two differences have the
  // same sign and |pa - pb| otherwise.  A saturated pa + pb is still at
  // least pa and pb, so every comparison comes out as with exact sums.
  static T paeth(T a, T b, T c) {
    const T z = V::zero();
    const T cb = V::sub_sat(c, b), bc = V::sub_sat(b, c);
    const T ca = V::sub_sat(c, a), ac = V::sub_sat(a, c);
    const T pa = V::or_(cb, bc), pb = V::or_(ca, ac);
    // b >= c and a >= c as masks; differing signs where they differ.
    const T differ = V::xor_(V::eq(cb, z), V::eq(ca, z));
    const T sum = V::add_sat(pa, pb);
    const T gap = V::or_(V::sub_sat(pa, pb), V::sub_sat(pb, pa));
    const T pc = V::or_(V::and_(differ, gap), V::andnot(differ, sum));
    // x <= y exactly when x - y saturates to 0.
    const T a_ok = V::and_(V::eq(V::sub_sat(pa, pb), z), V::eq(V::sub_sat(pa, pc), z));
    const T b_ok = V::eq(V::sub_sat(pb, pc), z);
    const T bc_pick = V::or_(V::and_(b_ok, b), V::andnot(b_ok, c));
    return V::or_(V::and_(a_ok, a), V::andnot(a_ok, bc_pick));
  }

  template <int Type>
  static T filtered(T x, T a, T b, T c) {
    if (Type == 0) return x;
    if (Type == 1) return V::sub(x, a);
    if (Type == 2) return V::sub(x, b);
    if (Type == 3) return V::sub(x, avg_down(a, b));
    return V::sub(x, paeth(a, b, c));
  }

  // Adds sum |(signed char)f| of bytes [4, k) of each filter's row to est[];
  // returns k, the end of the last whole vector.
  template <bool First>
  static int64_t estimate(const unsigned char *z, const unsigned char *u, int64_t n,
                          uint64_t est[5]) {
    constexpr int L = V::lanes;
    // |s| of a signed byte s is |(s ^ 0x80) - 0x80| of unsigned bytes.
    const T bias = V::set1(0x80);
    T s0 = V::zero(), s1 = s0, s2 = s0, s3 = s0, s4 = s0;
    int64_t i = 4;
    for (; i + L <= n; i += L) {
      const T x = V::load(z + i), a = V::load(z + i - 4);
      const T b = First ? V::zero() : V::load(u + i);
      const T c = First ? V::zero() : V::load(u + i - 4);
      s0 = V::add64(s0, V::sad(V::xor_(x, bias), bias));
      s1 = V::add64(s1, V::sad(V::xor_(V::sub(x, a), bias), bias));
      s2 = V::add64(s2, V::sad(V::xor_(V::sub(x, b), bias), bias));
      s3 = V::add64(s3, V::sad(V::xor_(V::sub(x, avg_down(a, b)), bias), bias));
      s4 = V::add64(s4, V::sad(V::xor_(V::sub(x, paeth(a, b, c)), bias), bias));
    }
    est[0] += V::sum64(s0);
    est[1] += V::sum64(s1);
    est[2] += V::sum64(s2);
    est[3] += V::sum64(s3);
    est[4] += V::sum64(s4);
    return i;
  }

  template <int Type, bool First>
  static int64_t filter_as(const unsigned char *z, const unsigned char *u, int64_t from,
                           int64_t to, unsigned char *dst) {
    constexpr int L = V::lanes;
    int64_t i = from;
    for (; i + L <= to; i += L) {
      const T x = V::load(z + i), a = V::load(z + i - 4);
      const T b = First || Type < 2 ? V::zero() : V::load(u + i);
      const T c = First || Type < 4 ? V::zero() : V::load(u + i - 4);
      V::store(dst + (i - from), filtered<Type>(x, a, b, c));
    }
    return i;
  }

  // Writes bytes [from, k) of the row filtered by `type` to dst[0..); from
  // is at least 4; returns k, the end of the last whole vector before `to`.
  template <bool First>
  static int64_t filter(int type, const unsigned char *z, const unsigned char *u, int64_t from,
                        int64_t to, unsigned char *dst) {
    switch (type) {
      case 0: return filter_as<0, First>(z, u, from, to, dst);
      case 1: return filter_as<1, First>(z, u, from, to, dst);
      case 2: return filter_as<2, First>(z, u, from, to, dst);
      case 3: return filter_as<3, First>(z, u, from, to, dst);
      default: return filter_as<4, First>(z, u, from, to, dst);
    }
  }
};

}  // namespace

#endif
