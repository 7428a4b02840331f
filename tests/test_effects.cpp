// The five effects, end to end: files in, decoded bytes and messages out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <random>

#include "rimora.h"
#include "support.h"

namespace {

// Runs an effect that must succeed and decodes its output.
#define EXPECT_RESULT(call, out_path, result)     \
  do {                                            \
    ASSERT_EQ((call), 1) << last_error();         \
    EXPECT_EQ(last_error(), "");                  \
    decode((out_path), (result));                 \
  } while (0)

// Draws the f_image pattern at w x h, saves it under the given name and hands back the path. The
// pixels are dropped on return, so a test that compares against its source has to build the image
// itself and call write_fixture.
std::string f_fixture(const char *name, int w, int h) {
  image img;
  f_image(&img, w, h);
  return write_fixture(name, img);
}

// ---- Solid border and padding ------------------------------------------------

TEST(Solid, ImageSitsInsideAnOpaqueBorder) {
  image src;
  f_image(&src, 12, 9);
  const std::string in = write_fixture("solid-in.png", src);
  const std::string out = tmp_path("solid-out.png");
  image res;
  EXPECT_RESULT(rimora_solid(in.c_str(), out.c_str(), 3, 255, 128, 0), out, &res);
  ASSERT_EQ(res.width, 18);
  ASSERT_EQ(res.height, 15);
  for (int y = 0; y < 15; ++y)
    for (int x = 0; x < 18; ++x) {
      // A 12x9 image with margin 3 fills columns 3 to 14 and rows 3 to 11 of the 18x15 result.
      const bool inside = x >= 3 && x < 15 && y >= 3 && y < 12;
      // The parentheses around the conditional are required: the commas inside rgba{...} would
      // otherwise split it into extra macro arguments.
      ASSERT_EQ(pixel(res, x, y), (inside ? pixel(src, x - 3, y - 3) : rgba{255, 128, 0, 255}))
          << x << "," << y;
    }
}

TEST(Solid, Cases) {
  image one;
  make_image(&one, 1, 1, [](int, int) -> rgba { return {1, 2, 3, 4}; });
  const std::string in = write_fixture("one.png", one);
  const std::string out = tmp_path("one-out.png");
  image res;
  // 1x1 with margin 2: centre is the input, the other 24 the colour, taken modulo 256.
  EXPECT_RESULT(rimora_solid(in.c_str(), out.c_str(), 2, 256, -1, 511), out, &res);
  ASSERT_EQ(res.width, 5);
  ASSERT_EQ(res.height, 5);
  // The colour arguments 256, -1 and 511 wrap to 0, 255 and 255, and the border is opaque even
  // though the centre keeps its alpha of 4.
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x)
      EXPECT_EQ(pixel(res, x, y), ((x == 2 && y == 2) ? rgba{1, 2, 3, 4} : rgba{0, 255, 255, 255}));

  // Margin 0 keeps the decoded pixels, alpha included.
  EXPECT_RESULT(rimora_padding(in.c_str(), out.c_str(), 0, 9, 9, 9), out, &res);
  ASSERT_EQ(res.width, 1);
  EXPECT_EQ(pixel(res, 0, 0), (rgba{1, 2, 3, 4}));

  // JPEG/BMP flatten the transparent image onto white, not onto the margin colour.
  const std::string bmp = tmp_path("one-out.bmp");
  // At alpha 4 over white each channel comes to about 255 * 251 / 255 plus a few hundredths, so 1,
  // 2 and 3 all turn into 251. Flattening onto the black margin colour would give values near 0
  // instead.
  EXPECT_RESULT(rimora_solid(in.c_str(), bmp.c_str(), 1, 0, 0, 0), bmp, &res);
  EXPECT_EQ(pixel(res, 1, 1), (rgba{251, 251, 251, 255}));
  EXPECT_EQ(pixel(res, 0, 0), (rgba{0, 0, 0, 255}));
}

