// Our PNG writer against the stb writer it replaces: the same bytes for
// every image.  The fixtures each drive one path of the writer (a filter's
// choice, stored blocks, long runs, full buckets, the window's edge, the last
// bytes of a stream); the compressor is also driven alone with crafted
// streams.
#include <gtest/gtest.h>
#include <isa-l.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codec/png/png_encoder.h"
#include "compare.h"
#include "cpu_paths.h"
#include "image.h"
#include "load.h"
#include "memory.h"
#include "messages.h"
#include "output.h"
#include "photo.h"
#include "testing.h"

namespace {

using bytes = std::vector<unsigned char>;

bytes stb_png(const bytes &rgba, int w, int h) {
  int len = 0;
  unsigned char *png = codec_png(rgba.data(), w, h, &len);
  if (!png) return {};
  bytes out(png, png + len);
  codec_png_free(png);
  return out;
}

// The kernels this machine can run: each must give the same bytes.
std::vector<cpu_path> paths() {
  std::vector<cpu_path> ps = paths_here({CPU_SSE2, CPU_AVX2});
  return ps;
}
const char *name(cpu_path p) { return cpu_path_name(p); }

bytes our_png(const bytes &rgba, int w, int h, cpu_path p) {
  membuf out;
  if (!png_encode_with(&out, rgba.data(), w, h, p)) return {};
  return bytes(out.data, out.data + out.len);
}

void expect_same_png(const bytes &rgba, int w, int h) {
  SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
  const bytes ref = stb_png(rgba, w, h);
  ASSERT_FALSE(ref.empty());
  for (cpu_path p : paths()) {
    SCOPED_TRACE(name(p));
    const bytes ours = our_png(rgba, w, h, p);
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(first_difference(ours.data(), ours.size(), ref.data(), ref.size()), "");
  }
}

void expect_same_zlib(const bytes &data) {
  SCOPED_TRACE("stream of " + std::to_string(data.size()) + " bytes");
  int len = 0;
  unsigned char *ref = codec_zlib(data.data(), int(data.size()), &len, 8);
  ASSERT_NE(ref, nullptr);
  for (cpu_path p : paths()) {
    SCOPED_TRACE(name(p));
    membuf ours;
    ASSERT_EQ(png_zlib(&ours, data.data(), int64_t(data.size()), p), 1);
    EXPECT_EQ(first_difference(ours.data, ours.len, ref, size_t(len)), "");
  }
  codec_png_free(ref);
}

size_t zlib_size(const bytes &data) {
  membuf out;
  png_zlib(&out, data.data(), int64_t(data.size()));
  return out.len;
}

// ---- Image fixtures -------------------------------------------------------------

struct picture {
  int w, h;
  bytes px;
  unsigned char *at(int x, int y) { return px.data() + (size_t(y) * w + x) * 4; }
};

picture blank(int w, int h) { return {w, h, bytes(size_t(w) * h * 4, 0)}; }

picture noise(int w, int h, unsigned seed) {
  picture p = blank(w, h);
  std::mt19937 rng(seed);
  for (auto &b : p.px) b = (unsigned char)rng();
  return p;
}

picture flat(int w, int h, unsigned char r, unsigned char g, unsigned char b, unsigned char a) {
  picture p = blank(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char *q = p.at(x, y);
      q[0] = r, q[1] = g, q[2] = b, q[3] = a;
    }
  return p;
}

// Smooth gradients with a little noise, like a photograph (the benchmarks'
// generator, smaller).
picture photo(int w, int h, unsigned seed) {
  picture p = blank(w, h);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char *q = p.at(x, y);
      photo_rgb(q, x, y, w, h, rng, kTestWaves);
      q[3] = 255;
    }
  return p;
}

// A photo over a soft shadow on transparency: a blurred opaque silhouette,
// offset, with the photo on top.
picture shadowed(int w, int h, int blur) {
  const int off = blur / 2;
  image layer;
  alloc_canvas(&layer, w + off + 2 * blur, h + off + 2 * blur);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) layer.pixels[((int64_t(y) + off) * layer.width + x + off) * 4 + 3] = 255;
  blur_layer(&layer, blur);
  picture p{layer.width, layer.height,
            bytes(layer.pixels, layer.pixels + layer.bytes())};
  picture top = photo(w, h, 7);
  for (int y = 0; y < h; ++y) std::memcpy(p.at(0, y), top.at(0, y), size_t(w) * 4);
  return p;
}

