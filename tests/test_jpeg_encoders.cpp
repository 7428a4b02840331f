// The JPEG fast decoder on other encoders' files, where they are installed
// (Pillow and cjpeg from libjpeg-turbo-progs), and on cjpeg's progressive
// files with scans left out or repeated: the same outcome as an untouched
// stb (jpeg_expect.h), and taken where stb reads the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "codec_images.h"
#include "jpeg_expect.h"
#include "jpeg_files.h"
#include "support.h"

namespace {

using namespace jpeg_expect;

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
bytes cjpeg_file(int w, int h, const char *options, content what = PHOTO) {
  const std::vector<unsigned char> px = codec_image(w, h, what);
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
        const size_t at = scans[i].first, ss = at + 5 + 2 * size_t(f[at + 4]);  // Ss, Se, Ah|Al
        g.insert(g.end(), f.begin() + long(from), f.begin() + long(at));
        if (c.keep(f[ss], f[ss + 2] >> 4, int(i)))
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
        const size_t ns = f[sc.first + 4], ss = sc.first + 5 + 2 * ns;
        if (f[ss] > 0 && f[ss + 2] >> 4) last = sc;  // Ss > 0 and Ah > 0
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

// Noise at full quality: blocks whose refinement scans refine nearly every
// coefficient of the band at once (more bits than the reader holds at a
// time), and new coefficients among them.
TEST(JpegDecode, DenseProgressiveRefinement) {
  if (!have_cjpeg()) GTEST_SKIP();
  for (const char *o : {"-progressive -quality 100", "-progressive -quality 100 -sample 1x1",
                        "-grayscale -progressive -quality 100", "-progressive -quality 98"})
    expect_taken(cjpeg_file(40, 24, o, NOISE), std::string(o) + " noise");
}

}  // namespace