// Compares whole files rather than decoded pixels, so for each of the three formats the two entry
// points must agree on encoder settings as well as on the picture.
TEST(Solid, PaddingWritesTheSameBytes) {
  const std::string in = f_fixture("same-in.png", 20, 11);
  for (const char *ext : {".png", ".jpg", ".bmp"}) {
    const std::string a = tmp_path(std::string("same-solid") + ext);
    const std::string b = tmp_path(std::string("same-pad") + ext);
    ASSERT_EQ(rimora_solid(in.c_str(), a.c_str(), 4, 10, 20, 30), 1);
    ASSERT_EQ(rimora_padding(in.c_str(), b.c_str(), 4, 10, 20, 30), 1);
    EXPECT_EQ(file_bytes(a), file_bytes(b)) << ext;
  }
}

// JPEG is lossy, so colours are checked against loose bounds. Point (1,1) lies in the green
// margin, and (46,46) is source pixel (38,38) after the shift by 8, close to the far corner of the
// image.
TEST(Solid, JpegKeepsTheLayout) {
  const std::string in = f_fixture("jpg-in.png", 40, 40);
  const std::string out = tmp_path("jpg-out.jpg");
  image res;
  EXPECT_RESULT(rimora_solid(in.c_str(), out.c_str(), 8, 0, 255, 0), out, &res);
  ASSERT_EQ(res.width, 56);
  const rgba corner = pixel(res, 1, 1), blue = pixel(res, 8 + 38, 8 + 38);
  EXPECT_LT(corner[0], 20);
  EXPECT_GT(corner[1], 235);
  EXPECT_GT(blue[2], 180);
  EXPECT_LT(blue[0], 60);
}

// The expected sizes do not fit in 32 bits: 3 + 2 * 2147483647 is 4294967297. The size must
// therefore be worked out in a wider type, or a wrapped value could slip under the limit. At 20000
// nothing overflows and the encoder limit alone refuses 40003x40002.
TEST(Solid, HugeMarginsFailCleanly) {
  const std::string in = f_fixture("huge-in.png", 3, 2);
  const std::string out = tmp_path("huge.png");
  struct { int m; const char *err; } cases[] = {
      {INT_MAX, "image too large for PNG: 4294967297x4294967296"},
      {1 << 30, "image too large for PNG: 2147483651x2147483650"},
      {20000, "image too large for PNG: 40003x40002"},
  };
  for (auto &k : cases) {
    EXPECT_EQ(rimora_solid(in.c_str(), out.c_str(), k.m, 1, 2, 3), 0);
    EXPECT_EQ(last_error(), "failed to write '" + out + "': " + k.err);
  }
  // A refused save must not create the output, not even as an empty file.
  EXPECT_NE(access(out.c_str(), F_OK), 0);
  const std::string jpg = tmp_path("huge.jpg");
  // 3 + 2 * 32767 is 65537 and 2 + 65534 is 65536; the .jpg name brings in the JPEG limit and its
  // own message.
  EXPECT_EQ(rimora_padding(in.c_str(), jpg.c_str(), 32767, 1, 2, 3), 0);
  EXPECT_EQ(last_error(), "failed to write '" + jpg + "': image too large for JPEG: 65537x65536");
}

// With one path for both roles, the input must be completely read before the output replaces it,
// and a save that fails must not have touched the file yet.
TEST(Solid, OutputMayBeTheInput) {
  const std::string path = f_fixture("self.png", 6, 4);
  ASSERT_EQ(rimora_solid(path.c_str(), path.c_str(), 1, 0, 0, 0), 1) << last_error();
  image res;
  decode(path, &res);
  EXPECT_EQ(res.width, 8);
  // A refused save leaves the input as it was.
  const auto before = file_bytes(path);
  // These are PNG bytes under a .jpg name. The margin of 40000 asks for 80008x80006, as the file
  // is already 8x6 after the first call.
  const std::string same_jpg = tmp_path("self.jpg");
  put_file(same_jpg, before);
  EXPECT_EQ(rimora_solid(same_jpg.c_str(), same_jpg.c_str(), 40000, 0, 0, 0), 0);
  EXPECT_EQ(file_bytes(same_jpg), before);
}