// The writer's Paeth predictor, to build rows that Paeth predicts exactly.
int paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Rows built so that each filter in turn costs least: a random row, then a
// row that the up filter zeroes, one the average zeroes, a random row, one
// Paeth zeroes but for its first pixel (where Paeth is up, so one off),
// a random row, a flat row (sub), an all-zero row (none), and again.
picture every_filter(int w, int h) {
  picture p = blank(w, h);
  std::mt19937 rng(5);
  for (int y = 0; y < h; ++y) {
    static const int kinds[] = {0, 1, 2, 0, 3, 0, 4, 5};
    const int kind = kinds[y % 8];
    for (int i = 0; i < w * 4; ++i) {
      unsigned char *z = p.px.data() + size_t(y) * w * 4;
      const int a = i >= 4 ? z[i - 4] : 0;
      const int b = y ? z[i - w * 4] : 0;
      const int c = y && i >= 4 ? z[i - w * 4 - 4] : 0;
      switch (kind) {
        case 0: z[i] = (unsigned char)rng(); break;          // none wins on row 0
        case 1: z[i] = (unsigned char)b; break;              // up
        case 2: z[i] = (unsigned char)((a + b) >> 1); break; // average
        case 3: z[i] = (unsigned char)(i < 4 ? b + 1 : paeth(a, b, c)); break;  // Paeth
        case 4: z[i] = 77; break;                            // sub
        default: z[i] = 0; break;                            // none
      }
    }
  }
  return p;
}

// The filtered rows inside a PNG from the writer (one IDAT chunk).
bytes inflate_idat(const bytes &png, size_t raw_len) {
  const size_t zlen = size_t(png[33]) << 24 | size_t(png[34]) << 16 | size_t(png[35]) << 8 | png[36];
  bytes raw(raw_len + 1);
  inflate_state st;
  isal_inflate_init(&st);
  st.crc_flag = ISAL_ZLIB;
  st.next_in = const_cast<unsigned char *>(png.data() + 41);
  st.avail_in = uint32_t(zlen);
  st.next_out = raw.data();
  st.avail_out = uint32_t(raw.size());
  if (isal_inflate(&st) != ISAL_DECOMP_OK) return {};
  raw.resize(st.total_out);
  return raw;
}

// ---- Images -----------------------------------------------------------------------

TEST(PngEncode, SameBytesForEachKindOfImage) {
  struct named {
    const char *name;
    std::function<picture()> make;
  };
  const named cases[] = {
      {"noise: stored blocks", [] { return noise(64, 64, 1); }},
      {"noise over one stored block", [] { return noise(100, 90, 2); }},
      {"flat colour: runs over 258", [] { return flat(300, 20, 200, 30, 90, 255); }},
      {"transparent", [] { return blank(257, 9); }},
      {"photo-like", [] { return photo(160, 120, 3); }},
      {"shadow on transparency", [] { return shadowed(90, 60, 8); }},
      {"every filter", [] { return every_filter(61, 30); }},
      {"horizontal gradient", [] {
         picture p = blank(256, 8);
         for (int y = 0; y < 8; ++y)
           for (int x = 0; x < 256; ++x) std::fill(p.at(x, y), p.at(x, y) + 4, (unsigned char)x);
         return p;
       }},
      {"vertical gradient", [] {
         picture p = blank(40, 256);
         for (int y = 0; y < 256; ++y)
           for (int x = 0; x < 40; ++x) std::fill(p.at(x, y), p.at(x, y) + 4, (unsigned char)y);
         return p;
       }},
      // Many equal three-byte prefixes with differing continuations: every
      // bucket they land in fills and is cut to its newest half, again and
      // again.
      {"full buckets", [] {
         picture p = blank(200, 40);
         std::mt19937 rng(4);
         for (size_t i = 0; i < p.px.size(); i += 4) {
           p.px[i] = 10, p.px[i + 1] = 20, p.px[i + 2] = (unsigned char)(rng() % 3);
           p.px[i + 3] = (unsigned char)rng();
         }
         return p;
       }},
      // Mostly flat with sparse noise: matches of every length.
      {"sparse noise", [] {
         picture p = flat(120, 50, 9, 9, 9, 255);
         std::mt19937 rng(6);
         for (auto &b : p.px)
           if (rng() % 23 == 0) b = (unsigned char)rng();
         return p;
       }},
  };
  for (const named &c : cases) {
    SCOPED_TRACE(c.name);
    const picture p = c.make();
    expect_same_png(p.px, p.w, p.h);
  }
}

