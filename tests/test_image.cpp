// Loading, canvases, routes, the writers' limits and saving.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "rimora.h"
#include "support.h"

namespace {

// Pins exact results for the image steps: flattening alpha, choosing a format from a path,
// loading, filling canvases and saving. Several tests write a small fixture to a temporary path
// and read it back, so a writer and a reader are exercised together. A refused load, check or save
// returns 0 and leaves its text for step_error(). That text is shared state: read it right after
// the call it belongs to, and clear it first where success must show an empty one.
TEST(Flatten, ExactForEveryColourAndAlpha) {
  // One pixel for each (colour, alpha) pair, stored at index c * 256 + a: colour 2 with alpha 3 is
  // pixel 515, so its RGBA bytes start at 2060 and its RGB bytes at 1545.
  std::vector<unsigned char> rgba(65536 * 4), rgb(65536 * 3);
  for (int c = 0; c < 256; ++c)
    for (int a = 0; a < 256; ++a) {
      unsigned char *p = &rgba[(c * 256 + a) * 4];
      p[0] = p[1] = p[2] = (unsigned char)c;
      p[3] = (unsigned char)a;
    }
  flatten_rgb(rgb.data(), rgba.data(), 65536);
  for (int c = 0; c < 256; ++c)
    for (int a = 0; a < 256; ++a) {
      // Over opaque white, rounded to nearest.
      const int want = int(std::floor((c * a + 255.0 * (255 - a)) / 255.0 + 127.0 / 255.0));
      // Adding 127/255 before the floor rounds to nearest, and no tie can occur because 255 is
      // odd. Colour 100 at alpha 254 gives 25655 / 255 = 100.6, which becomes 101.
      for (int k = 0; k < 3; ++k) ASSERT_EQ(rgb[(c * 256 + a) * 3 + k], want) << c << "," << a;
    }
}

TEST(Flatten, Examples) {
  // At colour 0 only the white shows through, 255 - a, so alpha 128 leaves 127. Colour 255 stays
  // 255 at any alpha, and alpha 255 returns the colour itself.
  struct { int c, a, out; } cases[] = {
      {0, 0, 255}, {0, 1, 254}, {0, 128, 127}, {255, 128, 255}, {100, 254, 101}, {200, 255, 200}};
  for (auto k : cases) {
    const unsigned char in[4] = {(unsigned char)k.c, (unsigned char)k.c, (unsigned char)k.c,
                                 (unsigned char)k.a};
    unsigned char out[3];
    flatten_rgb(out, in, 1);
    EXPECT_EQ(out[0], k.out) << k.c << "," << k.a;
  }
}

TEST(Route, ByExtensionIgnoringCase) {
  const bool flat = false, alpha = true;
  // Only the text after the last dot decides: "a.jpg.png" keeps alpha and "x.png.jpeg" does not. A
  // dot in a directory name must not count, and an unknown, empty or absent extension falls to the
  // route that keeps alpha.
  struct { const char *path; bool keeps_alpha; } cases[] = {
      {"a.jpg", flat}, {"a.JPG", flat}, {"a.Jpeg", flat},
      {"a.bmp", flat}, {"a.BMP", flat}, {"a.png", alpha},
      {"a.gif", alpha},  {"a.tga", alpha},  {"a.png.bak", alpha},
      {"a.", alpha},     {"noext", alpha},  {"dir.jpg/name", alpha},
      {"a.jpg.png", alpha}, {"x.png.jpeg", flat}};
  for (auto k : cases) EXPECT_EQ(route_keeps_alpha(route_for(k.path)), k.keeps_alpha) << k.path;
}

TEST(Save, FormatFollowsExtension) {
  image img;
  f_image(&img, 9, 7);
  // The first two bytes identify the format really written. Names with an unknown extension, or
  // none, must come out as PNG, matching the alpha-keeping route.
  struct { const char *name; std::vector<unsigned char> magic; } cases[] = {
      {"e1.JPG", {0xFF, 0xD8}}, {"e2.Jpeg", {0xFF, 0xD8}}, {"e3.BMP", {'B', 'M'}},
      {"e4.gif", {0x89, 'P'}},  {"e5.tga", {0x89, 'P'}},   {"e6.png.bak", {0x89, 'P'}},
      {"e7.", {0x89, 'P'}},     {"e8", {0x89, 'P'}}};
  for (auto &k : cases) {
    const std::string path = write_fixture(k.name, img);
    const auto bytes = file_bytes(path);
    // Must stop the test here, since the next check builds a vector from the first two bytes.
    ASSERT_GE(bytes.size(), 2u) << k.name;
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 2), k.magic) << k.name;
  }
}

