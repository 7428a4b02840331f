// A decode target for the tests of decoding straight into a canvas: a
// canvas with margins (two pixels left, three right, one row above, two
// below), every margin byte 0xA5, and the bytes it must hold once an image
// is placed in it.
#ifndef RIMORA_TEST_MARGIN_CANVAS_H
#define RIMORA_TEST_MARGIN_CANVAS_H

#include <cstddef>
#include <cstring>
#include <vector>

#include "codec/codec.h"

struct margin_canvas {
  std::vector<unsigned char> px;
  size_t stride = 0;

  decode_target target() {
    return {[](void *ctx, int w, int h, size_t *row_stride) -> unsigned char * {
              margin_canvas *c = static_cast<margin_canvas *>(ctx);
              c->stride = size_t(w + 5) * 4;
              c->px.assign(c->stride * size_t(h + 3), 0xA5);
              *row_stride = c->stride;
              return c->px.data() + c->stride + 8;
            },
            this};
  }
  // The canvas that a w x h RGBA image placed in it makes.
  std::vector<unsigned char> expected(const std::vector<unsigned char> &rgba, int w, int h) const {
    std::vector<unsigned char> want(px.size(), 0xA5);
    for (int y = 0; y < h; ++y)
      std::memcpy(want.data() + stride * (y + 1) + 8, rgba.data() + size_t(y) * w * 4,
                  size_t(w) * 4);
    return want;
  }
};

#endif
