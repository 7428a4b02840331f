// The core's steps (steps.h) used on their own, as the front end and the
// Python extension use them: the probe's record of every format, bytes in
// memory framed to the exports' very bytes, failures as values, and the
// steps run from several threads at once.
#include <gtest/gtest.h>

#include <thread>

#include "every_format.h"
#include "rimora.h"
#include "steps.h"
#include "turn.h"
#include "cpu_paths.h"

namespace {

std::vector<unsigned char> run_in_memory(const std::vector<unsigned char> &in,
                                         const effect_spec &e, const char *format,
                                         step_result *failed = nullptr) {
  source src;
  image img;
  membuf out;
  step_result r = probe_bytes(in.data(), in.size(), "mem", &src);
  if (r.ok()) r = decode_image(src, nullptr, &img);
  if (r.ok()) r = apply_effect(e, &img);
  if (r.ok()) r = encode_image(img, *route_named(format), "mem", &out);
  if (failed) *failed = r;
  if (!r.ok()) return {};
  return std::vector<unsigned char>(out.data, out.data + out.len);
}

effect_spec effect_of(effect_kind k) {
  effect_spec e;
  e.kind = k;
  e.width = 3;
  e.top = 1, e.right = 2, e.bottom = 3, e.left = 4;
  e.radius = 2;
  e.dx = -2, e.dy = 3, e.blur = 2;
  e.r = 10, e.g = 200, e.b = 30;
  return e;
}

int run_export(const effect_spec &e, const char *in, const char *out) {
  switch (e.kind) {
    case EFFECT_SOLID: return rimora_solid(in, out, e.width, e.r, e.g, e.b);
    case EFFECT_PADDING: return rimora_padding(in, out, e.width, e.r, e.g, e.b);
    case EFFECT_SIDES: return rimora_sides(in, out, e.top, e.right, e.bottom, e.left, e.r, e.g, e.b);
    case EFFECT_ROUNDED: return rimora_rounded(in, out, e.radius);
    case EFFECT_SHADOW: return rimora_shadow(in, out, e.dx, e.dy, e.blur, e.r, e.g, e.b);
  }
  return 0;
}

constexpr effect_kind kKinds[] = {EFFECT_SOLID, EFFECT_PADDING, EFFECT_SIDES, EFFECT_ROUNDED,
                                  EFFECT_SHADOW};

// The turn against the upright pixel's place, pixel by pixel, for each
// orientation and CPU path: sizes that leave edges outside the 4 x 4 and
// 8 x 8 blocks, a margin that misaligns the rows, and a canvas large enough
// for streaming stores.
TEST(Steps, TurnPutsEachPixelWhereTheOrientationShowsIt) {
  struct size_case {
    int w, h, margin;
  };
  const size_case sizes[] = {{1, 1, 0}, {3, 2, 1}, {37, 23, 3}, {64, 9, 4}, {300, 270, 8}, {2100, 2050, 0}};
  for (const cpu_path path : paths_here())
  for (const size_case &c : sizes) {
    image stored;
    ASSERT_TRUE(alloc_canvas(&stored, c.w, c.h));
    uint32_t *px = reinterpret_cast<uint32_t *>(stored.pixels);
    for (int64_t i = 0; i < int64_t(c.w) * c.h; ++i) px[i] = uint32_t(i * 2654435761u);
    for (int o = 1; o <= 8; ++o) {
      int uw, uh;
      upright_size(o, c.w, c.h, &uw, &uh);
      image canvas;
      ASSERT_TRUE(alloc_canvas(&canvas, uw + 2 * c.margin, uh + 2 * c.margin));
      turn_into(stored, o, &canvas, c.margin, c.margin, path);
      const uint32_t *got = reinterpret_cast<const uint32_t *>(canvas.pixels);
      int wrong = 0;
      for (int y = 0; y < uh; ++y)
        for (int x = 0; x < uw; ++x) {
          // The stored pixel the upright (x, y) shows, as EXIF defines it.
          const int sx[9] = {0, x, c.w - 1 - x, c.w - 1 - x, x, y, y, c.w - 1 - y, c.w - 1 - y};
          const int sy[9] = {0, y, y, c.h - 1 - y, c.h - 1 - y, x, c.h - 1 - x, c.h - 1 - x, x};
          wrong += got[int64_t(y + c.margin) * canvas.width + x + c.margin] !=
                   px[int64_t(sy[o]) * c.w + sx[o]];
        }
      EXPECT_EQ(wrong, 0) << c.w << "x" << c.h << " orientation " << o << " " << cpu_path_name(path);
      // The margins are left as they were.
      if (c.margin) {
        EXPECT_EQ(got[0] | got[canvas.width * int64_t(canvas.height) - 1], 0u);
      }
    }
  }
}

}  // namespace

