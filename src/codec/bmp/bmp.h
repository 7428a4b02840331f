// The BMP writer's row kernels: SSE2 (bmp_encoder.cpp) and AVX2 (bmp_encoder_avx2.cpp).
#ifndef RIMORA_BMP_H
#define RIMORA_BMP_H

#include <cstdint>

#include "cpu.h"

struct membuf;
// bmp_encode with the rows of one CPU path: SSE2 (also for CPU_SCALAR) or
// AVX2 (only where the CPU has it).  Every path gives the same bytes.
int bmp_encode_with(membuf *out, const unsigned char *rgba, int w, int h, cpu_path path);
// Pixels 0 .. (w & ~7) - 1 of a row as B, G, R, flattened; stores 4 bytes past
// the last pixel it writes.  Returns how many pixels it wrote.
int bgr_row_avx2(unsigned char *d, const unsigned char *s, int w);

#endif
