// The PNG fast decoder beside stb on the same files in the same binary: a
// 3000x2000 photo-like RGB file, the same with a colour key, an RGBA cutout
// of it (transparent areas), the RGB and RGBA photos with Paeth on every
// row, the cutout with each row's filter chosen as most encoders do (least
// sum of absolute values) or drawn at random with half of them Paeth,
// inflate alone (stb, ISA-L, libdeflate), and a small image whose zlib data
// runs on far past it (time and peak memory).
//
//   rimora_bench_png_decode                      all benchmarks
//   rimora_bench_png_decode once fast|stb MB     decode the run-on file with
//                                                MB megabytes of excess once
//                                                (for /usr/bin/time -v)
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "craft.h"
#include "image.h"
#include "load.h"
#include "memory.h"
#include "messages.h"
#include "output.h"
#include "photo.h"
#include "testing.h"
#include <isa-l/igzip_lib.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace {

using namespace craft;

// A photo-like image: smooth gradients with a little noise.  With `cutout`
// the alpha is 0 outside an ellipse and ramps at its edge.
bytes photo(int w, int h, int comp, bool cutout) {
  bytes px(size_t(w) * h * comp);
  std::mt19937 rng(1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char *p = px.data() + (size_t(y) * w + x) * comp;
      photo_rgb(p, x, y, w, h, rng);
      if (comp == 4) {
        const double dx = (x - w / 2.0) / (w * 0.4), dy = (y - h / 2.0) / (h * 0.4);
        const double r = std::sqrt(dx * dx + dy * dy);
        p[3] = cutout ? (unsigned char)std::clamp(int((1.05 - r) * 2550), 0, 255) : 255;
        if (p[3] == 0) p[0] = p[1] = p[2] = 0;
      }
    }
  return px;
}

bytes to_png(const bytes &px, int w, int h, int comp) {
  int len = 0;
  unsigned char *png = stbi_write_png_to_mem(px.data(), 0, w, h, comp, &len);
  bytes f(png, png + len);
  STBIW_FREE(png);
  return f;
}

const bytes &rgb_file() {
  static const bytes f = to_png(photo(3000, 2000, 3, false), 3000, 2000, 3);
  return f;
}
const bytes &rgba_file() {
  static const bytes f = [] {
    const bytes px = photo(3000, 2000, 4, true);
    int len = 0;
    unsigned char *png = codec_png(px.data(), 3000, 2000, &len);
    bytes out(png, png + len);
    codec_png_free(png);
    return out;
  }();
  return f;
}

// A file whose rows all use `filter`, from stb's writer.
bytes to_png_filtered(const bytes &px, int w, int h, int comp, int filter) {
  stbi_write_force_png_filter = filter;
  bytes f = to_png(px, w, h, comp);
  stbi_write_force_png_filter = -1;
  return f;
}

const bytes &paeth_rgb_file() {
  static const bytes f = to_png_filtered(photo(3000, 2000, 3, false), 3000, 2000, 3, 4);
  return f;
}
const bytes &paeth_rgba_file() {
  static const bytes f = to_png_filtered(photo(3000, 2000, 4, true), 3000, 2000, 4, 4);
  return f;
}

// The cutout, each row's filter the one whose bytes, read as signed, have
// the least sum of magnitudes (the usual encoder heuristic; on this noisy
// content mostly Avg), or with `shuffled` drawn at random, half of them
// Paeth and an eighth each of the others (runs of Paeth rows of every
// length); the rows compressed by libdeflate at its default level.
bytes filtered_file(bool shuffled) {
  const int w = 3000, h = 2000, n = 4;
  const bytes px = photo(w, h, n, true);
  const size_t rb = size_t(w) * n;
  bytes rows, best, cand(rb);
  std::mt19937 rng(7);
  const bytes zero(rb, 0);
  for (int y = 0; y < h; ++y) {
    const unsigned char *cur = px.data() + size_t(y) * rb, *up = y ? cur - rb : zero.data();
    long best_sum = -1;
    int best_f = 0;
    const int pick = int(rng() % 8);
    for (int ft = 0; ft <= 4; ++ft) {
      if (shuffled && ft != (pick < 4 ? 4 : pick - 4)) continue;
      long sum = 0;
      for (size_t k = 0; k < rb; ++k) {
        const int a = k >= n ? cur[k - n] : 0, b = up[k], c = k >= n ? up[k - n] : 0;
        int pred = 0;
        if (ft == 1) pred = a;
        else if (ft == 2) pred = b;
        else if (ft == 3) pred = (a + b) >> 1;
        else if (ft == 4) {
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        }
        cand[k] = uint8_t(cur[k] - pred);
        sum += std::abs(int(int8_t(cand[k])));
      }
      if (best_sum < 0 || sum < best_sum) {
        best_sum = sum;
        best_f = ft;
        best = cand;
      }
    }
    rows.push_back(uint8_t(best_f));
    rows.insert(rows.end(), best.begin(), best.end());
  }
  libdeflate_compressor *c = libdeflate_alloc_compressor(6);
  bytes z(libdeflate_zlib_compress_bound(c, rows.size()));
  z.resize(libdeflate_zlib_compress(c, rows.data(), rows.size(), z.data(), z.size()));
  libdeflate_free_compressor(c);
  return png_file(png_ihdr(w, h, 8, 6), {}, z, 0, png_crc::zero);  // the decoders do not check CRCs
}
// The RGB photo with a colour key (a tRNS chunk after the header).
const bytes &rgb_key_file() {
  static const bytes f = [] {
    const bytes &rgb = rgb_file();
    // After the signature and IHDR (33 bytes); the decoders do not check CRCs.
    return bytes(rgb.begin(), rgb.begin() + 33) + png_chunk("tRNS", {0, 228, 0, 218, 0, 0}, png_crc::zero) +
           bytes(rgb.begin() + 33, rgb.end());
  }();
  return f;
}

