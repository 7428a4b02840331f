// Benchmarks: the library's own work beside memset/memcpy, the blur beside
// this machine's multiply-add peak, and whole calls beside the codec-only
// floor (decode the input, place it on a same-size canvas, encode it).
//
//   rimora_bench                     all benchmarks
//   rimora_bench once MODE IN OUT    one call, for /usr/bin/time -v (peak
//                                    memory); MODE is solid, rounded,
//                                    shadow, floor-solid, floor-rounded,
//                                    floor-shadow,
//                                    literal-shadow (the design with a full
//                                    layer and float buffer) or photo
//                                    (writes the benchmark photo to OUT)
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <strings.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "image.h"
#include "load.h"
#include "memory.h"
#include "messages.h"
#include "output.h"
#include "photo.h"
#include "rimora.h"
#include "scratch.h"
#include "steps.h"
#include "testing.h"

namespace {

constexpr int kW = 4000, kH = 3000;  // the plumbing benchmarks' image

std::string scratch(const char *name) { return scratch_path(name); }

// The photo as a file of the given extension, written once.
const std::string &photo_file(const char *ext) {
  static std::string png, jpg;
  std::string &path = std::strcmp(ext, "png") == 0 ? png : jpg;
  if (path.empty()) {
    image img;
    photo(&img, 3000, 2000);
    path = scratch((std::string("photo.") + ext).c_str());
    save_image(path.c_str(), &img);
  }
  return path;
}

// ---- Plumbing beside memset / memcpy ---------------------------------------

// Arguments: width, height.
void BM_memset(benchmark::State &st) {
  std::vector<unsigned char> buf(size_t(st.range(0)) * st.range(1) * 4);
  for (auto _ : st) {
    std::memset(buf.data(), 0x7f, buf.size());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(buf.size()));
}

void BM_fill(benchmark::State &st) {
  image canvas;
  alloc_canvas(&canvas, int(st.range(0)), int(st.range(1)));
  fill_opaque(&canvas, 0, 0, 0);  // fault the pages in first, as memset's vector is
  for (auto _ : st) {
    fill_opaque(&canvas, 1, 2, 3);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * canvas.bytes());
}

void BM_memcpy(benchmark::State &st) {
  std::vector<unsigned char> a(size_t(kW) * kH * 4, 1), b(a.size());
  for (auto _ : st) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(a.size()));
}

void BM_copy_into(benchmark::State &st) {
  image src, canvas;
  alloc_canvas(&src, kW, kH);
  alloc_canvas(&canvas, kW + 40, kH + 40);
  for (auto _ : st) {
    copy_into(&canvas, &src, 20, 20);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * src.bytes());
}

// Rounded corners cost R squared, whatever the image: argument R.
void BM_round_corners(benchmark::State &st) {
  image img;
  alloc_canvas(&img, kW, kH);
  fill_opaque(&img, 1, 2, 3);
  for (auto _ : st) {
    round_corners(&img, int(st.range(0)));
    benchmark::ClobberMemory();
  }
  st.counters["corner px/s"] = benchmark::Counter(double(st.iterations()) * 4 * st.range(0) *
                                                      st.range(0), benchmark::Counter::kIsRate);
}

void BM_flatten(benchmark::State &st) {
  image src;
  photo(&src, kW, kH);
  for (int64_t i = 0; i < src.bytes(); i += 4) src.pixels[i + 3] = (unsigned char)(i / 4);
  std::vector<unsigned char> rgb(size_t(kW) * kH * 3);
  for (auto _ : st) {
    flatten_rgb(rgb.data(), src.pixels, int64_t(kW) * kH);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * src.bytes());
}

// ---- Whole calls beside the codec-only floor ---------------------------------

// The codec-only floor, all stb: decode the input, copy it onto a zeroed
// canvas of the result's size, flatten it onto white for JPEG and BMP,
// encode and write.  What any call must pay with the reference codecs.
int floor_call(const char *in, const char *out, int grow_x, int grow_y) {
  std::vector<unsigned char> file;
  if (FILE *f = std::fopen(in, "rb")) {
    unsigned char buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) file.insert(file.end(), buf, buf + got);
    std::fclose(f);
  }
  image img, canvas;
  const char *reason = nullptr;
  img.pixels = codec_decode(file.data(), file.size(), &img.width, &img.height, &img.channels,
                            &reason, false);
  if (!img.pixels) return 0;
  std::vector<unsigned char>().swap(file);
  const int w = img.width + grow_x, h = img.height + grow_y;
  alloc_canvas(&canvas, w, h);
  copy_into(&canvas, &img, 0, 0);
  img.reset();
  membuf enc;
  if (route_keeps_alpha(route_for(out))) {
    int len = 0;
    unsigned char *png = codec_png(canvas.pixels, w, h, &len);
    if (!png) return 0;
    enc.append(png, size_t(len));
    codec_png_free(png);
  } else {
    std::vector<unsigned char> rgb(size_t(w) * h * 3);
    flatten_rgb(rgb.data(), canvas.pixels, int64_t(w) * h);
    canvas.reset();
    const char *dot = std::strrchr(out, '.');
    const bool bmp = dot && strcasecmp(dot, ".bmp") == 0;
    if (!(bmp ? codec_bmp(&enc, rgb.data(), w, h) : codec_jpg(&enc, rgb.data(), w, h))) return 0;
  }
  FILE *f = std::fopen(out, "wb");
  if (!f) return 0;
  const bool ok = std::fwrite(enc.data, 1, enc.len, f) == enc.len;
  return std::fclose(f) == 0 && ok;
}