// ---- Per-side border ---------------------------------------------------------

TEST(Sides, Layout) {
  image src;
  f_image(&src, 10, 10);
  const std::string in = write_fixture("sides-in.png", src);
  const std::string out = tmp_path("sides-out.png");
  image res;
  // The four widths go top, right, bottom, left. Here that is 4 + 10 + 2 = 16 columns and 1 + 10 +
  // 3 = 14 rows, with the image starting at (4,1). Four different widths make any swapped pair
  // show.
  EXPECT_RESULT(rimora_sides(in.c_str(), out.c_str(), 1, 2, 3, 4, 5, 6, 7), out, &res);
  ASSERT_EQ(res.width, 16);
  ASSERT_EQ(res.height, 14);
  for (int y = 0; y < 14; ++y)
    for (int x = 0; x < 16; ++x) {
      const bool inside = x >= 4 && x < 14 && y >= 1 && y < 11;
      ASSERT_EQ(pixel(res, x, y), (inside ? pixel(src, x - 4, y - 1) : rgba{5, 6, 7, 255}));
    }
  EXPECT_RESULT(rimora_sides(in.c_str(), out.c_str(), 0, 0, 0, 0, 5, 6, 7), out, &res);
  EXPECT_EQ(res.width, 10);
  // 400 is 10 * 10 pixels of 4 bytes; comparing in one go relies on rows being stored without
  // gaps.
  EXPECT_EQ(0, std::memcmp(res.pixels, src.pixels, 400));
}

