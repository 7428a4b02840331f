// libFuzzer target: the input bytes become an image file, and every effect
// runs on it with small arguments, to each output format.  Any crash, hang,
// leak or sanitizer report is a finding; so is a result that disagrees with
// the message (1 must leave "", 0 a message), and so is any difference
// between our own codecs and the stb reference: the decoders on every input
// (result, message and pixels: the fast path against the guarded stb, the
// guarded decode against an untouched stb, which differ only as README
// lists, and the JPEG decoder on each of its CPU paths), the encoders on
// every image built here.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/bmp/bmp.h"
#include "codec/jpeg/decode.h"
#include "codec/jpeg/jpeg.h"
#include "codec/png/png_encoder.h"
#include "cpu.h"
#include "guard_compare.h"
#include "image.h"
#include "load.h"
#include "memory.h"
#include "messages.h"
#include "output.h"
#include "rimora.h"
#include "scratch.h"
#include "testing.h"

// Every sanitizer report is a finding, but the scoped suppressions.
extern "C" const char *__ubsan_default_options() { return RIMORA_UBSAN_OPTIONS; }

static void check(int ok) {
  const char *msg = rimora_last_error();
  if ((ok == 1) != (msg[0] == '\0') || (ok != 0 && ok != 1)) {
    std::fprintf(stderr, "result %d with message '%s'\n", ok, msg);
    std::abort();
  }
}

[[noreturn]] static void differ(const char *what) {
  std::fprintf(stderr, "our codec and the reference differ: %s\n", what);
  std::abort();
}

// Decodes the input with the fast path allowed and with stb alone (each on
// its own copy: the input screens may rewrite it), and demands the same
// result, message, size, channels and pixels.  Keeps the decoded image.
static void compare_decoders(const uint8_t *data, size_t size, image *img) {
  std::vector<unsigned char> a(data, data + size), b(data, data + size);
  a.push_back(0), b.push_back(0);  // never an empty buffer
  image ref;
  const char *ours_why = nullptr, *ref_why = nullptr;
  img->pixels = codec_decode(a.data(), size, &img->width, &img->height, &img->channels,
                             &ours_why, true);
  const std::string ours_msg = ours_why ? ours_why : "";
  ref.pixels = codec_decode(b.data(), size, &ref.width, &ref.height, &ref.channels, &ref_why, false);
  if (!img->pixels != !ref.pixels) differ("decode result");
  if (!img->pixels) {
    if (ours_msg != (ref_why ? ref_why : "")) differ("decode message");
    return;
  }
  if (img->width != ref.width || img->height != ref.height || img->channels != ref.channels)
    differ("decoded size or channels");
  if (std::memcmp(img->pixels, ref.pixels, size_t(img->bytes())) != 0) differ("decoded pixels");
}

// The guarded decode against an untouched stb: a guard that refuses or
// changes a file stb decodes, outside the departures README lists, is a
// finding.  This build traps undefined float conversions.
static void compare_with_untouched(const uint8_t *data, size_t size) {
  const guard_verdict v = compare_with_stb(data, size, true);
  if (v.what == guard_verdict::DIFFERENT) differ(("guarded decode and untouched stb: " + v.rule).c_str());
}

// The JPEG fast decoder on each of its paths this machine has: whatever it
// takes must be the reference decoder's result.
static void compare_jpeg_paths(const uint8_t *data, size_t size) {
  std::vector<unsigned char> b(data, data + size);
  b.push_back(0);
  image ref;
  const char *why = nullptr;
  ref.pixels = codec_decode(b.data(), size, &ref.width, &ref.height, &ref.channels, &why, false);
  for (cpu_path p : {CPU_SCALAR, CPU_SSE2, CPU_AVX2}) {
    if (!cpu_supports(p)) continue;
    image ours;
    ours.pixels = jpeg_decode_with(data, size, &ours.width, &ours.height, &ours.channels, p);
    if (!ours.pixels) continue;
    if (!ref.pixels) differ("jpeg path decoded what the reference refuses");
    if (ours.width != ref.width || ours.height != ref.height || ours.channels != ref.channels)
      differ("jpeg path size or channels");
    if (std::memcmp(ours.pixels, ref.pixels, size_t(ref.bytes())) != 0) differ("jpeg path pixels");
  }
}

static bool same(int ok, const membuf &ours, int ref_ok, const unsigned char *ref, size_t len) {
  return ok == ref_ok && ours.len == len && (len == 0 || std::memcmp(ours.data, ref, len) == 0);
}

