// The reference blur the fast paths must equal: the arithmetic blur.cpp
// describes, written out plainly with a full intermediate buffer.  Test code:
// the tests and benchmarks compare every CPU path of the library's blur with it.
#include <cstdint>
#include <cstdlib>

#include "memory.h"
#include "messages.h"
#include "testing.h"

static int clampi(int64_t v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : int(v); }

static unsigned char to_byte(float v) {
  const int i = int(v + 0.5f);
  return (unsigned char)(i < 0 ? 0 : i > 255 ? 255 : i);
}

int blur_layer_scalar(image *layer, int blur) {
  const int W = layer->width, H = layer->height, K = blur_radius(blur), n = 2 * K + 1;
  owned kernel(std::malloc(sizeof(float) * n));
  owned mid(mem_alloc(sizeof(float) * 4 * size_t(W) * H));
  if (!kernel.p || !mid.p) {
    fail(MSG_NO_BLUR_MEMORY);
    return 0;
  }
  float *w = static_cast<float *>(kernel.p);
  float *f = static_cast<float *>(mid.p);
  blur_weights(w, blur);
  unsigned char *px = layer->pixels;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (int c = 0; c < 4; ++c) {
        float acc = 0;
        for (int t = 0; t < n; ++t)
          acc = acc + w[t] * float(px[(int64_t(y) * W + clampi(int64_t(x) - K + t, 0, W - 1)) * 4 + c]);
        f[(int64_t(y) * W + x) * 4 + c] = acc;
      }
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (int c = 0; c < 4; ++c) {
        float acc = 0;
        for (int t = 0; t < n; ++t)
          acc = acc + w[t] * f[(int64_t(clampi(int64_t(y) - K + t, 0, H - 1)) * W + x) * 4 + c];
        px[(int64_t(y) * W + x) * 4 + c] = to_byte(acc);
      }
  return 1;
}
