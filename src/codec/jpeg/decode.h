// The JPEG fast decoder's entry points, beside the PNG fast path.
#ifndef RIMORA_JPEG_DECODE_H
#define RIMORA_JPEG_DECODE_H

#include <cstddef>

// Decodes the common JPEG files (baseline and progressive Huffman-coded
// 8-bit, 1 or 3 components, every sampling the stb decoder takes) to RGBA
// rows, release with free; *channels is the file's own count (1 or 3), as
// stb reports it.  Gives exactly stb's pixels, size and channel count, or
// null: "not taken", and the caller then decodes the file with stb, which
// gives the result and message.  Files stb refuses, and every stream this
// decoder cannot prove stb reads as it does (data that ends early, a bad
// code, stray bytes at a restart), are not taken.
unsigned char *jpeg_decode(const unsigned char *file, size_t len, int *w, int *h, int *channels);

// The instruction sets the decoder's kernels are written for; JDEC_AUTO is
// the best this machine has.
enum jdec_path { JDEC_AUTO, JDEC_SCALAR, JDEC_SSE2, JDEC_AVX2 };
bool jdec_path_supported(jdec_path p);
// jpeg_decode with the given kernels (every path gives the same result).
unsigned char *jpeg_decode_with(const unsigned char *file, size_t len, int *w, int *h,
                                int *channels, jdec_path path);

#endif
