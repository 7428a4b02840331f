// The JPEG writer against flattening plus the stb writer, byte for byte, on
// both kernel widths (SSE2 and, where the CPU has it, AVX2).
#include <gtest/gtest.h>

#include "codec/jpeg/jpeg.h"
#include "codec_images.h"
#include "compare.h"
#include "cpu_paths.h"
#include "image.h"
#include "load.h"
#include "memory.h"
#include "messages.h"
#include "output.h"
#include "testing.h"

namespace {

struct encoded {
  int ok;
  std::vector<unsigned char> bytes;
};

encoded ours(const std::vector<unsigned char> &rgba, int w, int h, int quality, cpu_path path) {
  membuf out;
  const int ok = jpeg_encode_with(&out, rgba.data(), w, h, quality, path);
  return {ok, std::vector<unsigned char>(out.data, out.data + out.len)};
}

encoded reference(const std::vector<unsigned char> &rgba, int w, int h, int quality) {
  std::vector<unsigned char> rgb(size_t(w) * h * 3 + 1);
  flatten_rgb(rgb.data(), rgba.data(), int64_t(w) * h);
  membuf out;
  const int ok = codec_jpg(&out, rgb.data(), w, h, quality);
  return {ok, std::vector<unsigned char>(out.data, out.data + out.len)};
}

// Our bytes on every kernel width equal the reference's.
void expect_same(const std::vector<unsigned char> &px, int w, int h, int quality,
                 const std::string &what) {
  const encoded want = reference(px, w, h, quality);
  for (cpu_path p : paths_here({CPU_SSE2, CPU_AVX2})) {
    const encoded got = ours(px, w, h, quality, p);
    const std::string label = what + " q" + std::to_string(quality) + " " + cpu_path_name(p);
    ASSERT_EQ(got.ok, want.ok) << label;
    ASSERT_EQ(got.bytes.size(), want.bytes.size()) << label;
    ASSERT_EQ(first_difference(got.bytes, want.bytes), "") << label;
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

// A value one ulp off rarely changes a rounded coefficient, so reordered or
// fused arithmetic passes most images.  These MCUs (16x16 for 4:2:0 at
// quality 90, 8x8 without subsampling at 100; random RGB from each seed, in
// row order, three draws a pixel) were picked with stb's own DCT and tables
// because some of their coefficients, in Y and in U or V, lie within one ulp
// of a rounding boundary before quantisation: any change to the arithmetic on
// their way there shows in the bytes.
TEST(JpegEncode, CoefficientsAtRoundingBoundaries) {
  struct fixture {
    int quality, side;
    std::vector<uint32_t> seeds;
  } fixtures[] = {
    {90, 16, {
      759, 1874, 2139, 4405, 9877, 10291, 12243, 15341, 18389, 18392, 19119, 20427, 23092,
      23978, 24057, 24278, 25513, 26644, 27599, 29073, 29717, 31089, 34209, 39367, 39938,
      39966, 41907, 41946, 42230, 42268, 44569, 45882, 46566, 47934, 50883, 56040, 56629,
      56852, 57363, 58781, 59283, 64921, 67134, 67311, 67822, 70018, 70179, 71576, 73267,
      108620, 148776, 156449, 175367, 213398, 226496, 244308, 270491, 291621, 321125,
      352292, 354043, 376624, 387787, 391231, 442157, 443594, 459503, 470068, 474171,
      522298, 530876, 539788, 554107, 595557, 602557, 608223, 611155, 625432, 630756, 633312}},
    {100, 8, {
      473, 1738, 1980, 2120, 2611, 3723, 3740, 3868, 3881, 5685, 5750, 5976, 7289, 7839,
      8390, 8588, 10217, 10699, 10818, 10859, 11090, 11936, 12047, 12054, 13006, 13573,
      13751, 13810, 13908, 14303, 14438, 14479, 16414, 18224, 18251, 18265, 18806, 18860,
      19958, 21388, 21395, 21763, 22287, 22487, 22495, 22687, 23364, 23541, 23841, 24216,
      25801, 26215, 26641, 26810, 27171, 27566, 27774, 28118, 28444, 29000, 29140, 30850,
      31372, 33018, 33548, 33649, 34037, 34149, 34995, 35076, 35712, 36479, 36570, 36660,
      37170, 39281, 39354, 39401, 40184, 44322}}};
  for (const fixture &f : fixtures) {
    const int w = f.side * int(f.seeds.size()), h = f.side;
    std::vector<unsigned char> px(size_t(w) * h * 4, 255);
    for (size_t k = 0; k < f.seeds.size(); ++k) {
      std::mt19937 rng(f.seeds[k]);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < f.side; ++x)
          for (int c = 0; c < 3; ++c)
            px[(size_t(y) * w + k * f.side + x) * 4 + c] = (unsigned char)(rng() & 255);
    }
    expect_same(px, w, h, f.quality, "boundary MCUs");
  }
}

// The reference refuses a side of 0; so do we.
TEST(JpegEncode, RefusesEmptyImages) {
  const std::vector<unsigned char> px(16, 255);
  const int sizes[][2] = {{0, 0}, {0, 3}, {3, 0}};
  for (auto s : sizes) expect_same(px, s[0], s[1], 90, dims(s[0], s[1]));
  for (cpu_path p : paths_here({CPU_SSE2, CPU_AVX2})) {
    membuf out;
    EXPECT_EQ(jpeg_encode_with(&out, nullptr, 4, 4, 90, p), 0);
  }
}

}  // namespace