TEST(Save, PngRoundTripsAllFourChannels) {
  image img;
  // The largest values are 200, 180 and 242, so nothing wraps in a byte and each pixel has its own
  // alpha. Pixel (0, 0) has alpha 0 over a blue of 7, which shows that colour under full
  // transparency survives.
  make_image(&img, 5, 3, [](int x, int y) -> rgba {
    return {(unsigned char)(x * 50), (unsigned char)(y * 90), 7, (unsigned char)(x * 60 + y)};
  });
  image back;
  decode(write_fixture("rt.png", img), &back);
  ASSERT_EQ(back.width, 5);
  ASSERT_EQ(back.height, 3);
  EXPECT_EQ(0, std::memcmp(back.pixels, img.pixels, 5 * 3 * 4));
}

TEST(Load, ChannelsExpandToRgba) {
  image grey, ga, rgb;
  decode(write_png_raw("grey.png", 2, 1, 1, {10, 200}), &grey);
  EXPECT_EQ(pixel(grey, 0, 0), (rgba{10, 10, 10, 255}));
  EXPECT_EQ(pixel(grey, 1, 0), (rgba{200, 200, 200, 255}));
  // The pixels are expanded to four channels, but this field still reports the count in the
  // source.
  EXPECT_EQ(grey.channels, 1);
  decode(write_png_raw("ga.png", 1, 1, 2, {33, 77}), &ga);
  EXPECT_EQ(pixel(ga, 0, 0), (rgba{33, 33, 33, 77}));
  decode(write_png_raw("rgb.png", 1, 1, 3, {1, 2, 3}), &rgb);
  EXPECT_EQ(pixel(rgb, 0, 0), (rgba{1, 2, 3, 255}));
}

TEST(Load, SideLimitAndMissingFile) {
  image ok, big;
  decode(write_png_raw("32768x1.png", 32768, 1, 1, std::vector<unsigned char>(32768, 5)), &ok);
  EXPECT_EQ(ok.width, 32768);
  const std::string wide = write_png_raw("32769x1.png", 32769, 1, 1,
                                         std::vector<unsigned char>(32769, 5));
  EXPECT_EQ(load_image(wide.c_str(), &big), 0);
  EXPECT_EQ(step_error(), "image too large: 32769x1");
  // A refusal leaves the image without pixels, which also lets `big` be reused for the next
  // failing load.
  EXPECT_EQ(big.pixels, nullptr);

  EXPECT_EQ(load_image("/nonexistent/x.png", &big), 0);
  EXPECT_EQ(step_error(), "cannot decode '/nonexistent/x.png': can't fopen");
}

TEST(Load, ReasonIsNeverStaleOrEmpty) {
  image img;
  ASSERT_EQ(load_image("/nonexistent/x.png", &img), 0);  // leaves "can't fopen" behind
  // A GIF with a header and no frame fails without a reason of its own.
  const std::string gif = tmp_path("empty.gif");
  // The screen is declared as 1x1 with no colour table, and the trailer byte 0x3B follows at once.
  // If the earlier reason were not reset, this load would report "can't fopen".
  put_file(gif, {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B});
  EXPECT_EQ(load_image(gif.c_str(), &img), 0);
  EXPECT_EQ(step_error(), "cannot decode '" + gif + "': unknown error");
  const std::string junk = tmp_path("junk.png");
  put_file(junk, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(load_image(junk.c_str(), &img), 0);
  EXPECT_EQ(step_error(), "cannot decode '" + junk + "': unknown image type");
}

TEST(Canvas, PaddedCanvasAndCopyReplaceAlpha) {
  image src, canvas;
  make_image(&src, 2, 1, [](int, int) -> rgba { return {0, 0, 0, 0}; });
  // Fill colours keep only their low 8 bits: 265 becomes 9, while -1 and 511 both become 255.
  // Clamping would give 255, 0, 255 instead. A padding of 1 on every side turns 2x1 into 4x3.
  padded_canvas(&canvas, &src, 1, 256 + 9, -1, 511);
  ASSERT_NE(canvas.pixels, nullptr);
  EXPECT_EQ(canvas.width, 4);
  EXPECT_EQ(canvas.height, 3);
  // The source is fully transparent, so blending would leave the fill colour in place. Finding
  // zeros inside proves that the copy overwrites all four bytes.
  copy_into(&canvas, &src, 1, 1);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      const bool inside = y == 1 && (x == 1 || x == 2);
      EXPECT_EQ(pixel(canvas, x, y), (inside ? rgba{0, 0, 0, 0} : rgba{9, 255, 255, 255}));
    }
}

