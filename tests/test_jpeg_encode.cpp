// The JPEG writer against flattening plus the stb writer, byte for byte, on
// both kernel widths (SSE2 and, where the CPU has it, AVX2).
#include <gtest/gtest.h>

#include "codec/jpeg/jpeg.h"
#include "codec_images.h"
#include "cpu.h"
#include "internal.h"

namespace {

struct encoded {
  int ok;
  std::vector<unsigned char> bytes;
};

encoded ours(const std::vector<unsigned char> &rgba, int w, int h, int quality, int lanes) {
  membuf out;
  const int ok = jpeg_encode_lanes(&out, rgba.data(), w, h, quality, lanes);
  return {ok, std::vector<unsigned char>(out.data, out.data + out.len)};
}

encoded reference(const std::vector<unsigned char> &rgba, int w, int h, int quality) {
  std::vector<unsigned char> rgb(size_t(w) * h * 3 + 1);
  flatten_rgb(rgb.data(), rgba.data(), int64_t(w) * h);
  membuf out;
  const int ok = codec_jpg(&out, rgb.data(), w, h, quality);
  return {ok, std::vector<unsigned char>(out.data, out.data + out.len)};
}

std::vector<int> kernel_widths() {
  if (cpu_has_avx2()) return {4, 8};
  return {4};
}

// Our bytes on every kernel width equal the reference's.
void expect_same(const std::vector<unsigned char> &px, int w, int h, int quality,
                 const std::string &what) {
  const encoded want = reference(px, w, h, quality);
  for (int lanes : kernel_widths()) {
    const encoded got = ours(px, w, h, quality, lanes);
    const std::string label = what + " q" + std::to_string(quality) + " lanes " +
                              std::to_string(lanes);
    ASSERT_EQ(got.ok, want.ok) << label;
    ASSERT_EQ(got.bytes.size(), want.bytes.size()) << label;
    const auto diff = std::mismatch(got.bytes.begin(), got.bytes.end(), want.bytes.begin());
    ASSERT_TRUE(diff.first == got.bytes.end())
        << label << ": first difference at byte " << (diff.first - got.bytes.begin());
  }
}

std::string dims(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// Sides below, at and across one MCU, one SSE2 group (64 or 32 pixels) and
// one AVX2 group (128 or 64): the edges repeat the last row and column.
TEST(JpegEncode, MatchesReferenceAcrossSizesAndContents) {
  const int sizes[][2] = {{1, 1},  {1, 9},   {9, 1},  {15, 17}, {17, 15}, {16, 16},
                          {33, 1}, {1, 33},  {8, 8},  {70, 9},  {130, 19}, {64, 32}};
  for (auto s : sizes)
    for (int kind = 0; kind < kContents; ++kind) {
      const auto px = codec_image(s[0], s[1], kind);
      expect_same(px, s[0], s[1], 90, dims(s[0], s[1]) + " " + content_name(kind));
    }
}

TEST(JpegEncode, LargePhoto) {
  const auto px = codec_image(1000, 700, PHOTO);
  expect_same(px, 1000, 700, 90, "1000x700 photo");
}

// Quality sets the tables and, above 90, drops the subsampling; 0 means 90
// and values outside 1..100 are clamped.
TEST(JpegEncode, OtherQualities) {
  const int qualities[] = {-7, 0, 1, 2, 25, 49, 50, 51, 89, 91, 99, 100, 101, 1000};
  const int kinds[] = {NOISE, PHOTO, CHECKER, TRANSLUCENT};
  for (int q : qualities)
    for (int kind : kinds) {
      const auto px = codec_image(33, 34, kind);
      expect_same(px, 33, 34, q, std::string("33x34 ") + content_name(kind));
    }
}

// Every (colour, alpha) through the writer's own flattening.
TEST(JpegEncode, EveryColourAndAlpha) {
  const std::vector<unsigned char> px = every_colour_alpha();
  for (int q : {90, 100}) expect_same(px, 256, 256, q, "every (c, a)");
}

TEST(JpegEncode, SeededSweep) {
  std::mt19937 rng(20240611);
  const int qualities[] = {1, 30, 75, 90, 90, 90, 95, 100};
  for (int i = 0; i < 60; ++i) {
    const int w = 1 + int(rng() % 200), h = 1 + int(rng() % 50);
    const int kind = int(rng() % kContents), q = qualities[rng() % 8];
    const auto px = codec_image(w, h, kind, rng());
    expect_same(px, w, h, q, dims(w, h) + " " + content_name(kind));
  }
}

// The reference refuses a side of 0; so do we.
TEST(JpegEncode, RefusesEmptyImages) {
  const std::vector<unsigned char> px(16, 255);
  const int sizes[][2] = {{0, 0}, {0, 3}, {3, 0}};
  for (auto s : sizes) expect_same(px, s[0], s[1], 90, dims(s[0], s[1]));
  for (int lanes : kernel_widths()) {
    membuf out;
    EXPECT_EQ(jpeg_encode_lanes(&out, nullptr, 4, 4, 90, lanes), 0);
  }
}

}  // namespace
