// The JPEG decoder's output kernels alone, on the AVX2 path: a 2560-pixel
// picture's rows of 4:2:0 and 4:2:2 chroma upsampled and converted to RGBA
// as two passes (the resampler into a row, then ycc) and as the fused
// pass, and 4:4:4 rows through ycc, beside a plain copy of the same output
// bytes.  Each writes 1600 rows into one 16 MB image, as a decode does.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "codec/jpeg/decode_parts.h"

namespace {

constexpr int kW = 2560, kH = 1600;

struct picture {
  std::vector<uint8_t> y, cb, cr, out, row_u, row_v;
  picture() : y(kW * 4 + 64), cb(kW + 64), cr(kW + 64), out(size_t(kW) * 4 * kH), row_u(2 * kW + 64), row_v(2 * kW + 64) {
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

void BM_two_passes(benchmark::State &state) {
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

}  // namespace

BENCHMARK_MAIN();
