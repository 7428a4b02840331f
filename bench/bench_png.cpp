// The PNG writer: ours (png_encode) beside the stb writer it replaces
// (codec_png), on the canvases the library writes most: a photo with a 20 px
// opaque border (3040x2040) and a drop shadow (3050x2050: large transparent
// and soft areas), plus noise, which both store.  Compare the pairs' times
// from one run; each benchmark checks that both give the same bytes.  The
// _sse2 runs are ours without AVX2.
//
//   rimora_bench_png [--benchmark_filter=photo]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "codec/png/png_encoder.h"
#include "image.h"
#include "load.h"
#include "memory.h"
#include "messages.h"
#include "output.h"
#include "photo.h"
#include "testing.h"

namespace {

// The solid-border canvas: the photo inside a 20 px white border.
const image &photo_canvas() {
  static image canvas;
  if (!canvas.pixels) {
    image src;
    photo(&src, 3000, 2000);
    padded_canvas(&canvas, &src, 20, 255, 255, 255);
    copy_into(&canvas, &src, 20, 20);
  }
  return canvas;
}

// The drop-shadow canvas as the shadow effect builds it (offset 10, blur
// 20, black): the opaque silhouette at (10, 10), blurred, the photo on top.
const image &shadow_canvas() {
  static image canvas;
  if (!canvas.pixels) {
    image src;
    photo(&src, 3000, 2000);
    alloc_canvas(&canvas, 3050, 2050);
    for (int y = 0; y < src.height; ++y)
      for (int x = 0; x < src.width; ++x)
        canvas.pixels[((int64_t(y) + 10) * canvas.width + x + 10) * 4 + 3] = 255;
    const rect under = {0, 0, src.width, src.height};
    blur_layer(&canvas, 20, &under);
    copy_into(&canvas, &src, 0, 0);
  }
  return canvas;
}

const image &noise_canvas() {
  static image canvas;
  if (!canvas.pixels) {
    alloc_canvas(&canvas, 1500, 1000);
    std::mt19937 rng(3);
    for (int64_t i = 0; i < canvas.bytes(); ++i) canvas.pixels[i] = (unsigned char)rng();
  }
  return canvas;
}

// Both writers once, outside the timing: they must agree.
bool same_bytes(const image &img) {
  int len = 0;
  unsigned char *ref = codec_png(img.pixels, img.width, img.height, &len);
  membuf ours;
  const bool ok = ref && png_encode(&ours, img.pixels, img.width, img.height) &&
                  ours.len == size_t(len) && std::memcmp(ours.data, ref, ours.len) == 0;
  codec_png_free(ref);
  return ok;
}

void run_stb(benchmark::State &st, const image &img) {
  for (auto _ : st) {
    int len = 0;
    unsigned char *png = codec_png(img.pixels, img.width, img.height, &len);
    if (!png) st.SkipWithError("stb writer failed");
    benchmark::DoNotOptimize(png);
    codec_png_free(png);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * img.bytes());
}

void run_ours(benchmark::State &st, const image &img, cpu_path path = cpu_best()) {
  if (!cpu_supports(path)) return st.SkipWithError("not on this processor");
  if (!same_bytes(img)) st.SkipWithError("bytes differ from the stb writer's");
  for (auto _ : st) {
    membuf out;
    if (!png_encode_with(&out, img.pixels, img.width, img.height, path))
      st.SkipWithError("out of memory");
    benchmark::DoNotOptimize(out.data);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * img.bytes());
}

void BM_photo_stb(benchmark::State &st) { run_stb(st, photo_canvas()); }
void BM_photo_ours(benchmark::State &st) { run_ours(st, photo_canvas()); }
void BM_photo_ours_sse2(benchmark::State &st) { run_ours(st, photo_canvas(), CPU_SSE2); }
void BM_shadow_stb(benchmark::State &st) { run_stb(st, shadow_canvas()); }
void BM_shadow_ours(benchmark::State &st) { run_ours(st, shadow_canvas()); }
void BM_shadow_ours_sse2(benchmark::State &st) { run_ours(st, shadow_canvas(), CPU_SSE2); }
void BM_noise_stb(benchmark::State &st) { run_stb(st, noise_canvas()); }
void BM_noise_ours(benchmark::State &st) { run_ours(st, noise_canvas()); }

}  // namespace

BENCHMARK(BM_photo_stb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_photo_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_photo_ours_sse2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_shadow_stb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_shadow_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_shadow_ours_sse2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_noise_stb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_noise_ours)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
