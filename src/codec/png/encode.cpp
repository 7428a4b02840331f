// Our PNG writer.  The file it writes is, byte for byte, the stb writer's
// (compression level 8, the filter chosen per row), which stays compiled in
// as the reference: the same filter choice, the same matches, the same
// fixed-code bit stream, the same stored-block fallback and checksums.
//
// What makes it fast while keeping those bytes:
// - the rows are filtered into a sliding window of 32 KiB history plus a
//   chunk, as the compressor needs them, never as a whole filtered copy;
// - every hash-bucket entry keeps the first four bytes at its position (its
//   tag) beside the position, so the candidates that cannot match are
//   dropped with a few vector compares, without touching the data;
// - the five filters and their cost estimates run on vectors (AVX2 when the
//   processor has it);
// - codes come from tables into a 64-bit bit buffer;
// - compression stops as soon as its output outgrows the stored form, which
//   then is written directly (incompressible images cost one filter pass
//   more, not a full compression);
// - Adler-32 and CRC-32 come from ISA-L.
#include "codec/png/encode.h"

#include <emmintrin.h>
#include <isa-l.h>

#include <climits>
#include <cstring>

#include "codec/png/encode_kernels.h"
#include "cpu.h"
#include "internal.h"

namespace {

// ---- Row filters --------------------------------------------------------------

struct sse2 {
  using type = __m128i;
  static constexpr int lanes = 16;
  static type zero() { return _mm_setzero_si128(); }
  static type set1(int b) { return _mm_set1_epi8(char(b)); }
  static type load(const unsigned char *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  }
  static void store(unsigned char *p, type v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
  }
  static type sub(type a, type b) { return _mm_sub_epi8(a, b); }
  static type add_sat(type a, type b) { return _mm_adds_epu8(a, b); }
  static type sub_sat(type a, type b) { return _mm_subs_epu8(a, b); }
  static type avg(type a, type b) { return _mm_avg_epu8(a, b); }
  static type eq(type a, type b) { return _mm_cmpeq_epi8(a, b); }
  static type and_(type a, type b) { return _mm_and_si128(a, b); }
  static type or_(type a, type b) { return _mm_or_si128(a, b); }
  static type xor_(type a, type b) { return _mm_xor_si128(a, b); }
  static type andnot(type a, type b) { return _mm_andnot_si128(a, b); }
  static type sad(type a, type b) { return _mm_sad_epu8(a, b); }
  static type add64(type a, type b) { return _mm_add_epi64(a, b); }
  static uint64_t sum64(type v) {
    return uint64_t(_mm_cvtsi128_si64(v)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
  }
};

int64_t estimate_sse2(const unsigned char *z, const unsigned char *u, int64_t n,
                      uint64_t est[5]) {
  return u ? png_rows<sse2>::estimate<false>(z, u, n, est)
           : png_rows<sse2>::estimate<true>(z, u, n, est);
}
int64_t filter_sse2(int type, const unsigned char *z, const unsigned char *u, int64_t from,
                    int64_t to, unsigned char *dst) {
  return u ? png_rows<sse2>::filter<false>(type, z, u, from, to, dst)
           : png_rows<sse2>::filter<true>(type, z, u, from, to, dst);
}

using estimate_fn = int64_t (*)(const unsigned char *, const unsigned char *, int64_t,
                                uint64_t *);
using filter_fn = int64_t (*)(int, const unsigned char *, const unsigned char *, int64_t,
                              int64_t, unsigned char *);

estimate_fn row_estimate() { return cpu_has_avx2() ? png_estimate_avx2 : estimate_sse2; }
filter_fn row_filter() { return cpu_has_avx2() ? png_filter_avx2 : filter_sse2; }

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
  int64_t typed = 0;  // rows whose filter is chosen
  int64_t row = 0, col = 0;  // col 0: the filter byte is next; else byte col-1
  estimate_fn est = row_estimate();
  filter_fn filt = row_filter();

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

// ---- Fixed Huffman codes --------------------------------------------------------

constexpr unsigned bitrev(unsigned code, int bits) {
  unsigned r = 0;
  for (int i = 0; i < bits; ++i) r = (r << 1) | ((code >> i) & 1);
  return r;
}

constexpr unsigned short kLenBase[] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,
                                       15, 17, 19, 23, 27, 31, 35, 43,  51,  59,
                                       67, 83, 99, 115, 131, 163, 195, 227, 258, 259};
constexpr unsigned char kLenExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr unsigned short kDistBase[] = {1,    2,    3,    4,    5,    7,     9,     13,
                                        17,   25,   33,   49,   65,   97,    129,   193,
                                        257,  385,  513,  769,  1025, 1537,  2049,  3073,
                                        4097, 6145, 8193, 12289, 16385, 24577, 32768};
constexpr unsigned char kDistExtra[] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Each code as its bits (first bit lowest, extra bits above) and count.
struct code {
  uint32_t bits = 0;
  uint32_t n = 0;
};

struct huffman {
  code lit[256];
  code len[259];        // 3..258
  code dist[30];        // the distance code's own 5 bits
  unsigned char dcode[512];  // distance d: dcode[d-1] below 257, else dcode[256 + ((d-1) >> 7)]

