// The JPEG fast decoder against an untouched stb decoder (compiled here):
// for every file the same success or failure, message, size, channel count
// and pixels, through the library's decode and through each CPU path of
// the fast decoder alone; and the fast decoder really takes the
// well-formed files.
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

using bytes = std::vector<unsigned char>;

struct decoded {
  bool ok = false;
  std::string reason;
  int w = 0, h = 0, channels = 0;
  bytes px;
};

decoded reference(const bytes &file) {
  const reference_result r = reference_load(file.data(), file.size());
  decoded d;
  d.ok = r.ok;
  d.w = r.w;
  d.h = r.h;
  d.channels = r.channels;
  d.px = r.px;
  d.reason = r.ok ? "" : r.reason.empty() ? "unknown error" : r.reason;
  return d;
}

decoded library(const bytes &file, bool fast) {
  bytes copy = file;  // the screens may rewrite the buffer
  copy.push_back(0);
  decoded d;
  const char *reason = nullptr;
  unsigned char *p = codec_decode(copy.data(), file.size(), &d.w, &d.h, &d.channels, &reason, fast);
  d.ok = p != nullptr;
  if (p)
    d.px.assign(p, p + size_t(d.w) * d.h * 4);
  else
    d.reason = reason ? reason : "(null)";
  mem_free(p);
  return d;
}

// The fast decoder writing into a canvas with margins: the image's place
// holds the reference's pixels and no margin byte changes.
void expect_placed(const bytes &file, const decoded &ref) {
  margin_canvas c;
  const decode_target target = c.target();
  int w = 0, h = 0, ch = 0;
  bool placed = false;
  if (!jpeg_decode(file.data(), file.size(), &w, &h, &ch, &target, &placed)) return;
  ASSERT_TRUE(placed);
  ASSERT_TRUE(ref.ok);
  EXPECT_TRUE(c.px == c.expected(ref.px, ref.w, ref.h)) << "placed rows differ";
}

// The library's decode with the fast decoder against its decode with stb
// alone (behind the same input screens), and every path of the fast
// decoder alone against the untouched stb.  Returns how many paths took
// the file.
int expect_same(const bytes &file, const std::string &what) {
  SCOPED_TRACE(what);
  const decoded ref = reference(file), lib = library(file, true), alone = library(file, false);
  EXPECT_EQ(lib.ok, alone.ok) << "stb: " << alone.reason << ", library: " << lib.reason;
  if (alone.ok && lib.ok) {
    EXPECT_EQ(lib.w, alone.w);
    EXPECT_EQ(lib.h, alone.h);
    EXPECT_EQ(lib.channels, alone.channels);
    EXPECT_TRUE(lib.px == alone.px) << "pixels differ";
  } else if (!alone.ok && !lib.ok) {
    EXPECT_EQ(lib.reason, alone.reason);
  }
  EXPECT_EQ(alone.ok, ref.ok) << "the screens changed the outcome: " << alone.reason;
  int taken = 0;
  for (cpu_path p : paths_here()) {
    int w = 0, h = 0, c = 0;
    unsigned char *px = jpeg_decode_with(file.data(), file.size(), &w, &h, &c, p);
    if (!px) continue;
    ++taken;
    EXPECT_TRUE(ref.ok) << cpu_path_name(p) << " decoded a file stb refuses: " << ref.reason;
    if (ref.ok) {
      EXPECT_EQ(w, ref.w) << cpu_path_name(p);
      EXPECT_EQ(h, ref.h) << cpu_path_name(p);
      EXPECT_EQ(c, ref.channels) << cpu_path_name(p);
      size_t first = 0;
      const size_t n = size_t(ref.w) * ref.h * 4;
      while (first < n && px[first] == ref.px[first]) ++first;
      EXPECT_EQ(first, n) << cpu_path_name(p) << ": first differing byte at pixel " << first / 4 << " ("
                          << (first / 4) % std::max(ref.w, 1) << ", "
                          << (first / 4) / std::max(ref.w, 1) << ")";
    }
    mem_free(px);
  }
  if (taken) expect_placed(file, ref);
  return taken;
}

