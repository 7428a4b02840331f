// Hostile input: no output byte depends on memory the file never defined,
// a header that lies about the size is refused before the image is
// allocated, and every valid file decodes as before.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>

#include "bombs.h"
#include "craft.h"
#include "craft_formats.h"
#include "reference_stb.h"
#include "rimora.h"
#include "slow_files.h"
#include "support.h"

namespace {

using namespace craft;

std::string put(const std::string &name, const bytes &b) {
  const std::string path = tmp_path(name);
  put_file(path, b);
  return path;
}

// ---- Crafted files -----------------------------------------------------------

// A palette PNG of one row of 8-bit indices, `chunks` between its header
// and its data (CRCs left zero: not checked).
bytes png_palette_file(const png_chunks &chunks, const bytes &row) {
  return png_file(png_ihdr(uint32_t(row.size()), 1, 8, 3), chunks, zlib_stored(bytes{0} + row), 0,
                  png_crc::zero);
}
bytes png_indexed(const bytes &plte, const bytes &trns, const bytes &row) {
  png_chunks chunks = {{"PLTE", plte}};
  if (!trns.empty()) chunks.push_back({"tRNS", trns});
  return png_palette_file(chunks, row);
}

const std::string kHdrFlat = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 2\n";
const std::string kHdrRuns = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 8\n";
// A run-length HDR scanline of 8 pixels, each channel one run of `rgbe`.
bytes hdr_runs8(const bytes &rgbe) {
  bytes b = {2, 2, 0, 8};
  for (unsigned char v : rgbe) b = b + bytes{0x88, v};
  return b;
}

struct expect_pixels {
  const char *name;
  bytes file;
  std::vector<rgba> want;  // the first row
};

const rgba kBlack = {0, 0, 0, 255};

// Files whose indices or pixels reach past what the file defines.
std::vector<expect_pixels> undefined_reads() {
  const bytes two_bgr = {30, 20, 10, 60, 50, 40};  // entries (10,20,30), (40,50,60)
  bytes all16;
  for (int i = 0; i < 16; ++i) all16 = all16 + bytes{(unsigned char)i, 0, (unsigned char)(16 * i)};
  bytes all256;
  for (int i = 0; i < 256; ++i) all256 = all256 + bytes{(unsigned char)i, (unsigned char)(255 - i), 7};
  bytes four;
  for (int i = 1; i <= 12; ++i) four.push_back((unsigned char)i);
  const rgba kWhite = {255, 255, 255, 255}, kGreen = {0, 255, 0, 255};
  return {
      // A second, shorter PLTE: the entries only the first defined stay.
      {"two-plte.png", png_palette_file({{"PLTE", all256}, {"PLTE", four}}, {0, 3, 4, 255}),
       {{1, 2, 3, 255}, {10, 11, 12, 255}, {4, 251, 7, 255}, {255, 0, 7, 255}}},
      {"short-plte.png", png_indexed({1, 2, 3, 4, 5, 6}, {}, {0, 1, 2, 255}),
       {{1, 2, 3, 255}, {4, 5, 6, 255}, kBlack, kBlack}},
      {"short-plte-trns.png", png_indexed({1, 2, 3, 4, 5, 6}, {9}, {0, 1, 7}),
       {{1, 2, 3, 9}, {4, 5, 6, 255}, kBlack}},
      {"short-pal8.bmp", bmp40(8, 3, two_bgr, {1, 0, 200}),
       {{40, 50, 60, 255}, {10, 20, 30, 255}, kBlack}},
      {"short-pal4.bmp", bmp40(4, 3, two_bgr, {0x1F, 0x00}),
       {{40, 50, 60, 255}, kBlack, {10, 20, 30, 255}}},
      {"os2-pal1.bmp", bmp12(1, 3, two_bgr, {0xA0}),
       {{40, 50, 60, 255}, {10, 20, 30, 255}, {40, 50, 60, 255}}},
      {"os2-pal4.bmp", bmp12(4, 3, all16, {0xFE, 0x10}),
       {{240, 0, 15, 255}, {224, 0, 14, 255}, {16, 0, 1, 255}}},
      {"os2-pal8.bmp", bmp12(8, 3, all256, {255, 0, 252}),
       {{7, 0, 255, 255}, {7, 255, 0, 255}, {7, 3, 252, 255}}},
      {"os2-short-pal8.bmp", bmp12(8, 2, two_bgr, {1, 9}), {{40, 50, 60, 255}, kBlack}},
      // Cut inside the header: the decoder counts a palette of -4 entries.
      {"os2-cut-header.bmp", [] {
         bytes f = bmp12(8, 3, {}, {0, 0, 0});
         f.resize(28);
         return f;
       }(), {kBlack, kBlack, kBlack}},
      {"flat-no-data.hdr", text(kHdrFlat), {kBlack, kBlack}},
      // The size line ends the file: the token reader drops its last
      // character, so the image is 2 pixels wide.
      {"flat-size-line-ends-file.hdr", text("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 4 +X 20"),
       {kBlack, kBlack}},
      // A whole scanline, then one byte of the next: that byte and three
      // zeros are read as a black first pixel, which every pixel repeats.
      {"runs-then-one-byte.hdr", text(kHdrRuns) + hdr_runs8({0x63, 0, 0xFF, 0x81}) + bytes{2},
       std::vector<rgba>(8, kBlack)},
      // A scanline read as a flat pixel, then exactly one more whole pixel,
      // which the rest repeat.
      {"rle-then-one-pixel.hdr", text(kHdrRuns) + bytes{1, 2, 3, 200, 0, 128, 0, 129},
       {kWhite, kGreen, kGreen, kGreen, kGreen, kGreen, kGreen, kGreen}},
      {"flat-short-data.hdr", text(kHdrFlat) + bytes{200, 100}, {kBlack, kBlack}},
      // Run-length width, but the first scanline is a flat pixel and then
      // too little: that pixel repeats, as it always has.
      {"rle-then-little.hdr",
       text("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 8\n") + bytes{1, 2, 3, 200, 9, 9},
       std::vector<rgba>(8, rgba{255, 255, 255, 255})},
  };
}

TEST(Hostile, EntriesAndPixelsTheFileLacksAreOpaqueBlack) {
  for (const expect_pixels &k : undefined_reads()) {
    const std::string path = put(k.name, k.file);
    image img;
    EXPECT_EQ(load_image(path.c_str(), &img), 1) << k.name << ": " << step_error();
    EXPECT_EQ(img.width, int(k.want.size())) << k.name;
    if (img.width != int(k.want.size())) continue;
    for (int x = 0; x < img.width; ++x) EXPECT_EQ(pixel(img, x, 0), k.want[size_t(x)]) << k.name << " x=" << x;
  }
}

TEST(Hostile, DecoderRefusalsStay) {
  struct { const char *name; bytes file; const char *reason; } cases[] = {
      // tRNS longer than its PLTE, which the padded palette would hold.
      {"long-trns.png", png_indexed({1, 2, 3}, {5, 6}, {0}), "bad tRNS len"},
      {"empty-plte.png", png_indexed({}, {}, {0}), "no PLTE"},
      {"no-pal.bmp", bmp40(8, 1, {}, {0}), "invalid"},
      // Run-length PSD whose last run is longer than the pixels left.
      {"runs.psd", psd(3, 2, 1, 1, bytes(6, 0) + bytes{0x81, 7}), "corrupt"},
      // The same runs under a version the decoder refuses first.
      {"runs-bad-version.psd", psd(3, 2, 1, 1, bytes(6, 0) + bytes{0x81, 7}, 2), "wrong version"},
      // A tRNS longer than the short PLTE before it, its data past the end.
      {"long-trns-cut.png", [] {
         const bytes f = png_indexed({1, 2, 3, 4, 5, 6}, {}, {0});
         const size_t plte_end = 8 + 25 + 18;
         return bytes(f.begin(), f.begin() + long(plte_end)) + be32(3) + text("tRNS") + bytes{9};
       }(), "bad tRNS len"},
  };
  for (auto &k : cases) {
    const std::string path = put(k.name, k.file);
    EXPECT_EQ(rimora_rounded(path.c_str(), tmp_path("o.png").c_str(), 0), 0) << k.name;
    EXPECT_EQ(last_error(), "cannot decode '" + path + "': " + k.reason);
  }
}

// Data that ends exactly where the image does: the walks that look for a
// shortfall find none.
TEST(Hostile, DataEndingOnTheLastPixelDecodes) {
  const struct { const char *name; bytes file; rgba last; } cases[] = {
      // Three pixels: a run of two and a literal of one, or a literal of
      // three, per channel (the row counts first).
      {"runs-exact.psd", psd(3, 3, 1, 1, bytes(6, 0) + bytes{0xFF, 9, 0, 8, 2, 1, 2, 3, 0xFE, 4}),
       {8, 3, 4, 255}},
      // Channel bit 0x08 is not one the decoder reads: three bytes a pixel.
      {"low-bit.pic", pic(2, 1, {{0, 0xE8}}, {10, 20, 30, 40, 50, 60}), {40, 50, 60, 255}},
  };
  for (const auto &k : cases) {
    const std::string path = put(k.name, k.file);
    image img;
    EXPECT_EQ(load_image(path.c_str(), &img), 1) << k.name << ": " << step_error();
    if (img.pixels) {
      EXPECT_EQ(pixel(img, img.width - 1, 0), k.last) << k.name;
    }
  }
}

TEST(Hostile, PsdAlphaKeepsItsMatteBytes) {
  // Colours below 255 * (1 - alpha): the bytes the decoder's own conversion
  // gave, measured over every (colour, alpha) pair.
  const bytes c = {0, 100, 10, 77, 254, 0, 50, 200};
  const bytes a = {1, 128, 100, 3, 254, 254, 0, 255};
  const bytes want = {255, 203, 143, 229, 253, 255, 50, 200};
  const std::string path = put("matte.psd", psd(4, 8, 1, 0, c + c + c + a));
  image img;
  ASSERT_EQ(load_image(path.c_str(), &img), 1) << step_error();
  for (int x = 0; x < 8; ++x)
    EXPECT_EQ(pixel(img, x, 0), (rgba{want[size_t(x)], want[size_t(x)], want[size_t(x)], a[size_t(x)]}))
        << "x=" << x;
}

// ---- Every input decodes the same over any stack ----------------------------

// Fills a large part of the stack below the caller with `v`: a call made
// next from the same frame runs over these bytes.
__attribute__((noinline)) void paint_stack(unsigned char v) {
  unsigned char pad[512 * 1024];
  std::memset(pad, v, sizeof pad);
  asm volatile("" : : "r"(pad) : "memory");
}

// The output an input gives (the rounded effect at radius 0 writes the
// decoded image), or the message.
__attribute__((noinline)) bytes outcome(const std::string &in, const std::string &out) {
  if (!rimora_rounded(in.c_str(), out.c_str(), 0)) return text(last_error());
  return file_bytes(out);
}

bytes painted(unsigned char v, const std::string &in, const std::string &out) {
  paint_stack(v);
  return outcome(in, out);
}

void add_dir(std::vector<std::string> *files, const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.' && e->d_type == DT_REG) files->push_back(dir + "/" + e->d_name);
  closedir(d);
}

// The fuzzer's seed corpus, every fixture the test process has made, the
// crash inputs and the files above.
std::vector<std::string> every_input() {
  for (const expect_pixels &k : undefined_reads()) put(k.name, k.file);
  image src;
  f_image(&src, 13, 7);
  for (const char *ext : output_extensions()) write_fixture(std::string("stack-src.") + ext, src);
  put("matte-all.psd", [] {
    bytes planes;
    for (int ch = 0; ch < 4; ++ch)
      for (int al = 1; al < 256; al += 2)
        for (int c = 0; c < 256; c += 5) planes.push_back((unsigned char)(ch < 3 ? c : al));
    return psd(4, 52, 128, 0, planes);
  }());
  const std::string corpus = tmp_path("corpus");
  EXPECT_EQ(std::system(("mkdir -p '" + corpus + "' && '" RIMORA_MAKE_CORPUS "' '" + corpus + "'").c_str()), 0);
  std::vector<std::string> files;
  add_dir(&files, tmp_path("").substr(0, tmp_path("").size() - 1));
  add_dir(&files, corpus);
  add_dir(&files, RIMORA_CRASHERS);
  return files;
}

TEST(Hostile, NoOutputDependsOnTheStack) {
  const std::vector<std::string> files = every_input();
  EXPECT_GE(files.size(), size_t(30));  // the corpus is there
  const std::string out = tmp_path("stack-out.png");
  for (const std::string &in : files) {
    if (in == out) continue;
    const bytes zeros = painted(0x00, in, out), ones = painted(0xFF, in, out);
    EXPECT_TRUE(zeros == ones) << in;
  }
}

// The size the header functions give is the size the decoder returns.
TEST(Hostile, DeclaredSizeIsTheDecodedSize) {
  for (const std::string &in : every_input()) {
    int w = -1, h = -1, iw = -1, ih = -1, ch = 0;
    const char *reason = nullptr;
    owned px(codec_load(in.c_str(), &w, &h, &ch, &reason));
    if (!px.p) continue;
    ASSERT_EQ(codec_info(in.c_str(), &iw, &ih), 1) << in;
    EXPECT_EQ(iw, w) << in;
    EXPECT_EQ(ih, h) << in;
  }
}

// ---- Lying headers ----------------------------------------------------------

struct bomb {
  std::string name;
  bytes file;
  std::function<int(const char *, const char *)> run;
  const char *out_ext;
  std::string message;  // OUT and IN stand for the paths
};

// What each lying header gives under the rounded corners written as PNG.
// The decoder's own limit (4wh over INT_MAX) comes before the canvas's and
// the writer's: its header reason where its header refuses, else
// "outofmem", decided without the large allocation.
const std::map<std::string, std::string> kRoundedToPng = {
    {"tall.psd", "image too large: 64x7864321"},
    {"big.pic", "cannot decode 'IN': bad file"},
    {"big-red.pic", "cannot decode 'IN': bad file"},
    {"big-alpha.pic", "cannot decode 'IN': bad file"},
    {"run-one-over.psd", "cannot decode 'IN': corrupt"},
    {"literal-one-over.psd", "cannot decode 'IN': corrupt"},
    {"huge.jpg", "failed to write 'OUT': image too large for PNG: 32768x16383"},
    {"square.jpg", "cannot decode 'IN': outofmem"},
    {"huge.tga", "cannot decode 'IN': outofmem"},
    {"padded.tga", "cannot decode 'IN': outofmem"},
    {"grey.png", "cannot decode 'IN': outofmem"},
    {"rgba.png", "cannot decode 'IN': too large"},
    {"wide.bmp", "image too large: 40000x1"},
};

std::vector<bomb> bombs() {
  auto rounded = [](const char *i, const char *o) { return rimora_rounded(i, o, 2); };
  std::vector<bomb> all;
  for (const named_file &f : lying_headers()) {
    const auto message = kRoundedToPng.find(f.name);
    EXPECT_NE(message, kRoundedToPng.end()) << f.name << ": no message";
    if (message != kRoundedToPng.end()) all.push_back({f.name, f.file, rounded, ".png", message->second});
  }
  const bomb more[] = {
      {"huge-jpeg-out.tga", lying_header("huge.tga"), rounded, ".jpg",
       "cannot decode 'IN': outofmem"},
      {"padded-solid.tga", lying_header("padded.tga"),
       [](const char *i, const char *o) { return rimora_solid(i, o, 1, 0, 0, 0); }, ".bmp",
       "cannot decode 'IN': outofmem"},
      // Within the decoder's limit, the canvas's and then the writer's.
      {"sides.tga", tga_grey(20000, 20000),
       [](const char *i, const char *o) { return rimora_sides(i, o, 30000, 0, 20000, 1, 0, 0, 0); },
       ".png", "resulting canvas too large: 20001x70000"},
      {"shadow.tga", tga_grey(20000, 100),
       [](const char *i, const char *o) { return rimora_shadow(i, o, -13000, 0, 1, 0, 0, 0); },
       ".png", "shadow canvas too large: 33002x102"},
      {"png-out.tga", tga_grey(20000, 20000), rounded, ".png",
       "failed to write 'OUT': image too large for PNG: 20000x20000"},
      {"jpeg-side.tga", tga_grey(100, 100),
       [](const char *i, const char *o) { return rimora_sides(i, o, 0, 65436, 0, 0, 0, 0, 0); },
       ".jpg", "failed to write 'OUT': image too large for JPEG: 65536x100"},
      {"bmp-rows.tga", tga_grey(100, 100),
       [](const char *i, const char *o) { return rimora_sides(i, o, 0, 65000, 12000, 0, 0, 0, 0); },
       ".bmp", "failed to write 'OUT': image too large for BMP: 65100x12100"},
  };
  all.insert(all.end(), std::begin(more), std::end(more));
  return all;
}

std::string fill(std::string m, const std::string &in, const std::string &out) {
  for (size_t at; (at = m.find("IN'")) != std::string::npos;) m.replace(at, 2, in);
  for (size_t at; (at = m.find("OUT'")) != std::string::npos;) m.replace(at, 3, out);
  return m;
}

TEST(Hostile, LyingHeadersAreRefusedWithTheirSize) {
  for (const bomb &b : bombs()) {
    const std::string in = put(b.name, b.file), out = tmp_path(std::string("bomb") + b.out_ext);
    EXPECT_EQ(b.run(in.c_str(), out.c_str()), 0) << b.name;
    EXPECT_EQ(last_error(), fill(b.message, in, out)) << b.name;
  }
}

// A size refused before decoding hides the data error stb would give on the
// same file: the library's message is the size's (README, "Where the decode
// departs from stb"), and stb's is shown beside it.
TEST(Hostile, SizeRefusalsComeBeforeTheDataError) {
  auto rounded = [](const char *i, const char *o) { return rimora_rounded(i, o, 2); };
  const struct {
    const char *name;
    bytes file;
    const char *ours, *stb;
  } cases[] = {
      // A DC scan that also codes AC terms, under a side over 32768.
      {"wide-progressive.jpg",
       slow_files::jpeg_progressive(32769, 1, 3, 0x22, 0, {{{1}, 0, 5, 0, 0, {0}}}),
       "image too large: 32769x1", "can't merge dc and ac"},
      {"wider-progressive.jpg",
       slow_files::jpeg_progressive(65535, 1, 1, 0x11, 0, {{{1}, 0, 5, 0, 0, {0}}}),
       "image too large: 65535x1", "can't merge dc and ac"},
      // A few bytes of rows for 20000x20000, written as PNG.
      {"short-data.png", png_file(png_ihdr(20000, 20000, 8, 0), {}, zlib_stored(bytes(8, 0))),
       "failed to write 'OUT': image too large for PNG: 20000x20000", "not enough pixels"},
  };
  for (const auto &c : cases) {
    const std::string in = put(c.name, c.file), out = tmp_path("refused.png");
    EXPECT_EQ(rounded(in.c_str(), out.c_str()), 0) << c.name;
    EXPECT_EQ(last_error(), fill(c.ours, in, out)) << c.name;
    const reference_result r = reference_load(c.file.data(), c.file.size());
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.reason, c.stb) << c.name;
  }
}

}  // namespace
