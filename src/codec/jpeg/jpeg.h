// The JPEG writer's units: the driver (encode.cpp) and the per-group kernels,
// compiled for SSE2 (encode_sse2.cpp) and AVX2 (encode_avx2.cpp).
#ifndef RIMORA_JPEG_H
#define RIMORA_JPEG_H

#include <cstdint>

#include "cpu.h"

// One group of horizontally adjacent MCUs, one per vector lane.
struct jpeg_group {
  // The MCU rows' RGBA pixels, each pointing at the group's first pixel with
  // lanes * (MCU side) pixels readable.
  const unsigned char *rows[16];
  const float *factor_y;   // 64 quantisation factors, natural order
  const float *factor_uv;
  // Out: the quantised coefficients of block k, zigzag position z, lane m at
  // q[(k * 64 + z) * lanes + m]; nz[k * lanes + m] has bit z set for each
  // coefficient that is not zero.
  int32_t *q;
  uint64_t *nz;
};

constexpr int kJpegMaxLanes = 8;
constexpr int kJpegMaxBlocks = 6;  // per MCU: four Y, one U, one V

// jpeg_encode with the kernels of one CPU path: SSE2 (four lanes; also for
// CPU_SCALAR) or AVX2 (eight lanes, only where the CPU has it).  Every path
// gives the same bytes.
struct membuf;
int jpeg_encode_with(membuf *out, const unsigned char *rgba, int w, int h, int quality,
                     cpu_path path);

// Four lanes; 4:2:0 or 4:4:4.
void jpeg_group_420_sse2(const jpeg_group &g);
void jpeg_group_444_sse2(const jpeg_group &g);
// Eight lanes.
void jpeg_group_420_avx2(const jpeg_group &g);
void jpeg_group_444_avx2(const jpeg_group &g);

#endif
