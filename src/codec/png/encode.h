// The PNG writer's private pieces, shared by its units and its tests.
#ifndef RIMORA_PNG_ENCODE_H
#define RIMORA_PNG_ENCODE_H

#include <cstdint>

struct membuf;

// The zlib stream of `len` bytes appended to `out`: exactly the bytes of the
// stb writer's compressor at quality 8 (what its PNG writer uses).  1, or 0
// when memory runs out (out->failed).  len < 2^31.
int png_zlib(membuf *out, const unsigned char *data, int64_t len);

// The AVX2 row kernels (encode_avx2.cpp), called only when the processor has
// AVX2.  u is the row above, null for the first row.  See encode_kernels.h.
int64_t png_estimate_avx2(const unsigned char *z, const unsigned char *u, int64_t n,
                          uint64_t est[5]);
int64_t png_filter_avx2(int type, const unsigned char *z, const unsigned char *u, int64_t from,
                        int64_t to, unsigned char *dst);

#endif
