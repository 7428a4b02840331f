// Test images for the JPEG and BMP writers: the contents that reach every
// branch of their flattening, edge handling and entropy coding.
#ifndef RIMORA_TEST_CODEC_IMAGES_H
#define RIMORA_TEST_CODEC_IMAGES_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "photo.h"

enum content { FLAT, NOISE, PRIMARIES, GRADIENT, PHOTO, TRANSLUCENT, CHECKER, kContents };

inline const char *content_name(int c) {
  static const char *names[] = {"flat",  "noise",       "primaries", "gradient",
                                "photo", "translucent", "checker"};
  return names[c];
}

// A w x h RGBA image of the given content, the same for the same seed.
inline std::vector<unsigned char> codec_image(int w, int h, int kind, uint32_t seed = 1) {
  std::vector<unsigned char> px(size_t(w) * h * 4 + 1);  // + 1: never empty
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char *p = &px[(size_t(y) * w + x) * 4];
      int r = 0, g = 0, b = 0, a = 255;
      switch (kind) {
        case FLAT: r = 200, g = 120, b = 40; break;
        case NOISE: r = rng() & 255, g = rng() & 255, b = rng() & 255; break;
        case PRIMARIES: {  // saturated colours in 3x5 patches, black and white among them
          static const int c[8][3] = {{255, 0, 0}, {0, 255, 0},     {0, 0, 255},   {255, 255, 0},
                                      {0, 0, 0},   {255, 255, 255}, {255, 0, 255}, {0, 255, 255}};
          const int k = (x / 3 + y / 5) % 8;
          r = c[k][0], g = c[k][1], b = c[k][2];
          break;
        }
        case GRADIENT:
          r = x * 255 / std::max(1, w - 1), g = y * 255 / std::max(1, h - 1), b = (x + y) & 255;
          break;
        case PHOTO: {  // smooth waves with a little noise, as a photograph
          unsigned char c[3];
          photo_rgb(c, x, y, w, h, rng, kTestWaves);
          r = c[0], g = c[1], b = c[2];
          break;
        }
        case TRANSLUCENT:  // every alpha, opaque and clear runs among them
          r = (x * 7) & 255, g = (y * 13) & 255, b = rng() & 255;
          a = (x / 4) % 3 == 0 ? 255 : (x / 4) % 3 == 1 ? int(rng() & 255) : 0;
          break;
        case CHECKER:  // the largest DC steps and AC values there are
          r = g = b = ((x / 8 + y / 8) & 1) ? ((x + y) & 1) * 255 : 255 - ((x + y) & 1) * 255;
          break;
      }
      p[0] = (unsigned char)r, p[1] = (unsigned char)g, p[2] = (unsigned char)b;
      p[3] = (unsigned char)a;
    }
  return px;
}

// Every (c, a) pair once: pixel c * 256 + a has colour (c, 255 - c, c ^ 0x5A)
// and alpha a, so each channel meets every alpha with every value.
inline std::vector<unsigned char> every_colour_alpha() {
  std::vector<unsigned char> px(65536 * 4);
  for (int c = 0; c < 256; ++c)
    for (int a = 0; a < 256; ++a) {
      unsigned char *p = &px[size_t(c * 256 + a) * 4];
      p[0] = (unsigned char)c, p[1] = (unsigned char)(255 - c), p[2] = (unsigned char)(c ^ 0x5A);
      p[3] = (unsigned char)a;
    }
  return px;
}

#endif