TEST(PngEncode, EveryFilterFixtureMakesEveryFilterWin) {
  picture p = every_filter(61, 30);
  const bytes png = stb_png(p.px, p.w, p.h);
  const size_t row = size_t(p.w) * 4 + 1;
  const bytes raw = inflate_idat(png, row * p.h);
  ASSERT_EQ(raw.size(), row * p.h);
  bool seen[5] = {};
  for (int y = 0; y < p.h; ++y) seen[raw[y * row] % 5] = true;
  std::string types;
  for (int y = 0; y < p.h; ++y) types += char('0' + raw[y * row]);
  for (int t = 0; t < 5; ++t) EXPECT_TRUE(seen[t]) << "filter " << t << " in " << types;
}

TEST(PngEncode, TinyAndEmptyImages) {
  const int sizes[][2] = {{1, 1}, {2, 1}, {1, 2}, {1, 37}, {37, 1}, {3, 3}, {1, 0}, {9, 0}};
  for (const auto &s : sizes) {
    for (unsigned seed = 0; seed < 3; ++seed) {
      const picture p = seed == 0 ? blank(s[0], s[1]) : noise(s[0], s[1], seed);
      expect_same_png(p.px, p.w, p.h);
    }
  }
}

// Large enough to slide the compressor's window several times, and (noise)
// to give up compressing part way for stored blocks.
TEST(PngEncode, LargeImagesSlideTheWindow) {
  const picture a = photo(400, 300, 11);
  expect_same_png(a.px, a.w, a.h);
  const picture b = noise(400, 380, 12);
  expect_same_png(b.px, b.w, b.h);
}

TEST(PngEncode, AppendsAfterWhatTheBufferHolds) {
  const picture p = photo(20, 10, 1);
  membuf out;
  out.append("head", 4);
  ASSERT_EQ(png_encode(&out, p.px.data(), p.w, p.h), 1);
  const bytes ref = stb_png(p.px, p.w, p.h);
  ASSERT_EQ(out.len, ref.size() + 4);
  EXPECT_EQ(std::memcmp(out.data, "head", 4), 0);
  EXPECT_EQ(first_difference(out.data + 4, out.len - 4, ref.data(), ref.size()), "");
}

TEST(PngEncode, RandomSizesAndContents) {
  std::mt19937 rng(2024);
  for (int k = 0; k < 60; ++k) {
    const int w = 1 + int(rng() % 48), h = int(rng() % 40);
    picture p = blank(w, h);
    const int kind = int(rng() % 4);
    const int levels = 1 + int(rng() % 6);
    for (size_t i = 0; i < p.px.size(); ++i) {
      switch (kind) {
        case 0: p.px[i] = (unsigned char)rng(); break;
        case 1: p.px[i] = (unsigned char)(rng() % levels * 40); break;  // few values
        case 2: p.px[i] = (unsigned char)(i / 4 % (w + 3) * 7 + rng() % 2); break;
        default: p.px[i] = (unsigned char)(rng() % 97 == 0 ? rng() : 255); break;
      }
    }
    SCOPED_TRACE("case " + std::to_string(k));
    expect_same_png(p.px, p.w, p.h);
  }
}

// ---- The compressor alone ------------------------------------------------------------

TEST(PngZlib, ShortStreams) {
  // Under four bytes nothing is hashed; under three no match is possible.
  for (size_t n = 0; n <= 9; ++n) {
    expect_same_zlib(bytes(n, 0));
    bytes b;
    for (size_t i = 0; i < n; ++i) b.push_back((unsigned char)(i * 37 + 1));
    expect_same_zlib(b);
  }
}

// Distinct bytes (no match anywhere), `nine` of them with 9-bit codes: at 23
// to 30 the fixed-code stream is exactly as long as stored blocks, and the
// writer keeps it; at 31 it stores.
TEST(PngZlib, FixedCodesAsLongAsStored) {
  for (int nine : {22, 23, 30, 31}) {
    bytes s;
    for (int i = 0; i < 100 - nine; ++i) s.push_back((unsigned char)i);
    for (int i = 0; i < nine; ++i) s.push_back((unsigned char)(144 + i));
    expect_same_zlib(s);
    int len = 0;
    unsigned char *ref = codec_zlib(s.data(), int(s.size()), &len, 8);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref[2] & 7, nine <= 30 ? 3 : 1) << nine << ": fixed codes, else stored";
    codec_png_free(ref);
  }
}

// X at p, then zeros, then X again at p + d: the second X can reach back to
// the first only within the window (distance 32767, not 32768).
bytes repeat_at(int d, const bytes &x) {
  bytes s(size_t(100 + d) + x.size() + 300, 0);
  std::copy(x.begin(), x.end(), s.begin() + 100);
  std::copy(x.begin(), x.end(), s.begin() + 100 + d);
  return s;
}