  constexpr huffman() : lit(), len(), dist(), dcode() {
    for (int b = 0; b < 256; ++b)
      lit[b] = b <= 143 ? code{bitrev(0x30 + b, 8), 8} : code{bitrev(0x190 + b - 144, 9), 9};
    for (int l = 3; l <= 258; ++l) {
      int j = 0;
      while (l > kLenBase[j + 1] - 1) ++j;
      const int sym = 257 + j;
      const code c = sym <= 279 ? code{bitrev(sym - 256, 7), 7} : code{bitrev(0xc0 + sym - 280, 8), 8};
      len[l] = code{c.bits | uint32_t(l - kLenBase[j]) << c.n, c.n + kLenExtra[j]};
    }
    for (int j = 0; j < 30; ++j) dist[j] = code{bitrev(j, 5), 5};
    for (int d = 1; d <= 256; ++d) {
      int j = 0;
      while (d > kDistBase[j + 1] - 1) ++j;
      dcode[d - 1] = (unsigned char)j;
    }
    for (int k = 2; k < 256; ++k) {
      const int d = (k << 7) + 1;
      int j = 0;
      while (d > kDistBase[j + 1] - 1) ++j;
      dcode[256 + k] = (unsigned char)j;
    }
  }
};
constexpr huffman kHuff;

inline uint32_t load32(const unsigned char *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t load64(const unsigned char *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Bits are written first bit lowest, eight bytes at a time; the output has
// room for the eight.
struct bitwriter {
  unsigned char *o;
  uint64_t bb = 0;
  unsigned bc = 0;
  void put(uint64_t bits, unsigned n) {
    bb |= bits << bc;
    bc += n;
    std::memcpy(o, &bb, 8);
    o += bc >> 3;
    bb >>= bc & ~7u;
    bc &= 7;
  }
  void literal(unsigned char b) { put(kHuff.lit[b].bits, kHuff.lit[b].n); }
  void match(int len, int64_t d) {
    const int j = d <= 256 ? kHuff.dcode[d - 1] : kHuff.dcode[256 + ((d - 1) >> 7)];
    const code l = kHuff.len[len];
    const uint64_t dist = kHuff.dist[j].bits | uint64_t(d - kDistBase[j]) << 5;
    put(l.bits | dist << l.n, l.n + 5 + kDistExtra[j]);
  }
};

// ---- The compressor -------------------------------------------------------------

constexpr int kBuckets = 16384;  // the writer's hash table
constexpr int kKeep = 8;         // its quality: a full bucket (2 x 8) keeps its newest 8
constexpr int kMaxMatch = 258;
constexpr int64_t kHistory = 32768;      // window bytes kept behind the position
constexpr int64_t kChunk = 128 * 1024;   // bytes filtered at a time
constexpr int64_t kLook = kMaxMatch + 2; // bytes a step reads ahead (the lazy check's too)
constexpr int64_t kPad = 64;             // readable bytes past the window's end

// A bucket: entries oldest first.  Each keeps the first four bytes at its
// position (tag) and, in word, the position modulo 2^24 with the fifth byte
// above it.  Positions modulo 2^24 give exact distances as long as no entry
// in reach is 2^24 bytes old: every 2^23 bytes a sweep marks the entries
// already out of the window as far (see sweep), and far entries stay out.
struct alignas(64) bucket {
  uint32_t tag[2 * kKeep];
  uint32_t word[2 * kKeep];
};
constexpr uint32_t kPos = 0xFFFFFF;           // the position bits of a word
constexpr int64_t kSweep = int64_t(1) << 23;  // bytes between sweeps

inline uint32_t zhash(uint32_t v) {  // the writer's hash of three bytes
  v &= 0xFFFFFF;
  v ^= v << 3;
  v += v >> 5;
  v ^= v << 4;
  v += v >> 17;
  v ^= v << 25;
  v += v >> 6;
  return v & (kBuckets - 1);
}

inline int pack_mask(__m128i a, __m128i b, __m128i c, __m128i d) {
  return _mm_movemask_epi8(_mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
}

// The slots whose tags share the first four bytes with `cur` (m4) and also
// the fifth byte `fifth` (m5), one bit a slot.
inline void tag_masks(const bucket &b, uint32_t cur, uint32_t fifth, unsigned *m4, unsigned *m5) {
  const __m128i c = _mm_set1_epi32(int(cur));
  const __m128i f = _mm_set1_epi32(int(fifth << 24)), top = _mm_set1_epi32(int(0xFF000000u));
  __m128i e4[4], e5[4];
  for (int k = 0; k < 4; ++k) {
    const __m128i t = _mm_load_si128(reinterpret_cast<const __m128i *>(b.tag) + k);
    const __m128i w = _mm_load_si128(reinterpret_cast<const __m128i *>(b.word) + k);
    e4[k] = _mm_cmpeq_epi32(t, c);
    e5[k] = _mm_and_si128(e4[k], _mm_cmpeq_epi32(_mm_and_si128(w, top), f));
  }
  *m4 = unsigned(pack_mask(e4[0], e4[1], e4[2], e4[3]));
  *m5 = unsigned(pack_mask(e5[0], e5[1], e5[2], e5[3]));
}

// The slots whose tags share the first three bytes with `cur`.
inline unsigned tag_mask3(const bucket &b, uint32_t cur) {
  const __m128i c = _mm_set1_epi32(int(cur & 0xFFFFFF)), low3 = _mm_set1_epi32(0xFFFFFF);
  __m128i e[4];
  for (int k = 0; k < 4; ++k) {
    const __m128i t = _mm_load_si128(reinterpret_cast<const __m128i *>(b.tag) + k);
    e[k] = _mm_cmpeq_epi32(_mm_and_si128(t, low3), c);
  }
  return unsigned(pack_mask(e[0], e[1], e[2], e[3]));
}

// The distance from position `at` (modulo 2^24) back to slot j's.
inline uint32_t dist(const bucket &b, int j, uint32_t at) { return (at - b.word[j]) & kPos; }

// The slots at most `reach` bytes back from `at`.  Entries are oldest first,
// so when the oldest is in reach all are.
inline unsigned in_reach(const bucket &b, uint32_t at, uint32_t reach) {
  if (dist(b, 0, at) <= reach) return 0xFFFF;
  const __m128i a = _mm_set1_epi32(int(at)), pm = _mm_set1_epi32(int(kPos));
  const __m128i r = _mm_set1_epi32(int(reach + 1));
  __m128i e[4];
  for (int k = 0; k < 4; ++k) {
    const __m128i w = _mm_load_si128(reinterpret_cast<const __m128i *>(b.word) + k);
    e[k] = _mm_cmpgt_epi32(r, _mm_and_si128(_mm_sub_epi32(a, w), pm));
  }
  return unsigned(pack_mask(e[0], e[1], e[2], e[3]));
}

// Marks every entry farther than the window from position i as far: its
// position becomes one that stays more than the window away for the next
// 2^23 + 2^22 bytes, by when the next sweep has marked it again.
void sweep(bucket *tab, int64_t i) {
  const uint32_t at = uint32_t(i) & kPos, far = uint32_t(i + kSweep + kSweep / 2) & kPos;
  for (int h = 0; h < kBuckets; ++h)
    for (int j = 0; j < 2 * kKeep; ++j)
      if (dist(tab[h], j, at) > 32767) tab[h].word[j] = (tab[h].word[j] & ~kPos) | far;
}

// Equal leading bytes of a and b, at most lim; reads up to 7 bytes past lim.
inline int match_len(const unsigned char *a, const unsigned char *b, int lim) {
  for (int k = 0; k < lim; k += 8) {
    const uint64_t x = load64(a + k) ^ load64(b + k);
    if (x) {
      const int m = k + (__builtin_ctzll(x) >> 3);
      return m < lim ? m : lim;
    }
  }
  return lim;
}

struct compressor {
  bucket *tab;
  unsigned char *count;
  unsigned char *buf;
  int64_t cap;  // window bytes (buf has kPad more)
};

// The writer's match at p0 (position i): the longest of at least 3 bytes
// among the bucket's entries within 32767 bytes, the newest of equals; its
// length (0 for none) and distance.  `lim` is what the data allows (<= 258).
// This plain form serves the stream's last bytes, where tags reach past the
// end.
inline int match_plain(const bucket &b, unsigned n, const unsigned char *p0, uint32_t at,
                       uint32_t reach, int lim, uint32_t *d) {
  int best = 2;
  for (int j = int(n) - 1; j >= 0; --j) {
    const uint32_t dj = dist(b, j, at);
    if (dj > reach) continue;
    const int len = match_len(p0 - dj, p0, lim);
    if (len > best) {
      best = len;
      *d = dj;
    }
  }
  return best > 2 ? best : 0;
}

// Deflates `total` bytes from src into ds[0..) with the writer's matches,
// stopping (-1) as soon as the output exceeds `bound` bytes; else returns the
// deflate bytes written, with the data's Adler-32 in *adler (started at 1).
// ds has room for bound + 2 * cap + 64 bytes.
template <class Src>
int64_t deflate_fixed(const compressor &cz, Src &src, int64_t total, unsigned char *ds,
                      int64_t bound, uint32_t *adler) {
  bucket *const tab = cz.tab;
  unsigned char *const count = cz.count;
  unsigned char *const buf = cz.buf;
  bitwriter bw{ds};
  bw.put(3, 3);  // BFINAL = 1, BTYPE = 1 (fixed codes)

  int64_t i = 0, base = 0, avail = 0, swept = 0;
  const int64_t last = total - 3;  // positions with four bytes left are searched
  // Up to here every step has 17 bytes or more after it, so tags and
  // 16-byte reads lie within the data.
  const int64_t tagged = total - 17;
  for (;;) {
    if (avail < total && i >= avail - kLook) {
      if (bw.o - ds > bound) return -1;
      if (i - swept >= kSweep) {
        sweep(tab, i);
        swept = i;
      }
      int64_t keep = i - kHistory;
      if (keep > base) {
        std::memmove(buf, buf + (keep - base), size_t(avail - keep));
        base = keep;
      }
      int64_t n = cz.cap - (avail - base);
      if (n > total - avail) n = total - avail;
      src.fill(buf + (avail - base), n);
      *adler = isal_adler32(*adler, buf + (avail - base), uint64_t(n));
      avail += n;
      continue;
    }
    const int64_t stop = avail < total ? avail - kLook : last;
    if (i >= stop) break;
    const int64_t fast_stop = stop < tagged ? stop : tagged;
    uint32_t h = zhash(load32(buf + (i - base)));
    while (i < fast_stop) {
      const unsigned char *p0 = buf + (i - base);
      const uint32_t at = uint32_t(i) & kPos;
      const uint32_t cur = load32(p0);
      const uint32_t h1 = zhash(load32(p0 + 1));
      __builtin_prefetch(&tab[h1]);  // the next step is usually one byte on
      __builtin_prefetch(tab[h1].word);
      bucket &b = tab[h];
      unsigned n = count[h];
      const int lim = int(total - i < kMaxMatch ? total - i : kMaxMatch);
      int best = 0;
      uint32_t bdist = 0;
      if (n) {
        const unsigned slots = ((1u << n) - 1) & in_reach(b, at, 32767);
        unsigned m4, m5;
        tag_masks(b, cur, p0[4], &m4, &m5);
        m4 &= slots;
        m5 &= slots;
        // The writer keeps the newest of the longest (it scans oldest first
        // and keeps the last of equals).  Candidates sharing five tag bytes
        // beat those sharing four, which beat those sharing three.
        if (m5) {
          int bj = 31 - __builtin_clz(m5);
          m5 ^= 1u << bj;
          const unsigned char *q = p0 - dist(b, bj, at);
          best = 5 + match_len(q + 5, p0 + 5, lim - 5);
          while (m5 && best < lim) {  // older ones must be longer to win
            const int j = 31 - __builtin_clz(m5);
            m5 ^= 1u << j;
            q = p0 - dist(b, j, at);
            if (q[best] != p0[best]) continue;
            const int len = 5 + match_len(q + 5, p0 + 5, lim - 5);
            if (len > best) {
              best = len;
              bj = j;
            }
          }
          bdist = dist(b, bj, at);
        } else if (m4) {
          best = 4;
          bdist = dist(b, 31 - __builtin_clz(m4), at);
        } else if (const unsigned m3 = tag_mask3(b, cur) & slots) {
          best = 3;
          bdist = dist(b, 31 - __builtin_clz(m3), at);
        }
      }
      uint32_t hb = 0;
      if (best) {  // a match moves the next step best bytes on
        hb = zhash(load32(p0 + best));
        __builtin_prefetch(&tab[hb]);
        __builtin_prefetch(tab[hb].word);
      }
      if (n == 2 * kKeep) {  // a full bucket keeps its newest half
        std::memmove(b.tag, b.tag + kKeep, sizeof(uint32_t) * kKeep);
        std::memmove(b.word, b.word + kKeep, sizeof(uint32_t) * kKeep);
        n = kKeep;
      }
      b.tag[n] = cur;
      b.word[n] = at | uint32_t(p0[4]) << 24;
      count[h] = (unsigned char)(n + 1);

      const int lim1 = int(total - i - 1 < kMaxMatch ? total - i - 1 : kMaxMatch);
      if (best && best < lim1) {
        // The lazy check: a longer match at the next byte (within 32767
        // bytes of it) makes this one a literal.
        const bucket &b1 = tab[h1];
        const unsigned slots = ((1u << count[h1]) - 1) & in_reach(b1, (at + 1) & kPos, 32767);
        unsigned m4, m5;
        tag_masks(b1, load32(p0 + 1), p0[5], &m4, &m5);
        m4 &= slots;
        m5 &= slots;
        if (best == 3 ? m4 != 0 : best == 4 && m5 != 0) best = 0;
        while (m5 && best) {
          const int j = __builtin_ctz(m5);
          m5 &= m5 - 1;
          const unsigned char *q = p0 + 1 - dist(b1, j, (at + 1) & kPos);
          if (q[best] == p0[1 + best] && 5 + match_len(q + 5, p0 + 6, lim1 - 5) > best) best = 0;
        }
      }
      if (best) {
        bw.match(best, bdist);
        i += best;
        h = hb;
      } else {
        bw.literal(p0[0]);
        ++i;
        h = h1;
      }
    }
    // The stream's last bytes: the same choices without tags.
    while (i < stop) {
      const unsigned char *p0 = buf + (i - base);
      const uint32_t at = uint32_t(i) & kPos;
      h = zhash(load32(p0));
      bucket &b = tab[h];
      unsigned n = count[h];
      const int lim = int(total - i < kMaxMatch ? total - i : kMaxMatch);
      uint32_t bdist = 0, d1 = 0;
      int best = match_plain(b, n, p0, at, 32767, lim, &bdist);
      if (n == 2 * kKeep) {
        std::memmove(b.tag, b.tag + kKeep, sizeof(uint32_t) * kKeep);
        std::memmove(b.word, b.word + kKeep, sizeof(uint32_t) * kKeep);
        n = kKeep;
      }
      b.tag[n] = load32(p0);
      b.word[n] = at | uint32_t(p0[4]) << 24;
      count[h] = (unsigned char)(n + 1);
      const int lim1 = int(total - i - 1 < kMaxMatch ? total - i - 1 : kMaxMatch);
      if (best && best < lim1) {
        const uint32_t h1 = zhash(load32(p0 + 1));
        if (match_plain(tab[h1], count[h1], p0 + 1, (at + 1) & kPos, 32767, lim1, &d1) > best)
          best = 0;
      }
      if (best) {
        bw.match(best, bdist);
        i += best;
      } else {
        bw.literal(p0[0]);
        ++i;
      }
    }
  }
  for (; i < total; ++i) bw.literal(buf[i - base]);
  bw.put(0, 7);  // end of block
  if (bw.bc) bw.put(0, 8 - bw.bc);  // zero bits to the byte boundary
  return bw.o - ds;
}

void put32be(unsigned char *o, uint32_t v) {
  o[0] = (unsigned char)(v >> 24);
  o[1] = (unsigned char)(v >> 16);
  o[2] = (unsigned char)(v >> 8);
  o[3] = (unsigned char)v;
}

// The writer stores the data instead when its deflate stream would be longer
// than this.
int64_t stored_bound(int64_t total) { return total + ((total + 32766) / 32767) * 5; }
// Room the zlib stream needs: header, the longest deflate stream we keep
// writing, Adler-32.
int64_t zlib_room(int64_t total, int64_t cap) { return 2 + stored_bound(total) + 2 * cap + 64 + 4; }

// Writes the zlib stream of src's `total` bytes at z (zlib_room bytes) and
// returns its length, or -1 when memory runs out.
template <class Src>
int64_t zlib_write(Src &src, int64_t total, unsigned char *z, int64_t cap) {
  const int64_t bound = stored_bound(total);
  z[0] = 0x78;  // deflate, 32K window
  z[1] = 0x5e;  // level flags 1
  unsigned char *ds = z + 2;
  uint32_t adler = 1;
  int64_t len;
  {
    owned tab(std::calloc(1, sizeof(bucket) * kBuckets + 64));
    owned count(std::calloc(kBuckets, 1));
    owned buf(std::calloc(1, size_t(cap + kPad)));
    if (!tab.p || !count.p || !buf.p) return -1;
    // 64-byte aligned buckets: each is two whole cache lines.
    const uintptr_t t = (reinterpret_cast<uintptr_t>(tab.p) + 63) & ~uintptr_t(63);
    const compressor cz{reinterpret_cast<bucket *>(t), static_cast<unsigned char *>(count.p),
                        static_cast<unsigned char *>(buf.p), cap};
    len = deflate_fixed(cz, src, total, ds, bound, &adler);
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
  put32be(ds + len, adler);
  return 2 + len + 4;
}

int reserve(membuf *out, size_t extra) {
  if (out->failed) return 0;
  if (out->cap - out->len >= extra) return 1;
  void *grown = std::realloc(out->data, out->len + extra);
  if (!grown) {
    out->failed = true;
    return 0;
  }
  out->data = static_cast<unsigned char *>(grown);
  out->cap = out->len + extra;
  return 1;
}


}  // namespace

// The window: 32 KiB of history and a chunk, or the whole stream when shorter.
static int64_t window_cap(int64_t total) {
  return total < kHistory + kChunk ? total + kLook : kHistory + kChunk;
}

int png_zlib(membuf *out, const unsigned char *data, int64_t len) {
  const int64_t cap = window_cap(len);
  if (!reserve(out, size_t(zlib_room(len, cap)))) return 0;
  raw_stream src{data};
  const int64_t n = zlib_write(src, len, out->data + out->len, cap);
  if (n < 0) {
    out->failed = true;
    return 0;
  }
  out->len += size_t(n);
  return 1;
}

int png_encode(membuf *out, const unsigned char *rgba, int w, int h) {
  const int64_t n = int64_t(w) * 4, total = (n + 1) * h;
  const int64_t cap = window_cap(total);
  owned types(std::malloc(size_t(h) + 1));
  if (!types.p || !reserve(out, size_t(8 + 25 + 8 + zlib_room(total, cap) + 4 + 12))) {
    out->failed = true;
    return 0;
  }
  unsigned char *const o = out->data + out->len;
  static const unsigned char sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  std::memcpy(o, sig, 8);
  put32be(o + 8, 13);
  std::memcpy(o + 12, "IHDR", 4);
  put32be(o + 16, uint32_t(w));
  put32be(o + 20, uint32_t(h));
  o[24] = 8;  // bits per channel
  o[25] = 6;  // RGBA
  o[26] = o[27] = o[28] = 0;
  put32be(o + 29, crc32_gzip_refl(0, o + 12, 17));

  row_stream src{rgba, n, static_cast<unsigned char *>(types.p)};
  const int64_t zlen = zlib_write(src, total, o + 41, cap);
  if (zlen < 0) {
    out->failed = true;
    return 0;
  }
  put32be(o + 33, uint32_t(zlen));
  std::memcpy(o + 37, "IDAT", 4);
  unsigned char *e = o + 41 + zlen;
  put32be(e, crc32_gzip_refl(0, o + 37, uint64_t(zlen) + 4));
  put32be(e + 4, 0);
  std::memcpy(e + 8, "IEND", 4);
  put32be(e + 12, crc32_gzip_refl(0, e + 8, 4));
  out->len += size_t(8 + 25 + 12 + zlen + 12);
  return 1;
}
