// The JPEG decoder's block decoders, each stb's own step for step: a
// baseline block (dequantised as it is read), and the progressive DC, first
// AC and AC refinement passes over a block's coefficients.  Included by
// scan.cpp, whose loops they are inlined into (so the bit reader stays in
// registers).
#ifndef RIMORA_JPEG_BLOCKS_H
#define RIMORA_JPEG_BLOCKS_H

#include <emmintrin.h>

#include <cstddef>
#include <cstring>

#include "codec/jpeg/decode_parts.h"

namespace {

const uint8_t *const kDezigzag = kJdecDezigzag;

// The pair table of an AC table whose pairs are not built: every entry
// sends its code to the one-code path.  A small scan reads it rather than
// pay for building the pairs (or for filling 8 KB with this) per table.
struct no_pairs {
  jdec_pair at[1 << kLookBits];
  constexpr no_pairs() : at() {
    for (jdec_pair &p : at) p = kNoPair;
  }
};
constexpr no_pairs kNoPairs;

// Clears a block's 64 coefficients (16-byte aligned) with vector stores.
inline void clear(short *data) {
  for (int i = 0; i < 64; i += 8)
    _mm_store_si128(reinterpret_cast<__m128i *>(data + i), _mm_setzero_si128());
}

// The wrapping int arithmetic stb's compiled code does on its predictors.
inline int wrap_add(int a, int b) { return int(unsigned(a) + unsigned(b)); }
inline short wrap_mul(int a, int b) { return short(unsigned(a) * unsigned(b)); }

// A DC difference; false for a code stb refuses.  Needs 32 bits.
inline bool dc_diff(jdec_reader &b, const jdec_huff &h, int *diff) {
  const int32_t e = h.fast[b.peek(kLookBits)];
  if (e) {
    const int s = (e >> 12) & 15;
    b.skip((e & 255) - s);
    *diff = (e >> 16) + b.extend(s);
    return true;
  }
  const int t = jdec_decode(b, h);  // a long code, or a size stb refuses
  if (t < 0 || t > 15) return false;
  *diff = b.extend(t);
  return true;
}

// The next AC code: true with the value already in *v (nonzero), or false
// with its run and size in *r, *s (size 0: an end of band or a run of 16);
// *s = -1 for a code not in the table.  Needs 32 bits.
inline bool ac_code(jdec_reader &b, const jdec_huff &h, int *v, int *r, int *s) {
  const int32_t e = h.fast[b.peek(kLookBits)];
  if (e >> 16) {
    b.skip(e & 255);
    *r = (e >> 8) & 15;
    *v = e >> 16;
    return true;
  }
  if (e) {
    *r = (e >> 8) & 15;
    *s = (e >> 12) & 15;
    b.skip((e & 255) - *s);
  } else {
    const int rs = jdec_decode_long(b, h);
    *r = rs >> 4;
    *s = rs < 0 ? -1 : rs & 15;
  }
  return false;
}

// One baseline block, dequantised; *ac says whether any AC coefficient was
// coded (none: a flat block).
[[gnu::always_inline]] inline bool decode_block(jdec_reader &b, short *data, const jdec_huff &hdc,
                                                const jdec_huff &hac, int *pred, const uint16_t *dq,
                                                bool *ac) {
  b.need(32);
  int diff;
  if (!dc_diff(b, hdc, &diff)) return false;
  clear(data);
  *pred = wrap_add(*pred, diff);
  data[0] = wrap_mul(*pred, dq[0]);
  const jdec_pair *const two = hac.two_built ? hac.two : kNoPairs.at;
  const int32_t *const fast = hac.fast;
  ptrdiff_t k = 1;
  // One or two codes the lookup holds whole, values and all, both inside
  // the block; false, with nothing read, for any other.  Needs kLookBits
  // bits.
  auto pair = [&]() {
    const jdec_pair &pr = two[b.peek(kLookBits)];
    const ptrdiff_t p2 = k + pr.at2;
    if (__builtin_expect(p2 >= 64, 0)) return false;
    const ptrdiff_t p1 = k + pr.at1;
    b.skip(pr.skip);
    const int z1 = kDezigzag[p1], z2 = kDezigzag[p2];
    data[z1] = wrap_mul(pr.v1, dq[z1]);
    data[z2] = wrap_mul(pr.v2, dq[z2]);
    k += pr.adv;
    return true;
  };
  do {
    // Four pair steps from one top-up, which leaves the bits for all
    // four; the one-code path makes sure of its own.
    b.top_up(4 * kLookBits);
    if (pair() && (k >= 64 || (pair() && (k >= 64 || (pair() && (k >= 64 || pair())))))) continue;
    // Any other code: its value is the one the lookup holds (when its bits
    // fit) plus the value bits still to read (none then); a run of 16 is a
    // zero written 15 on, which changes nothing here (the block starts
    // cleared, and a zero written past the band lands on entry 63, still
    // zero).
    b.need(32);
    int32_t e = fast[b.peek(kLookBits)];
    if (e == 0) {  // a code longer than the lookup, skipped here
      const int rs = jdec_decode_long(b, hac);
      if (rs < 0) return false;
      e = (rs & 15) << 12 | (rs >> 4) << 8 | (rs & 15);
    }
    const int total = e & 255, s = (e >> 12) & 15, r = (e >> 8) & 15;
    const int t = int(((b.buf << (total - s)) >> (63 - s)) >> 1);  // s bits (none: 0)
    b.skip(total);
    if ((e & 0xFFFFF000) == 0 && r != 15) break;  // end of block
    const int v = (e >> 16) + t - (((1 << s) - 1) & (((t << 1) >> s) - 1));
    k += r;
    const int zig = kDezigzag[k++];
    data[zig] = wrap_mul(v, dq[zig]);
  } while (k < 64);
  *ac = k != 1 && k != 1 + kPairEnded;  // not an end of block first
  return true;
}

// A progressive DC term, kept in its own array (dc).  stb clears the
// block's AC coefficients on a first DC scan: they are zero already unless
// an AC scan of the component came first.
[[gnu::always_inline]] inline bool prog_dc(jdec *d, jdec_reader &b, jdec_comp &c, int64_t at) {
  if (d->spec_end != 0) return false;
  b.need(32);
  short &dc = c.dc[at];
  if (d->succ_high == 0) {
    if (c.ac_scanned) std::memset(c.coeff + 64 * at, 0, 64 * sizeof(short));
    int diff;
    if (!dc_diff(b, d->huff_dc[c.hd], &diff)) return false;
    c.dc_pred = wrap_add(c.dc_pred, diff);
    dc = wrap_mul(c.dc_pred, 1 << d->succ_low);
  } else {  // a refinement: the bit's value added, without a branch
    dc = short(dc + ((1 << d->succ_low) & -b.bits(1)));
  }
  return true;
}

// Progressive blocks hold their coefficients in zigzag order (zz), so that
// a band is contiguous; the finish puts them in row-major order.
[[gnu::always_inline]] inline bool prog_ac_first(jdec *d, jdec_reader &b, short *zz,
                                                 const jdec_huff &hac) {
  const int shift = d->succ_low;
  if (d->eob_run) {
    --d->eob_run;
    return true;
  }
  int k = d->spec_start;
  do {
    b.need(32);
    int v, r, s;
    if (!ac_code(b, hac, &v, &r, &s)) {
      if (s < 0) return false;
      if (s == 0) {
        if (r < 15) {
          d->eob_run = (1 << r) + b.bits(r) - 1;
          break;
        }
        k += 16;
        continue;
      }
      v = b.extend(s);
    }
    k += r;
    zz[k < 64 ? k : 63] = wrap_mul(v, 1 << shift);  // past the band: stb's last entry
    ++k;
  } while (k <= d->spec_end);
  return true;
}

// Bit z set for each coefficient z that is not zero (SSE2, which every
// x86-64 processor has).
inline uint64_t nonzero(const short *zz) {
  uint64_t m = 0;
  const __m128i zero = _mm_setzero_si128();
  for (int z = 0; z < 64; z += 16) {
    const __m128i a =
        _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(zz + z)), zero);
    const __m128i b =
        _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(zz + z + 8)), zero);
    m |= uint64_t(uint16_t(~_mm_movemask_epi8(_mm_packs_epi16(a, b)))) << z;
  }
  return m;
}
// The position of the k-th set bit (from 0) of each byte value.
struct select_table {
  uint8_t at[256][8];
  constexpr select_table() : at() {
    for (int v = 0; v < 256; ++v)
      for (int b = 0, k = 0; b < 8; ++b)
        if (v >> b & 1) at[v][k++] = uint8_t(b);
  }
};
constexpr select_table kSelect;