// The lazy check's own window: at i a three-byte match, at i + 1 a long one
// whose start lies d bytes back from i + 1.
bytes lazy_at(int d, const bytes &x) {
  bytes s(size_t(100 + d) + x.size() + 300, 0);
  std::copy(x.begin(), x.end(), s.begin() + 100);
  const size_t q = 100 + size_t(d) / 2;  // c x0 x1 z: matches the next c x0 x1 for 3 bytes
  s[q] = 0xC3, s[q + 1] = x[0], s[q + 2] = x[1], s[q + 3] = (unsigned char)(x[2] ^ 0x55);
  const size_t i = 100 + size_t(d) - 1;
  s[i] = 0xC3;
  std::copy(x.begin(), x.end(), s.begin() + i + 1);
  return s;
}

TEST(PngZlib, WindowEdges) {
  bytes x(24);
  std::mt19937 rng(8);
  for (auto &b : x) b = (unsigned char)(1 + rng() % 255);
  for (int d : {32766, 32767, 32768, 32769}) {
    SCOPED_TRACE("distance " + std::to_string(d));
    expect_same_zlib(repeat_at(d, x));
    expect_same_zlib(lazy_at(d, x));
  }
  // The fixtures do reach the edge: only within it does the copy pay.
  EXPECT_LT(zlib_size(repeat_at(32767, x)), zlib_size(repeat_at(32768, x)));
  EXPECT_NE(zlib_size(lazy_at(32767, x)), zlib_size(lazy_at(32768, x)));
}

// Distinct triples that share one hash bucket, followed by bytes that let
// some of them match further: the tags must tell the entries apart.
TEST(PngZlib, CollidingTriples) {
  auto zhash = [](uint32_t v) {
    v ^= v << 3;
    v += v >> 5;
    v ^= v << 4;
    v += v >> 17;
    v ^= v << 25;
    v += v >> 6;
    return v & 16383;
  };
  std::vector<uint32_t> same;
  const uint32_t target = zhash(0x123456);
  for (uint32_t v = 0; same.size() < 24 && v < (1u << 24); ++v)
    if (zhash(v) == target) same.push_back(v);
  ASSERT_EQ(same.size(), 24u);
  std::mt19937 rng(9);
  bytes s;
  for (int k = 0; k < 3000; ++k) {
    const uint32_t v = same[rng() % same.size()];
    s.push_back((unsigned char)v), s.push_back((unsigned char)(v >> 8)), s.push_back((unsigned char)(v >> 16));
    for (int t = int(rng() % 4); t > 0; --t) s.push_back((unsigned char)(rng() % 3));
  }
  expect_same_zlib(s);
}

// Random bytes below 144 (8-bit codes) rarely match: the compressor steps
// one literal at a time onto the end of every chunk it reads, and the stream
// still comes out shorter than stored.
TEST(PngZlib, LiteralsAcrossChunks) {
  std::mt19937 rng(10);
  bytes s(400000);
  for (auto &b : s) b = (unsigned char)(rng() % 144);
  expect_same_zlib(s);
  EXPECT_LT(zlib_size(s), s.size());
}

// A stream longer than 2^24 bytes, mostly zeros: a pattern seen near the
// start comes back just over 2^24 bytes later (far out of the window, which
// positions kept modulo 2^24 must not mistake for near), and patterns every
// 16 KiB come back 30000 bytes later (within the window, whenever old
// entries are swept out).
TEST(PngZlib, StreamsPast16MiB) {
  const size_t n = (size_t(1) << 24) + 4096;
  bytes s(n, 0);
  auto put = [&](size_t at, unsigned seed) {
    std::mt19937 r(seed);
    for (int k = 0; k < 20; ++k) s[at + k] = (unsigned char)(1 + r() % 255);
  };
  put(100, 1);
  put((size_t(1) << 24) + 150, 1);
  for (unsigned k = 1; (size_t(k) << 14) + 30000 < (size_t(1) << 24); ++k) {
    put(size_t(k) << 14, 100 + k);
    put((size_t(k) << 14) + 30000, 100 + k);
  }
  expect_same_zlib(s);
}

TEST(PngZlib, RandomStreams) {
  std::mt19937 rng(77);
  for (int k = 0; k < 40; ++k) {
    const size_t n = rng() % 5000;
    const int alphabet = 1 + int(rng() % 8);
    bytes s(n);
    for (auto &b : s) b = (unsigned char)(rng() % alphabet);
    expect_same_zlib(s);
  }
}

}  // namespace
