// Our PNG writer.  The file it writes is, byte for byte, the stb writer's
// (compression level 8, the filter chosen per row), which stays compiled in
// as the reference: the same filter choice, the same matches, the same
// fixed-code bit stream, the same stored-block fallback and checksums.
//
// What makes it fast while keeping those bytes:
// - the rows are filtered into a sliding window of 32 KiB history plus a
//   chunk, as the compressor needs them, never as a whole filtered copy;
// - every hash-bucket entry keeps the first five bytes at its position (its
//   tag) beside the position, so vector compares of a whole bucket find the
//   candidates sharing three, four or five bytes without touching the data,
//   and only those sharing five are read (deflate_kernels.h);
// - the five filters and their cost estimates, and the tag compares, run on
//   vectors (AVX2 when the processor has it);
// - a step's next bucket is prefetched, and a step after a lazy literal
//   reuses the masks the lazy check computed;
// - codes come from tables into a 64-bit bit buffer;
// - compression stops as soon as its output outgrows the stored form, which
//   then is written directly (incompressible images cost one filter pass
//   more, not a full compression);
// - Adler-32 and CRC-32 come from ISA-L.
#include "codec/png/png_encoder.h"

#include <emmintrin.h>
#include <isa-l.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "codec/codec.h"
#include "codec/png/deflate_kernels.h"
#include "codec/png/encode_kernels.h"
#include "cpu.h"
#include "memory.h"
#include "rimora_limits.h"

