// The blur: its weights, and every fast path against the plain reference.
#include <gtest/gtest.h>

#include <random>

#include "cpu_paths.h"
#include "support.h"

namespace {

TEST(Blur, Weights) {
  // Weights follow exp(-(x / blur)^2), scaled to sum to 1. For blur 1 the neighbours are e^-1,
  // about 0.368, of the centre: 0.2119 / 0.5761.
  struct { int blur; std::vector<float> want; } cases[] = {
      {1, {0.211942f, 0.576117f, 0.211942f}},
      {2, {0.111703f, 0.236476f, 0.303641f, 0.236476f, 0.111703f}},
  };
  for (auto &k : cases) {
    std::vector<float> w(k.want.size());
    // This must hold before the call below, which fills 2 * radius + 1 floats in a buffer sized
    // from the expected values.
    ASSERT_EQ(2 * blur_radius(k.blur) + 1, int(w.size()));
    blur_weights(w.data(), k.blur);
    for (size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], k.want[i], 1e-6) << k.blur << " " << i;
  }
  std::vector<float> w(513);
  // The radius stops at 256 although the blur is 300, hence 513 weights. The curve still uses 300,
  // so the outermost weight is exp(-(256 / 300)^2), about 0.483 of the centre, and the ends are
  // cut off well above zero.
  EXPECT_EQ(blur_radius(300), 256);
  blur_weights(w.data(), 300);
  EXPECT_NEAR(w[0], 0.00117f, 0.00001f);
  EXPECT_NEAR(w[256], 0.00243f, 0.00001f);
  EXPECT_NEAR(w[0] / w[256], 0.483f, 0.001f);
}

// A layer like the shadow's: one colour, random alpha inside a silhouette.
void random_layer(image *img, int w, int h, std::mt19937 &rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  // Integer division makes the margins vanish on small sides: a width of 90 gives columns 18 to
  // 77, and a width of 1 keeps its only column. The silhouette is never empty.
  const int x0 = w / 5, x1 = w - w / 7, y0 = h / 6, y1 = h - h / 5;
  const unsigned char r = (unsigned char)byte(rng), g = (unsigned char)byte(rng),
                      b = (unsigned char)byte(rng);
  make_image(img, w, h, [&](int x, int y) -> rgba {
    if (x < x0 || x >= x1 || y < y0 || y >= y1) return {0, 0, 0, 0};
    return {r, g, b, (unsigned char)byte(rng)};
  });
}

void expect_paths_match(int w, int h, int blur, std::mt19937 &rng) {
  image ref;
  random_layer(&ref, w, h, rng);
  const size_t bytes = size_t(ref.bytes());
  // The blur works in place, so the input is saved before the reference overwrites it. Each path
  // then starts from these same bytes.
  std::vector<unsigned char> original(ref.pixels, ref.pixels + bytes);
  ASSERT_EQ(blur_layer_scalar(&ref, blur), 1);
  for (cpu_path p : paths_here()) {
    image got;
    alloc_canvas(&got, w, h);
    std::memcpy(got.pixels, original.data(), bytes);
    ASSERT_EQ(blur_layer_with(&got, blur, p), 1);
    size_t diff = 0;
    for (size_t i = 0; i < bytes; ++i) diff += got.pixels[i] != ref.pixels[i];
    ASSERT_EQ(diff, 0u) << "path " << cpu_path_name(p) << " " << w << "x" << h << " blur " << blur;

    // With a covered rectangle, every pixel outside it is still exact.
    std::uniform_int_distribution<int> cx(0, w - 1), cy(0, h - 1);
    rect under;
    under.x = cx(rng);
    under.y = cy(rng);
    // The upper limit keeps the rectangle inside the layer and the lower one keeps it from being
    // empty: with w = 10 and x = 7 the width is 1 to 3.
    under.w = std::uniform_int_distribution<int>(1, w - under.x)(rng);
    under.h = std::uniform_int_distribution<int>(1, h - under.y)(rng);
    // The previous blur left its result in got, so the input is restored first.
    std::memcpy(got.pixels, original.data(), bytes);
    ASSERT_EQ(blur_layer_with(&got, blur, p, &under), 1);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Pixels under the rectangle are not compared, since a path may leave them different from
        // the reference.
        if (x >= under.x && x < under.x + under.w && y >= under.y && y < under.y + under.h) continue;
        ASSERT_EQ(pixel(got, x, y), pixel(ref, x, y))
            << "path " << cpu_path_name(p) << " covered " << under.x << "," << under.y << " " << under.w << "x"
            << under.h << " at " << x << "," << y << " blur " << blur;
      }
  }
}

TEST(Blur, FastPathsEqualTheReference) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> side(1, 90);
  // The last three blurs lie around the radius limit of 256, where the kernel reaches far past
  // both edges of a layer at most 90 wide.
  for (int blur : {1, 2, 3, 7, 40, 256, 257, 300})
    for (int i = 0; i < 3; ++i) expect_paths_match(side(rng), side(rng), blur, rng);
  for (int blur : {1, 5, 40}) {
    expect_paths_match(1, 37, blur, rng);
    expect_paths_match(41, 1, blur, rng);
    expect_paths_match(1, 1, blur, rng);
  }
}

// A fused multiply-add or a reordered sum changes about one byte in 100,000:
// only a large layer shows it.
TEST(Blur, FastPathsEqualTheReferenceOnLargeLayers) {
  std::mt19937 rng(777);
  // This layer has 640 * 610 * 4 = 1,561,600 bytes, so at that rate about 15 would differ.
  expect_paths_match(640, 610, 5, rng);
  expect_paths_match(603, 640, 20, rng);
}

TEST(Blur, UniformLayerStaysUniformAndAPointSpreadsToASquare) {
  image flat;
  make_image(&flat, 9, 7, [](int, int) -> rgba { return {10, 200, 30, 128}; });
  // Near an edge part of the kernel falls outside the layer. If that part counted as transparent,
  // the border would fade and the comparison would fail.
  ASSERT_EQ(blur_layer(&flat, 4), 1);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x) EXPECT_EQ(pixel(flat, x, y), (rgba{10, 200, 30, 128}));

  image dot;
  make_image(&dot, 21, 21, [](int x, int y) -> rgba {
    return x == 10 && y == 10 ? rgba{255, 255, 255, 255} : rgba{0, 0, 0, 0};
  });
  ASSERT_EQ(blur_layer(&dot, 3), 1);
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 21; ++x) {
      // The radius is 3, so the point reaches columns and rows 7 to 13. Even a corner, with about
      // 0.0765 * 0.0765 of 255, gets some 1.5 of alpha and stays above 0.
      const bool near = std::abs(x - 10) <= 3 && std::abs(y - 10) <= 3;
      if (near) {
        EXPECT_GT(pixel(dot, x, y)[3], 0) << x << "," << y;
      } else {
        EXPECT_EQ(pixel(dot, x, y), (rgba{0, 0, 0, 0})) << x << "," << y;
      }
    }
}

}  // namespace