void expect_taken(const bytes &file, const std::string &what) {
  const int supported = int(paths_here().size());
  EXPECT_EQ(expect_same(file, what), supported) << what << ": not taken by the fast decoder";
}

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
  const int sizes[][2] = {{1, 1}, {2, 2}, {7, 5}, {16, 16}, {17, 9}, {33, 17}, {48, 40}, {65, 3}};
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
  for (int ri : {0, 1, 2, 3, 7, 64})
    for (bool separate : {false, true})
      for (bool optimise : {false, true})
        for (const int *f : {(const int[]){2, 2}, (const int[]){1, 1}, (const int[]){2, 1}}) {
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

// ---- Other encoders' files, where one is installed ------------------------------

TEST(JpegDecode, FilesFromOtherEncoders) {
  const std::string dir = tmp_path("other_jpegs");
  const std::string cmd =
      "for py in python3 /usr/bin/python3; do $py -c 'import PIL' 2>/dev/null && exec $py '" +
      std::string(RIMORA_TESTS_DIR) + "/make_jpegs.py' '" + dir + "'; done; exit 77";
  const int rc = std::system(cmd.c_str());
  if (rc != 0) {
    std::printf(
        "notice: no Python with PIL (python3-pil): files from other encoders are not tested\n");
    GTEST_SKIP();
  }
  FILE *list = std::fopen((dir + "/list.txt").c_str(), "r");
  ASSERT_TRUE(list);
  char name[512];
  int files = 0;
  while (std::fscanf(list, "%511s", name) == 1) {
    const bytes f = file_bytes(dir + "/" + name);
    expect_taken(f, name);
    ++files;
  }
  std::fclose(list);
  EXPECT_GT(files, 0);
}

bool have_cjpeg() {
  if (std::system("command -v cjpeg > /dev/null 2>&1") == 0) return true;
  std::printf("notice: no cjpeg (libjpeg-turbo-progs): its files are not tested\n");
  return false;
}

// cjpeg's file, with `options`, for a w x h test picture.
bytes cjpeg_file(int w, int h, const char *options) {
  const std::vector<unsigned char> px = codec_image(w, h, PHOTO);
  bytes ppm;
  const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  ppm.assign(head.begin(), head.end());
  for (int i = 0; i < w * h; ++i) ppm.insert(ppm.end(), &px[4 * size_t(i)], &px[4 * size_t(i)] + 3);
  const std::string in = tmp_path("cjpeg_in.ppm"), out = tmp_path("cjpeg_out.jpg");
  put_file(in, ppm);
  const std::string cmd = std::string("cjpeg ") + options + " -outfile '" + out + "' '" + in + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return file_bytes(out);
}

// cjpeg (libjpeg-turbo-progs): its sampling factors, restart intervals in
// rows and blocks, optimised tables, progressive scripts and grey; its
// arithmetic-coded files are stb's to refuse (not taken).
TEST(JpegDecode, FilesFromCjpeg) {
  if (!have_cjpeg()) GTEST_SKIP();
  const char *options[] = {"-sample 1x1",
                           "-sample 2x1",
                           "-sample 1x2",
                           "-sample 2x2",
                           "-sample 4x1",
                           "-sample 1x4",
                           "-sample 4x2",
                           "-sample 2x2,2x1,1x2",
                           "-restart 1",
                           "-restart 1B",
                           "-restart 3B -sample 2x1",
                           "-quality 5",
                           "-quality 100",
                           "-optimize",
                           "-progressive",
                           "-progressive -sample 1x1",
                           "-progressive -restart 2B",
                           "-progressive -optimize -quality 95",
                           "-grayscale",
                           "-grayscale -progressive",
                           "-grayscale -restart 1B",
                           "-arithmetic",
                           "-arithmetic -progressive"};
  const int sizes[][2] = {{1, 1}, {8, 8}, {33, 17}, {61, 45}, {200, 120}};
  for (const auto &wh : sizes)
    for (const char *o : options) {
      const bytes f = cjpeg_file(wh[0], wh[1], o);
      const std::string what =
          std::string(o) + " " + std::to_string(wh[0]) + "x" + std::to_string(wh[1]);
      if (std::strstr(o, "arithmetic"))
        EXPECT_EQ(expect_same(f, what), 0) << what;
      else
        expect_taken(f, what);
    }
}

// The scans of a file: where each one's header starts and its data ends.
std::vector<std::pair<size_t, size_t>> scans_of(const bytes &f) {
  const std::vector<size_t> at = jpeg_files::segments(f);
  std::vector<std::pair<size_t, size_t>> scans;
  for (size_t k = 0; k + 1 < at.size(); ++k)
    if (f[at[k] + 1] == 0xDA) scans.push_back({at[k], at[k + 1]});
  return scans;
}

// Progressive files missing scans: the blocks no scan writes stay zero, as
// in stb (the stores of DC terms and coefficients are made by the first
// scan that writes each, or never).
TEST(JpegDecode, ProgressiveScansLeftOut) {
  if (!have_cjpeg()) GTEST_SKIP();
  const struct {
    const char *what;
    bool (*keep)(int ss, int ah, int index);
  } cases[] = {
      {"DC scans only", [](int ss, int, int) { return ss == 0; }},
      {"AC scans only", [](int ss, int, int) { return ss != 0; }},
      {"no refinements", [](int, int ah, int) { return ah == 0; }},
      {"the first scan only", [](int, int, int i) { return i == 0; }},
      {"no scans", [](int, int, int) { return false; }},
  };
  for (const char *o : {"-progressive", "-grayscale -progressive", "-progressive -sample 1x1"}) {
    const bytes f = cjpeg_file(45, 23, o);
    const auto scans = scans_of(f);
    for (const auto &c : cases) {
      bytes g;  // every segment but the scans left out
      size_t from = 0;
      for (size_t i = 0; i < scans.size(); ++i) {
        const size_t at = scans[i].first, spec = at + 5 + 2 * size_t(f[at + 4]);
        g.insert(g.end(), f.begin() + long(from), f.begin() + long(at));
        if (c.keep(f[spec], f[spec + 2] >> 4, int(i)))
          g.insert(g.end(), f.begin() + long(at), f.begin() + long(scans[i].second));
        from = scans[i].second;
      }
      g.insert(g.end(), f.begin() + long(from), f.end());
      expect_taken(g, std::string(o) + ": " + c.what);
    }
  }
}

// A progressive file whose last AC refinement scan comes twice: the second
// pass reads a refinement bit for every coefficient the first made nonzero,
// so it reads its data out of step, and most often past its end (stb then
// reads zeros) or into a code stb refuses.  The fast decoder leaves those
// to stb; where the data suffices (a tiny image) it takes the file.  Either
// way the outcome is the reference's.
TEST(JpegDecode, RepeatedLastRefinementScan) {
  if (!have_cjpeg()) GTEST_SKIP();
  for (const char *o : {"-progressive", "-progressive -sample 1x1", "-grayscale -progressive",
                        "-progressive -restart 1B"})
    for (const auto &wh : {std::pair{1, 1}, std::pair{8, 8}, std::pair{33, 17}, std::pair{61, 45}}) {
      const bytes f = cjpeg_file(wh.first, wh.second, o);
      const std::string what = std::string(o) + " " + std::to_string(wh.first) + "x" +
                               std::to_string(wh.second);
      std::pair<size_t, size_t> last{0, 0};
      for (const auto &sc : scans_of(f)) {
        const size_t ns = f[sc.first + 4], spec = sc.first + 5 + 2 * ns;
        if (f[spec] > 0 && f[spec + 2] >> 4) last = sc;  // Ss > 0 and Ah > 0
      }
      ASSERT_NE(last.second, 0u) << what << ": no AC refinement scan";
      bytes g(f.begin(), f.begin() + long(last.second));
      g.insert(g.end(), f.begin() + long(last.first), f.end());
      const int taken = expect_same(g, what + ", its last AC refinement scan twice");
      if (wh.first == 1) {
        EXPECT_EQ(taken, int(paths_here().size())) << what << ": not taken";
      }
    }
}

}  // namespace