const bytes &mixed_file() {
  static const bytes f = filtered_file(false);
  return f;
}
const bytes &shuffled_file() {
  static const bytes f = filtered_file(true);
  return f;
}

// The concatenated IDAT data of a file.
bytes idat(const bytes &f) {
  bytes z;
  size_t at = 8;
  while (at + 12 <= f.size()) {
    const uint32_t n = uint32_t(f[at]) << 24 | uint32_t(f[at + 1]) << 16 | uint32_t(f[at + 2]) << 8 | f[at + 3];
    if (std::memcmp(&f[at + 4], "IDAT", 4) == 0) z.insert(z.end(), f.begin() + long(at + 8), f.begin() + long(at + 8 + n));
    at += 12 + n;
  }
  return z;
}

// ---- Whole decodes ------------------------------------------------------------

void decode_bench(benchmark::State &st, const bytes &file, bool fast) {
  bytes work(file.size());
  for (auto _ : st) {
    std::memcpy(work.data(), file.data(), file.size());  // the screens may rewrite it
    int w, h, c;
    const char *reason;
    unsigned char *px = codec_decode(work.data(), work.size(), &w, &h, &c, &reason, fast);
    if (!px) st.SkipWithError(reason);
    benchmark::DoNotOptimize(px);
    mem_free(px);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * 3000 * 2000 * 4);
}

// The share of rows using each filter, as counters.
void filter_counters(benchmark::State &st, const bytes &file, size_t row_bytes) {
  const bytes z = idat(file);
  const size_t len = 3000 * 2000 * 4 + 2000 * 2;  // room for the larger image
  bytes raw(len);
  size_t n = 0;
  libdeflate_decompressor *d = libdeflate_alloc_decompressor();
  size_t in_used = 0;
  libdeflate_zlib_decompress_ex(d, z.data(), z.size(), raw.data(), raw.size(), &in_used, &n);
  libdeflate_free_decompressor(d);
  long count[5] = {0, 0, 0, 0, 0};
  for (size_t at = 0; at + row_bytes + 1 <= n; at += row_bytes + 1)
    if (raw[at] < 5) ++count[raw[at]];
  static const char *names[5] = {"none", "sub", "up", "avg", "paeth"};
  for (int k = 0; k < 5; ++k) st.counters[names[k]] = double(count[k]) / 2000.0;
}

void BM_rgb_stb(benchmark::State &st) { decode_bench(st, rgb_file(), false); }
void BM_rgb_fast(benchmark::State &st) { decode_bench(st, rgb_file(), true); }
void BM_rgba_stb(benchmark::State &st) { decode_bench(st, rgba_file(), false); }
void BM_rgba_fast(benchmark::State &st) { decode_bench(st, rgba_file(), true); }
void BM_paeth_rgb_stb(benchmark::State &st) { decode_bench(st, paeth_rgb_file(), false); }
void BM_paeth_rgb_fast(benchmark::State &st) {
  decode_bench(st, paeth_rgb_file(), true);
  filter_counters(st, paeth_rgb_file(), 3000 * 3);
}
void BM_paeth_rgba_stb(benchmark::State &st) { decode_bench(st, paeth_rgba_file(), false); }
void BM_paeth_rgba_fast(benchmark::State &st) {
  decode_bench(st, paeth_rgba_file(), true);
  filter_counters(st, paeth_rgba_file(), 3000 * 4);
}
void BM_rgb_key_stb(benchmark::State &st) { decode_bench(st, rgb_key_file(), false); }
void BM_rgb_key_fast(benchmark::State &st) { decode_bench(st, rgb_key_file(), true); }
void BM_mixed_stb(benchmark::State &st) { decode_bench(st, mixed_file(), false); }
void BM_mixed_fast(benchmark::State &st) {
  decode_bench(st, mixed_file(), true);
  filter_counters(st, mixed_file(), 3000 * 4);
}
void BM_shuffled_stb(benchmark::State &st) { decode_bench(st, shuffled_file(), false); }
void BM_shuffled_fast(benchmark::State &st) {
  decode_bench(st, shuffled_file(), true);
  filter_counters(st, shuffled_file(), 3000 * 4);
}

