// What the JPEG decode benchmark's two files share: the statistics every
// benchmark reports, and the lying-header benchmark's registration.
#ifndef RIMORA_BENCH_JPEG_BENCH_H
#define RIMORA_BENCH_JPEG_BENCH_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

// Each benchmark's repetitions give their minimum beside the median.
inline benchmark::internal::Benchmark *with_min(benchmark::internal::Benchmark *b) {
  return b->ComputeStatistics("min", [](const std::vector<double> &v) {
    return *std::min_element(v.begin(), v.end());
  })->Unit(benchmark::kMillisecond);
}

// BM_lying_header/0 (ours) and /1 (stb): the time to fail on a lying
// progressive file, and the peak resident memory of one decode.
void register_lying_header();

#endif