// Every writer, on each of its paths this machine has (SSE2 and AVX2),
// against its reference on one RGBA image.
static void compare_encoders(const image &img) {
  if (img.width < 1 || img.height < 1) return;
  const int w = img.width, h = img.height;
  int len = 0;
  unsigned char *ref = codec_png(img.pixels, w, h, &len);
  if (!ref) differ("png reference failed");
  for (cpu_path p : {CPU_SSE2, CPU_AVX2}) {
    if (!cpu_supports(p)) continue;
    membuf ours;
    if (!same(png_encode_with(&ours, img.pixels, w, h, p), ours, 1, ref, size_t(len)))
      differ("png bytes");
  }
  codec_png_free(ref);
  std::vector<unsigned char> rgb(size_t(w) * h * 3);
  flatten_rgb(rgb.data(), img.pixels, int64_t(w) * h);
  membuf jr, br;
  const int jok = codec_jpg(&jr, rgb.data(), w, h);
  const int bok = codec_bmp(&br, rgb.data(), w, h);
  for (cpu_path p : {CPU_SSE2, CPU_AVX2}) {
    if (!cpu_supports(p)) continue;
    membuf jo, bo;
    if (!same(jpeg_encode_with(&jo, img.pixels, w, h, kJpegQuality, p), jo, jok, jr.data,
              jr.len))
      differ("jpeg bytes");
    if (!same(bmp_encode_with(&bo, img.pixels, w, h, p), bo, bok, br.data, br.len))
      differ("bmp bytes");
  }
}

// The images the effects build from a decoded input: the input itself, its
// rounded corners, and a soft shadow silhouette (large transparent areas).
static void compare_built(image *img, int radius, int blur) {
  // An empty image passes the size screen above but its shadow canvas need
  // not be small (2^21 x 10, say): keep the encoders' work small too.
  if (int64_t(img->width + 2 * blur) * (img->height + 2 * blur) > (int64_t(1) << 18)) return;
  compare_encoders(*img);
  image shadow;
  if (alloc_canvas(&shadow, img->width + 2 * blur, img->height + 2 * blur)) {
    for (int64_t y = 0; y < img->height; ++y)
      for (int64_t x = 0; x < img->width; ++x)
        shadow.pixels[(y * shadow.width + x) * 4 + 3] = img->pixels[(y * img->width + x) * 4 + 3];
    if (blur == 0 || blur_layer(&shadow, blur)) compare_encoders(shadow);
  }
  int R = radius;
  if (img->width / 2 < R) R = img->width / 2;
  if (img->height / 2 < R) R = img->height / 2;
  if (R > 0) {
    round_corners(img, R);
    compare_encoders(*img);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string in = scratch_path("in");
  FILE *f = std::fopen(in.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  // Large images take the same paths as small ones, only slower (a tiny
  // header can declare a 2 GB image): leave them to the unit tests, so the
  // fuzzer spends its time on variety.
  int w = 0, h = 0;
  if (codec_info(in.c_str(), &w, &h) && int64_t(w) * h > (int64_t(1) << 16)) return 0;
  const std::string png = scratch_path("out.png"), jpg = scratch_path("out.jpg"),
                    bmp = scratch_path("out.bmp");
  // Small arguments taken from the input's last bytes (which decoders
  // mostly ignore), so offsets, blurs and radii vary with the file.
  const auto arg = [&](size_t back, int span) {
    return size < back ? 0 : int(data[size - back] % (2 * span + 1)) - span;
  };
  const int dx = arg(1, 6), dy = arg(2, 6), blur = std::abs(arg(3, 5)), radius = std::abs(arg(4, 9));
  image img;
  compare_decoders(data, size, &img);
  compare_with_untouched(data, size);
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) compare_jpeg_paths(data, size);
  if (img.pixels) compare_built(&img, radius, blur);
  const char *i = in.c_str();
  check(rimora_solid(i, png.c_str(), std::abs(dx), 10, 20, 30));
  check(rimora_padding(i, jpg.c_str(), 1, 300, -1, 7));
  check(rimora_sides(i, bmp.c_str(), std::abs(dy), 2, 0, std::abs(dx), 1, 2, 3));
  check(rimora_rounded(i, png.c_str(), radius));
  check(rimora_rounded(i, jpg.c_str(), 1));
  check(rimora_shadow(i, png.c_str(), dx, dy, blur, 0, 0, 0));
  check(rimora_shadow(i, bmp.c_str(), -1, 0, 0, 255, 0, 0));
  return 0;
}
