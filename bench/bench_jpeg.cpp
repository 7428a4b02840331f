// The JPEG and BMP writers beside flattening plus the stb writers, on the
// benchmark canvas: a 3000x2000 photo-like image inside a 20-pixel opaque
// border (3040x2040), as a framed photo is saved.
//
//   rimora_bench_jpeg                      all
//   rimora_bench_jpeg --benchmark_filter=jpeg
//
// A whole JPEG-to-JPEG call is about call_part_decode + call_part_canvas +
// the writer: jpeg_ours today, jpeg_stb_flatten_encoder before.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "codec/jpeg/jpeg.h"
#include "cpu.h"
#include "image.h"
#include "load.h"
#include "memory.h"
#include "messages.h"
#include "output.h"
#include "photo.h"
#include "testing.h"

namespace {

constexpr int kW = 3040, kH = 2040, kBorder = 20;

// Smooth gradients with a little noise, so the codecs work as hard as on a
// photograph; the border is opaque white.
const image &canvas() {
  static image img;
  if (!img.pixels) {
    alloc_canvas(&img, kW, kH);
    fill_opaque(&img, 255, 255, 255);
    std::mt19937 rng(1);
    const int w = kW - 2 * kBorder, h = kH - 2 * kBorder;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        unsigned char *p = img.pixels + ((int64_t(y) + kBorder) * kW + x + kBorder) * 4;
        photo_rgb(p, x, y, w, h, rng);
        p[3] = 255;
      }
  }
  return img;
}

const std::vector<unsigned char> &flat_rgb() {
  static std::vector<unsigned char> rgb;
  if (rgb.empty()) {
    rgb.resize(size_t(kW) * kH * 3);
    flatten_rgb(rgb.data(), canvas().pixels, int64_t(kW) * kH);
  }
  return rgb;
}

void pixels_rate(benchmark::State &st) {
  st.counters["Mpx/s"] =
      benchmark::Counter(double(st.iterations()) * kW * kH / 1e6, benchmark::Counter::kIsRate);
}

// ---- JPEG ----------------------------------------------------------------------

// The stb writer alone, on the flattened RGB.
void BM_jpeg_stb_encoder(benchmark::State &st) {
  const auto &rgb = flat_rgb();
  for (auto _ : st) {
    membuf out;
    if (!codec_jpg(&out, rgb.data(), kW, kH)) st.SkipWithError("stb failed");
    benchmark::DoNotOptimize(out.data);
  }
  pixels_rate(st);
}

// What saving does today: flatten the canvas to RGB, then the stb writer.
void BM_jpeg_stb_flatten_encoder(benchmark::State &st) {
  const image &img = canvas();
  for (auto _ : st) {
    std::vector<unsigned char> rgb(size_t(kW) * kH * 3);
    flatten_rgb(rgb.data(), img.pixels, int64_t(kW) * kH);
    membuf out;
    if (!codec_jpg(&out, rgb.data(), kW, kH)) st.SkipWithError("stb failed");
    benchmark::DoNotOptimize(out.data);
  }
  pixels_rate(st);
}

// Ours from RGBA, flattening included, on one CPU path.
void BM_jpeg_ours(benchmark::State &st, cpu_path path) {
  if (!cpu_supports(path)) return st.SkipWithError("path not supported here");
  const image &img = canvas();
  for (auto _ : st) {
    membuf out;
    if (!jpeg_encode_with(&out, img.pixels, kW, kH, 90, path)) st.SkipWithError("failed");
    benchmark::DoNotOptimize(out.data);
  }
  pixels_rate(st);
}

// The rest of a JPEG-to-JPEG call with a 20-pixel border, for the whole
// call's ratio: decoding the 3000x2000 photo, and the bordered canvas.
const std::vector<unsigned char> &photo_jpeg() {
  static std::vector<unsigned char> file;
  if (file.empty()) {
    const image &img = canvas();
    std::vector<unsigned char> inner(size_t(kW - 2 * kBorder) * (kH - 2 * kBorder) * 4);
    for (int y = 0; y < kH - 2 * kBorder; ++y)
      std::memcpy(&inner[size_t(y) * (kW - 2 * kBorder) * 4],
                  img.pixels + ((int64_t(y) + kBorder) * kW + kBorder) * 4,
                  size_t(kW - 2 * kBorder) * 4);
    membuf out;
    jpeg_encode(&out, inner.data(), kW - 2 * kBorder, kH - 2 * kBorder, 90);
    file.assign(out.data, out.data + out.len);
  }
  return file;
}

void BM_call_part_decode(benchmark::State &st) {
  const auto &file = photo_jpeg();
  std::vector<unsigned char> bytes;
  for (auto _ : st) {
    bytes = file;  // the input screens may rewrite it
    int w = 0, h = 0, channels = 0;
    const char *reason = nullptr;
    owned px(codec_decode(bytes.data(), bytes.size(), &w, &h, &channels, &reason, true));
    if (!px.p) st.SkipWithError("decode failed");
  }
}

void BM_call_part_canvas(benchmark::State &st) {
  image src;
  alloc_canvas(&src, kW - 2 * kBorder, kH - 2 * kBorder);
  for (auto _ : st) {
    image out;
    padded_canvas(&out, &src, kBorder, 255, 255, 255);
    benchmark::DoNotOptimize(out.pixels);
  }
}

// ---- BMP -----------------------------------------------------------------------

void BM_bmp_stb_flatten_encoder(benchmark::State &st) {
  const image &img = canvas();
  for (auto _ : st) {
    std::vector<unsigned char> rgb(size_t(kW) * kH * 3);
    flatten_rgb(rgb.data(), img.pixels, int64_t(kW) * kH);
    membuf out;
    if (!codec_bmp(&out, rgb.data(), kW, kH)) st.SkipWithError("stb failed");
    benchmark::DoNotOptimize(out.data);
  }
  pixels_rate(st);
}

void BM_bmp_ours(benchmark::State &st) {
  const image &img = canvas();
  for (auto _ : st) {
    membuf out;
    if (!bmp_encode(&out, img.pixels, kW, kH)) st.SkipWithError("failed");
    benchmark::DoNotOptimize(out.data);
  }
  pixels_rate(st);
}

// The floor for BMP: copying the file's size into a fresh block.
void BM_bmp_memcpy_floor(benchmark::State &st) {
  const size_t n = 54 + size_t(kW) * 3 * kH;
  std::vector<unsigned char> src(n, 1);
  for (auto _ : st) {
    unsigned char *dst = static_cast<unsigned char *>(std::malloc(n));
    std::memcpy(dst, src.data(), n);
    benchmark::DoNotOptimize(dst);
    std::free(dst);
  }
  pixels_rate(st);
}

}  // namespace

BENCHMARK(BM_jpeg_stb_encoder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_jpeg_stb_flatten_encoder)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_jpeg_ours, sse2, CPU_SSE2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_jpeg_ours, avx2, CPU_AVX2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_call_part_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_call_part_canvas)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bmp_stb_flatten_encoder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bmp_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bmp_memcpy_floor)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