TEST(Sides, CanvasLimits) {
  // One grey channel of value 40, which the decoder widens to 40, 40, 40 with alpha 255.
  const std::string wide = write_png_raw("sides-wide.png", 32768, 1, 1,
                                         std::vector<unsigned char>(32768, 40));
  const std::string one = f_fixture("sides-one.png", 1, 1);
  const std::string out = tmp_path("sides-lim.png");
  image res;
  // 16384 + 32768 + 16384 is exactly 65536, the longest side accepted; the first case below adds
  // one column and is refused.
  EXPECT_RESULT(rimora_sides(wide.c_str(), out.c_str(), 0, 16384, 0, 16384, 1, 2, 3), out, &res);
  ASSERT_EQ(res.width, 65536);
  EXPECT_EQ(pixel(res, 0, 0), (rgba{1, 2, 3, 255}));
  EXPECT_EQ(pixel(res, 16384, 0), (rgba{40, 40, 40, 255}));
  EXPECT_EQ(pixel(res, 65535, 0), (rgba{1, 2, 3, 255}));

  // The sizes in these messages are 32-bit and may wrap: 1 + 2 * INT_MAX prints as -1, and 1 +
  // INT_MAX as -2147483648. The refusal has to hold for such sums too, and the wrapped text is
  // part of what is pinned.
  struct { const char *in; int t, r, b, l; const char *err; } cases[] = {
      {wide.c_str(), 0, 16385, 0, 16384, "resulting canvas too large: 65537x1"},
      {one.c_str(), 65536, 0, 0, 0, "resulting canvas too large: 1x65537"},
      {one.c_str(), 0, INT_MAX, 0, INT_MAX, "resulting canvas too large: -1x1"},
      {one.c_str(), INT_MAX, 0, 0, 0, "resulting canvas too large: 1x-2147483648"},
  };
  for (auto &k : cases) {
    EXPECT_EQ(rimora_sides(k.in, out.c_str(), k.t, k.r, k.b, k.l, 0, 0, 0), 0);
    EXPECT_EQ(last_error(), k.err);
  }
  // Inside the side limit but beyond what PNG can encode: refused before the fill.
  EXPECT_EQ(rimora_sides(one.c_str(), out.c_str(), 65535, 65535, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(last_error(), "failed to write '" + out + "': image too large for PNG: 65536x65536");
}

// ---- Rounded corners ---------------------------------------------------------

// The alpha of the top-left R x R square, row by row, after rounding an
// opaque (or uniformly `alpha`) w x h image.
std::vector<int> corner_alphas(int w, int h, int radius, int alpha, int R) {
  image src;
  make_image(&src, w, h, [alpha](int, int) -> rgba { return {50, 60, 70, (unsigned char)alpha}; });
  const std::string in = write_fixture("round-in.png", src);
  const std::string out = tmp_path("round-out.png");
  image res;
  EXPECT_EQ(rimora_rounded(in.c_str(), out.c_str(), radius), 1) << last_error();
  decode(out, &res);
  std::vector<int> a;
  // Rows are the outer loop, so for R = 3 the list reads (0,0), (1,0), (2,0), then the next row,
  // as the expected tables below are laid out.
  for (int i = 0; i < R; ++i)
    for (int j = 0; j < R; ++j) a.push_back(pixel(res, j, i)[3]);
  return a;
}

TEST(Rounded, CornerAlphas) {
  // The radius is capped at half the shorter side: 50 on a 2x2 image acts as 1, so each pixel is a
  // corner of 202, and 9 on a 10x6 image acts as 3 and repeats that row's values. Existing alpha
  // is scaled by the coverage and rounded: with alpha 100, 149 becomes 149 * 100 / 255 = 58 and
  // 242 becomes 95.
  struct { int w, h, radius, alpha, R; std::vector<int> want; } cases[] = {
      {20, 20, 1, 255, 1, {202}},
      {20, 20, 2, 255, 2, {97, 234, 234, 255}},
      {20, 20, 3, 255, 3, {0, 149, 242, 149, 255, 255, 242, 255, 255}},
      {20, 20, 3, 100, 3, {0, 58, 95, 58, 100, 100, 95, 100, 100}},
      {2, 2, 50, 255, 2, {202, 202, 202, 202}},
      {10, 6, 9, 255, 3, {0, 149, 242, 149, 255, 255, 242, 255, 255}},
  };
  for (auto &k : cases)
    EXPECT_EQ(corner_alphas(k.w, k.h, k.radius, k.alpha, k.R), k.want)
        << k.w << "x" << k.h << " radius " << k.radius;
}

// Radius 100 on a 7x7 image is capped at 3, which leaves row 3 and column 3 between the corner
// squares uncut.
TEST(Rounded, FourCornersMirroredColoursKept) {
  image src;
  f_image(&src, 7, 7);
  const std::string in = write_fixture("round7.png", src);
  const std::string out = tmp_path("round7-out.png");
  image res;
  EXPECT_RESULT(rimora_rounded(in.c_str(), out.c_str(), 100), out, &res);
  const int a[3][3] = {{0, 149, 242}, {149, 255, 255}, {242, 255, 255}};
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 7; ++x) {
      // Folds all four corners onto the top-left table: column 6 reads entry 0 and column 4 reads
      // entry 2. The centre line folds to 3, which is outside the table, so the middle test must
      // come before the lookup.
      const int i = y < 3 ? y : 6 - y, j = x < 3 ? x : 6 - x;
      const bool middle = x == 3 || y == 3;
      rgba want = pixel(src, x, y);
      // Only the alpha is replaced; the colours under cut pixels must survive, even where the
      // alpha is 0.
      if (!middle) want[3] = (unsigned char)a[i][j];
      ASSERT_EQ(pixel(res, x, y), want) << x << "," << y;
    }
}

TEST(Rounded, NothingToCutAndJpegCornersWhite) {
  image src;
  f_image(&src, 1, 9);
  const std::string thin = write_fixture("thin.png", src);
  const std::string out = tmp_path("thin-out.png");
  image res;
  // Half of a width of 1 is 0, so no radius is left and the pixels must come back unchanged.
  EXPECT_RESULT(rimora_rounded(thin.c_str(), out.c_str(), 5), out, &res);
  ASSERT_EQ(res.height, 9);
  EXPECT_EQ(0, std::memcmp(res.pixels, src.pixels, 9 * 4));

  const std::string in = f_fixture("round-j.png", 32, 32);
  const std::string jpg = tmp_path("round.jpg");
  EXPECT_RESULT(rimora_rounded(in.c_str(), jpg.c_str(), 10), jpg, &res);
  // The cut corners are flattened onto white in a JPEG; 245 rather than 255 leaves room for
  // compression loss.
  for (const auto &p : {pixel(res, 0, 0), pixel(res, 31, 0), pixel(res, 0, 31), pixel(res, 31, 31)})
    for (int c = 0; c < 3; ++c) EXPECT_GT(p[c], 245);
}

// ---- Drop shadow -------------------------------------------------------------

std::vector<rgba> all_pixels(const image &img) {
  std::vector<rgba> v;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) v.push_back(pixel(img, x, y));
  return v;
}