TEST(Steps, ProbeReadsEveryFormatsHeader) {
  for (const format_file &f : every_format()) {
    source src;
    ASSERT_TRUE(read_source(f.path.c_str(), &src).ok()) << f.path << ": " << last_error();
    const probe_record &p = src.probe();
    EXPECT_EQ(p.format, f.format) << f.path;
    EXPECT_TRUE(p.size_known) << f.path;
    EXPECT_EQ(p.width, f.w) << f.path;
    EXPECT_EQ(p.height, f.h) << f.path;
    EXPECT_EQ(p.channels, f.channels) << f.path;
    EXPECT_EQ(p.refusal, nullptr) << f.path;
  }
}

// Bytes in memory, through decode, effect and encode, give what the export
// writes for the same file, for every effect and writer.
TEST(Steps, InMemoryGivesTheExportsBytes) {
  image img;
  f_image(&img, 9, 7);
  img.pixels[3] = 100;  // some translucency for the writers' flattening
  const std::string in = write_fixture("steps-in.png", img);
  const std::vector<unsigned char> bytes = file_bytes(in);
  for (const char *format : {"png", "jpg", "bmp"}) {
    for (effect_kind k : kKinds) {
      const std::string out = tmp_path(std::string("steps-out.") + format);
      ASSERT_EQ(run_export(effect_of(k), in.c_str(), out.c_str()), 1) << last_error();
      EXPECT_EQ(run_in_memory(bytes, effect_of(k), format), file_bytes(out)) << format << " " << k;
    }
  }
}

// Failures come back as values: the code and the message the exports give.
TEST(Steps, FailuresAreValues) {
  image img;
  f_image(&img, 4, 4);
  const std::vector<unsigned char> png = file_bytes(write_fixture("steps-fail.png", img));
  const std::vector<unsigned char> junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'g'};
  effect_spec negative = effect_of(EFFECT_SHADOW);
  negative.blur = -1;
  effect_spec huge = effect_of(EFFECT_SIDES);
  huge.left = 65536;
  effect_spec wide = effect_of(EFFECT_SOLID);  // a canvas no int can count: no writer bounds it
  wide.width = 1 << 30;
  struct {
    const std::vector<unsigned char> &in;
    effect_spec e;
    step_code code;
    const char *message;
  } cases[] = {
      {junk, effect_of(EFFECT_SOLID), STEP_DECODE, "cannot decode 'mem': unknown image type"},
      {png, negative, STEP_ARGUMENT, "blur must be >= 0 (got -1)"},
      {png, huge, STEP_SIZE, "resulting canvas too large: 65542x8"},
      {png, wide, STEP_MEMORY, "out of memory for 2147483652x2147483652 canvas"},
  };
  for (const auto &c : cases) {
    step_result r;
    EXPECT_TRUE(run_in_memory(c.in, c.e, "png", &r).empty());
    EXPECT_EQ(r.code, c.code) << c.message;
    EXPECT_STREQ(r.message, c.message);
    EXPECT_STREQ(thread_message(), c.message);  // published only by an export
  }
  EXPECT_EQ(route_named("gif"), nullptr);
  EXPECT_EQ(route_named("JPEG"), &route_for("x.jpeg"));
  image empty;
  membuf out;
  const step_result r = encode_image(empty, *route_named("jpg"), "x.jpg", &out);
  EXPECT_EQ(r.code, STEP_ENCODE);
  EXPECT_STREQ(r.message, "failed to write 'x.jpg': cannot encode 'x.jpg' (check the extension)");
}