// The shadow as first designed, for its peak memory: a separate silhouette
// layer and a full float intermediate buffer (the reference blur).
int literal_shadow(const char *in, const char *out, int blur) {
  image img, canvas, layer;
  if (!load_image(in, &img)) return 0;
  const int w = img.width + 2 * blur, h = img.height + 2 * blur;
  if (!alloc_canvas(&canvas, w, h) || !alloc_canvas(&layer, w, h)) return 0;
  for (int64_t y = 0; y < img.height; ++y)
    for (int64_t x = 0; x < img.width; ++x)
      layer.pixels[(y * w + x) * 4 + 3] = img.pixels[(y * img.width + x) * 4 + 3];
  if (!blur_layer_scalar(&layer, blur)) return 0;
  std::memcpy(canvas.pixels, layer.pixels, size_t(layer.bytes()));
  layer.reset();
  copy_into(&canvas, &img, 0, 0);
  return save_image(out, &canvas);
}

// A whole call on the benchmark photo (a file of extension `in_ext`) writing
// `out_ext`, and its floor: the same input and output size through stb alone.
struct job {
  const char *effect;
  int grow;  // how much wider and taller the result is than the input
};
const job kSolid = {"solid", 40}, kRounded = {"rounded", 0}, kShadow = {"shadow", 50};

int run_job(const job &j, const char *in, const char *out) {
  if (j.effect == kSolid.effect) return rimora_solid(in, out, 20, 255, 255, 255);
  if (j.effect == kRounded.effect) return rimora_rounded(in, out, 40);
  return rimora_shadow(in, out, 10, 10, 20, 0, 0, 0);
}

void BM_call(benchmark::State &st, job j, const char *in_ext, const char *out_ext) {
  const std::string &in = photo_file(in_ext);
  const std::string out = scratch((std::string("call-out.") + out_ext).c_str());
  for (auto _ : st)
    if (!run_job(j, in.c_str(), out.c_str())) st.SkipWithError(rimora_last_error());
}

void BM_floor(benchmark::State &st, job j, const char *in_ext, const char *out_ext) {
  const std::string &in = photo_file(in_ext);
  const std::string out = scratch((std::string("floor-out.") + out_ext).c_str());
  for (auto _ : st)
    if (!floor_call(in.c_str(), out.c_str(), j.grow, j.grow)) st.SkipWithError("floor failed");
}

// Tiny inputs, where a call's fixed costs show: a 2 px border on an N x N
// PNG (argument N), and its floor, with input and output on tmpfs
// (/dev/shm) and on the disk under the current directory: a folder made
// there once, removed at exit.
const std::string &tiny_dir(const char *base) {
  static std::string dirs[2];
  std::string &dir = dirs[std::strcmp(base, "/dev/shm") == 0];
  if (dir.empty()) {
    std::string t = std::string(base) + "/rimora-bench-XXXXXX";
    if (!mkdtemp(&t[0])) std::abort();
    dir = t;
    std::atexit([] {
      for (const std::string &d : dirs)
        if (!d.empty()) std::filesystem::remove_all(d);
    });
  }
  return dir;
}

std::string tiny_file(const char *base, int side) {
  const std::string path = tiny_dir(base) + "/tiny" + std::to_string(side) + ".png";
  if (access(path.c_str(), F_OK) != 0) {
    image img;
    photo(&img, side, side);
    save_image(path.c_str(), &img);
  }
  return path;
}

void BM_tiny_call(benchmark::State &st, const char *base) {
  const std::string in = tiny_file(base, int(st.range(0)));
  const std::string out = tiny_dir(base) + "/tiny-out.png";
  for (auto _ : st)
    if (!rimora_solid(in.c_str(), out.c_str(), 2, 255, 255, 255)) st.SkipWithError(rimora_last_error());
}

void BM_tiny_floor(benchmark::State &st, const char *base) {
  const std::string in = tiny_file(base, int(st.range(0)));
  const std::string out = tiny_dir(base) + "/tiny-floor.png";
  for (auto _ : st)
    if (!floor_call(in.c_str(), out.c_str(), 4, 4)) st.SkipWithError("floor failed");
}

