// Golden output hashes: the bytes every effect writes, per output format,
// over a few fixtures.  They pin the contract's bytes whatever codec
// versions a machine has and whichever of our codecs writes them; a change
// in any encoder, the decoder, the blur or an effect shows here first.
//
// To regenerate after an intended change (there should be none):
//   RIMORA_GOLDEN_PRINT=1 build/tests/rimora_tests --gtest_filter='Golden.*'
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "rimora.h"
#include "support.h"

namespace {

uint64_t fnv1a(const std::vector<unsigned char> &bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

// Inputs are written by the stb writer itself, so their bytes never depend
// on the library's own encoders.
std::string stb_fixture(const char *name, const image &img) {
  int len = 0;
  unsigned char *png = codec_png(img.pixels, img.width, img.height, &len);
  EXPECT_NE(png, nullptr);
  const std::string path = tmp_path(name);
  put_file(path, std::vector<unsigned char>(png, png + len));
  codec_png_free(png);
  return path;
}

// Smooth gradients, a little noise and an alpha ramp with fully transparent
// and fully opaque parts: every filter, long matches and the flattening.
void cutout(image *img, int w, int h) {
  std::mt19937 rng(7);
  make_image(img, w, h, [&](int x, int y) -> rgba {
    const unsigned n = rng() & 7;
    const int a = x < w / 5 ? 0 : x > w - w / 5 ? 255 : (x * 255) / w;
    return {(unsigned char)(x * 200 / w + n), (unsigned char)(y * 180 / h + 30),
            (unsigned char)((x + y) * 90 / (w + h) + n), (unsigned char)a};
  });
}

void noise(image *img, int w, int h) {
  std::mt19937 rng(11);
  make_image(img, w, h, [&](int, int) -> rgba {
    const uint32_t v = rng();
    return {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16),
            (unsigned char)(v >> 24)};
  });
}

struct fixture {
  const char *name;
  int w, h;
  void (*make)(image *, int, int);
};

const fixture kFixtures[] = {
    {"f", 37, 23, f_image},
    {"cutout", 41, 29, cutout},
    {"noise", 19, 13, noise},
    {"photo", 300, 200, cutout},
};

struct effect {
  const char *name;
  int (*run)(const char *in, const char *out);
};

const effect kEffects[] = {
    {"solid", [](const char *i, const char *o) { return rimora_solid(i, o, 4, 200, 30, 90); }},
    {"sides", [](const char *i, const char *o) { return rimora_sides(i, o, 1, 2, 3, 4, 9, 8, 7); }},
    {"rounded", [](const char *i, const char *o) { return rimora_rounded(i, o, 7); }},
    {"shadow", [](const char *i, const char *o) { return rimora_shadow(i, o, 3, 4, 5, 20, 40, 60); }},
    {"shadow-hard", [](const char *i, const char *o) {
       return rimora_shadow(i, o, -6, 2, 0, 255, 255, 255);
     }},
};

const std::vector<const char *> kFormats = output_extensions();

// fixture/effect.format -> FNV-1a 64 of the output file; fixture/input is
// the fixture file itself.
struct golden {
  const char *key;
  uint64_t hash;
};

const golden kGolden[] = {
#include "golden_hashes.inc"
};

TEST(Golden, EveryEffectWritesThePinnedBytes) {
  const bool print = std::getenv("RIMORA_GOLDEN_PRINT") != nullptr;
  auto check = [&](const std::string &key, const std::string &file) {
    const uint64_t got = fnv1a(file_bytes(file));
    if (print) std::printf("    {\"%s\", 0x%016" PRIx64 "ull},\n", key.c_str(), got);
    const golden *want = nullptr;
    for (const golden &g : kGolden)
      if (key == g.key) want = &g;
    if (print) return;
    ASSERT_NE(want, nullptr) << key << " has no golden hash";
    EXPECT_EQ(got, want->hash) << key;
  };
  for (const fixture &f : kFixtures) {
    image img;
    f.make(&img, f.w, f.h);
    const std::string in = stb_fixture((std::string("golden-") + f.name + ".png").c_str(), img);
    check(std::string(f.name) + "/input", in);
    for (const effect &e : kEffects)
      for (const char *fmt : kFormats) {
        const std::string key = std::string(f.name) + "/" + e.name + "." + fmt;
        const std::string out = tmp_path("golden-out." + std::string(fmt));
        ASSERT_EQ(e.run(in.c_str(), out.c_str()), 1) << key << ": " << last_error();
        check(key, out);
      }
  }
}

}  // namespace
