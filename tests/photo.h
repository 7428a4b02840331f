// Photo-like content for the benchmarks and the codec tests: smooth waves
// with a little noise, so the codecs work as hard as on a photograph.  One
// generator, so every benchmark program measures the same image and the
// tests' smaller photos are the same content at a tenth of the scale.
#ifndef RIMORA_TEST_PHOTO_H
#define RIMORA_TEST_PHOTO_H

#include <algorithm>
#include <cmath>
#include <random>

#include "image.h"

// The waves' frequencies: red sin(x * x_red + y * y_red), green cos(y * y_green).
struct photo_waves {
  double x_red, y_red, y_green;
};
// The benchmarks' 3000 x 2000 photo.
constexpr photo_waves kBenchWaves = {0.004, 0.001, 0.005};
// The tests' photos of a few hundred pixels.
constexpr photo_waves kTestWaves = {0.04, 0.01, 0.05};

// The colour of pixel (x, y) of a w x h photo into p[0..2]; call it for the
// pixels in row order with one generator.
inline void photo_rgb(unsigned char *p, int x, int y, int w, int h, std::mt19937 &rng,
                      const photo_waves &f = kBenchWaves) {
  const int n = int(rng() % 9) - 4;
  p[0] = (unsigned char)std::clamp(int(128 + 100 * std::sin(x * f.x_red + y * f.y_red)) + n, 0, 255);
  p[1] = (unsigned char)std::clamp(int(128 + 90 * std::cos(y * f.y_green)) + n, 0, 255);
  p[2] = (unsigned char)std::clamp(int((x + y) * 255 / (w + h)) + n, 0, 255);
}

// The opaque w x h benchmark photo (generator seeded 1) as an image record.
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
