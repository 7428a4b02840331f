// The benchmarks' photo-like content: smooth gradients with a little noise,
// so the codecs work as hard as on a photograph.  One generator for every
// benchmark program, so their figures are of the same image.
#ifndef RIMORA_BENCH_PHOTO_H
#define RIMORA_BENCH_PHOTO_H

#include <algorithm>
#include <cmath>
#include <random>

#include "internal.h"

// The colour of pixel (x, y) of a w x h photo into p[0..2]; call it for the
// pixels in row order with one generator seeded 1.
inline void photo_rgb(unsigned char *p, int x, int y, int w, int h, std::mt19937 &rng) {
  const int n = int(rng() % 9) - 4;
  p[0] = (unsigned char)std::clamp(int(128 + 100 * std::sin(x * 0.004 + y * 0.001)) + n, 0, 255);
  p[1] = (unsigned char)std::clamp(int(128 + 90 * std::cos(y * 0.005)) + n, 0, 255);
  p[2] = (unsigned char)std::clamp(int((x + y) * 255 / (w + h)) + n, 0, 255);
}

// The opaque w x h photo as an image record.
inline void photo(image *img, int w, int h) {
  alloc_canvas(img, w, h);
  std::mt19937 rng(1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char *p = img->pixels + (int64_t(y) * w + x) * 4;
      photo_rgb(p, x, y, w, h, rng);
      p[3] = 255;
    }
}

#endif
