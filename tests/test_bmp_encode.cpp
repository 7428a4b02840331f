// The BMP writer against flattening plus the stb writer, byte for byte; and
// the flattening itself, every (colour, alpha) through each of its paths.
#include <gtest/gtest.h>

#include <cmath>

#include "codec/bmp/bmp.h"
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

encoded ours(const std::vector<unsigned char> &rgba, int w, int h, cpu_path path) {
  membuf out;
  const int ok = bmp_encode_with(&out, rgba.data(), w, h, path);
  return {ok, std::vector<unsigned char>(out.data, out.data + out.len)};
}

encoded reference(const std::vector<unsigned char> &rgba, int w, int h) {
  std::vector<unsigned char> rgb(size_t(w) * h * 3 + 1);
  flatten_rgb(rgb.data(), rgba.data(), int64_t(w) * h);
  membuf out;
  const int ok = codec_bmp(&out, rgb.data(), w, h);
  return {ok, std::vector<unsigned char>(out.data, out.data + out.len)};
}

void expect_same(const encoded &a, const encoded &b, const std::string &what) {
  ASSERT_EQ(a.ok, b.ok) << what;
  ASSERT_EQ(a.bytes.size(), b.bytes.size()) << what;
  ASSERT_EQ(first_difference(a.bytes, b.bytes), "") << what;
}

// Both row kernels (SSE2 and, where the CPU has it, AVX2) against the reference.
void expect_reference(const std::vector<unsigned char> &rgba, int w, int h,
                      const std::string &what) {
  const encoded want = reference(rgba, w, h);
  for (cpu_path p : paths_here({CPU_SSE2, CPU_AVX2}))
    expect_same(ours(rgba, w, h, p), want, what + " " + cpu_path_name(p));
}

// The expected flattening, in exact integer arithmetic.
int flat(int c, int a) { return (c * a + 255 * (255 - a) + 127) / 255; }

TEST(Flatten, EveryColourAndAlphaOnEachPath) {
  const std::vector<unsigned char> px = every_colour_alpha();
  std::vector<unsigned char> whole(65536 * 3), single(65536 * 3), fives(65536 * 3);
  flatten_rgb(whole.data(), px.data(), 65536);  // the vector path, bar the last few
  for (int i = 0; i < 65536; ++i)                 // the scalar tail alone
    flatten_rgb(&single[size_t(i) * 3], &px[size_t(i) * 4], 1);
  for (int i = 0; i < 65536; i += 5)  // four by the vector path and one by the tail
    flatten_rgb(&fives[size_t(i) * 3], &px[size_t(i) * 4], std::min(5, 65536 - i));
  for (int i = 0; i < 65536; ++i)
    for (int k = 0; k < 3; ++k) {
      const int want = flat(px[size_t(i) * 4 + k], i & 255);
      ASSERT_EQ(whole[size_t(i) * 3 + k], want) << "vector path, pixel " << i << " channel " << k;
      ASSERT_EQ(single[size_t(i) * 3 + k], want) << "scalar tail, pixel " << i << " channel " << k;
      ASSERT_EQ(fives[size_t(i) * 3 + k], want) << "groups of five, pixel " << i << " channel " << k;
    }
}

// 256 x 256 goes wholly through the writer's vector paths, 1 x 65536 through
// its per-pixel tail; the file's bytes show every flattened value.
TEST(BmpEncode, EveryColourAndAlphaOnEachPath) {
  const std::vector<unsigned char> px = every_colour_alpha();
  expect_reference(px, 256, 256, "256x256");
  expect_reference(px, 1, 65536, "1x65536");
}

TEST(BmpEncode, MatchesReferenceAcrossSizesAndContents) {
  // Widths of every row padding (0 to 3 bytes) and of every tail after the
  // 4- and 8-pixel groups.
  const int sizes[][2] = {{1, 1},  {2, 1},  {3, 1},   {4, 1},   {5, 2},   {6, 3},  {7, 4},
                          {8, 2},  {11, 3}, {1, 9},   {9, 1},   {15, 17}, {17, 15}, {16, 16},
                          {33, 1}, {1, 33}};
  for (auto s : sizes)
    for (int kind = 0; kind < kContents; ++kind) {
      const auto px = codec_image(s[0], s[1], kind);
      expect_reference(px, s[0], s[1],
                       std::to_string(s[0]) + "x" + std::to_string(s[1]) + " " + content_name(kind));
    }
  const auto big = codec_image(1001, 700, TRANSLUCENT);
  expect_reference(big, 1001, 700, "1001x700");
}

// A side of 0 is a header alone, as the reference writes it; a negative side
// is refused.
TEST(BmpEncode, EmptyAndNegativeSides) {
  const std::vector<unsigned char> px(16, 255);
  const int sizes[][2] = {{0, 0}, {0, 3}, {3, 0}};
  for (auto s : sizes) {
    expect_reference(px, s[0], s[1], std::to_string(s[0]) + "x" + std::to_string(s[1]));
    EXPECT_EQ(ours(px, s[0], s[1], CPU_SSE2).bytes.size(), 54u);
  }
  membuf out;
  EXPECT_EQ(bmp_encode(&out, px.data(), -1, 2), 0);
  EXPECT_EQ(bmp_encode(&out, px.data(), 2, -1), 0);
}

}  // namespace