namespace {

// ---- Row filters --------------------------------------------------------------

using estimate_fn = int64_t (*)(const unsigned char *, const unsigned char *, int64_t,
                                uint64_t *);
using filter_fn = int64_t (*)(int, const unsigned char *, const unsigned char *, int64_t,
                              int64_t, unsigned char *);

using deflate_fn = int64_t (*)(const png_window &, const png_source &, int64_t, unsigned char *,
                               int64_t, uint32_t *);

// The kernels of one instruction set.
struct kernels {
  estimate_fn est;
  filter_fn filt;
  deflate_fn deflate;
};

kernels kernels_for(cpu_path p) {
  if (p == CPU_AVX2) return {png_estimate_avx2, png_filter_avx2, png_deflate_avx2};
  return {png_estimate_sse2, png_filter_sse2, png_deflate_sse2};
}

// The writer's Paeth predictor, as it is written there.
inline int paeth1(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

// One filtered byte (modulo 256) from x and its neighbours a, b, c.
inline unsigned char filter1(int type, int x, int a, int b, int c) {
  switch (type) {
    case 0: return (unsigned char)x;
    case 1: return (unsigned char)(x - a);
    case 2: return (unsigned char)(x - b);
    case 3: return (unsigned char)(x - ((a + b) >> 1));
    default: return (unsigned char)(x - paeth1(a, b, c));
  }
}

// Byte i's neighbours; the first pixel has no left ones, the first row no
// upper ones (u null).
inline void neighbours(const unsigned char *z, const unsigned char *u, int64_t i, int *a, int *b,
                       int *c) {
  *a = i >= 4 ? z[i - 4] : 0;
  *b = u ? u[i] : 0;
  *c = u && i >= 4 ? u[i - 4] : 0;
}

// The filter the writer picks for a row: the least sum of |signed byte|,
// the first of equals.  The sums are taken modulo 2^32 and compared as int,
// as the writer's int sums wrap on rows over 16 M bytes.
int choose_filter(estimate_fn est_fn, const unsigned char *z, const unsigned char *u,
                  int64_t n) {
  uint64_t est[5] = {0, 0, 0, 0, 0};
  auto scalar = [&](int64_t from, int64_t to) {
    for (int64_t i = from; i < to; ++i) {
      int a, b, c;
      neighbours(z, u, i, &a, &b, &c);
      for (int t = 0; t < 5; ++t) est[t] += uint64_t(std::abs(int((signed char)filter1(t, z[i], a, b, c))));
    }
  };
  scalar(0, n < 4 ? n : 4);
  const int64_t k = n > 4 ? est_fn(z, u, n, est) : n;
  scalar(k, n);
  int best = 0, best_val = INT_MAX;
  for (int t = 0; t < 5; ++t) {
    const int e = int(uint32_t(est[t]));
    if (e < best_val) {
      best_val = e;
      best = t;
    }
  }
  return best;
}

// Bytes [from, to) of the row filtered by `type`, to dst.
void filter_range(filter_fn fn, int type, const unsigned char *z, const unsigned char *u,
                  int64_t from, int64_t to, unsigned char *dst) {
  int64_t i = from;
  for (; i < to && i < 4; ++i) {
    int a, b, c;
    neighbours(z, u, i, &a, &b, &c);
    *dst++ = filter1(type, z[i], a, b, c);
  }
  if (i < to) {
    const int64_t k = fn(type, z, u, i, to, dst);
    dst += k - i;
    i = k;
  }
  for (; i < to; ++i) {
    int a, b, c;
    neighbours(z, u, i, &a, &b, &c);
    *dst++ = filter1(type, z[i], a, b, c);
  }
}

// ---- The byte streams the compressor reads -----------------------------------

// The filtered image: per row its filter byte, then its 4w filtered bytes.
// Filters are chosen once per row and remembered, so a second pass (the
// stored fallback) only applies them.
struct row_stream {
  const unsigned char *rgba;
  int64_t n;  // bytes a row
  unsigned char *types;
  estimate_fn est;
  filter_fn filt;
  int64_t typed = 0;  // rows whose filter is chosen
  int64_t row = 0, col = 0;  // col 0: the filter byte is next; else byte col-1

  void rewind() { row = col = 0; }
  void fill(unsigned char *dst, int64_t len) {
    while (len > 0) {
      const unsigned char *z = rgba + row * n;
      const unsigned char *u = row ? z - n : nullptr;
      if (col == 0) {
        if (row == typed) types[typed++] = (unsigned char)choose_filter(est, z, u, n);
        *dst++ = types[row];
        --len;
        col = 1;
        continue;
      }
      const int64_t from = col - 1, k = len < n - from ? len : n - from;
      filter_range(filt, types[row], z, u, from, from + k, dst);
      dst += k;
      len -= k;
      col += k;
      if (col - 1 == n) {
        ++row;
        col = 0;
      }
    }
  }
};

// Raw bytes, for the compressor alone.
struct raw_stream {
  const unsigned char *data;
  int64_t at = 0;
  void rewind() { at = 0; }
  void fill(unsigned char *dst, int64_t len) {
    std::memcpy(dst, data + at, size_t(len));
    at += len;
  }
};


// The writer stores the data instead when its deflate stream would be longer
// than this.
int64_t stored_bound(int64_t total) { return total + ((total + 32766) / 32767) * 5; }
// Room the zlib stream needs: header, the longest deflate stream we keep
// writing, Adler-32.
int64_t zlib_room(int64_t total, int64_t cap) { return 2 + stored_bound(total) + 2 * cap + 64 + 4; }

// Writes the zlib stream of src's `total` bytes at z (zlib_room bytes) and
// returns its length, or -1 when memory runs out.
template <class Src>
int64_t zlib_write(Src &src, int64_t total, unsigned char *z, int64_t cap, deflate_fn deflate) {
  const int64_t bound = stored_bound(total);
  z[0] = 0x78;  // deflate, 32K window
  z[1] = 0x5e;  // level flags 1
  unsigned char *ds = z + 2;
  uint32_t adler = 1;
  int64_t len;
  {
    // The buckets are not zeroed: a bucket's slots are read only once it is
    // in use, and its first use clears it.  Small streams touch few of them,
    // so they take small pages; large ones take huge pages (memory.h).
    const size_t tab_bytes = sizeof(bucket) * kBuckets + 64;
    owned tab(total > int64_t(kMemLarge) ? mem_alloc(tab_bytes) : std::malloc(tab_bytes));
    owned count(std::calloc(kBuckets, 1));
    owned buf(std::calloc(1, size_t(cap + kPad)));
    if (!tab.p || !count.p || !buf.p) return -1;
    // 64-byte aligned buckets: each is two whole cache lines.
    const uintptr_t t = (reinterpret_cast<uintptr_t>(tab.p) + 63) & ~uintptr_t(63);
    const png_window win{reinterpret_cast<void *>(t), static_cast<unsigned char *>(count.p),
                         static_cast<unsigned char *>(buf.p), cap};
    const png_source from{[](void *ctx, unsigned char *dst, int64_t n) {
                            static_cast<Src *>(ctx)->fill(dst, n);
                          },
                          &src};
    len = deflate(win, from, total, ds, bound, &adler);
  }
  if (len < 0 || len > bound) {  // stored blocks of at most 32767 bytes
    src.rewind();
    adler = 1;
    unsigned char *o = ds;
    for (int64_t j = 0; j < total;) {
      const int64_t n = total - j > 32767 ? 32767 : total - j;
      o[0] = (unsigned char)(j + n == total);  // BFINAL on the last, BTYPE 0
      o[1] = (unsigned char)n;
      o[2] = (unsigned char)(n >> 8);
      o[3] = (unsigned char)~n;
      o[4] = (unsigned char)(~n >> 8);
      src.fill(o + 5, n);
      adler = isal_adler32(adler, o + 5, uint64_t(n));
      o += 5 + n;
      j += n;
    }
    len = o - ds;
  }
  put_be32(ds + len, adler);
  return 2 + len + 4;
}


}  // namespace


// The window: 32 KiB of history and a chunk, or the whole stream when shorter.
static int64_t window_cap(int64_t total) {
  return total < kHistory + kChunk ? total + kLook : kHistory + kChunk;
}

int png_zlib(membuf *out, const unsigned char *data, int64_t len, cpu_path path) {
  const int64_t cap = window_cap(len);
  unsigned char *room = out->reserve(size_t(zlib_room(len, cap)));
  if (!room) return 0;
  raw_stream src{data};
  const int64_t n = zlib_write(src, len, room, cap, kernels_for(path).deflate);
  if (n < 0) {
    out->failed = true;
    return 0;
  }
  out->commit(size_t(n));
  return 1;
}

int png_encode(membuf *out, const unsigned char *rgba, int w, int h) {
  static const cpu_path best = cpu_best();
  return png_encode_with(out, rgba, w, h, best);
}

int png_encode_with(membuf *out, const unsigned char *rgba, int w, int h, cpu_path path) {
  const kernels k = kernels_for(path);
  const int64_t n = int64_t(w) * 4, total = (n + 1) * h;
  const int64_t cap = window_cap(total);
  owned types(std::malloc(size_t(h) + 1));
  unsigned char *const o =
      types.p ? out->reserve(size_t(8 + 25 + 8 + zlib_room(total, cap) + 4 + 12)) : nullptr;
  if (!o) {
    out->failed = true;
    return 0;
  }
  std::memcpy(o, kPngSignature, 8);
  put_be32(o + 8, 13);
  std::memcpy(o + 12, "IHDR", 4);
  put_be32(o + 16, uint32_t(w));
  put_be32(o + 20, uint32_t(h));
  o[24] = 8;  // bits per channel
  o[25] = 6;  // RGBA
  o[26] = o[27] = o[28] = 0;
  put_be32(o + 29, crc32_gzip_refl(0, o + 12, 17));

  row_stream src{rgba, n, static_cast<unsigned char *>(types.p), k.est, k.filt};
  const int64_t zlen = zlib_write(src, total, o + 41, cap, k.deflate);
  if (zlen < 0) {
    out->failed = true;
    return 0;
  }
  put_be32(o + 33, uint32_t(zlen));
  std::memcpy(o + 37, "IDAT", 4);
  unsigned char *e = o + 41 + zlen;
  put_be32(e, crc32_gzip_refl(0, o + 37, uint64_t(zlen) + 4));
  put_be32(e + 4, 0);
  std::memcpy(e + 8, "IEND", 4);
  put_be32(e + 12, crc32_gzip_refl(0, e + 8, 4));
  out->commit(size_t(8 + 25 + 12 + zlen + 12));
  return 1;
}