// Bits from..to (to <= 63).
inline uint64_t span(int from, int to) { return (~0ull << from) & (~0ull >> (63 - to)); }

// The bit steps of the AC refinement, on any x86-64 processor: the place of
// a mask's r-th set bit, and the refinement bits of a mask's coefficients
// as a mask of their own (bit z set where coefficient z's bit is 1).
struct plain_bits {
  // Set bit r (from 0, r < 64) of x alone, or 0 when x has no more than r
  // set bits; without a branch on the bits.
  static uint64_t place(uint64_t x, int r) {
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    uint64_t c = x - ((x >> 1) & 0x5555555555555555ull);
    c = (c & 0x3333333333333333ull) + ((c >> 2) & 0x3333333333333333ull);
    c = (c + (c >> 4)) & 0x0f0f0f0f0f0f0f0full;
    const uint64_t upto = c * ones;  // byte i: the set bits in bytes 0..i
    const uint64_t past = ((upto | highs) - uint64_t(r + 1) * ones) & highs;
    if (past == 0) return 0;
    const int byte = __builtin_ctzll(past) >> 3;
    const int before = int(((upto << 8) >> (8 * byte)) & 0xFF);
    return 1ull << (8 * byte + kSelect.at[(x >> (8 * byte)) & 0xFF][r - before]);
  }
  // One bit from the reader for each set bit of m, in order.
  static uint64_t take(jdec_reader &b, uint64_t m) {
    uint64_t t = 0;
    for (; m; m &= m - 1) t |= uint64_t(b.bit()) << __builtin_ctzll(m);
    return t;
  }
};

