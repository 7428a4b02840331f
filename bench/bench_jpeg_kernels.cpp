// The JPEG decoder's output kernels alone, on the AVX2 path: a 2560-pixel
// picture's rows of 4:2:0 and 4:2:2 chroma upsampled and converted to RGBA
// as two passes (the resampler into a row, then ycc) and as the fused
// pass, and 4:4:4 rows through ycc, beside a plain copy of the same output
// bytes.  Each writes 1600 rows into one 16 MB image, as a decode does.
// And the two-block IDCT over a band of blocks like a photo's (most of the
// energy in the low frequencies), on the SSE2 and AVX2 paths.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "codec/jpeg/decode_parts.h"
#include "cpu.h"

namespace {

constexpr int kW = 2560, kH = 1600;

struct picture {
  std::vector<uint8_t> y, cb, cr, out, row_u, row_v;
  picture()
      : y(kW * 4 + 64),
        cb(kW + 64),
        cr(kW + 64),
        out(size_t(kW) * 4 * kH),
        row_u(2 * kW + 64),
        row_v(2 * kW + 64) {
    uint32_t s = 1;
    auto next = [&] { return uint8_t((s = s * 1103515245u + 12345u) >> 24); };
    for (auto *v : {&y, &cb, &cr})
      for (auto &b : *v) b = next();
  }
};

picture &pic() {
  static picture p;
  return p;
}

// The AVX2 kernels run only where the processor has AVX2.
bool no_avx2(benchmark::State &state) {
  if (cpu_supports(CPU_AVX2)) return false;
  state.SkipWithError("no AVX2 here");
  return true;
}

void BM_two_passes(benchmark::State &state) {
  if (no_avx2(state)) return;
  picture &p = pic();
  const jdec_resample_fn up = state.range(0) ? jdec_hv2_avx2 : jdec_h2_avx2;
  for (auto _ : state)
    for (int r = 0; r < kH; ++r) {
      const uint8_t *u = up(p.row_u.data(), p.cb.data(), p.cb.data() + 32, kW / 2, 2);
      const uint8_t *v = up(p.row_v.data(), p.cr.data(), p.cr.data() + 32, kW / 2, 2);
      jdec_ycc_avx2(p.out.data() + size_t(r) * kW * 4, p.y.data() + (r & 1) * kW, u, v, kW);
    }
  benchmark::DoNotOptimize(p.out.data());
}
BENCHMARK(BM_two_passes)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_fused(benchmark::State &state) {
  if (no_avx2(state)) return;
  picture &p = pic();
  const jdec_ycc_up_fn up = state.range(0) ? jdec_ycc_hv2_avx2 : jdec_ycc_h2_avx2;
  const uint8_t *const cb[2] = {p.cb.data(), p.cb.data() + 32};
  const uint8_t *const cr[2] = {p.cr.data(), p.cr.data() + 32};
  for (auto _ : state)
    for (int r = 0; r < kH; ++r)
      up(p.out.data() + size_t(r) * kW * 4, p.y.data() + (r & 1) * kW, cb, cr, kW / 2, kW);
  benchmark::DoNotOptimize(p.out.data());
}
BENCHMARK(BM_fused)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_ycc_444(benchmark::State &state) {
  if (no_avx2(state)) return;
  picture &p = pic();
  for (auto _ : state)
    for (int r = 0; r < kH; ++r)
      jdec_ycc_avx2(p.out.data() + size_t(r) * kW * 4, p.y.data() + (r & 1) * kW, p.cb.data(),
                    p.cr.data(), kW);
  benchmark::DoNotOptimize(p.out.data());
}
BENCHMARK(BM_ycc_444)->Unit(benchmark::kMillisecond);

void BM_copy(benchmark::State &state) {
  picture &p = pic();
  for (auto _ : state)
    for (int r = 0; r < kH; ++r)
      std::memcpy(p.out.data() + size_t(r) * kW * 4, p.y.data() + (r & 1) * 4, kW * 4 - 64);
  benchmark::DoNotOptimize(p.out.data());
}
BENCHMARK(BM_copy)->Unit(benchmark::kMillisecond);

// A band of 320 x 2 blocks of dequantised coefficients, falling off with
// frequency, and the 16-row plane they are transformed into.
struct band {
  static constexpr int kBlocks = 640;
  std::vector<short> coef;
  std::vector<uint8_t> plane;
  band() : coef(size_t(kBlocks) * 64), plane(size_t(kW) * 16) {
    uint32_t s = 7;
    for (int b = 0; b < kBlocks; ++b)
      for (int k = 0; k < 64; ++k) {
        const int f = k / 8 + k % 8, range = k ? 256 >> (f < 8 ? f : 8) : 1024;
        s = s * 1103515245u + 12345u;
        coef[size_t(b) * 64 + k] = short(int((s >> 8) % unsigned(2 * range + 1)) - range);
      }
  }
};

void BM_idct2(benchmark::State &state) {
  static band p;
  if (state.range(0) && no_avx2(state)) return;
  const auto idct2 = state.range(0) ? jdec_idct2_avx2 : jdec_idct2_sse2;
  for (auto _ : state)
    for (int b = 0; b < band::kBlocks; b += 2) {
      uint8_t *out = p.plane.data() + (b / 320) * 8 * kW + (b % 320) * 8;
      idct2(out, kW, p.coef.data() + size_t(b) * 64, out + 8, kW,
            p.coef.data() + size_t(b + 1) * 64);
    }
  benchmark::DoNotOptimize(p.plane.data());
}
BENCHMARK(BM_idct2)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
