// The BMP writer's row kernels: SSE2 (encode.cpp) and AVX2 (encode_avx2.cpp).
#ifndef RIMORA_BMP_H
#define RIMORA_BMP_H

#include <cstdint>

struct membuf;
// bmp_encode with the AVX2 rows or without them (avx2 only where the CPU has
// it): both give the same bytes.
int bmp_encode_with(membuf *out, const unsigned char *rgba, int w, int h, bool avx2);
// Pixels 0 .. (w & ~7) - 1 of a row as B, G, R, flattened; stores 4 bytes past
// the last pixel it writes.  Returns how many pixels it wrote.
int bgr_row_avx2(unsigned char *d, const unsigned char *s, int w);

#endif
