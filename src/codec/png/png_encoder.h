// The PNG writer's private pieces, shared by its units and its tests.
#ifndef RIMORA_PNG_ENCODE_H
#define RIMORA_PNG_ENCODE_H

#include <cstdint>

#include "cpu.h"

struct membuf;

// png_encode with the kernels of one CPU path, for tests and benchmarks.  The
// writer's kernels are SSE2 and AVX2; CPU_SCALAR takes the SSE2 ones.
int png_encode_with(membuf *out, const unsigned char *rgba, int w, int h, cpu_path path);
// The zlib stream of `len` bytes appended to `out`: exactly the bytes of the
// stb writer's compressor at quality 8 (what its PNG writer uses).  1, or 0
// when memory runs out (out->failed).  len < 2^31.
int png_zlib(membuf *out, const unsigned char *data, int64_t len, cpu_path path = cpu_best());

// Where the compressor reads its bytes: fill(ctx, dst, n) writes the next n.
struct png_source {
  void (*fill)(void *ctx, unsigned char *dst, int64_t n);
  void *ctx;
};

// The compressor's working memory: the hash table (16384 buckets, 64-byte
// aligned, zeroed), its entry counts (zeroed) and the window of `cap` bytes
// and 64 more, zeroed.
struct png_window {
  void *tab;
  unsigned char *count;
  unsigned char *buf;
  int64_t cap;
};

// Deflates `total` bytes from src into ds with fixed codes, exactly as the
// stb writer does; -1 as soon as the output exceeds `bound` bytes, else its
// length, with the Adler-32 of the data in *adler (started at 1).  ds has
// room for bound + 2 * cap + 64 bytes.  The AVX2 form (png_encoder_avx2.cpp) is
// called only when the processor has AVX2.
int64_t png_deflate_sse2(const png_window &win, const png_source &src, int64_t total,
                         unsigned char *ds, int64_t bound, uint32_t *adler);
int64_t png_deflate_avx2(const png_window &win, const png_source &src, int64_t total,
                         unsigned char *ds, int64_t bound, uint32_t *adler);

// The row kernels for SSE2 (png_encoder_sse2.cpp) and AVX2 (png_encoder_avx2.cpp,
// called only when the processor has AVX2).  u is the row above, null for
// the first row.  See encode_kernels.h.
int64_t png_estimate_sse2(const unsigned char *z, const unsigned char *u, int64_t n,
                          uint64_t est[5]);
int64_t png_filter_sse2(int type, const unsigned char *z, const unsigned char *u, int64_t from,
                        int64_t to, unsigned char *dst);
int64_t png_estimate_avx2(const unsigned char *z, const unsigned char *u, int64_t n,
                          uint64_t est[5]);
int64_t png_filter_avx2(int type, const unsigned char *z, const unsigned char *u, int64_t from,
                        int64_t to, unsigned char *dst);

#endif
