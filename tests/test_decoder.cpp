// Hostile and unusual input files: each known decoder fault is refused or
// decoded safely, and every valid file still decodes to the same pixels.
#include <gtest/gtest.h>

#include <dirent.h>

#include "craft.h"
#include "craft_formats.h"
#include "rimora.h"
#include "support.h"

namespace {

using namespace craft;

// A DHT segment of one table whose 16 counts are all `count`.
bytes dht(int count) {
  const int n = 16 * count, len = 2 + 1 + 16 + n;
  bytes b = {0xFF, 0xC4, (unsigned char)(len >> 8), (unsigned char)len, 0x00};
  for (int i = 0; i < 16; ++i) b.push_back((unsigned char)count);
  b.insert(b.end(), size_t(n), 0x01);
  return b;
}

const bytes kSoi = {0xFF, 0xD8};
// A progressive frame header for an 8x8 grey image, and a DC scan header.
const bytes kSof2 = {0xFF, 0xC2, 0, 11, 8, 0, 8, 0, 8, 1, 1, 0x11, 0};
const bytes kSos = {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 0, 0};
const std::string kHdrHead = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 8\n";

struct refused {
  const char *name;
  bytes file;
  const char *reason;
};

TEST(Decoder, KnownFaultsAreRefused) {
  const refused cases[] = {
      {"dht.jpg", kSoi + dht(17) + bytes{0xFF, 0xD9}, "bad Huffman table"},
      {"dht-scan.jpg", kSoi + kSof2 + kSos + bytes{0x12, 0x34, 0xFF, 0x00, 0x56} + dht(20),
       "bad Huffman table"},
      {"hdr-zero-run.hdr", text(kHdrHead) + bytes{2, 2, 0, 8, 0}, "bad RLE data in HDR"},
      {"hdr-truncated.hdr", text(kHdrHead) + bytes{2, 2, 0, 8}, "bad RLE data in HDR"},
      {"pnm-overflow.pgm", text("P5 99999999999 1 255\n") + bytes{0}, "bad PNM header"},
      {"pnm-overflow-max.pgm", text("P5 1 1 4294967296\n") + bytes{0, 0}, "bad PNM header"},
  };
  for (const refused &k : cases) {
    const std::string path = tmp_path(k.name);
    put_file(path, k.file);
    const std::string out = tmp_path("refused.png");
    EXPECT_EQ(rimora_solid(path.c_str(), out.c_str(), 1, 0, 0, 0), 0) << k.name;
    EXPECT_EQ(last_error(), "cannot decode '" + path + "': " + k.reason) << k.name;
  }
}

// Oversized tables the decoder never reads, because it has stopped before
// them: its own message stands.
TEST(Decoder, TablesAfterTheDecoderStoppedAreItsOwn) {
  const bytes sof0_bad_tq = {0xFF, 0xC0, 0, 11, 8, 0, 8, 0, 8, 1, 1, 0x11, 4};
  const refused cases[] = {
      // A restart marker after the scan, with no restart interval.
      {"rst-after-scan.jpg", kSoi + kSof2 + kSos + bytes{0x12, 0x34, 0xFF, 0xD0} + dht(20), "unknown marker"},
      {"bad-tq.jpg", kSoi + sof0_bad_tq + dht(20), "bad TQ"},
      {"bad-dc-huff.jpg", kSoi + kSof2 + bytes{0xFF, 0xDA, 0, 8, 1, 1, 0x40, 0, 0, 0} + dht(20), "bad DC huff"},
      {"dc-and-ac.jpg", kSoi + kSof2 + bytes{0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 5, 0, 0x12} + dht(20),
       "can't merge dc and ac"},
      // A scan of a component the frame lacks: the decoder stops without a
      // reason of its own, so the one its PNG test set stands.
      {"unknown-component.jpg", kSoi + kSof2 + bytes{0xFF, 0xDA, 0, 8, 1, 9, 0x00, 0, 0, 0} + dht(20),
       "bad png sig"},
  };
  for (const refused &k : cases) {
    const std::string path = tmp_path(k.name);
    put_file(path, k.file);
    EXPECT_EQ(rimora_solid(path.c_str(), tmp_path("stopped.png").c_str(), 1, 0, 0, 0), 0) << k.name;
    EXPECT_EQ(last_error(), "cannot decode '" + path + "': " + k.reason) << k.name;
  }
}

// A zero count inside run-length HDR data is a run of nothing: the decoder
// reads on, and only at the end of the data would it loop.
TEST(Decoder, HdrZeroCountInTheDataIsARunOfNothing) {
  bytes scan = {2, 2, 0, 8};
  for (unsigned char v : {128, 0, 0, 129}) scan = scan + bytes{0, 0x84, v, 0, 0x84, v};
  const std::string path = tmp_path("zero-count.hdr");
  put_file(path, text(kHdrHead) + scan);
  image img;
  ASSERT_EQ(load_image(path.c_str(), &img), 1) << step_error();
  for (int x = 0; x < 8; ++x) EXPECT_EQ(pixel(img, x, 0), (rgba{255, 0, 0, 255})) << x;
}

TEST(Decoder, SixteenBitPnmKeepsTheHighByte) {
  struct { const char *name; bytes file; std::vector<rgba> want; } cases[] = {
      {"g16.pgm", text("P5 2 1 65535\n") + bytes{0x12, 0x34, 0xAB, 0xCD},
       {{0x12, 0x12, 0x12, 255}, {0xAB, 0xAB, 0xAB, 255}}},
      {"c16.ppm", text("P6\n# comment\n1 1\n1000\n") + bytes{0x10, 0x01, 0x20, 0x02, 0x30, 0x03},
       {{0x10, 0x20, 0x30, 255}}},
      {"c8.ppm", text("P6 1 1 255\n") + bytes{7, 8, 9}, {{7, 8, 9, 255}}},
  };
  for (auto &k : cases) {
    const std::string path = tmp_path(k.name);
    put_file(path, k.file);
    image img;
    ASSERT_EQ(load_image(path.c_str(), &img), 1) << k.name << ": " << step_error();
    ASSERT_EQ(img.width, int(k.want.size()));
    for (int x = 0; x < img.width; ++x) EXPECT_EQ(pixel(img, x, 0), k.want[size_t(x)]) << k.name;
  }
}

// A PNG chunk (the decoder does not check CRCs, so they are left zero).
bytes chunk(const char *type, const bytes &data) { return png_chunk(type, data, png_crc::zero); }

bytes ihdr(int w, int h, int depth, int type) { return chunk("IHDR", png_ihdr(uint32_t(w), uint32_t(h), depth, type)); }

TEST(Decoder, EmptyIdatChunksAreHarmless) {
  // A 1x1 RGBA PNG: filter 0, pixel (1, 2, 3, 4).
  const bytes file = kPngSignature + ihdr(1, 1, 8, 6) + chunk("IDAT", {}) +
                     chunk("IDAT", zlib_stored({0, 1, 2, 3, 4})) + chunk("IDAT", {}) +
                     chunk("IEND", {});
  const std::string path = tmp_path("empty-idat.png");
  put_file(path, file);
  image img;
  ASSERT_EQ(load_image(path.c_str(), &img), 1) << step_error();
  EXPECT_EQ(pixel(img, 0, 0), (rgba{1, 2, 3, 4}));
}

TEST(Decoder, PaletteImagesTakeAlphaFromTheirTable) {
  const bytes plte = chunk("PLTE", {255, 0, 0, 0, 0, 255});
  const bytes rows = zlib_stored({0, 0, 1});  // one row: indices 0, 1
  struct { const char *name; bytes file; rgba first, second; } cases[] = {
      {"pal.png", kPngSignature + ihdr(2, 1, 8, 3) + plte + chunk("IDAT", rows) + chunk("IEND", {}),
       {255, 0, 0, 255}, {0, 0, 255, 255}},
      {"pal-trns.png",
       kPngSignature + ihdr(2, 1, 8, 3) + plte + chunk("tRNS", {100}) + chunk("IDAT", rows) +
           chunk("IEND", {}),
       {255, 0, 0, 100}, {0, 0, 255, 255}},
  };
  for (auto &k : cases) {
    const std::string path = tmp_path(k.name);
    put_file(path, k.file);
    image img;
    ASSERT_EQ(load_image(path.c_str(), &img), 1) << k.name << ": " << step_error();
    EXPECT_EQ(pixel(img, 0, 0), k.first) << k.name;
    EXPECT_EQ(pixel(img, 1, 0), k.second) << k.name;
  }
}

TEST(Decoder, GifGivesItsFirstFrame) {
  const bytes head = {'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0x81, 0, 0,
                      10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0};  // 4 colours
  const bytes frame1 = bytes{0x21, 0xF9, 4, 0x05, 0, 0, 3, 0,       // index 3 transparent
                             0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0} + gif_lzw({1, 3});
  const bytes frame2 = bytes{0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0} + gif_lzw({2, 2});
  const std::string path = tmp_path("two.gif");
  put_file(path, head + frame1 + frame2 + bytes{0x3B});
  image img;
  ASSERT_EQ(load_image(path.c_str(), &img), 1) << step_error();
  ASSERT_EQ(img.width, 2);
  EXPECT_EQ(pixel(img, 0, 0), (rgba{40, 50, 60, 255}));
  EXPECT_EQ(pixel(img, 1, 0)[3], 0);
}

TEST(Decoder, ValidFilesOfEveryWrittenFormatDecode) {
  image src;
  f_image(&src, 24, 16);
  for (const char *ext : output_extensions()) {
    image back;
    decode(write_fixture(std::string("valid.") + ext, src), &back);
    EXPECT_EQ(back.width, 24) << ext;
  }
  // Run-length HDR scanlines, as the encoder writes them for widths of 8 and more.
  std::vector<float> hdr(size_t(16) * 3 * 3, 0.5f);
  const std::string path = tmp_path("valid.hdr");
  ASSERT_EQ(write_hdr_raw(path, 16, 3, hdr), 1);
  image img;
  ASSERT_EQ(load_image(path.c_str(), &img), 1) << step_error();
  EXPECT_EQ(img.width, 16);
  EXPECT_EQ(pixel(img, 3, 2)[3], 255);
}

// Inputs the fuzzer or a report found: each must give a result, not a crash.
TEST(Decoder, CrashInputsStayHandled) {
  const std::string dir = RIMORA_CRASHERS;
  DIR *d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  int seen = 0;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string in = dir + "/" + e->d_name;
    for (const char *out : {"crash.png", "crash.jpg"}) {
      const std::string o = tmp_path(out);
      const int ok = rimora_shadow(in.c_str(), o.c_str(), 1, 2, 2, 0, 0, 0);
      EXPECT_TRUE(ok == 1 ? last_error().empty() : !last_error().empty()) << in;
      rimora_rounded(in.c_str(), o.c_str(), 3);
      rimora_sides(in.c_str(), o.c_str(), 1, 0, 2, 0, 9, 9, 9);
    }
    ++seen;
  }
  closedir(d);
  RecordProperty("inputs", seen);
}

}  // namespace