// The same with BMI2's bit deposit and popcnt, on the AVX2 path of a
// processor that runs them fast (cpu_fast_bit_deposit; the caller checks).
// They are written as the instructions themselves, so that the scan's
// loops, inlined around them, need no per-processor build of their own.
struct bmi2_bits {
  static uint64_t deposit(uint64_t x, uint64_t m) {
    uint64_t r;
    asm("pdep %2, %1, %0" : "=r"(r) : "r"(x), "rm"(m));
    return r;
  }
  static int count(uint64_t x) {
    uint64_t r;
    asm("popcnt %1, %0" : "=r"(r) : "rm"(x));
    return int(r);
  }
  // x's bits in the opposite order.
  static uint64_t reverse(uint64_t x) {
    x = __builtin_bswap64(x);
    x = ((x >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((x & 0x0F0F0F0F0F0F0F0Full) << 4);
    x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
    return ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
  }
  static uint64_t place(uint64_t x, int r) { return deposit(1ull << r, x); }
  // All of m's bits at once: the buffer's next bits, first bit lowest,
  // deposited into m's places in order.
  static uint64_t take(jdec_reader &b, uint64_t m) {
    const int n = count(m);
    if (__builtin_expect(n > b.nbits, 0)) {
      b.refill();  // at least 56 bits
      if (n > b.nbits) return plain_bits::take(b, m);
    }
    const uint64_t t = deposit(reverse(b.buf), m);
    b.skip(n);
    return t;
  }
};

// stb's refinement of the coefficients in mask t (each not zero, each
// whose refinement bit is 1): away from zero by `bit` unless that bit is
// set already.
inline void refine_all(short *zz, uint64_t t, short bit) {
  for (; t; t &= t - 1) {
    short *p = &zz[__builtin_ctzll(t)];
    const int v = *p;
    *p = short(v + ((v > 0 ? bit : -bit) & -((v & bit) == 0)));
  }
}

// A block of an AC refinement scan, stb's steps: each code is a new
// coefficient (a sign bit, s = 1), a run of 16 zeros (r = 15, s = 0) or an
// end of band (r < 15, s = 0: r bits more give its run of blocks); from
// the place reached, each coefficient not zero takes a refinement bit, and
// the new one goes at the zero r zeros on (an end of band: none, the rest
// of the band refined).  The refinement bits are gathered as the codes are
// read and applied at the end: they touch only coefficients that were not
// zero, the new ones only places that were.  The steps of a code are
// chosen without branches, which the data would make unforeseeable.
template <class Bits>
[[gnu::always_inline]] inline bool prog_ac_refine(jdec *d, jdec_reader &b, short *zz,
                                                  const jdec_huff &hac) {
  const short bit = short(1 << d->succ_low);
  const uint64_t band = span(d->spec_start, d->spec_end), nz = nonzero(zz) & band;
  if (d->eob_run) {
    --d->eob_run;
    refine_all(zz, Bits::take(b, nz), bit);
    return true;
  }
  uint64_t t = 0, rest = band;  // rest: the band from the place reached
  short spare;                  // where an end of band's coefficient goes
  do {
    b.top_up(32);
    const int rs = jdec_decode(b, hac);
    if (rs < 0 || (rs & 15) > 1) return false;
    const int r = rs >> 4;
    const bool value = rs & 1, end = rs < 0xF0 && !value;
    const int n = value ? 1 : end ? r : 0;  // the bits after the code
    const int extra = int((b.buf >> 1) >> (63 - n));
    b.skip(n);
    d->eob_run = end ? (1 << r) - 1 + extra : d->eob_run;
    const uint64_t at = Bits::place(end ? 0 : ~nz & rest, r);  // 0: none
    t |= Bits::take(b, nz & rest & (at - 1));
    *(at ? zz + __builtin_ctzll(at) : &spare) = short(value ? (extra ? bit : -bit) : 0);
    rest &= ~((at << 1) - 1);  // none left without a place, or after bit 63
  } while (rest);
  refine_all(zz, t, bit);
  return true;
}

// A block with no AC coefficients: every sample is the vector IDCT's value
// for its DC term alone.
inline void flat_block(uint8_t *out, int stride, short dc) {
  int u = (int(dc) * 4096 + 512) >> 10;
  u = u < -32768 ? -32768 : u > 32767 ? 32767 : u;
  int v = (u * 4096 + 65536 + (128 << 17)) >> 17;
  v = v < 0 ? 0 : v > 255 ? 255 : v;
  for (int r = 0; r < 8; ++r) std::memset(out + int64_t(r) * stride, v, 8);
}

}  // namespace

#endif
