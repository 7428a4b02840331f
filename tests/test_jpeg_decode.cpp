// The JPEG fast decoder against an untouched stb decoder (compiled here):
// for every file the same success or failure, message, size, channel count
// and pixels, through the library's decode and through each CPU path of
// the fast decoder alone (jpeg_expect.h); and the fast decoder really
// takes the well-formed files.  Files from other encoders:
// test_jpeg_encoders.cpp.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/jpeg/decode.h"
#include "codec_images.h"
#include "cpu_paths.h"
#include "craft.h"
#include "image.h"
#include "jpeg_expect.h"
#include "jpeg_files.h"
#include "margin_canvas.h"
#include "load.h"
#include "memory.h"
#include "messages.h"
#include "output.h"
#include "reference_stb.h"
#include "support.h"
#include "testing.h"

namespace {

using namespace jpeg_expect;

// A w x h test picture of the given content (codec_images.h), as a JPEG
// written by the library's stb writer at quality q (4:2:0 up to 90,
// 4:4:4 above).
bytes stb_written(int w, int h, int kind, int q) {
  const std::vector<unsigned char> px = codec_image(w, h, kind);
  std::vector<unsigned char> rgb(size_t(w) * h * 3 + 1);
  flatten_rgb(rgb.data(), px.data(), int64_t(w) * h);
  membuf out;
  EXPECT_TRUE(codec_jpg(&out, rgb.data(), w, h, q));
  return bytes(out.data, out.data + out.len);
}

bytes crafted(const jpeg_files::layout &s, int kind) {
  const std::vector<unsigned char> px = codec_image(s.w, s.h, kind);
  return jpeg_files::encode(s, px.data());
}

std::string describe(const jpeg_files::layout &s) {
  char b[160];
  std::snprintf(b, sizeof b, "%dx%d n%d %dx%d,%dx%d,%dx%d q%d ri%d%s%s", s.w, s.h, s.comps, s.hs[0],
                s.vs[0], s.hs[1], s.vs[1], s.hs[2], s.vs[2], s.quality, s.restart,
                s.separate ? " separate" : "", s.optimise ? " optimised" : "");
  return b;
}

// ---- Files from the stb writer ---------------------------------------------

// Small scans decode a code at a time; from 512 blocks on, two codes at a
// time (203x97 at 4:2:0 holds 546 blocks).
TEST(JpegDecode, StbWriterEveryQualityAndContent) {
  for (int q = 1; q <= 100; q += (q < 10 || q > 85) ? 1 : 7)
    for (int kind = 0; kind < kContents; ++kind)
      for (const auto &wh : {std::pair{37, 29}, std::pair{203, 97}})
        expect_taken(stb_written(wh.first, wh.second, kind, q),
                     std::to_string(wh.first) + "x" + std::to_string(wh.second) + " q" +
                         std::to_string(q) + " " + content_name(kind));
}

TEST(JpegDecode, StbWriterOddSizesAndEveryMcuRemainder) {
  for (int h = 1; h <= 17; ++h)
    for (int w = 1; w <= 33; ++w) {
      expect_taken(stb_written(w, h, PHOTO, 90),
                   std::to_string(w) + "x" + std::to_string(h) + " 4:2:0");
      if (w % 4 == 1 || h % 4 == 1)
        expect_taken(stb_written(w, h, NOISE, 95),
                     std::to_string(w) + "x" + std::to_string(h) + " 4:4:4");
    }
}

// ---- Crafted files: sampling, restarts, tables, tags --------------------------

TEST(JpegDecode, EverySamplingFactorTheResamplerTakes) {
  const int factors[][6] = {
      {1, 1, 1, 1, 1, 1}, {2, 1, 1, 1, 1, 1}, {1, 2, 1, 1, 1, 1}, {2, 2, 1, 1, 1, 1},
      {4, 1, 1, 1, 1, 1}, {1, 4, 1, 1, 1, 1}, {4, 2, 1, 1, 1, 1}, {2, 4, 1, 1, 1, 1},
      {4, 4, 1, 1, 1, 1}, {3, 1, 1, 1, 1, 1}, {1, 3, 1, 1, 1, 1}, {3, 3, 1, 1, 1, 1},
      {2, 2, 2, 1, 1, 2}, {2, 2, 1, 2, 2, 1}, {1, 1, 2, 2, 1, 1}, {2, 1, 1, 2, 1, 1},
      {4, 2, 2, 1, 1, 1}, {2, 2, 2, 2, 1, 1}, {4, 4, 2, 2, 1, 1}, {2, 1, 2, 1, 1, 1}};
  const int sizes[][2] = {{1, 1}, {2, 2}, {7, 5}, {16, 16}, {17, 9}, {33, 17}, {48, 40}, {65, 3}, {98, 5}};
  for (const auto &f : factors)
    for (const auto &wh : sizes)
      for (int kind : {PHOTO, NOISE}) {
        jpeg_files::layout s;
        s.w = wh[0], s.h = wh[1];
        for (int c = 0; c < 3; ++c) s.hs[c] = f[2 * c], s.vs[c] = f[2 * c + 1];
        expect_taken(crafted(s, kind), describe(s) + " " + content_name(kind));
      }
}

// Tall images of many rows of MCUs: a baseline file converted row by row
// keeps each plane as a ring of a few MCU rows, which these wrap many times
// (with restarts falling anywhere in a row), into its own buffer and placed.
TEST(JpegDecode, TallImagesWrapThePlaneRings) {
  const int factors[][2] = {{1, 1}, {2, 1}, {1, 2}, {2, 2}, {1, 4}, {4, 1}};
  for (const auto &f : factors)
    for (const auto &wh : {std::pair{19, 333}, std::pair{40, 260}, std::pair{72, 400}})
      for (int ri : {0, 5}) {
        jpeg_files::layout s;
        s.w = wh.first, s.h = wh.second, s.restart = ri;
        s.hs[0] = f[0], s.vs[0] = f[1];
        expect_taken(crafted(s, PHOTO), describe(s));
      }
  jpeg_files::layout grey;
  grey.w = 23, grey.h = 301, grey.comps = 1;
  expect_taken(crafted(grey, NOISE), describe(grey));
}

TEST(JpegDecode, RestartIntervalsScansAndTables) {
  static const int kFactors[][2] = {{2, 2}, {1, 1}, {2, 1}};
  for (int ri : {0, 1, 2, 3, 7, 64})
    for (bool separate : {false, true})
      for (bool optimise : {false, true})
        for (const auto &f : kFactors) {
          jpeg_files::layout s;
          s.w = 45, s.h = 27, s.restart = ri, s.separate = separate, s.optimise = optimise;
          s.hs[0] = f[0], s.vs[0] = f[1];
          expect_taken(crafted(s, PHOTO), describe(s));
          s.comps = 1;
          expect_taken(crafted(s, CHECKER), describe(s));
        }
}

TEST(JpegDecode, GreyAndQualities) {
  for (int q : {1, 2, 5, 10, 25, 50, 75, 90, 95, 98, 100})
    for (int kind = 0; kind < kContents; ++kind) {
      jpeg_files::layout s;
      s.w = 23, s.h = 19, s.comps = 1, s.quality = q;
      s.hs[0] = s.vs[0] = 1 + (q % 3);  // a grey component's factors do not matter
      expect_taken(crafted(s, kind), describe(s) + " " + content_name(kind));
    }
}

// stb's rule for three components: RGB when the ids are 'R', 'G', 'B', or
// when an Adobe tag's transform flag is 0 and there is no JFIF tag, decided
// once every marker to the end of the image is read: a tag after the frame
// header, between the scans or after the last one counts, and of two Adobe
// tags the last.  Each placement in one interleaved scan (its rows written
// beside the scan) and in one scan per component, small (planes that hold
// the whole image) and tall (planes that hold a few rows: a tag after the
// last scan then leaves the file to stb).
TEST(JpegDecode, ColourTransformTagsAndIds) {
  using jpeg_files::adobe_tag;
  using jpeg_files::jfif_tag;
  using craft::operator+;
  const bytes none;
  const struct {
    bool jfif;
    int adobe;  // before the frame header
    bytes after_frame, between_scans, after_scans;
    int ids[3];
    bool rgb;
  } cases[] = {
      {true, -1, none, none, none, {1, 2, 3}, false},
      {false, -1, none, none, none, {1, 2, 3}, false},
      {false, 0, none, none, none, {1, 2, 3}, true},
      {true, 0, none, none, none, {1, 2, 3}, false},
      {false, 1, none, none, none, {1, 2, 3}, false},
      {false, 2, none, none, none, {1, 2, 3}, false},
      {true, -1, none, none, none, {'R', 'G', 'B'}, true},
      {true, 1, none, none, none, {'R', 'G', 'B'}, true},
      {false, -1, none, none, none, {'R', 'G', 'X'}, false},
      {false, -1, none, none, none, {'B', 'G', 'R'}, false},
      // Tags after the frame header.
      {false, -1, adobe_tag(0), none, none, {1, 2, 3}, true},
      {false, -1, adobe_tag(0) + adobe_tag(1), none, none, {1, 2, 3}, false},
      {false, -1, adobe_tag(1) + adobe_tag(0), none, none, {1, 2, 3}, true},
      {false, 1, adobe_tag(0), none, none, {1, 2, 3}, true},
      {false, 0, jfif_tag(), none, none, {1, 2, 3}, false},
      {false, 0, adobe_tag(1), none, none, {1, 2, 3}, false},
      // Between the scans and after the last one.
      {false, -1, none, adobe_tag(0), none, {1, 2, 3}, true},
      {false, -1, none, none, adobe_tag(0), {1, 2, 3}, true},
      {false, -1, none, none, adobe_tag(0) + adobe_tag(1), {1, 2, 3}, false},
      {false, -1, none, none, adobe_tag(1) + adobe_tag(0), {1, 2, 3}, true},
      {false, 0, none, none, jfif_tag(), {1, 2, 3}, false},
      {false, 0, none, none, adobe_tag(1), {1, 2, 3}, false},
      {false, -1, adobe_tag(1), none, adobe_tag(0), {1, 2, 3}, true},
      {false, -1, none, none, adobe_tag(0), {'R', 'G', 'B'}, true},
  };
  int k = 0;
  for (const auto &c : cases) {
    for (bool separate : {false, true})
      for (int h : {12, 300}) {
        jpeg_files::layout s;
        s.w = 20, s.h = h, s.jfif = c.jfif, s.adobe = c.adobe, s.rgb = c.rgb;
        s.separate = separate;
        s.after_frame = c.after_frame, s.between_scans = c.between_scans;
        s.after_scans = c.after_scans;
        s.hs[0] = s.vs[0] = 1;
        std::memcpy(s.ids, c.ids, sizeof s.ids);
        const bytes f = crafted(s, PRIMARIES);
        const std::string what = "case " + std::to_string(k) + ": " + describe(s);
        // Only a tag after the last scan that changes the transform of rows
        // already written, over planes that no longer hold them, is stb's.
        const bool changed_late =
            !separate && h > 16 && !c.after_scans.empty() && c.rgb != (c.adobe == 0 && !c.jfif) &&
            c.ids[0] != 'R';
        if (changed_late)
          EXPECT_EQ(expect_same(f, what), 0) << what;
        else
          expect_taken(f, what);
      }
    ++k;
  }
}

// ---- Broken files: the same outcome as stb -------------------------------------

std::vector<bytes> small_files() {
  std::vector<bytes> files = {stb_written(19, 13, PHOTO, 90), stb_written(9, 11, NOISE, 97)};
  jpeg_files::layout s;
  s.w = 21, s.h = 18, s.restart = 2;
  files.push_back(crafted(s, PHOTO));
  s.comps = 1, s.restart = 0, s.optimise = true;
  files.push_back(crafted(s, GRADIENT));
  s.comps = 3, s.separate = true, s.restart = 1, s.hs[0] = 2, s.vs[0] = 1;
  files.push_back(crafted(s, NOISE));
  return files;
}

TEST(JpegDecode, EveryTruncation) {
  for (const bytes &f : small_files())
    for (size_t n = 0; n < f.size(); ++n)
      expect_same(bytes(f.begin(), f.begin() + long(n)), "cut to " + std::to_string(n));
}

TEST(JpegDecode, SeededBitFlips) {
  std::mt19937 rng(19);
  int k = 0;
  for (const bytes &f : small_files())
    for (int i = 0; i < 600; ++i, ++k) {
      bytes g = f;
      const int flips = 1 + int(rng() % 3);
      for (int j = 0; j < flips; ++j) {
        const size_t at = 2 + rng() % (g.size() - 2);
        g[at] ^= uint8_t(1u << (rng() % 8));
      }
      expect_same(g, "flip set " + std::to_string(k));
    }
}

// Scans of 512 blocks or more decode one, two or three codes at a lookup:
// cuts and seeded bit flips there, in interleaved and one-component scans,
// with and without restarts, reach that loop's every way out (a bad code,
// a code past the block, data that ends or meets a marker mid-block).
std::vector<bytes> large_files() {
  std::vector<bytes> files = {stb_written(203, 97, PHOTO, 90), stb_written(203, 97, NOISE, 97)};
  jpeg_files::layout s;
  s.w = 400, s.h = 64, s.restart = 7, s.quality = 95;
  files.push_back(crafted(s, NOISE));
  s.comps = 1, s.w = 256, s.h = 128, s.restart = 0, s.optimise = true;
  files.push_back(crafted(s, PHOTO));
  return files;
}

TEST(JpegDecode, LargeScansCutAndFlipped) {
  std::mt19937 rng(24);
  int k = 0;
  for (const bytes &f : large_files()) {
    expect_taken(f, "large file " + std::to_string(k));
    for (size_t n = f.size() / 3; n < f.size(); n += 1 + rng() % 127)
      expect_same(bytes(f.begin(), f.begin() + long(n)), "large, cut to " + std::to_string(n));
    for (int i = 0; i < 100; ++i, ++k) {
      bytes g = f;
      const size_t at = f.size() / 4 + rng() % (f.size() * 3 / 4 - 2);
      g[at] ^= uint8_t(1u << (rng() % 8));
      expect_same(g, "large, flip " + std::to_string(k));
    }
  }
}

// Stray bytes where a scan's data should end, restart markers out of
// order, missing, doubled or with fill bytes, a marker inside the data.
TEST(JpegDecode, IrregularRestartsAndScanEnds) {
  jpeg_files::layout s;
  s.w = 40, s.h = 24, s.restart = 1;
  const bytes f = crafted(s, PHOTO);
  std::vector<size_t> rst;
  for (size_t i = 0; i + 1 < f.size(); ++i)
    if (f[i] == 0xFF && f[i + 1] >= 0xD0 && f[i + 1] <= 0xD7) rst.push_back(i);
  ASSERT_GE(rst.size(), 3u);
  auto edit = [&](size_t at, size_t drop, const bytes &put) {
    bytes g(f.begin(), f.begin() + long(at));
    g.insert(g.end(), put.begin(), put.end());
    g.insert(g.end(), f.begin() + long(at + drop), f.end());
    return g;
  };
  const size_t eoi = f.size() - 2;
  const struct {
    const char *what;
    bytes file;
  } cases[] = {
      {"restart numbers out of order", edit(rst[0] + 1, 1, {0xD5})},
      {"a restart marker missing", edit(rst[1], 2, {})},
      {"fill bytes before a restart", edit(rst[1], 0, {0xFF, 0xFF})},
      {"a stray byte before a restart", edit(rst[1], 0, {0x12})},
      {"two stray bytes before a restart", edit(rst[1], 0, {0x12, 0x34})},
      {"a doubled restart marker", edit(rst[1], 0, {0xFF, 0xD7})},
      {"end of image at a restart", edit(rst[1], 2, {0xFF, 0xD9})},
      {"a comment at a restart", edit(rst[1], 0, {0xFF, 0xFE, 0, 2})},
      {"fill bytes before the end", edit(eoi, 0, {0xFF})},
      {"two fill bytes before the end", edit(eoi, 0, {0xFF, 0xFF})},
      {"a stray byte before the end", edit(eoi, 0, {0x00})},
      {"a stuffed byte before the end", edit(eoi, 0, {0xFF, 0x00})},
      {"a restart marker before the end", edit(eoi, 0, {0xFF, 0xD3})},
      {"data cut at a restart", edit(rst[2], f.size() - 2 - rst[2], {})},
      {"no end of image", bytes(f.begin(), f.end() - 2)},
      {"garbage after the end", edit(f.size(), 0, {1, 2, 3, 0xFF, 0xD8})},
  };
  for (const auto &c : cases) expect_same(c.file, c.what);
}

}  // namespace
