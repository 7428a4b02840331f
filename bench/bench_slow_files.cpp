// Valid files that cost the stb decoder seconds for their size: the library's
// decode beside an untouched stb decoder in the same binary.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "image.h"
#include "load.h"
#include "memory.h"
#include "messages.h"
#include "output.h"
#include "slow_files.h"
#include "testing.h"

#include "untouched_stb.h"

namespace {

using slow_files::bytes;

void run_stb(benchmark::State &state, const bytes &file) {
  for (auto _ : state) {
    int w, h, c;
    unsigned char *px = stbi_load_from_memory(file.data(), int(file.size()), &w, &h, &c, 4);
    if (!px) state.SkipWithError("stb failed");
    benchmark::DoNotOptimize(px);
    stbi_image_free(px);
  }
}
void run_rimora(benchmark::State &state, const bytes &file) {
  for (auto _ : state) {
    bytes copy = file;  // the screens may rewrite it in place
    int w, h, c;
    const char *reason = nullptr;
    unsigned char *px = codec_decode(copy.data(), copy.size(), &w, &h, &c, &reason, true);
    if (!px) state.SkipWithError(reason);
    benchmark::DoNotOptimize(px);
    mem_free(px);
  }
}

// Side n, ten empty packets.
bytes pic(const benchmark::State &state) {
  return slow_files::pic_empty_packets(unsigned(state.range(0)), unsigned(state.range(0)));
}
// Side n, a thousand empty DC refinement scans.
bytes jpeg(const benchmark::State &state) {
  return slow_files::jpeg_empty_refinements(unsigned(state.range(0)), unsigned(state.range(0)),
                                            1000);
}

void BM_PicEmptyPackets_stb(benchmark::State &state) { run_stb(state, pic(state)); }
void BM_PicEmptyPackets_rimora(benchmark::State &state) { run_rimora(state, pic(state)); }
void BM_JpegEmptyScans_stb(benchmark::State &state) { run_stb(state, jpeg(state)); }
void BM_JpegEmptyScans_rimora(benchmark::State &state) { run_rimora(state, jpeg(state)); }

BENCHMARK(BM_PicEmptyPackets_stb)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PicEmptyPackets_rimora)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegEmptyScans_stb)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegEmptyScans_rimora)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