TEST(Canvas, FillCoversEveryPixelSmallAndLarge) {
  for (int side : {3, 2049}) {  // 2049 x 2049 x 4 bytes takes the streaming path
    image c;
    ASSERT_EQ(alloc_canvas(&c, side, side + 1), 1);
    fill_opaque(&c, 7, 8, 9);
    const unsigned char want[4] = {7, 8, 9, 255};
    int64_t wrong = 0;
    // Mismatches are counted so that a bad fill gives one failure rather than millions. The large
    // canvas is 2049 x 2050 x 4 = 16801800 bytes, the small one 48.
    for (int64_t i = 0; i < c.bytes(); ++i) wrong += c.pixels[i] != want[i % 4];
    EXPECT_EQ(wrong, 0) << side;
  }
}

// Both sides of each writer limit; refusals cost no memory.
TEST(SaveCheck, WriterLimits) {
  // PNG is bounded by (4w + 1)h: 357913938x1 gives 1431655753 and passes, one column more gives
  // 1431655757 and fails. JPEG needs both sides within 65535 and 3wh within INT_MAX. For BMP,
  // 262111 pixels take 786333 bytes, padded to 786336; times 2731, plus 54 header bytes, that is
  // 2147483670, over INT_MAX, though unpadded rows would fit. The 4294967294 square overflows even
  // a signed 64-bit product, so the check cannot simply multiply.
  struct { const char *path; int64_t w, h; const char *err; } cases[] = {
      {"a.png", 357913938, 1, nullptr},
      {"a.png", 357913939, 1, "image too large for PNG: 357913939x1"},
      {"a.png", 357913, 1000, nullptr},
      {"a.png", 357914, 1000, "image too large for PNG: 357914x1000"},
      {"a.png", 3024, 118348, nullptr},  // (4w+1)h is exactly the limit
      {"a.png", 3025, 118348, "image too large for PNG: 3025x118348"},
      {"a.png", 3024, 118349, "image too large for PNG: 3024x118349"},
      {"a.png", 65536, 65536, "image too large for PNG: 65536x65536"},
      {"a.png", 4294967294LL, 4294967294LL, "image too large for PNG: 4294967294x4294967294"},
      {"a.png", 0, 0, nullptr},
      {"a.png", 7, 0, nullptr},
      {"a.png", 0, 3, "cannot encode 'a.png' (check the extension)"},
      {"a.jpg", 65535, 1, nullptr},
      {"a.jpg", 65536, 1, "image too large for JPEG: 65536x1"},
      {"a.jpg", 1, 65536, "image too large for JPEG: 1x65536"},
      {"a.jpg", 65535, 10922, nullptr},
      {"a.jpg", 65535, 10923, "image too large for JPEG: 65535x10923"},
      {"a.jpg", 14322, 49981, nullptr},  // 3wh is INT_MAX - 1, the largest it can be
      {"a.jpg", 14322, 49982, "image too large for JPEG: 14322x49982"},
      {"a.JPEG", 65535, 65535, "image too large for JPEG: 65535x65535"},
      {"a.jpg", 0, 5, "cannot encode 'a.jpg' (check the extension)"},
      {"a.jpeg", 5, 0, "cannot encode 'a.jpeg' (check the extension)"},
      {"a.bmp", 715827864, 1, nullptr},
      {"a.bmp", 715827865, 1, "image too large for BMP: 715827865x1"},
      {"a.bmp", 262110, 2731, nullptr},  // rows padded to 4 bytes decide these two
      {"a.bmp", 262111, 2731, "image too large for BMP: 262111x2731"},
      {"a.bmp", 0, 0, nullptr},
  };
  for (auto &k : cases) {
    // Without this, an accepted size would still see the message of the refused case before it.
    clear_err();
    EXPECT_EQ(save_check(k.path, k.w, k.h), k.err ? 0 : 1) << k.path << " " << k.w << "x" << k.h;
    const std::string want = k.err ? "failed to write '" + std::string(k.path) + "': " + k.err : "";
    EXPECT_EQ(step_error(), want) << k.path << " " << k.w << "x" << k.h;
  }
}

