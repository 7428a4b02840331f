// The PNG fast decoder beside stb on the same files in the same binary: a
// 3000x2000 photo-like RGB file, an RGBA cutout of it (transparent areas),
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

#include "internal.h"
#include "photo.h"
#include <isa-l/igzip_lib.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace {

using bytes = std::vector<unsigned char>;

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
    std::free(px);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * 3000 * 2000 * 4);
}

void BM_rgb_stb(benchmark::State &st) { decode_bench(st, rgb_file(), false); }
void BM_rgb_fast(benchmark::State &st) { decode_bench(st, rgb_file(), true); }
void BM_rgba_stb(benchmark::State &st) { decode_bench(st, rgba_file(), false); }
void BM_rgba_fast(benchmark::State &st) { decode_bench(st, rgba_file(), true); }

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

void put32(bytes &b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void chunk(bytes &f, const char *type, const bytes &d) {
  put32(f, uint32_t(d.size()));
  f.insert(f.end(), type, type + 4);
  f.insert(f.end(), d.begin(), d.end());
  put32(f, 0);  // the decoders do not check CRCs
}

// A 150x217 RGBA image whose zlib data inflates to `mb` megabytes more than
// it needs (one fixed-code block: the rows as a stored copy would be longer,
// so zeros: filter 0 rows of zero pixels, then 258-byte runs).
bytes run_on_file(int mb) {
  const int w = 150, h = 217;
  uint64_t acc = 0;
  int nbits = 0;
  bytes z = {0x78, 0x01};
  auto put = [&](uint32_t v, int k) {
    acc |= uint64_t(v) << nbits;
    nbits += k;
    while (nbits >= 8) {
      z.push_back(uint8_t(acc));
      acc >>= 8;
      nbits -= 8;
    }
  };
  auto code = [&](uint32_t c, int len) {
    for (int i = len - 1; i >= 0; --i) put((c >> i) & 1, 1);
  };
  put(1, 1);
  put(1, 2);
  code(0x30, 8);  // one literal zero
  const uint64_t total = uint64_t(w * 4 + 1) * h + uint64_t(mb) * 1048576;
  for (uint64_t n = 1; n + 258 <= total; n += 258) {
    code(0xc5, 8);  // length 258
    code(0, 5);     // distance 1
  }
  code(0, 7);  // end of block
  if (nbits) put(0, 8 - nbits);
  put32(z, 0);
  bytes f = {137, 80, 78, 71, 13, 10, 26, 10};
  bytes hdr;
  put32(hdr, w);
  put32(hdr, h);
  hdr.insert(hdr.end(), {8, 6, 0, 0, 0});
  chunk(f, "IHDR", hdr);
  chunk(f, "IDAT", z);
  chunk(f, "IEND", {});
  return f;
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
    std::free(px);
  }
  st.counters["peak_growth_MB"] = double(peak_kb() - before) / 1024.0;
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(1) * 1048576);
}

BENCHMARK(BM_rgb_stb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rgb_fast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rgba_stb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rgba_fast)->Unit(benchmark::kMillisecond);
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
    std::free(px);
    return px ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
