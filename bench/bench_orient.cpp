// --auto-orient's cost: a 5120x2880 photo-like JPEG stored turned (EXIF
// Orientation 6) framed upright through the core's steps, beside the same
// file marked upright (Orientation 1), which is framed as stored.  Each
// call reads, probes, decodes, turns where asked, frames, encodes and saves
// the JPEG, as rimora-frame --auto-orient does for one file.  The turn
// alone (into a framed canvas) is measured too.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "image.h"
#include "photo.h"
#include "scratch.h"
#include "steps.h"
#include "turn.h"

namespace {

constexpr int kW = 5120, kH = 2880;

// The photo as a JPEG with an APP1 Exif block after SOI whose IFD0 holds
// one Orientation entry.
std::string photo_file(int orientation) {
  static std::vector<unsigned char> jpeg;
  if (jpeg.empty()) {
    image img;
    photo(&img, kW, kH);
    membuf out;
    encode_image(img, *route_named("jpg"), "photo.jpg", &out);
    jpeg.assign(out.data, out.data + out.len);
  }
  const unsigned char exif[] = {0xFF, 0xE1, 0, 34, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0,
                                8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
                                (unsigned char)orientation, 0, 0, 0, 0, 0, 0, 0};
  std::vector<unsigned char> f(jpeg.begin(), jpeg.begin() + 2);
  f.insert(f.end(), exif, exif + sizeof exif);
  f.insert(f.end(), jpeg.begin() + 2, jpeg.end());
  const std::string path = scratch_path("orient-" + std::to_string(orientation) + ".jpg");
  FILE *fp = fopen(path.c_str(), "wb");
  fwrite(f.data(), 1, f.size(), fp);
  fclose(fp);
  return path;
}

void frame_call(benchmark::State &st, int orientation, effect_kind kind) {
  const std::string in = photo_file(orientation), out = scratch_path("orient-out.jpg");
  effect_spec e;
  e.kind = kind;
  e.width = 20;
  e.radius = 40;
  for (auto _ : st) {
    source src;
    frame_options how;
    if (read_source(in.c_str(), &src, probe_options{true}).ok()) how.orientation = src.probe().orientation;
    if (!frame_source(&src, e, out.c_str(), how).ok()) st.SkipWithError("frame failed");
  }
}

void BM_solid_unturned(benchmark::State &st) { frame_call(st, 1, EFFECT_SOLID); }
void BM_solid_turned(benchmark::State &st) { frame_call(st, 6, EFFECT_SOLID); }
void BM_rounded_unturned(benchmark::State &st) { frame_call(st, 1, EFFECT_ROUNDED); }
void BM_rounded_turned(benchmark::State &st) { frame_call(st, 6, EFFECT_ROUNDED); }

// The turn alone, for each orientation, into a canvas with a 20-pixel margin.
void BM_turn(benchmark::State &st) {
  const int o = int(st.range(0));
  image stored, canvas;
  photo(&stored, kW, kH);
  int uw, uh;
  upright_size(o, kW, kH, &uw, &uh);
  alloc_canvas(&canvas, uw + 40, uh + 40);
  for (auto _ : st) {
    turn_into(stored, o, &canvas, 20, 20);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * stored.bytes());
}

BENCHMARK(BM_solid_unturned)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_solid_turned)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_rounded_unturned)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_rounded_turned)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_turn)->DenseRange(2, 8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