TEST(Save, JpegSideLimitEndToEnd) {
  image wide;
  make_image(&wide, 65535, 1, [](int x, int) -> rgba { return {(unsigned char)x, 0, 0, 255}; });
  image back;
  // The width is above the 32768 that load_image accepts, so the file is read back with decode().
  // Only the size is compared, because JPEG does not keep exact pixels.
  decode(write_fixture("65535.jpg", wide), &back);
  EXPECT_EQ(back.width, 65535);
  EXPECT_EQ(back.height, 1);

  image wider;
  make_image(&wider, 65536, 1, [](int, int) -> rgba { return {0, 0, 0, 255}; });
  const std::string path = tmp_path("65536.jpg");
  EXPECT_EQ(save_image(path.c_str(), &wider), 0);
  EXPECT_EQ(step_error(), "failed to write '" + path + "': image too large for JPEG: 65536x1");
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "a refused image leaves no file";
}

TEST(Save, ZeroWidthRefusedOnPngButNoRowsIsWritable) {
  image rows_no_width;
  alloc_canvas(&rows_no_width, 0, 3);
  const std::string path = tmp_path("w0.png");
  EXPECT_EQ(save_image(path.c_str(), &rows_no_width), 0);
  EXPECT_EQ(step_error(), "failed to write '" + path + "': cannot encode '" + path +
                              "' (check the extension)");

  // Zero rows are accepted for PNG and BMP whatever the width, while JPEG refuses them, as the
  // WriterLimits table shows.
  image no_rows;
  alloc_canvas(&no_rows, 4, 0);
  EXPECT_EQ(save_image(tmp_path("h0.png").c_str(), &no_rows), 1);
  EXPECT_EQ(save_image(tmp_path("h0.bmp").c_str(), &no_rows), 1);
}

TEST(Save, WriteErrorsAreFailures) {
  image img;
  f_image(&img, 16, 16);
  const std::string jpg = tmp_path("full.jpg");
  // Writes to /dev/full fail with "No space left on device". The device's own name has no
  // extension and so takes the PNG route; the link supplies a .jpg name, so the JPEG writer's
  // error path is covered too.
  ASSERT_EQ(symlink("/dev/full", jpg.c_str()), 0);
  for (const std::string &path : {std::string("/dev/full"), jpg}) {
    EXPECT_EQ(save_image(path.c_str(), &img), 0) << path;
    EXPECT_EQ(step_error(),
              "failed to write '" + path + "': cannot write '" + path + "': No space left on device");
  }
  const std::string dir = tmp_path("adir.png");
  // A directory cannot be opened for writing, so this failure comes before any byte is written and
  // carries the "cannot encode" text instead of a system error.
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  EXPECT_EQ(save_image(dir.c_str(), &img), 0);
  EXPECT_EQ(step_error(),
            "failed to write '" + dir + "': cannot encode '" + dir + "' (check the extension)");
}

TEST(Save, RefusedSaveKeepsTheExistingFile) {
  const std::string path = tmp_path("keep.jpg");
  put_file(path, {'k', 'e', 'e', 'p'});
  image bad;
  // Zero width is refused for JPEG. The refusal has to come before the file is opened for writing,
  // since opening would already truncate the four bytes checked below.
  alloc_canvas(&bad, 0, 1);
  EXPECT_EQ(save_image(path.c_str(), &bad), 0);
  EXPECT_EQ(file_bytes(path), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
}

}  // namespace
