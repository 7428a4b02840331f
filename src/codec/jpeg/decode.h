// The JPEG fast decoder's entry points, beside the PNG fast path.
#ifndef RIMORA_JPEG_DECODE_H
#define RIMORA_JPEG_DECODE_H

#include <cstddef>

#include "cpu.h"

struct decode_target;

// Decodes the common JPEG files (baseline and progressive Huffman-coded
// 8-bit, 1 or 3 components, every sampling the stb decoder takes) to RGBA
// rows, released with mem_free (memory.h); *channels is the file's own
// count (1 or 3), as stb reports it.  Gives exactly stb's pixels, size and channel count, or
// null: "not taken", and the caller then decodes the file with stb, which
// gives the result and message.  Files stb refuses, and every stream this
// decoder cannot prove stb reads as it does (data that ends early, a bad
// code, stray bytes at a restart), are not taken.
// With a target whose place() accepts the size, the rows go there and the
// result is the target's first row (not to be freed); *placed says which.
unsigned char *jpeg_decode(const unsigned char *file, size_t len, int *w, int *h, int *channels,
                           const decode_target *target = nullptr, bool *placed = nullptr);

// jpeg_decode with the kernels of one CPU path the machine supports (every
// path gives the same result; null for a path it lacks).
unsigned char *jpeg_decode_with(const unsigned char *file, size_t len, int *w, int *h,
                                int *channels, cpu_path path,
                                const decode_target *target = nullptr, bool *placed = nullptr);

#endif
