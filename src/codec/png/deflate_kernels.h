// The PNG writer's compressor, written once over a policy M of vector tag
// compares and compiled once per instruction set (png_encoder_sse2.cpp for SSE2,
// png_encoder_avx2.cpp for AVX2).  It makes exactly the stb writer's choices:
// the same hash buckets, cut the same way, the same matches, the same lazy
// check, the same fixed-code bit stream.
//
// M provides, for a bucket b (see bucket below):
//   tag_masks(b, cur, fifth, &m4, &m5): slots whose tags share bytes 0-3
//     with cur (m4), and also byte 4 with fifth (m5), one bit a slot;
//   tag_mask3(b, cur): slots whose tags share bytes 0-2 with cur;
//   in_reach(b, at, reach): slots whose distance back from at is <= reach.
// Everything here has internal linkage: each unit keeps its own copy.
#ifndef RIMORA_PNG_DEFLATE_KERNELS_H
#define RIMORA_PNG_DEFLATE_KERNELS_H

#include <isa-l.h>

#include <cstdint>
#include <cstring>

#include "codec/png/png_encoder.h"

namespace {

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
constexpr int kKeep = 8;  // the writer's quality setting: a full bucket (2 x 8) keeps its newest 8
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

// The distance from position `at` (modulo 2^24) back to slot j's.
inline uint32_t dist(const bucket &b, int j, uint32_t at) { return (at - b.word[j]) & kPos; }

// The slots at most `reach` bytes back from `at`.  Entries are oldest first,
// so when the oldest is in reach all are.
template <class M>
inline unsigned in_reach(const bucket &b, uint32_t at, uint32_t reach) {
  if (dist(b, 0, at) <= reach) return 0xFFFF;
  return M::in_reach(b, at, reach);
}

// Marks every entry farther than the window from position i as far: its
// position becomes one that stays more than the window away for the next
// 2^23 + 2^22 bytes, by when the next sweep has marked it again.
void sweep(bucket *tab, const unsigned char *count, int64_t i) {
  const uint32_t at = uint32_t(i) & kPos, far = uint32_t(i + kSweep + kSweep / 2) & kPos;
  for (int h = 0; h < kBuckets; ++h)
    for (int j = 0; j < count[h]; ++j)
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
template <class M>
int64_t deflate_fixed(const png_window &cz, const png_source &src, int64_t total,
                      unsigned char *ds, int64_t bound, uint32_t *adler) {
  bucket *const tab = static_cast<bucket *>(cz.tab);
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
        sweep(tab, count, i);
        swept = i;
      }
      int64_t keep = i - kHistory;
      if (keep > base) {
        std::memmove(buf, buf + (keep - base), size_t(avail - keep));
        base = keep;
      }
      int64_t n = cz.cap - (avail - base);
      if (n > total - avail) n = total - avail;
      src.fill(src.ctx, buf + (avail - base), n);
      *adler = isal_adler32(*adler, buf + (avail - base), uint64_t(n));
      avail += n;
      continue;
    }
    const int64_t stop = avail < total ? avail - kLook : last;
    if (i >= stop) break;
    const int64_t fast_stop = stop < tagged ? stop : tagged;
    uint32_t h = zhash(load32(buf + (i - base)));
    // When the lazy check turns a match into a literal, the next step
    // searches the very bucket it just searched, unchanged: its masks are
    // carried over.
    bool carried = false;
    unsigned c4 = 0, c5 = 0, cslots = 0;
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
        unsigned slots = cslots, m4 = c4, m5 = c5;
        if (!carried) {
          slots = ((1u << n) - 1) & in_reach<M>(b, at, 32767);
          M::tag_masks(b, cur, p0[4], &m4, &m5);
          m4 &= slots;
          m5 &= slots;
        }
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
        } else if (const unsigned m3 = M::tag_mask3(b, cur) & slots) {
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
      } else if (n == 0) {  // first use: its unused slots become defined
        std::memset(&b, 0, sizeof b);
      }
      b.tag[n] = cur;
      b.word[n] = at | uint32_t(p0[4]) << 24;
      count[h] = (unsigned char)(n + 1);

      const int lim1 = int(total - i - 1 < kMaxMatch ? total - i - 1 : kMaxMatch);
      const bool lazy = best && best < lim1;
      if (lazy) {
        // The lazy check: a longer match at the next byte (within 32767
        // bytes of it) makes this one a literal.
        const bucket &b1 = tab[h1];
        unsigned slots = 0, m4 = 0, m5 = 0;
        if (count[h1]) {  // an unused bucket's slots are undefined
          slots = ((1u << count[h1]) - 1) & in_reach<M>(b1, (at + 1) & kPos, 32767);
          M::tag_masks(b1, load32(p0 + 1), p0[5], &m4, &m5);
          m4 &= slots;
          m5 &= slots;
        }
        c4 = m4, c5 = m5, cslots = slots;
        if (best == 3 ? m4 != 0 : best == 4 && m5 != 0) best = 0;
        while (m5 && best) {
          const int j = __builtin_ctz(m5);
          m5 &= m5 - 1;
          const unsigned char *q = p0 + 1 - dist(b1, j, (at + 1) & kPos);
          if (q[best] == p0[1 + best] && 5 + match_len(q + 5, p0 + 6, lim1 - 5) > best) best = 0;
        }
      }
      carried = false;
      if (best) {
        bw.match(best, bdist);
        i += best;
        h = hb;
      } else {
        carried = lazy;  // a literal after a lazy check: the check searched i + 1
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
      } else if (n == 0) {
        std::memset(&b, 0, sizeof b);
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

}  // namespace

#endif