// The same call's steps on bytes in memory (steps.h): what the call costs
// without the file system.
void BM_tiny_in_memory(benchmark::State &st) {
  const std::string in = tiny_file("/dev/shm", int(st.range(0)));
  std::vector<unsigned char> bytes;
  if (FILE *f = std::fopen(in.c_str(), "rb")) {
    unsigned char buf[4096];
    for (size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + got);
    std::fclose(f);
  }
  effect_spec e;
  e.kind = EFFECT_SOLID;
  e.width = 2;
  e.r = e.g = e.b = 255;
  for (auto _ : st) {
    source src;
    image img;
    membuf out;
    if (!probe_bytes(bytes.data(), bytes.size(), "mem", &src).ok() ||
        !decode_image(src, nullptr, &img).ok() || !apply_effect(e, &img).ok() ||
        !encode_image(img, *route_named("png"), "mem", &out).ok())
      st.SkipWithError(rimora_last_error());
    benchmark::DoNotOptimize(out.data);
  }
}

// ---- The blur beside the multiply-add peak -----------------------------------

// Channel-taps per second of independent non-fused multiply-adds: sixteen
// 8-lane accumulators, each acc = acc + w * x.
__attribute__((target("avx2"))) void BM_peak_avx2(benchmark::State &st) {
  if (!cpu_supports(CPU_AVX2)) return st.SkipWithError("no AVX2");
  const int64_t rounds = 1 << 20;
  for (auto _ : st) {
    __m256 a[16];
    for (auto &v : a) v = _mm256_setzero_ps();
    __m256 w = _mm256_set1_ps(0.999f), x = _mm256_set1_ps(1e-3f);
    benchmark::DoNotOptimize(w);
    benchmark::DoNotOptimize(x);
    for (int64_t r = 0; r < rounds; ++r)
      for (auto &v : a) v = _mm256_add_ps(v, _mm256_mul_ps(w, x));
    for (auto &v : a) benchmark::DoNotOptimize(v);
  }
  st.counters["taps/s"] = benchmark::Counter(double(st.iterations()) * rounds * 16 * 8,
                                             benchmark::Counter::kIsRate);
}

void BM_blur(benchmark::State &st, cpu_path path) {
  if (!cpu_supports(path)) return st.SkipWithError("path not supported here");
  const int blur = int(st.range(0)), n = 2 * blur_radius(blur) + 1;
  image layer;
  photo(&layer, 2000, 2000);
  for (auto _ : st) {
    if (!blur_layer_with(&layer, blur, path)) st.SkipWithError("blur failed");
  }
  st.counters["taps/s"] = benchmark::Counter(
      double(st.iterations()) * 2000.0 * 2000 * 4 * n * 2, benchmark::Counter::kIsRate);
}

}  // namespace

// The plumbing image, and a large per-side canvas.
BENCHMARK(BM_memset)->Args({kW, kH})->Args({12000, 12000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fill)->Args({kW, kH})->Args({12000, 12000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_copy_into)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_flatten)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_round_corners)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
#define CALL(name, j, in, out)                                                   \
  BENCHMARK_CAPTURE(BM_floor, name, j, in, out)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(BM_call, name, j, in, out)->Unit(benchmark::kMillisecond)
CALL(solid_png_png, kSolid, "png", "png");
CALL(rounded_png_png, kRounded, "png", "png");
CALL(shadow_png_png, kShadow, "png", "png");
CALL(solid_jpg_jpg, kSolid, "jpg", "jpg");
CALL(solid_jpg_bmp, kSolid, "jpg", "bmp");
CALL(solid_png_jpg, kSolid, "png", "jpg");
BENCHMARK_CAPTURE(BM_tiny_call, tmpfs, "/dev/shm")->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_tiny_floor, tmpfs, "/dev/shm")->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_tiny_in_memory)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_tiny_call, disk, ".")->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_tiny_floor, disk, ".")->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_peak_avx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_blur, scalar, CPU_SCALAR)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_blur, sse2, CPU_SSE2)->Arg(5)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_blur, avx2, CPU_AVX2)->Arg(5)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
  if (argc == 5 && std::strcmp(argv[1], "once") == 0) {
    const std::string mode = argv[2];
    const char *in = argv[3], *out = argv[4];
    int ok = 0;
    for (const job *j : {&kSolid, &kRounded, &kShadow}) {
      if (mode == j->effect) ok = run_job(*j, in, out);
      if (mode == std::string("floor-") + j->effect) ok = floor_call(in, out, j->grow, j->grow);
    }
    if (mode == "literal-shadow") ok = literal_shadow(in, out, 20);
    if (mode == "photo") {
      image img;
      photo(&img, 3000, 2000);
      ok = save_image(out, &img);
    }
    if (!ok) std::fprintf(stderr, "failed: %s\n", rimora_last_error());
    return ok ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
