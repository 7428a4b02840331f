// The PNG fast path against the stb decoder alone: for every file the same
// success or failure, message, size, channel count and pixels; and the fast
// path really takes the well-formed files.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "codec/png/png_decoder.h"
#include "margin_canvas.h"
#include "reference_stb.h"
#include "craft.h"
#include "support.h"

namespace {

using namespace craft;

struct decoded {
  bool ok = false;
  std::string reason;
  int w = 0, h = 0, channels = 0;
  bytes px;
};

decoded run(const bytes &file, bool fast) {
  bytes copy = file;  // the screens may rewrite the buffer
  if (copy.empty()) copy.push_back(0);
  decoded d;
  const char *reason = nullptr;
  unsigned char *p = codec_decode(copy.data(), file.size(), &d.w, &d.h, &d.channels, &reason, fast);
  d.ok = p != nullptr;
  if (p) d.px.assign(p, p + size_t(d.w) * d.h * 4);
  else d.reason = reason ? reason : "(null)";
  mem_free(p);
  return d;
}

// The decode with the rows placed in a canvas with margins: the image's
// place holds the reference's pixels and no margin byte changes.  False
// when no fast decoder placed the rows.
bool placed_as(const bytes &file, const decoded &ref, const std::string &what) {
  codec_input in;
  in.file.append(file.data(), file.size());
  if (!codec_prepare(&in)) return false;
  margin_canvas c;
  const decode_target target = c.target();
  decode_result d;
  codec_decode(in, decode_mode::any, &d, &target);
  if (!d.placed) return false;
  EXPECT_EQ(d.width, ref.w) << what;
  EXPECT_EQ(d.height, ref.h) << what;
  EXPECT_EQ(d.channels, ref.channels) << what;
  EXPECT_TRUE(c.px == c.expected(ref.px, ref.w, ref.h)) << what << ": placed rows differ";
  return true;
}

// The whole result of the library's decode, fast path against stb alone,
// into its own buffer and placed in a canvas.
void expect_same(const bytes &file, const std::string &what) {
  const decoded ref = run(file, false), got = run(file, true);
  if (ref.ok) placed_as(file, ref, what + " (placed)");
  ASSERT_EQ(got.ok, ref.ok) << what << ": stb says " << ref.reason << ", fast " << got.reason;
  if (!ref.ok) {
    EXPECT_EQ(got.reason, ref.reason) << what;
    return;
  }
  EXPECT_EQ(got.w, ref.w) << what;
  EXPECT_EQ(got.h, ref.h) << what;
  EXPECT_EQ(got.channels, ref.channels) << what;
  EXPECT_TRUE(got.px == ref.px) << what << ": pixels differ";
}

// Whether the fast path takes the file (before any screen rewrites it).
bool taken(const bytes &file) {
  int w, h, c;
  unsigned char *p = png_decode(file.data(), file.size(), &w, &h, &c);
  mem_free(p);
  return p != nullptr;
}

void expect_taken(const bytes &file, const std::string &what) {
  expect_same(file, what);
  EXPECT_TRUE(taken(file)) << what << ": not taken by the fast path";
}

// ---- Building PNG files ------------------------------------------------------

int channels_of(int color) { return color == 0 ? 1 : color == 2 ? 3 : color == 3 ? 1 : color == 4 ? 2 : 4; }

// Filters raw rows (row_bytes each, no filter byte) with the filter types
// cycling 0..4 row by row, as an encoder would write them, or cycling
// through `types` when given.
bytes filter_rows(const bytes &rows, size_t row_bytes, size_t bpp, const bytes &types = {}) {
  const size_t h = rows.size() / row_bytes;
  bytes out;
  const bytes zero(row_bytes, 0);
  for (size_t y = 0; y < h; ++y) {
    const unsigned char *cur = rows.data() + y * row_bytes;
    const unsigned char *up = y ? cur - row_bytes : zero.data();
    const int f = types.empty() ? int(y % 5) : types[y % types.size()];
    out.push_back(uint8_t(f));
    for (size_t k = 0; k < row_bytes; ++k) {
      const int a = k >= bpp ? cur[k - bpp] : 0, b = up[k], c = k >= bpp ? up[k - bpp] : 0;
      int pred = 0;
      if (f == 1) pred = a;
      if (f == 2) pred = b;
      if (f == 3) pred = (a + b) >> 1;
      if (f == 4) {
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out.push_back(uint8_t(cur[k] - pred));
    }
  }
  return out;
}

bytes zlib_libdeflate(const bytes &d, int level) {
  libdeflate_compressor *c = libdeflate_alloc_compressor(level);
  bytes z(libdeflate_zlib_compress_bound(c, d.size()));
  z.resize(libdeflate_zlib_compress(c, d.data(), d.size(), z.data(), z.size()));
  libdeflate_free_compressor(c);
  return z;
}

// Image samples: a noisy gradient, so every filter has work to do.
bytes samples(size_t n, unsigned seed, int max = 255) {
  std::mt19937 rng(seed);
  bytes s(n);
  for (size_t i = 0; i < n; ++i) s[i] = uint8_t((i * 7 / 5 + rng() % 5) % unsigned(max + 1));
  return s;
}

// A whole image of the given colour type and depth: its filtered rows.
bytes image_rows(uint32_t w, uint32_t h, int depth, int color, unsigned seed) {
  const size_t n = size_t(channels_of(color));
  const size_t row_bytes = (n * w * size_t(depth) + 7) / 8;
  const size_t bpp = depth < 8 ? 1 : n * size_t(depth) / 8;
  return filter_rows(samples(row_bytes * h, seed), row_bytes, bpp);
}

bytes palette(int entries) {
  bytes p;
  for (int i = 0; i < entries; ++i) {
    p.push_back(uint8_t(i * 37));
    p.push_back(uint8_t(255 - i));
    p.push_back(uint8_t(i * 11 + 3));
  }
  return p;
}

// ---- Files the fast path takes ---------------------------------------------------

TEST(PngDecode, StbWrittenFilesAtEveryChannelCount) {
  for (int comp = 1; comp <= 4; ++comp) {
    for (const auto &[w, h] : {std::pair{1, 1}, {37, 23}, {64, 5}}) {
      const bytes s = samples(size_t(w) * h * comp, unsigned(comp * 100 + w));
      const bytes f = file_bytes(write_png_raw("stb" + std::to_string(comp) + ".png", w, h, comp, s));
      expect_taken(f, "stb comp " + std::to_string(comp) + " " + std::to_string(w) + "x" + std::to_string(h));
    }
  }
}

struct kind {
  int color, depth;
  bool trns;
};

TEST(PngDecode, EveryColourTypeAndDepth) {
  const kind kinds[] = {
      {0, 1, false}, {0, 2, false}, {0, 4, false}, {0, 8, false}, {0, 16, false},
      {0, 1, true},  {0, 2, true},  {0, 4, true},  {0, 8, true},  {0, 16, true},
      {2, 8, false}, {2, 16, false}, {2, 8, true}, {2, 16, true}, {4, 8, false},
      {4, 16, false}, {6, 8, false}, {6, 16, false}, {3, 1, false}, {3, 2, false},
      {3, 4, false}, {3, 8, false}, {3, 1, true},  {3, 2, true},  {3, 4, true},  {3, 8, true}};
  for (const kind &k : kinds) {
    // Widths 13, 15, 16 and 33: every remainder of four pixels.
    for (const auto &[w, h] : {std::pair{1u, 1u}, {13u, 7u}, {15u, 5u}, {16u, 5u}, {33u, 6u}}) {
      png_chunks pre;
      if (k.color == 3) pre.push_back({"PLTE", palette(1 << std::min(k.depth, 8))});
      if (k.trns && k.color == 3) {  // a table shorter than the palette
        const bytes alpha = {0, 128, 255, 7};
        pre.push_back({"tRNS", bytes(alpha.begin(), alpha.begin() + std::min(4, (1 << k.depth) - 1))});
      }
      // Grey and RGB keys: the value of the first sample(s), so some pixels match.
      const bytes rows = image_rows(w, h, k.depth, k.color, w * 7 + unsigned(k.depth));
      if (k.trns && k.color != 3) {
        bytes key;
        for (int c = 0; c < channels_of(k.color); ++c) {
          if (k.depth == 16) {
            key.push_back(rows[1 + 2 * c]);
            key.push_back(rows[2 + 2 * c]);
          } else {
            key.push_back(0);
            key.push_back(uint8_t(k.depth == 8 ? rows[1 + c] : rows[1] >> (8 - k.depth)));
          }
        }
        pre.push_back({"tRNS", key});
      }
      const std::string what = "color " + std::to_string(k.color) + " depth " +
                               std::to_string(k.depth) + (k.trns ? " tRNS " : " ") +
                               std::to_string(w) + "x" + std::to_string(h);
      expect_taken(png_file(png_ihdr(w, h, k.depth, k.color), pre, zlib_libdeflate(rows, 6)), what);
    }
  }
}

// Runs of Avg rows in RGB and RGBA, which the decoder unfilters two at a
// time: runs of odd and even length, broken by other filters, single-pixel
// and narrow rows, and streams that deliver a pair of rows split apart.
TEST(PngDecode, RunsOfAvgRows) {
  const bytes orders[] = {{3}, {3, 3, 1, 3, 3, 3, 4, 3, 0, 2}};
  for (const int color : {2, 6}) {
    const size_t n = size_t(channels_of(color));
    for (const bytes &order : orders)
      for (const auto &[w, h] : {std::pair{1u, 5u}, {2u, 2u}, {13u, 11u}, {300u, 400u}}) {
        const bytes rows = filter_rows(samples(n * w * h, w + h), n * w, n, order);
        const std::string what = "color " + std::to_string(color) + " " + std::to_string(w) + "x" +
                                 std::to_string(h) + " order of " + std::to_string(order.size());
        expect_taken(png_file(png_ihdr(w, h, 8, color), {}, zlib_libdeflate(rows, 6)), what);
        if (w < 300) expect_taken(png_file(png_ihdr(w, h, 8, color), {}, zlib_stored(rows, 7), 5), what + " stored");
      }
  }
}

// Samples drawn from the byte values where the Paeth predictor's ties and
// the wrap of its add matter most: 0, 255 and their neighbours, and the
// middle.
bytes extreme_samples(size_t n, unsigned seed) {
  static const unsigned char v[] = {0, 1, 2, 127, 128, 253, 254, 255};
  std::mt19937 rng(seed);
  bytes s(n);
  for (unsigned char &c : s) c = v[rng() % 8];
  return s;
}

// Paeth rows at every pixel size (1 to 8 bytes) and into RGBA straight or
// through the row buffers (RGB with a key): runs of one, two and three
// Paeth rows broken by every other filter (RGB and RGBA rows pair up),
// every width up to five pixels and wider ones, samples that are noisy
// gradients, 0/255 extremes, or random filtered bytes (so any a, b, c), and
// streams that deliver the rows a few bytes at a time.
TEST(PngDecode, RunsOfPaethRows) {
  const kind kinds[] = {{0, 8, false}, {4, 8, false}, {0, 16, false}, {2, 8, false}, {2, 8, true},
                        {6, 8, false}, {4, 16, false}, {2, 16, false}, {2, 16, true}, {6, 16, false}};
  const bytes orders[] = {{4}, {4, 4, 1, 4, 4, 4, 0, 4, 2, 3, 3, 4, 4}};
  for (const kind &k : kinds) {
    const size_t n = size_t(channels_of(k.color)) * size_t(k.depth / 8);
    for (const bytes &order : orders)
      for (const auto &[w, h] : {std::pair{1u, 5u}, {2u, 4u}, {3u, 7u}, {4u, 6u}, {5u, 13u}, {13u, 11u}})
        for (int content = 0; content < 3; ++content) {
          const size_t len = n * w * h;
          const bytes px = content == 0 ? samples(len, w * 3 + h) : extreme_samples(len, w + 17 * h);
          bytes rows = filter_rows(px, n * w, n, order);
          if (content == 2)  // the filtered bytes themselves random, the filter bytes kept
            for (size_t i = 0; i < rows.size(); ++i)
              if (i % (n * w + 1)) rows[i] = px[i % len];
          png_chunks pre;
          if (k.trns)  // the first pixel's colour, as a 16-bit key
            pre.push_back({"tRNS", k.depth == 16 ? bytes(px.begin(), px.begin() + 6)
                                                 : bytes{0, px[0], 0, px[1], 0, px[2]}});
          const std::string what = "color " + std::to_string(k.color) + " depth " + std::to_string(k.depth) +
                                   (k.trns ? " tRNS " : " ") + std::to_string(w) + "x" + std::to_string(h) +
                                   " order of " + std::to_string(order.size()) + " content " +
                                   std::to_string(content);
          const bytes header = png_ihdr(w, h, k.depth, k.color);
          expect_taken(png_file(header, pre, zlib_libdeflate(rows, 6)), what);
          expect_taken(png_file(header, pre, zlib_stored(rows, 7), 5), what + " stored");
        }
  }
  // Rows of RGB and RGBA pairs across the edge of the decoder's stream buffer.
  for (const int color : {2, 6}) {
    const size_t n = size_t(channels_of(color));
    const uint32_t w = 301, h = 400;
    const bytes rows = filter_rows(extreme_samples(n * w * h, 5), n * w, n, {4, 4, 4, 1});
    expect_taken(png_file(png_ihdr(w, h, 8, color), {}, zlib_libdeflate(rows, 6)),
                 "color " + std::to_string(color) + " 301x400");
  }
}

// 8-bit RGB with a key, unfiltered into RGBA and then keyed: pixels that
// are the key, or differ from it in one channel only, under every filter
// and pairs of Avg and Paeth rows, at every remainder of four pixels.
TEST(PngDecode, RgbKeyRows) {
  const unsigned char key[3] = {255, 0, 128};
  for (const auto &[w, h] : {std::pair{1u, 3u}, {2u, 6u}, {3u, 5u}, {4u, 4u}, {5u, 9u}, {23u, 10u}}) {
    std::mt19937 rng(w * 31 + h);
    bytes px(3 * size_t(w) * h);
    for (size_t i = 0; i < px.size(); i += 3) {
      const unsigned pick = rng() % 4;  // the key, or one channel off
      for (unsigned c = 0; c < 3; ++c) px[i + c] = uint8_t(key[c] + (pick == c + 1 ? 1 + rng() % 255 : 0));
    }
    const bytes rows = filter_rows(px, 3 * size_t(w), 3, {0, 1, 2, 3, 3, 4, 4, 4});
    const std::string what = std::to_string(w) + "x" + std::to_string(h);
    const bytes trns = {0, key[0], 0, key[1], 0, key[2]};
    expect_taken(png_file(png_ihdr(w, h, 8, 2), {{"tRNS", trns}}, zlib_libdeflate(rows, 6)), what);
    expect_taken(png_file(png_ihdr(w, h, 8, 2), {{"tRNS", trns}}, zlib_stored(rows, 7), 5), what + " stored");
  }
}

// 16-bit RGB and grey with a key: pixels that are the key, or differ from
// it in one channel, in its high byte or its low byte only.
TEST(PngDecode, SixteenBitKeyRows) {
  const uint16_t key[3] = {0x12FF, 0x0000, 0xFF34};
  for (const int color : {0, 2}) {
    const size_t n = color == 2 ? 3 : 1;
    const uint32_t w = 23, h = 6;
    std::mt19937 rng(color + 1);
    bytes px;
    for (size_t i = 0; i < size_t(w) * h; ++i) {
      const unsigned pick = rng() % (2 * n + 1);  // 0: the key; else one channel off
      for (size_t c = 0; c < n; ++c) {
        uint16_t v = key[c];
        if (pick == 2 * c + 1) v ^= uint16_t(0x0100 << (rng() % 8));
        if (pick == 2 * c + 2) v ^= uint16_t(1 << (rng() % 8));
        px.push_back(uint8_t(v >> 8));
        px.push_back(uint8_t(v));
      }
    }
    bytes trns;
    for (size_t c = 0; c < n; ++c) trns.push_back(uint8_t(key[c] >> 8)), trns.push_back(uint8_t(key[c]));
    const bytes rows = filter_rows(px, 2 * n * w, 2 * n, {0, 1, 2, 3, 4});
    expect_taken(png_file(png_ihdr(w, h, 16, color), {{"tRNS", trns}}, zlib_libdeflate(rows, 6)),
                 "color " + std::to_string(color));
  }
}

// 1-, 2- and 4-bit grey with every key the depth has: the key is scaled
// to 8 bits as the samples are.
TEST(PngDecode, LowDepthGreyKeys) {
  for (const int depth : {1, 2, 4}) {
    const int values = 1 << depth;
    const uint32_t w = 2 * uint32_t(values) + 3, h = 3;
    bytes px;  // every value, packed from the most significant bits
    const size_t row_bytes = (w * uint32_t(depth) + 7) / 8;
    for (uint32_t y = 0; y < h; ++y) {
      bytes row(row_bytes, 0);
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t v = (x + y) % uint32_t(values), bit = x * uint32_t(depth);
        row[bit / 8] |= uint8_t(v << (8 - depth - int(bit % 8)));
      }
      px.insert(px.end(), row.begin(), row.end());
    }
    const bytes rows = filter_rows(px, row_bytes, 1, {0});
    for (int key = 0; key < values; ++key)
      expect_taken(png_file(png_ihdr(w, h, depth, 0), {{"tRNS", {0, uint8_t(key)}}}, zlib_libdeflate(rows, 6)),
                   "depth " + std::to_string(depth) + " key " + std::to_string(key));
  }
}

TEST(PngDecode, EveryKindOfZlibStreamAndSplit) {
  const uint32_t w = 21, h = 9;
  const bytes rows = image_rows(w, h, 8, 6, 3);
  const bytes header = png_ihdr(w, h, 8, 6);
  struct stream {
    const char *name;
    bytes z;
  };
  const stream streams[] = {{"stored", zlib_stored(rows, 65535)},
                            {"stored in small blocks", zlib_stored(rows, 100)},
                            {"fixed", zlib_fixed(rows)},
                            {"dynamic fast", zlib_libdeflate(rows, 1)},
                            {"dynamic best", zlib_libdeflate(rows, 12)},
                            {"uncompressed level", zlib_libdeflate(rows, 0)}};
  for (const stream &s : streams)
    for (size_t split : {size_t(0), size_t(1), size_t(2), size_t(7), size_t(300)})
      expect_taken(png_file(header, {}, s.z, split), std::string(s.name) + " split " + std::to_string(split));
  // An empty data chunk before and between the others (the screens drop them).
  bytes f = kPngSignature;
  f = f + png_chunk("IHDR", header);
  f = f + png_chunk("IDAT", {});
  const bytes z = zlib_libdeflate(rows, 6);
  f = f + png_chunk("IDAT", bytes(z.begin(), z.begin() + 10));
  f = f + png_chunk("IDAT", {});
  f = f + png_chunk("IDAT", bytes(z.begin() + 10, z.end()));
  f = f + png_chunk("IEND", {});
  expect_same(f, "empty IDAT chunks");
}

TEST(PngDecode, ChecksumsAndTrailingData) {
  const uint32_t w = 17, h = 5;
  const bytes rows = image_rows(w, h, 8, 2, 9);
  bytes z = zlib_libdeflate(rows, 6);
  const bytes good = png_file(png_ihdr(w, h, 8, 2), {}, z);
  // CRCs: the last byte of each chunk's CRC; IHDR's CRC ends at byte 32.
  for (size_t at : {size_t(32), good.size() - 13}) {
    bytes f = good;
    f[at] ^= 0x55;
    expect_taken(f, "bad CRC at " + std::to_string(at));
  }
  bytes bad_adler = z;
  bad_adler.at(bad_adler.size() - 1) ^= 1;
  expect_taken(png_file(png_ihdr(w, h, 8, 2), {}, bad_adler), "bad Adler-32");
  bytes junk = z;
  junk.insert(junk.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  expect_taken(png_file(png_ihdr(w, h, 8, 2), {}, junk), "data after the zlib stream");
  bytes after = good;
  after.insert(after.end(), 100, 0xAB);
  expect_taken(after, "data after IEND");
  // Without the Adler-32, or cut into the deflate data: stb's bit reader
  // decides, at the end of the data.
  for (size_t cut = 1; cut <= 6; ++cut)
    expect_same(png_file(png_ihdr(w, h, 8, 2), {}, bytes(z.begin(), z.end() - long(cut))),
                "zlib data short by " + std::to_string(cut));
  // zlib headers stb refuses: the message from the fast path, from stb
  // behind the screens and from the untouched stb.  Each has valid check
  // bits (the two bytes a multiple of 31) but the first.
  const struct {
    const char *what;
    bytes head;
    const char *reason;
  } heads[] = {
      {"bad check bits", {0x78, 0x9A}, "bad zlib header"},
      {"preset dictionary", {0x78, 0xBB, 0, 0, 0, 1}, "no preset dict"},
      {"preset dictionary, fastest level", {0x78, 0x20, 0, 0, 0, 1}, "no preset dict"},
      {"method 7", {0x77, 0x09}, "bad compression"},
  };
  for (const auto &c : heads) {
    bytes zh = c.head;
    zh.insert(zh.end(), z.begin() + 2, z.end());
    const bytes f = png_file(png_ihdr(w, h, 8, 2), {}, zh);
    expect_same(f, c.what);
    EXPECT_EQ(run(f, true).reason, c.reason) << c.what;
    EXPECT_EQ(reference_load(f.data(), f.size()).reason, c.reason) << c.what;
  }
  // Extra rows' worth of data: stb accepts more than the image needs.
  bytes more = rows;
  more.insert(more.end(), 1000, 0);
  expect_taken(png_file(png_ihdr(w, h, 8, 2), {}, zlib_libdeflate(more, 6)), "more data than rows");
}

TEST(PngDecode, EveryTruncationOfASmallFile) {
  const bytes rows = image_rows(9, 7, 4, 3, 5);
  const bytes f = png_file(png_ihdr(9, 7, 4, 3), {{"PLTE", palette(16)}, {"tRNS", {9, 99}}},
                           zlib_libdeflate(rows, 6), 20);
  for (size_t n = 0; n <= f.size(); ++n)
    expect_same(bytes(f.begin(), f.begin() + long(n)), "cut at " + std::to_string(n));
  EXPECT_TRUE(taken(f));
}

// ---- Files the fast path must leave to stb, or must agree with it on ---------

TEST(PngDecode, HeadersChunkOrderAndPaletteRules) {
  const bytes rows8 = image_rows(6, 4, 8, 3, 1);
  const bytes z8 = zlib_libdeflate(rows8, 6);
  const bytes grey = zlib_libdeflate(image_rows(6, 4, 8, 0, 2), 6);
  std::vector<std::pair<std::string, bytes>> cases;
  auto add = [&](const std::string &name, const bytes &f) { cases.push_back({name, f}); };
  add("interlaced", png_file(png_ihdr(6, 4, 8, 0, 1), {}, zlib_libdeflate(bytes(6 * 4 + 20, 3), 6)));
  add("bad interlace", png_file(png_ihdr(6, 4, 8, 0, 2), {}, grey));
  add("depth 3", png_file(png_ihdr(6, 4, 3, 0), {}, grey));
  add("colour 1", png_file(png_ihdr(6, 4, 8, 1), {}, grey));
  add("colour 7", png_file(png_ihdr(6, 4, 8, 7), {}, grey));
  add("palette 16-bit", png_file(png_ihdr(6, 4, 16, 3), {{"PLTE", palette(4)}}, z8));
  add("RGB 4-bit", png_file(png_ihdr(6, 4, 4, 2), {}, grey));
  add("RGB 2-bit", png_file(png_ihdr(6, 4, 2, 2), {}, grey));
  add("zero width", png_file(png_ihdr(0, 4, 8, 0), {}, grey));
  add("too wide", png_file(png_ihdr((1u << 24) + 1, 1, 8, 0), {}, grey));
  add("too large", png_file(png_ihdr(1u << 16, 1u << 15, 8, 0), {}, grey));
  add("no palette", png_file(png_ihdr(6, 4, 8, 3), {}, z8));
  add("PLTE not a multiple of 3", png_file(png_ihdr(6, 4, 8, 3), {{"PLTE", bytes(10, 1)}}, z8));
  add("PLTE too long", png_file(png_ihdr(6, 4, 8, 3), {{"PLTE", bytes(771, 1)}}, z8));
  add("short PLTE", png_file(png_ihdr(6, 4, 8, 3), {{"PLTE", palette(3)}}, z8));
  add("two PLTE", png_file(png_ihdr(6, 4, 8, 3), {{"PLTE", palette(256)}, {"PLTE", palette(5)}}, z8));
  add("PLTE reset after tRNS",
      png_file(png_ihdr(6, 4, 8, 3), {{"PLTE", palette(256)}, {"tRNS", {1, 2, 3}}, {"PLTE", palette(256)}}, z8));
  add("tRNS before PLTE", png_file(png_ihdr(6, 4, 8, 3), {{"tRNS", {1}}, {"PLTE", palette(256)}}, z8));
  add("tRNS longer than PLTE", png_file(png_ihdr(6, 4, 8, 3), {{"PLTE", palette(2)}, {"tRNS", {1, 2, 3}}}, z8));
  add("empty tRNS", png_file(png_ihdr(6, 4, 8, 3), {{"PLTE", palette(256)}, {"tRNS", {}}}, z8));
  add("grey tRNS wrong length", png_file(png_ihdr(6, 4, 8, 0), {{"tRNS", {0, 1, 2, 3}}}, grey));
  add("grey tRNS high byte", png_file(png_ihdr(6, 4, 8, 0), {{"tRNS", {1, 5}}}, grey));
  add("tRNS with alpha", png_file(png_ihdr(6, 4, 8, 4), {{"tRNS", {0, 1}}}, grey));
  add("PLTE in a grey image", png_file(png_ihdr(6, 4, 8, 0), {{"PLTE", palette(7)}}, grey));
  add("unknown ancillary chunk", png_file(png_ihdr(6, 4, 8, 0), {{"teXt", bytes(5, 'a')}}, grey));
  add("unknown critical chunk", png_file(png_ihdr(6, 4, 8, 0), {{"ABCD", bytes(5, 'a')}}, grey));
  add("CgBI", png_file(png_ihdr(6, 4, 8, 0), {{"CgBI", bytes(4, 0)}}, grey));
  add("second IHDR", png_file(png_ihdr(6, 4, 8, 0), {{"IHDR", png_ihdr(6, 4, 8, 0)}}, grey));
  add("bad filter byte", png_file(png_ihdr(6, 4, 8, 0), {}, zlib_libdeflate(bytes(7 * 4, 9), 6)));
  add("rows missing", png_file(png_ihdr(6, 4, 8, 0), {}, zlib_libdeflate(bytes(7 * 3, 0), 6)));
  {
    bytes f = kPngSignature;
    f = f + png_chunk("tEXt", bytes(3, 'x'));
    f = f + png_chunk("IHDR", png_ihdr(6, 4, 8, 0));
    f = f + png_chunk("IDAT", grey);
    f = f + png_chunk("IEND", {});
    add("chunk before IHDR", f);
  }
  {
    bytes f = png_file(png_ihdr(6, 4, 8, 0), {}, grey);
    f.resize(f.size() - 12);
    f = f + png_chunk("tRNS", {0, 1});
    f = f + png_chunk("IDAT", grey);
    f = f + png_chunk("IEND", {});
    add("tRNS after IDAT", f);
  }
  {
    bytes f = png_file(png_ihdr(6, 4, 8, 0), {}, grey);
    f.resize(f.size() - 12);
    add("no IEND", f);
    bytes g = f;
    g = g + be32(0);
    g.insert(g.end(), {'I', 'E', 'N', 'D'});
    add("IEND without CRC", g);
  }
  for (const auto &c : cases) expect_same(c.second, c.first);
  EXPECT_FALSE(taken(cases[0].second)) << "interlaced files go to stb";
}

TEST(PngDecode, CrasherInputs) {
  int n = 0;
  for (const auto &e : std::filesystem::directory_iterator(RIMORA_CRASHERS)) {
    expect_same(file_bytes(e.path().string()), e.path().filename().string());
    ++n;
  }
  EXPECT_GT(n, 0);
}

// ---- Streams stb reads leniently, and data past what the image needs ----------

// A 4x2 RGBA image's rows (zero filter bytes).
bytes tiny_rows() {
  bytes r;
  for (int y = 0; y < 2; ++y) {
    r.push_back(0);
    for (int i = 0; i < 16; ++i) r.push_back(uint8_t(y * 50 + i * 13));
  }
  return r;
}

// The tiny image's rows as fixed-code literals, then `runs` copies of 258
// bytes at distance `dist_code`, then `tail` (a few raw bits), then the end.
bytes lenient_stream(int runs, int dist_code, void (*tail)(deflate_bits &), bool final_eob = true) {
  deflate_bits w;
  w.put(1, 1);
  w.put(1, 2);
  for (unsigned char c : tiny_rows()) w.lit(c);
  for (int i = 0; i < runs; ++i) w.run258(dist_code);
  if (tail) tail(w);
  if (final_eob) w.lit(256);
  w.align();
  return zlib_wrap(w.b, uint32_t(0));
}

TEST(PngDecode, LenientAndExcessStreams) {
  const bytes header = png_ihdr(4, 2, 8, 6);
  struct stream {
    const char *name;
    bytes z;
  };
  const stream streams[] = {
      {"symbol 286", lenient_stream(0, 0, [](deflate_bits &w) { w.lit(286); w.code(0, 5); })},
      {"distance code 30", lenient_stream(0, 0, [](deflate_bits &w) { w.lit(257); w.code(30, 5); })},
      {"no end of block (zero bits end it)", lenient_stream(0, 0, nullptr, false)},
      {"block type 3 after the image", lenient_stream(0, 0, [](deflate_bits &w) { w.lit(256); w.put(1, 1); w.put(3, 2); }, false)},
      {"excess, distance code 30", lenient_stream(8000, 30, nullptr)},
      {"excess", lenient_stream(8000, 0, nullptr)},
      {"excess then bad code lengths", lenient_stream(8000, 0, [](deflate_bits &w) {
         w.lit(256);
         w.put(1, 1);
         w.put(2, 2);
         w.put(0, 10);
         w.put(15, 4);
         for (int i = 0; i < 19; ++i) w.put(1, 3);
       }, false)},
      {"excess then block type 3", lenient_stream(8000, 0, [](deflate_bits &w) { w.lit(256); w.put(1, 1); w.put(3, 2); }, false)},
      {"excess then cut", lenient_stream(8000, 0, [](deflate_bits &w) { w.lit(280); }, false)},
      // The rows and 2 MB of zeros past them in dynamic-code blocks.
      {"excess, dynamic codes", zlib_libdeflate(tiny_rows() + bytes(8000 * 258, 0), 6)},
  };
  ASSERT_EQ(streams[9].z[2] >> 1 & 3, 2) << "the excess stream's first block has dynamic codes";
  for (const stream &s : streams) {
    const bytes f = png_file(header, {}, s.z);
    expect_same(f, s.name);
    // Cut in the middle: stb reads zero bits on.
    expect_same(png_file(header, {}, bytes(s.z.begin(), s.z.begin() + long(s.z.size() / 2))),
                std::string(s.name) + ", cut");
  }
  // A stream only the reference inflate reads (a distance code ISA-L
  // refuses) that ends short of the image, under headers of a few rows and
  // of many: stb finds the rows missing.
  for (const uint32_t rows : {uint32_t(3), uint32_t(64), uint32_t(3000)}) {
    const bytes f = png_file(png_ihdr(4, rows, 8, 6), {}, streams[1].z);
    expect_same(f, "distance code 30, " + std::to_string(rows) + " rows declared");
    EXPECT_EQ(run(f, false).reason, "not enough pixels");
  }
  // 2 MB past the image: taken, and the same as stb.
  const bytes excess = png_file(header, {}, lenient_stream(8000, 0, nullptr));
  EXPECT_TRUE(taken(excess));
  // An invalid filter byte in a stream that runs on: the fast path gives
  // stb's failure itself.
  deflate_bits w;
  w.put(1, 1);
  w.put(1, 2);
  for (unsigned char c : tiny_rows()) w.lit(c == 0 ? 7 : c);
  for (int i = 0; i < 8000; ++i) w.run258(0);
  w.lit(256);
  w.align();
  const bytes bad = png_file(header, {}, zlib_wrap(w.b, uint32_t(0)));
  expect_same(bad, "excess with a bad filter byte");
  int iw, ih, ic;
  const char *refused = nullptr;
  EXPECT_EQ(png_decode(bad.data(), bad.size(), &iw, &ih, &ic, &refused), nullptr);
  EXPECT_STREQ(refused, "invalid filter");
}

}  // namespace
