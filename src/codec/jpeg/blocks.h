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
  const jdec_pair *const two = hac.two;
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

// The position of set bit r (from 0, r < 64) of x, or -1 when x has no
// more than r set bits; without a branch on the bits.
inline int select_bit(uint64_t x, int r) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  uint64_t c = x - ((x >> 1) & 0x5555555555555555ull);
  c = (c & 0x3333333333333333ull) + ((c >> 2) & 0x3333333333333333ull);
  c = (c + (c >> 4)) & 0x0f0f0f0f0f0f0f0full;
  const uint64_t upto = c * ones;  // byte i: the set bits in bytes 0..i
  const uint64_t past = ((upto | highs) - uint64_t(r + 1) * ones) & highs;
  if (past == 0) return -1;
  const int byte = __builtin_ctzll(past) >> 3;
  const int before = int(((upto << 8) >> (8 * byte)) & 0xFF);
  return 8 * byte + kSelect.at[(x >> (8 * byte)) & 0xFF][r - before];
}

// Bits from..to (to <= 63).
inline uint64_t span(int from, int to) { return (~0ull << from) & (~0ull >> (63 - to)); }

// stb's refinement of the coefficients in mask m (each not zero): each
// takes a refinement bit, in order.
inline void refine_all(jdec_reader &b, short *zz, uint64_t m, short bit) {
  for (; m; m &= m - 1) {
    short *p = &zz[__builtin_ctzll(m)];
    const int t = b.bit(), v = *p;  // away from zero when the bit says so
    *p = short(v + ((v > 0 ? bit : -bit) & -(t & ((v & bit) == 0))));
  }
}

[[gnu::always_inline]] inline bool prog_ac_refine(jdec *d, jdec_reader &b, short *zz,
                                                  const jdec_huff &hac) {
  const short bit = short(1 << d->succ_low);
  uint64_t nz = nonzero(zz);
  if (d->eob_run) {
    --d->eob_run;
    refine_all(b, zz, nz & span(d->spec_start, d->spec_end), bit);
    return true;
  }
  int k = d->spec_start;
  do {
    b.need(32);
    const int rs = jdec_decode(b, hac);
    if (rs < 0) return false;
    int s = rs & 15, r = rs >> 4;
    if (s == 0) {
      if (r < 15) {
        d->eob_run = (1 << r) - 1 + b.bits(r);
        r = 64;  // the rest of the band, refinement bits only
      }
    } else {
      if (s != 1) return false;
      s = b.bits(1) ? bit : -bit;
    }
    // stb walks on from k: each coefficient not zero takes a refinement
    // bit; the new one goes at the zero r zeros on (r = 64: none).
    const uint64_t rest = span(k, d->spec_end);
    const int at = r == 64 ? -1 : select_bit(~nz & rest, r);
    if (at < 0) {
      refine_all(b, zz, nz & rest, bit);
      k = d->spec_end + 1;
    } else {
      refine_all(b, zz, nz & rest & ~(~0ull << at), bit);
      zz[at] = short(s);
      if (s) nz |= 1ull << at;
      k = at + 1;
    }
  } while (k <= d->spec_end);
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
