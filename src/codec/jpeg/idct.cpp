// The JPEG decoder's inverse DCT, plain form: stb's SSE2 integer IDCT (the
// one its x86-64 build runs) written one lane at a time, with the vector
// form's arithmetic kept exactly: 16-bit sums wrap, 32-bit products and
// sums wrap, results saturate to 16 bits after each pass and to 8 bits at
// the end.  On in-range data this equals stb's scalar IDCT; on extreme
// coefficients it gives what the vector code gives.
#include <cstdint>

#include "codec/jpeg/decode_parts.h"

namespace {

inline int16_t wrap16(int v) { return int16_t(uint16_t(v)); }
inline int32_t wrap32(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }
inline int16_t sat16(int32_t v) { return int16_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }
inline uint8_t sat8(int16_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

constexpr int f2f(double x) { return int(x * 4096 + 0.5); }
// The pairs of constants the vector form multiplies (x, y) pairs by.
constexpr int kRot0_0[2] = {f2f(0.5411961f), f2f(0.5411961f) + f2f(-1.847759065f)};
constexpr int kRot0_1[2] = {f2f(0.5411961f) + f2f(0.765366865f), f2f(0.5411961f)};
constexpr int kRot1_0[2] = {f2f(1.175875602f) + f2f(-0.899976223f), f2f(1.175875602f)};
constexpr int kRot1_1[2] = {f2f(1.175875602f), f2f(1.175875602f) + f2f(-2.562915447f)};
constexpr int kRot2_0[2] = {f2f(-1.961570560f) + f2f(0.298631336f), f2f(-1.961570560f)};
constexpr int kRot2_1[2] = {f2f(-1.961570560f), f2f(-1.961570560f) + f2f(3.072711026f)};
constexpr int kRot3_0[2] = {f2f(-0.390180644f) + f2f(2.053119869f), f2f(-0.390180644f)};
constexpr int kRot3_1[2] = {f2f(-0.390180644f), f2f(-0.390180644f) + f2f(1.501321110f)};

// pmaddwd of one (x, y) pair.
inline int32_t madd(int16_t x, int16_t y, const int c[2]) {
  return wrap32(int64_t(x) * int16_t(c[0]) + int64_t(y) * int16_t(c[1]));
}

// One pass over one lane: r[0..7] are the lane's values in rows 0..7.
void pass(const int16_t r[8], int32_t bias, int shift, int16_t out[8]) {
  const int32_t t2e = madd(r[2], r[6], kRot0_0), t3e = madd(r[2], r[6], kRot0_1);
  const int32_t t0e = int32_t(wrap16(r[0] + r[4])) * 4096;
  const int32_t t1e = int32_t(wrap16(r[0] - r[4])) * 4096;
  const int32_t x0 = wrap32(int64_t(t0e) + t3e), x3 = wrap32(int64_t(t0e) - t3e);
  const int32_t x1 = wrap32(int64_t(t1e) + t2e), x2 = wrap32(int64_t(t1e) - t2e);
  const int32_t y0o = madd(r[7], r[3], kRot2_0), y2o = madd(r[7], r[3], kRot2_1);
  const int32_t y1o = madd(r[5], r[1], kRot3_0), y3o = madd(r[5], r[1], kRot3_1);
  const int16_t sum17 = wrap16(r[1] + r[7]), sum35 = wrap16(r[3] + r[5]);
  const int32_t y4o = madd(sum17, sum35, kRot1_0), y5o = madd(sum17, sum35, kRot1_1);
  const int32_t x4 = wrap32(int64_t(y0o) + y4o), x5 = wrap32(int64_t(y1o) + y5o);
  const int32_t x6 = wrap32(int64_t(y2o) + y5o), x7 = wrap32(int64_t(y3o) + y4o);
  auto bfly = [&](int32_t a, int32_t b, int16_t *o0, int16_t *o1) {
    const int32_t ab = wrap32(int64_t(a) + bias);
    *o0 = sat16(wrap32(int64_t(ab) + b) >> shift);
    *o1 = sat16(wrap32(int64_t(ab) - b) >> shift);
  };
  bfly(x0, x7, &out[0], &out[7]);
  bfly(x1, x6, &out[1], &out[6]);
  bfly(x2, x5, &out[2], &out[5]);
  bfly(x3, x4, &out[3], &out[4]);
}

}  // namespace

void jdec_idct_scalar(uint8_t *out, int stride, const short *data) {
  int16_t cols[8][8];  // cols[c][r]: the column pass's result at row r, column c
  for (int c = 0; c < 8; ++c) {
    int16_t in[8];
    for (int r = 0; r < 8; ++r) in[r] = data[r * 8 + c];
    pass(in, 512, 10, cols[c]);
  }
  for (int r = 0; r < 8; ++r) {
    int16_t in[8], o[8];
    for (int c = 0; c < 8; ++c) in[c] = cols[c][r];
    pass(in, 65536 + (128 << 17), 17, o);
    for (int c = 0; c < 8; ++c) out[r * stride + c] = sat8(o[c]);
  }
}

void jdec_idct2_scalar(uint8_t *out0, int stride0, const short *data0, uint8_t *out1, int stride1,
                       const short *data1) {
  jdec_idct_scalar(out0, stride0, data0);
  jdec_idct_scalar(out1, stride1, data1);
}

bool jdec_unzig_scalar(short *out, const short *zz, const short *dqz) {
  short q[64];
  int any = 0;
  for (int z = 0; z < 64; ++z) {
    q[z] = short(zz[z] * dqz[z]);  // the low 16 bits, as the vector multiply keeps
    any |= z ? q[z] : 0;
  }
  if (!any) return false;
  for (int z = 0; z < 64; ++z) out[kJdecDezigzag[z]] = q[z];
  return true;
}
