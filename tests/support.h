// Fixtures and helpers shared by the tests.
#ifndef RIMORA_TEST_SUPPORT_H
#define RIMORA_TEST_SUPPORT_H

#include <array>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include "image.h"
#include "load.h"
#include "memory.h"
#include "output.h"
#include "testing.h"

using rgba = std::array<unsigned char, 4>;

// A per-process scratch directory, removed at exit.
std::string tmp_path(const std::string &name);

// A w x h image whose pixel (x, y) is f(x, y).
template <class F>
void make_image(image *img, int w, int h, F f) {
  alloc_canvas(img, w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const rgba p = f(x, y);
      for (int c = 0; c < 4; ++c) img->pixels[(int64_t(y) * w + x) * 4 + c] = p[c];
    }
}

// A red "F" on blue: no symmetry, so flips, transposes and channel swaps show.
void f_image(image *img, int w, int h);
rgba pixel(const image &img, int x, int y);

// Writes img as PNG (or by the extension) and returns the path.
std::string write_fixture(const std::string &name, const image &img);
// Decodes a file of any size; fails the test when it cannot.
void decode(const std::string &path, image *img);
std::vector<unsigned char> file_bytes(const std::string &path);
void put_file(const std::string &path, const std::vector<unsigned char> &bytes);
// The usual extension of every output format, in the table's order.
std::vector<const char *> output_extensions();

// The message of the last exported call (what rimora_last_error returns).
std::string last_error();
// The calling thread's message, left by an internal step called directly.
std::string step_error();



// Writes raw samples of `comp` channels as PNG (grey, grey+alpha, RGB, RGBA)
// with a private copy of the encoder, and returns the path.
std::string write_png_raw(const std::string &name, int w, int h, int comp,
                          const std::vector<unsigned char> &samples);
// Writes RGB floats as a Radiance HDR file; returns the encoder's result.
int write_hdr_raw(const std::string &path, int w, int h, const std::vector<float> &rgb);
#endif