// The probe finds a JPEG's and a PNG's EXIF block and orientation and their
// ICC profiles where asked.
TEST(Steps, ProbeFindsMetadata) {
  const std::vector<unsigned char> tiff = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3,
                                           0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};
  const std::vector<unsigned char> icc = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L',
                                          'E', 0, 1, 1, 'p', 'r', 'o', 'f'};
  image img;
  f_image(&img, 3, 2);
  std::vector<unsigned char> jpg = file_bytes(write_fixture("steps-meta.jpg", img));
  std::vector<unsigned char> seg = {0xFF, 0xE1, 0, (unsigned char)(tiff.size() + 8), 'E', 'x', 'i', 'f', 0, 0};
  seg.insert(seg.end(), tiff.begin(), tiff.end());
  const std::vector<unsigned char> app2 = {0xFF, 0xE2, 0, (unsigned char)(icc.size() + 2)};
  seg.insert(seg.end(), app2.begin(), app2.end());
  seg.insert(seg.end(), icc.begin(), icc.end());
  jpg.insert(jpg.begin() + 2, seg.begin(), seg.end());
  source src;
  ASSERT_TRUE(probe_bytes(jpg.data(), jpg.size(), "mem", &src, probe_options{true}).ok());
  const probe_record &p = src.probe();
  EXPECT_EQ(p.orientation, 6);
  EXPECT_EQ(p.exif.at, 12u);
  EXPECT_EQ(p.exif.len, tiff.size());
  EXPECT_EQ(p.icc_chunks, 1);
  EXPECT_EQ(p.icc.len, 4u);
  EXPECT_EQ(std::string(jpg.begin() + long(p.icc.at), jpg.begin() + long(p.icc.at + 4)), "prof");
  // A PNG's eXIf (little-endian TIFF, orientation 3) and iCCP chunks.
  const std::vector<unsigned char> le_tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0,
                                              1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<unsigned char> iccp = {'p', 0, 0, 1, 2, 3};
  using namespace craft;
  const bytes png = png_file(png_ihdr(1, 1, 8, 6), {{"iCCP", iccp}, {"eXIf", le_tiff}},
                             zlib_wrap(zlib_stored({0, 1, 2, 3, 4}), bytes{0, 1, 2, 3, 4}));
  source png_src;
  ASSERT_TRUE(probe_bytes(png.data(), png.size(), "mem", &png_src, probe_options{true}).ok());
  const probe_record &q = png_src.probe();
  EXPECT_EQ(q.orientation, 3);
  EXPECT_EQ(q.exif.len, le_tiff.size());
  EXPECT_EQ(png[q.exif.at], 'I');
  EXPECT_EQ(q.icc.len, iccp.size());
  EXPECT_EQ(png[q.icc.at], 'p');
  source plain;  // not asked: not looked for
  ASSERT_TRUE(probe_bytes(jpg.data(), jpg.size(), "mem", &plain).ok());
  EXPECT_EQ(plain.probe().orientation, 0);
}

// Several threads framing in memory at once each get the bytes one thread
// gets alone.
TEST(Steps, RunFromSeveralThreadsAtOnce) {
  image img;
  f_image(&img, 40, 30);
  const std::vector<unsigned char> in = file_bytes(write_fixture("steps-threads.png", img));
  std::vector<std::vector<unsigned char>> alone;
  for (effect_kind k : kKinds) alone.push_back(run_in_memory(in, effect_of(k), "jpg"));
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round)
        for (size_t k = 0; k < alone.size(); ++k)
          mismatches[size_t(t)] += run_in_memory(in, effect_of(kKinds[k]), "jpg") != alone[k];
    });
  for (std::thread &t : threads) t.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}