// Blur 1 around a 1x1 image gives a 3x3 canvas, but the image and its silhouette both sit at the
// origin: the blur margin is added on the right and bottom only. The alpha spreads to 43 beside
// and below the pixel and 11 on the diagonal, and the image itself covers the shadow.
TEST(Shadow, ExactBytes) {
  image white, pair;
  make_image(&white, 1, 1, [](int, int) -> rgba { return {255, 255, 255, 255}; });
  make_image(&pair, 2, 1, [](int x, int) -> rgba {
    return x == 0 ? rgba{1, 2, 3, 255} : rgba{4, 5, 6, 128};
  });
  const std::string w = write_fixture("sh-white.png", white);
  const std::string p = write_fixture("sh-pair.png", pair);
  const std::string out = tmp_path("sh-out.png");
  const rgba Z{0, 0, 0, 0};
  image res;
  EXPECT_RESULT(rimora_shadow(w.c_str(), out.c_str(), 0, 0, 1, 0, 0, 0), out, &res);
  ASSERT_EQ(res.width, 3);
  ASSERT_EQ(res.height, 3);
  EXPECT_EQ(all_pixels(res), (std::vector<rgba>{{255, 255, 255, 255}, {0, 0, 0, 43}, Z,
                                                {0, 0, 0, 43}, {0, 0, 0, 11}, Z, Z, Z, Z}));
  // Offset (-1, 1) on a 2x1 image gives a 3x2 canvas. The negative dx moves the image one column
  // right, the positive dy moves the shadow one row down, and the shadow takes its alpha per pixel
  // from the image, hence 255 and 128.
  EXPECT_RESULT(rimora_shadow(p.c_str(), out.c_str(), -1, 1, 0, 9, 8, 7), out, &res);
  ASSERT_EQ(res.width, 3);
  ASSERT_EQ(res.height, 2);
  EXPECT_EQ(all_pixels(res), (std::vector<rgba>{Z, {1, 2, 3, 255}, {4, 5, 6, 128},
                                                {9, 8, 7, 255}, {9, 8, 7, 128}, Z}));
}

TEST(Shadow, HardShadowLayouts) {
  image sq;
  make_image(&sq, 10, 10, [](int x, int y) -> rgba {
    return {(unsigned char)(x * 20), (unsigned char)(y * 20), 99, 255};
  });
  const std::string in = write_fixture("sq.png", sq);
  const std::string out = tmp_path("sq-out.png");
  for (int off : {5, -5}) {
    image res;
    EXPECT_RESULT(rimora_shadow(in.c_str(), out.c_str(), off, off, 0, 1, 2, 3), out, &res);
    ASSERT_EQ(res.width, 15);
    // A positive offset moves the shadow away from the origin, a negative one moves the image
    // instead, so neither gets a negative coordinate.
    const int img0 = off > 0 ? 0 : 5, sh0 = off > 0 ? 5 : 0;
    for (int y = 0; y < 15; ++y)
      for (int x = 0; x < 15; ++x) {
        rgba want{0, 0, 0, 0};
        if (x >= sh0 && x < sh0 + 10 && y >= sh0 && y < sh0 + 10) want = {1, 2, 3, 255};
        // The image is tested after the shadow because it lies on top: in the 5x5 overlap its
        // pixels win.
        if (x >= img0 && x < img0 + 10 && y >= img0 && y < img0 + 10)
          want = pixel(sq, x - img0, y - img0);
        ASSERT_EQ(pixel(res, x, y), want) << off << ": " << x << "," << y;
      }
  }
  image res;
  EXPECT_RESULT(rimora_shadow(in.c_str(), out.c_str(), 0, 0, 0, 1, 2, 3), out, &res);
  // Without offset or blur the opaque image hides its shadow entirely and the canvas does not
  // grow.
  EXPECT_EQ(all_pixels(res), all_pixels(sq));
}