// ---- Inflate alone --------------------------------------------------------------

// The RGB photo's zlib data and the size it inflates to.
const bytes &zdata() {
  static const bytes z = idat(rgb_file());
  return z;
}
constexpr size_t kRaw = size_t(3000 * 3 + 1) * 2000;

void BM_inflate_stb(benchmark::State &st) {
  for (auto _ : st) {
    int n = 0;
    char *out = stbi_zlib_decode_malloc_guesssize_headerflag(
        reinterpret_cast<const char *>(zdata().data()), int(zdata().size()), int(kRaw), &n, 1);
    if (size_t(n) != kRaw) st.SkipWithError("stb inflate");
    STBI_FREE(out);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kRaw));
}

void BM_inflate_isal(benchmark::State &st) {
  bytes out(kRaw);
  inflate_state s;
  for (auto _ : st) {
    isal_inflate_init(&s);
    s.crc_flag = ISAL_DEFLATE;
    s.next_in = const_cast<uint8_t *>(zdata().data() + 2);
    s.avail_in = uint32_t(zdata().size() - 2);
    s.next_out = out.data();
    s.avail_out = uint32_t(out.size());
    if (isal_inflate(&s) != ISAL_DECOMP_OK || s.total_out != kRaw) st.SkipWithError("ISA-L inflate");
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kRaw));
}

void BM_inflate_libdeflate(benchmark::State &st) {
  bytes out(kRaw);
  libdeflate_decompressor *d = libdeflate_alloc_decompressor();
  for (auto _ : st) {
    size_t n = 0;
    if (libdeflate_zlib_decompress(d, zdata().data(), zdata().size(), out.data(), out.size(), &n) !=
            LIBDEFLATE_SUCCESS ||
        n != kRaw)
      st.SkipWithError("libdeflate");
    benchmark::ClobberMemory();
  }
  libdeflate_free_decompressor(d);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kRaw));
}

// ---- Data past the image ----------------------------------------------------------

// A 150x217 RGBA image whose zlib data inflates to `mb` megabytes more than
// it needs (one fixed-code block: the rows as a stored copy would be longer,
// so zeros: filter 0 rows of zero pixels, then 258-byte runs).
bytes run_on_file(int mb) {
  const int w = 150, h = 217;
  deflate_bits z;
  z.put(1, 1);
  z.put(1, 2);
  z.lit(0);  // one literal zero
  const uint64_t total = uint64_t(w * 4 + 1) * h + uint64_t(mb) * 1048576;
  for (uint64_t n = 1; n + 258 <= total; n += 258) z.run258(0);  // length 258, distance 1
  z.lit(256);
  z.align();
  return png_file(png_ihdr(w, h, 8, 6), {}, zlib_wrap(z.b, uint32_t(0)), 0, png_crc::zero);
}

long peak_kb() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_run_on(benchmark::State &st) {
  const bool fast = st.range(0) != 0;
  const bytes f = run_on_file(int(st.range(1)));
  bytes work(f.size());
  const long before = peak_kb();
  for (auto _ : st) {
    std::memcpy(work.data(), f.data(), f.size());
    int w, h, c;
    const char *reason;
    unsigned char *px = codec_decode(work.data(), work.size(), &w, &h, &c, &reason, fast);
    if (!px) st.SkipWithError(reason);
    mem_free(px);
  }
  st.counters["peak_growth_MB"] = double(peak_kb() - before) / 1024.0;
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(1) * 1048576);
}

BENCHMARK(BM_rgb_stb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rgb_fast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rgba_stb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rgba_fast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_paeth_rgb_stb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_paeth_rgb_fast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_paeth_rgba_stb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_paeth_rgba_fast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rgb_key_stb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rgb_key_fast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mixed_stb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mixed_fast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_shuffled_stb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_shuffled_fast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_inflate_stb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_inflate_isal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_inflate_libdeflate)->Unit(benchmark::kMillisecond);
// The fast path first, so the peak it reports is its own.
BENCHMARK(BM_run_on)->Args({1, 256})->Args({0, 256})->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "once") == 0) {
    const bool fast = std::strcmp(argv[2], "fast") == 0;
    bytes f = run_on_file(std::atoi(argv[3]));
    int w, h, c;
    const char *reason = "";
    unsigned char *px = codec_decode(f.data(), f.size(), &w, &h, &c, &reason, fast);
    std::printf("%s: %s, peak %ld MB\n", fast ? "fast" : "stb", px ? "decoded" : reason, peak_kb() / 1024);
    mem_free(px);
    return px ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
