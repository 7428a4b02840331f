/*
 * Builds test images, moves them to and from disk, and reads back error text. Paths from
 * write_fixture and write_png_raw lie in the scratch directory. Images saved by write_fixture pass
 * through the library's own encoder, while the raw writers call stb directly, so they can produce
 * channel counts and float data that an RGBA image cannot hold.
 */
#include "support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "formats.h"
#include "messages.h"
#include "rimora.h"
#include "scratch.h"

std::string tmp_path(const std::string &name) { return scratch_path(name); }

#ifdef RIMORA_UBSAN_OPTIONS
// Sanitized test runs halt on every report but the scoped suppressions.
extern "C" const char *__ubsan_default_options() { return RIMORA_UBSAN_OPTIONS; }
#endif

void f_image(image *img, int w, int h) {
  make_image(img, w, h, [w, h](int x, int y) -> rgba {
    // The added 4, 5 and 7 round the bar thicknesses up, so none is zero on a tiny image. At 12x9
    // the stem covers x 3..5, y 1..7, the top bar x 3..9, y 1..2, and the middle bar x 3..7, y
    // 4..5.
    const bool stem = x >= w / 4 && x < w / 4 + (w + 4) / 5 && y >= h / 8 && y < h - h / 8;
    const bool top = y >= h / 8 && y < h / 8 + (h + 5) / 6 && x >= w / 4 && x < w - w / 6;
    const bool mid = y >= h / 2 && y < h / 2 + (h + 7) / 8 && x >= w / 4 && x < w - w / 3;
    if (stem || top || mid) return {230, 20, 10, 255};
    return {10, 30, 220, 255};
  });
}

rgba pixel(const image &img, int x, int y) {
  // Widened before multiplying, so the offset cannot overflow int on a large image; x and y must
  // lie inside it.
  const unsigned char *p = img.pixels + (int64_t(y) * img.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

std::string write_fixture(const std::string &name, const image &img) {
  const std::string path = tmp_path(name);
  // A failed save is recorded but does not stop the test, and the path is still returned.
  EXPECT_EQ(save_image(path.c_str(), &img), 1) << step_error();
  return path;
}

void decode(const std::string &path, image *img) {
  // Straight through the decoder: outputs may be wider than the library's
  // input limit.
  img->reset();
  const char *reason = nullptr;
  img->pixels = codec_load(path.c_str(), &img->width, &img->height, &img->channels, &reason);
  // ASSERT leaves only this function: a caller carries on with null pixels unless it checks for
  // the failure.
  ASSERT_NE(img->pixels, nullptr) << path << ": " << reason;
}

std::vector<unsigned char> file_bytes(const std::string &path) {
  // A file that cannot be opened reads as empty.
  std::ifstream f(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

void put_file(const std::string &path, const std::vector<unsigned char> &bytes) {
  // Opening truncates an existing file; the data is flushed and closed on return.
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<const char *> output_extensions() {
  std::vector<const char *> exts;
  for (const output_format &f : kOutputFormats) exts.push_back(f.ext[0]);
  return exts;
}

std::string last_error() { return rimora_last_error(); }

std::string step_error() { return thread_message(); }

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

std::string write_png_raw(const std::string &name, int w, int h, int comp,
                          const std::vector<unsigned char> &samples) {
  const std::string path = tmp_path(name);
  // Stride 0 means tightly packed rows of w * comp bytes.
  EXPECT_EQ(stbi_write_png(path.c_str(), w, h, comp, samples.data(), 0), 1);
  return path;
}

int write_hdr_raw(const std::string &path, int w, int h, const std::vector<float> &rgb) {
  return stbi_write_hdr(path.c_str(), w, h, 3, rgb.data());
}
