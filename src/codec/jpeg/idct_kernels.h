// The JPEG decoder's inverse DCT, stb's SSE2 integer IDCT step for step,
// written once over a vector type V and compiled per instruction set: SSE2
// (one block, idct_sse2.cpp) and AVX2 (two blocks side by side, one in each
// 128-bit half, idct_avx2.cpp).  Every step works within 128-bit halves,
// so each half computes exactly what stb's SSE2 code computes on its block
// (each pass's rounding bias goes in one step earlier than stb adds it, by
// a multiply-add, to the same 32-bit sums).
//
// V provides: I, and the 16-, 32- and 8-bit operations named after their
// SSE2 instructions (add16, sub16, add32, sub32, srai32, madd, packs32,
// packus16, unpacklo/hi 8/16, shuffle_4e, set_pair).
#ifndef RIMORA_JPEG_IDCT_KERNELS_H
#define RIMORA_JPEG_IDCT_KERNELS_H

#include <cstdint>

namespace {

constexpr short f2f(double x) { return short(int(x * 4096 + 0.5)); }

template <class V>
struct idct {
  using I = typename V::I;
  struct wide {  // 32-bit values in two halves
    I l, h;
  };
  static wide wadd(wide a, wide b) { return {V::add32(a.l, b.l), V::add32(a.h, b.h)}; }
  static wide wsub(wide a, wide b) { return {V::sub32(a.l, b.l), V::sub32(a.h, b.h)}; }
  // (in << 12) + bias as 32-bit values, by one multiply-add of each pair
  // (in, k) with (4096, c): bias is k * c, exactly.
  static wide widen(I in, I k, I c) {
    return {V::madd(V::unpacklo16(in, k), c), V::madd(V::unpackhi16(in, k), c)};
  }
  static void rot(wide *o0, wide *o1, I x, I y, I c0, I c1) {
    const I lo = V::unpacklo16(x, y), hi = V::unpackhi16(x, y);
    *o0 = {V::madd(lo, c0), V::madd(hi, c0)};
    *o1 = {V::madd(lo, c1), V::madd(hi, c1)};
  }
  static void bfly(I *o0, I *o1, wide a, wide b, int s) {
    const wide sum = wadd(a, b), dif = wsub(a, b);
    *o0 = V::packs32(V::srai32(sum.l, s), V::srai32(sum.h, s));
    *o1 = V::packs32(V::srai32(dif.l, s), V::srai32(dif.h, s));
  }
  static void inter16(I &a, I &b) {
    const I t = a;
    a = V::unpacklo16(a, b);
    b = V::unpackhi16(t, b);
  }
  static void inter8(I &a, I &b) {
    const I t = a;
    a = V::unpacklo8(a, b);
    b = V::unpackhi8(t, b);
  }
  // One pass, with bias = bias_k * bias_c added before the final shift:
  // it is added to the even part's first terms, which reach each output's
  // sum and difference once, so every 32-bit sum wraps as stb's does.
  static void pass(I r[8], short bias_k, short bias_c, int shift) {
    const I rot0_0 = V::set_pair(f2f(0.5411961f), f2f(0.5411961f) + f2f(-1.847759065f));
    const I rot0_1 = V::set_pair(f2f(0.5411961f) + f2f(0.765366865f), f2f(0.5411961f));
    const I rot1_0 = V::set_pair(f2f(1.175875602f) + f2f(-0.899976223f), f2f(1.175875602f));
    const I rot1_1 = V::set_pair(f2f(1.175875602f), f2f(1.175875602f) + f2f(-2.562915447f));
    const I rot2_0 = V::set_pair(f2f(-1.961570560f) + f2f(0.298631336f), f2f(-1.961570560f));
    const I rot2_1 = V::set_pair(f2f(-1.961570560f), f2f(-1.961570560f) + f2f(3.072711026f));
    const I rot3_0 = V::set_pair(f2f(-0.390180644f) + f2f(2.053119869f), f2f(-0.390180644f));
    const I rot3_1 = V::set_pair(f2f(-0.390180644f), f2f(-0.390180644f) + f2f(1.501321110f));
    wide t2e, t3e;  // even part
    rot(&t2e, &t3e, r[2], r[6], rot0_0, rot0_1);
    const I k = V::set_pair(bias_k, bias_k), c = V::set_pair(4096, bias_c);
    const wide t0e = widen(V::add16(r[0], r[4]), k, c), t1e = widen(V::sub16(r[0], r[4]), k, c);
    const wide x0 = wadd(t0e, t3e), x3 = wsub(t0e, t3e), x1 = wadd(t1e, t2e), x2 = wsub(t1e, t2e);
    wide y0o, y2o, y1o, y3o, y4o, y5o;  // odd part
    rot(&y0o, &y2o, r[7], r[3], rot2_0, rot2_1);
    rot(&y1o, &y3o, r[5], r[1], rot3_0, rot3_1);
    rot(&y4o, &y5o, V::add16(r[1], r[7]), V::add16(r[3], r[5]), rot1_0, rot1_1);
    const wide x4 = wadd(y0o, y4o), x5 = wadd(y1o, y5o), x6 = wadd(y2o, y5o), x7 = wadd(y3o, y4o);
    bfly(&r[0], &r[7], x0, x7, shift);
    bfly(&r[1], &r[6], x1, x6, shift);
    bfly(&r[2], &r[5], x2, x5, shift);
    bfly(&r[3], &r[4], x3, x4, shift);
  }
  // Rows of coefficients in, rows of pixels out: out[i] holds row i's eight
  // bytes in its low 64 bits (of each half).
  static void run(I r[8], I out[8]) {
    pass(r, 1, 512, 10);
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
    static_assert(-32768 * -514 == 65536 + (128 << 17), "the second pass's bias");
    pass(r, -32768, -514, 17);
    I p0 = V::packus16(r[0], r[1]), p1 = V::packus16(r[2], r[3]);
    I p2 = V::packus16(r[4], r[5]), p3 = V::packus16(r[6], r[7]);
    inter8(p0, p2);
    inter8(p1, p3);
    inter8(p0, p1);
    inter8(p2, p3);
    inter8(p0, p2);
    inter8(p1, p3);
    out[0] = p0, out[1] = V::shuffle_4e(p0), out[2] = p2, out[3] = V::shuffle_4e(p2);
    out[4] = p1, out[5] = V::shuffle_4e(p1), out[6] = p3, out[7] = V::shuffle_4e(p3);
  }
};

}  // namespace

#endif