TEST(Shadow, BlurredRimStaysInsideTheMargin) {
  const std::string in = f_fixture("rim.png", 12, 8);
  const std::string out = tmp_path("rim-out.png");
  image res;
  EXPECT_RESULT(rimora_shadow(in.c_str(), out.c_str(), 0, 0, 3, 255, 255, 255), out, &res);
  ASSERT_EQ(res.width, 18);
  ASSERT_EQ(res.height, 14);
  for (int y = 0; y < 14; ++y)
    for (int x = 0; x < 18; ++x) {
      const rgba p = pixel(res, x, y);
      // The silhouette starts at the origin and the blur reaches 3 pixels, so ink ends at column
      // 12 + 3 - 1 = 14 and row 8 + 3 - 1 = 10. What remains of the 18x14 canvas stays fully zero.
      if (x >= 15 || y >= 11) {
        EXPECT_EQ(p, (rgba{0, 0, 0, 0})) << x << "," << y;
      }
      if (x == 12 && y < 8) {  // just right of the image: a white shadow greys as it fades
        EXPECT_GT(p[3], 0);
        EXPECT_LT(p[3], 255);
        // The blur averages the colour channels as well as the alpha, so the zeroed surroundings
        // darken white shadow pixels near the edge.
        EXPECT_LT(p[0], 255);
      }
    }
}

TEST(Shadow, CanvasLimits) {
  const std::string wide = write_png_raw("sh-wide.png", 32768, 100, 1,
                                         std::vector<unsigned char>(32768 * 100, 1));
  const std::string out = tmp_path("sh-lim.png");
  // The shadow canvas may be 32768 on a side, half of what the per-side border allows. Blur
  // INT_MAX is the telling case: 2 * INT_MAX wraps to -2 and the message shows 32766x98, which
  // looks acceptable, so the check cannot rest on the wrapped numbers.
  struct { int dx, dy, b; const char *err; } cases[] = {
      {0, 0, 1, "shadow canvas too large: 32770x102"},
      {1, 0, 0, "shadow canvas too large: 32769x100"},
      {INT_MIN, 0, 0, "shadow canvas too large: -2147450880x100"},
      {0, 0, INT_MAX, "shadow canvas too large: 32766x98"},
  };
  for (auto &k : cases) {
    EXPECT_EQ(rimora_shadow(wide.c_str(), out.c_str(), k.dx, k.dy, k.b, 0, 0, 0), 0);
    EXPECT_EQ(last_error(), k.err);
  }
  EXPECT_EQ(rimora_shadow(wide.c_str(), out.c_str(), 0, 5, 0, 0, 0, 0), 1) << last_error();
  const std::string jpg = tmp_path("sh-lim.jpg");
  const std::string small = f_fixture("sh-small.png", 4, 4);
  // 4 + 2 * 16382 is 32768, which the shadow limit still admits; the refusal then comes from the
  // JPEG writer.
  EXPECT_EQ(rimora_shadow(small.c_str(), jpg.c_str(), 0, 0, 16382, 0, 0, 0), 0);
  EXPECT_EQ(last_error(), "failed to write '" + jpg + "': image too large for JPEG: 32768x32768");
}

