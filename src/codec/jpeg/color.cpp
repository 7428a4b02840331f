// The JPEG decoder's upsampling and colour conversion, plain forms: stb's
// resamplers (its "fancy" rules for 2x vertical, 2x horizontal and 2x2,
// nearest-neighbour for every other ratio) and its fixed-point YCbCr to
// RGB, with stb's constants, rounding and clamping; and components as they
// are (RGB, or grey three times) with alpha 255.  The vector forms
// (color_sse2.cpp, color_avx2.cpp) give the same bytes.
#include "codec/jpeg/decode_parts.h"

namespace {
inline uint8_t div4(int x) { return uint8_t(x >> 2); }
inline uint8_t div16(int x) { return uint8_t(x >> 4); }
inline int fixed(float x) { return int(x * 4096.0f + 0.5f) * 256; }
inline uint8_t clamp255(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }
}  // namespace

uint8_t *jdec_v2_scalar(uint8_t *out, const uint8_t *in_near, const uint8_t *in_far, int w, int) {
  for (int i = 0; i < w; ++i) out[i] = div4(3 * in_near[i] + in_far[i] + 2);
  return out;
}

uint8_t *jdec_h2_scalar(uint8_t *out, const uint8_t *in, const uint8_t *, int w, int) {
  if (w == 1) {
    out[0] = out[1] = in[0];
    return out;
  }
  out[0] = in[0];
  out[1] = div4(in[0] * 3 + in[1] + 2);
  int i = 1;
  for (; i < w - 1; ++i) {
    const int n = 3 * in[i] + 2;
    out[i * 2 + 0] = div4(n + in[i - 1]);
    out[i * 2 + 1] = div4(n + in[i + 1]);
  }
  out[i * 2 + 0] = div4(in[w - 2] * 3 + in[w - 1] + 2);
  out[i * 2 + 1] = in[w - 1];
  return out;
}

uint8_t *jdec_hv2_scalar(uint8_t *out, const uint8_t *in_near, const uint8_t *in_far, int w, int) {
  if (w == 1) {
    out[0] = out[1] = div4(3 * in_near[0] + in_far[0] + 2);
    return out;
  }
  int t1 = 3 * in_near[0] + in_far[0];
  out[0] = div4(t1 + 2);
  for (int i = 1; i < w; ++i) {
    const int t0 = t1;
    t1 = 3 * in_near[i] + in_far[i];
    out[i * 2 - 1] = div16(3 * t0 + t1 + 8);
    out[i * 2] = div16(3 * t1 + t0 + 8);
  }
  out[w * 2 - 1] = div4(t1 + 2);
  return out;
}

uint8_t *jdec_generic(uint8_t *out, const uint8_t *in_near, const uint8_t *, int w, int hs) {
  for (int i = 0; i < w; ++i)
    for (int j = 0; j < hs; ++j) out[i * hs + j] = in_near[i];
  return out;
}

void jdec_ycc_scalar(uint8_t *out, const uint8_t *y, const uint8_t *pcb, const uint8_t *pcr,
                     int n) {
  for (int i = 0; i < n; ++i) {
    const int y_fixed = (y[i] << 20) + (1 << 19);
    const int cr = pcr[i] - 128, cb = pcb[i] - 128;
    const int r = y_fixed + cr * fixed(1.40200f);
    const int g =
        y_fixed + cr * -fixed(0.71414f) + int(unsigned(cb * -fixed(0.34414f)) & 0xffff0000u);
    const int b = y_fixed + cb * fixed(1.77200f);
    out[0] = clamp255(r >> 20);
    out[1] = clamp255(g >> 20);
    out[2] = clamp255(b >> 20);
    out[3] = 255;
    out += 4;
  }
}

void jdec_rgba_scalar(uint8_t *out, const uint8_t *r, const uint8_t *g, const uint8_t *b, int n) {
  for (int i = 0; i < n; ++i, out += 4) {
    out[0] = r[i];
    out[1] = g[i];
    out[2] = b[i];
    out[3] = 255;
  }
}