// The shadow as first designed: a separate silhouette layer, blurred whole by
// the plain reference, copied onto a zeroed canvas, the image copied over it.
void literal_shadow(const image &img, int dx, int dy, int b, rgba colour, image *canvas) {
  const int W = img.width + std::abs(dx) + 2 * b, H = img.height + std::abs(dy) + 2 * b;
  image layer;
  alloc_canvas(canvas, W, H);
  alloc_canvas(&layer, W, H);
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      // Only positive offsets shift the silhouette; negative ones shift the image in the final
      // copy. The row is widened to 64 bits before the multiplication.
      unsigned char *d = layer.pixels + ((int64_t(y) + std::max(dy, 0)) * W + x + std::max(dx, 0)) * 4;
      d[0] = colour[0], d[1] = colour[1], d[2] = colour[2], d[3] = pixel(img, x, y)[3];
    }
  if (b > 0) {
    // A failed ASSERT leaves only this helper, which must return void for it to compile; the
    // calling test carries on with its comparison.
    ASSERT_EQ(blur_layer_scalar(&layer, b), 1);
  }
  std::memcpy(canvas->pixels, layer.pixels, size_t(layer.bytes()));
  copy_into(canvas, &img, std::max(-dx, 0), std::max(-dy, 0));
}

// Checks the library's shadow byte for byte against literal_shadow. The cases mix offset signs
// with blurs far larger than the image, such as 300 on 21x13, and the fixed seed makes a failing
// case repeatable.
TEST(Shadow, EqualsTheLiteralDesign) {
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> byte(0, 255);
  struct { int w, h, dx, dy, b; } cases[] = {
      {40, 30, 0, 0, 3},  {37, 45, 6, -4, 1}, {50, 20, -9, -7, 20}, {64, 64, 12, 12, 7},
      {9, 70, -3, 25, 40}, {21, 13, 2, 2, 300}, {1, 1, 0, 0, 2},    {120, 90, -15, 8, 11},
  };
  for (auto &k : cases) {
    image img;
    make_image(&img, k.w, k.h, [&](int, int) -> rgba {
      return {(unsigned char)byte(rng), (unsigned char)byte(rng), (unsigned char)byte(rng),
              (unsigned char)byte(rng)};
    });
    // The fourth byte is a filler: the shadow's alpha comes from the image.
    const rgba colour{(unsigned char)byte(rng), (unsigned char)byte(rng), (unsigned char)byte(rng), 0};
    const std::string in = write_fixture("lit-in.png", img);
    const std::string out = tmp_path("lit-out.png");
    image want, got;
    literal_shadow(img, k.dx, k.dy, k.b, colour, &want);
    EXPECT_RESULT(rimora_shadow(in.c_str(), out.c_str(), k.dx, k.dy, k.b, colour[0], colour[1],
                                colour[2]),
                  out, &got);
    // Both sizes must match before memcmp, which reads want.bytes() bytes from each buffer.
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    EXPECT_EQ(0, std::memcmp(got.pixels, want.pixels, size_t(want.bytes())))
        << k.w << "x" << k.h << " " << k.dx << "," << k.dy << " blur " << k.b;
  }
}

// Written as BMP, which is lossless, so exact white can be asserted. The canvas is 6x6: (0,0) is
// covered by the image alone and (5,5) by the shadow alone, which is as transparent as the image
// and must show no red.
TEST(Shadow, JpegFlattensTransparentPixelsOntoWhite) {
  image half;
  make_image(&half, 4, 4, [](int, int) -> rgba { return {0, 0, 0, 0}; });
  const std::string in = write_fixture("sh-clear.png", half);
  const std::string out = tmp_path("sh-clear.bmp");
  image res;
  EXPECT_RESULT(rimora_shadow(in.c_str(), out.c_str(), 2, 2, 0, 255, 0, 0), out, &res);
  EXPECT_EQ(pixel(res, 0, 0), (rgba{255, 255, 255, 255}));
  EXPECT_EQ(pixel(res, 5, 5), (rgba{255, 255, 255, 255}));
}

}  // namespace
