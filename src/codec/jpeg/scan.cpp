// The JPEG decoder's entropy-coded data: the block decoders (baseline, and
// progressive DC, AC and refinement) and the loops over a scan's blocks
// and MCUs with their restart intervals, each step stb's own, so that every
// coefficient, predictor and end of band comes out as stb has it.  Where
// the data is not one this decoder can prove stb reads the same way, the
// scan is given up (false).
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "codec/jpeg/decode_parts.h"

const uint8_t kJdecDezigzag[64 + 15] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33,
    40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36,
    29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54,
    47, 55, 62, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

namespace {

const uint8_t *const kDezigzag = kJdecDezigzag;

// Clears a block's 64 coefficients (16-byte aligned) with vector stores.
inline void clear(short *data) {
  for (int i = 0; i < 64; i += 8) _mm_store_si128(reinterpret_cast<__m128i *>(data + i), _mm_setzero_si128());
}

// The wrapping int arithmetic stb's compiled code does on its predictors.
inline int wrap_add(int a, int b) { return int(unsigned(a) + unsigned(b)); }
inline short wrap_mul(int a, int b) { return short(unsigned(a) * unsigned(b)); }

// A DC difference; false for a code stb refuses.  Needs 32 bits.
inline bool dc_diff(jdec_reader &b, const jdec_huff &h, int *diff) {
  const int32_t e = h.fast[b.peek(kLookBits)];
  if (e) {
    b.skip(e & 255);
    *diff = (e >> 16) + b.extend((e >> 12) & 15);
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
    b.skip(e & 255);
    *r = (e >> 8) & 15;
    *s = (e >> 12) & 15;
  } else {
    const int rs = jdec_decode_long(b, h);
    *r = rs >> 4;
    *s = rs < 0 ? -1 : rs & 15;
  }
  return false;
}

// One baseline block, dequantised; *ac says whether any AC coefficient was
// coded (none: a flat block).
[[gnu::always_inline]] inline bool decode_block(jdec_reader &b, short *data, const jdec_huff &hdc, const jdec_huff &hac,
                         int *pred, const uint16_t *dq, bool *ac) {
  b.need(32);
  int diff;
  if (!dc_diff(b, hdc, &diff)) return false;
  clear(data);
  *pred = wrap_add(*pred, diff);
  data[0] = wrap_mul(*pred, dq[0]);
  // One path for every code but the end of block: its value is the one the
  // lookup holds (when its bits fit) plus the value bits still to read
  // (none then); a run of 16 is a zero written 15 on, which changes
  // nothing here (the block starts cleared, and a zero written past the
  // band lands on entry 63, still zero).
  int k = 1;
  do {
    b.need(32);
    int32_t e = hac.fast[b.peek(kLookBits)];
    if (e == 0) {  // a code longer than the lookup
      const int rs = jdec_decode_long(b, hac);
      if (rs < 0) return false;
      e = (rs & 15) << 12 | (rs >> 4) << 8;
    }
    b.skip(e & 255);
    const int s = (e >> 12) & 15, r = (e >> 8) & 15;
    if ((e & 0xFFFFF000) == 0 && r != 15) break;  // end of block
    const int t = int((b.buf >> (63 - s)) >> 1);  // s bits (none: 0)
    b.skip(s);
    const int v = (e >> 16) + t - (((1 << s) - 1) & (((t << 1) >> s) - 1));
    k += r;
    const int zig = kDezigzag[k++];
    data[zig] = wrap_mul(v, dq[zig]);
  } while (k < 64);
  *ac = k > 1;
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
[[gnu::always_inline]] inline bool prog_ac_first(jdec *d, jdec_reader &b, short *zz, const jdec_huff &hac) {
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
    const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(zz + z)), zero);
    const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(zz + z + 8)), zero);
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

[[gnu::always_inline]] inline bool prog_ac_refine(jdec *d, jdec_reader &b, short *zz, const jdec_huff &hac) {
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

void restart(jdec *d) {
  d->bits.reset(d->bits.p);
  for (jdec_comp &c : d->comp) c.dc_pred = 0;
  d->todo = d->restart_interval ? d->restart_interval : 0x7fffffff;
  d->eob_run = 0;
}

// After an MCU: the restart interval's count.  1 to go on, 0 when the scan
// ends here on a marker that is not a restart (the blocks after it stay
// zero, as in stb), -1 when the stream is not taken.
inline int count_mcu(jdec *d, jdec_reader &b) {
  if (d->bits.phantom > b.nbits) return -1;  // bits past the data were used
  ++d->units_done;
  if (--d->todo > 0) return 1;
  b.save();
  const int m = d->bits.boundary();
  if (m < 0) return -1;
  if (m < 0xD0 || m > 0xD7) {
    d->marker = m;
    return 0;
  }
  restart(d);
  b = jdec_reader(&d->bits);
  return 1;
}

// Blocks wait here to be transformed two at a time.
struct pairs {
  const jdec_kernels *k;
  alignas(32) short data[2][64];
  uint8_t *out = nullptr;  // the waiting block's place, or null
  int stride = 0, cur = 0;
  // The block in data[cur], for `at`.
  void add(uint8_t *at, int s) {
    if (out) {
      k->idct2(out, stride, data[cur ^ 1], at, s, data[cur]);
      out = nullptr;
      return;
    }
    out = at;
    stride = s;
    cur ^= 1;
  }
  void flush() {
    if (out) k->idct(out, stride, data[cur ^ 1]);
    out = nullptr;
  }
};

// A baseline block, transformed into its plane (or left to wait in q).
[[gnu::always_inline]] inline bool baseline_block(jdec *d, jdec_reader &b, pairs *q, jdec_comp &c,
                                                  int bx, int by) {
  short *data = q->data[q->cur];
  bool ac;
  if (!decode_block(b, data, d->huff_dc[c.hd], d->huff_ac[c.ha], &c.dc_pred, d->dequant[c.tq], &ac))
    return false;
  uint8_t *out = c.data + int64_t(c.w2) * by * 8 + bx * 8;
  if (ac) q->add(out, c.w2);
  else flat_block(out, c.w2, data[0]);
  return true;
}

// A scan of one component: f(reader, column, row) for each of its blocks
// in order, each an MCU of its own.  With `runs`, blocks inside an
// end-of-band run (which read nothing and stay as they are) are skipped
// whole, up to the row's end or the restart count's end.  Returns what
// count_mcu does.
template <class F>
int each_block(jdec *d, jdec_reader &reader, const jdec_comp &c, F f, bool runs = false) {
  jdec_reader b = reader;  // in registers for the whole scan
  const int w = (c.x + 7) >> 3, h = (c.y + 7) >> 3;
  int more = 1;
  for (int j = 0; j < h && more == 1; ++j)
    for (int i = 0; i < w && more == 1; ++i) {
      if (runs && d->eob_run > 0) {
        const int skip = std::min({d->eob_run, w - i, d->todo - 1});
        if (skip > 0) {
          d->eob_run -= skip;
          d->todo -= skip;
          d->units_done += skip;
          i += skip - 1;
          continue;
        }
      }
      more = f(b, i, j) ? count_mcu(d, b) : -1;
    }
  reader = b;
  return more;
}

// An interleaved scan: f(reader, component, column, row) for each block of
// each MCU in order.  Returns what count_mcu does.
template <class F>
int each_mcu(jdec *d, jdec_reader &reader, F f) {
  jdec_reader b = reader;  // in registers for the whole scan
  int more = 1;
  for (int j = 0; j < d->mcu_y && more == 1; ++j)
    for (int i = 0; i < d->mcu_x && more == 1; ++i) {
      for (int k = 0; k < d->scan_n; ++k) {
        jdec_comp &c = d->comp[d->order[k]];
        for (int y = 0; y < c.v; ++y)
          for (int x = 0; x < c.h; ++x)
            if (!f(b, c, i * c.h + x, j * c.v + y)) {
              reader = b;
              return -1;
            }
      }
      more = count_mcu(d, b);
    }
  reader = b;
  return more;
}

}  // namespace

bool jdec_scan(jdec *d) {
  d->bits.reset(d->p);
  d->bits.end = d->end;
  restart(d);
  d->marker = 0xFF;
  d->units_done = 0;
  jdec_reader b(&d->bits);
  pairs q;
  q.k = d->k;
  int more = 1;
  if (d->scan_n == 1) {
    const int n = d->order[0];
    jdec_comp &c = d->comp[n];
    auto coeff = [&c](int i, int j) { return c.coeff + 64 * (int64_t(i) + int64_t(j) * c.coeff_w); };
    if (d->progressive && d->spec_start != 0) c.ac_scanned = true;
    if (!d->progressive) {
      more = each_block(d, b, c, [&](jdec_reader &r, int i, int j) {
        return baseline_block(d, r, &q, c, i, j);
      });
    } else if (d->spec_start == 0) {
      more = each_block(d, b, c, [&](jdec_reader &r, int i, int j) {
        return prog_dc(d, r, c, int64_t(i) + int64_t(j) * c.coeff_w);
      });
    } else if (d->succ_high == 0) {
      more = each_block(d, b, c, [&](jdec_reader &r, int i, int j) {
        return prog_ac_first(d, r, coeff(i, j), d->huff_ac[c.ha]);
      }, true);
    } else {
      more = each_block(d, b, c, [&](jdec_reader &r, int i, int j) {
        return prog_ac_refine(d, r, coeff(i, j), d->huff_ac[c.ha]);
      });
    }
  } else if (!d->progressive) {
    more = each_mcu(d, b, [&](jdec_reader &r, jdec_comp &c, int i, int j) {
      return baseline_block(d, r, &q, c, i, j);
    });
  } else {  // interleaved progressive scans code DC terms only
    more = each_mcu(d, b, [&](jdec_reader &r, jdec_comp &c, int i, int j) {
      return prog_dc(d, r, c, int64_t(i) + int64_t(j) * c.coeff_w);
    });
  }
  if (more < 0) return false;
  q.flush();
  b.save();
  if (more == 1) {  // the scan's last MCU: the data must end on a marker here
    const int m = d->bits.boundary();
    if (m < 0 || d->bits.fills) return false;
    d->marker = m;
  }
  const jdec_comp &first = d->comp[d->order[0]];
  const int64_t units = d->scan_n == 1 ? int64_t((first.x + 7) >> 3) * ((first.y + 7) >> 3)
                                       : int64_t(d->mcu_x) * d->mcu_y;
  if (d->units_done == units)
    for (int k = 0; k < d->scan_n; ++k) d->comp[d->order[k]].covered = true;
  d->p = d->bits.p;
  return true;
}

void jdec_finish_progressive(jdec *d) {
  pairs blocks;
  blocks.k = d->k;
  for (int n = 0; n < d->img_n; ++n) {
    jdec_comp &c = d->comp[n];
    alignas(16) short dq[64];  // the table in zigzag order
    for (int z = 0; z < 64; ++z) dq[z] = short(d->dequant[c.tq][kDezigzag[z]]);
    const int w = (c.x + 7) >> 3, h = (c.y + 7) >> 3;
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) {
        const int64_t at = int64_t(i) + int64_t(j) * c.coeff_w;
        const short *zz = c.coeff + 64 * at;
        uint8_t *out = c.data + int64_t(c.w2) * j * 8 + i * 8;
        // stb's dequantisation (16-bit products), in zigzag order.
        alignas(16) short q[64];
        __m128i any = _mm_setzero_si128();
        for (int z = 0; z < 64; z += 8) {
          const __m128i v = _mm_mullo_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(zz + z)),
                                            _mm_load_si128(reinterpret_cast<const __m128i *>(dq + z)));
          _mm_store_si128(reinterpret_cast<__m128i *>(q + z), v);
          any = _mm_or_si128(any, z ? v : _mm_srli_si128(v, 2));
        }
        q[0] = short(c.dc[at] * dq[0]);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF) {
          flat_block(out, c.w2, q[0]);
          continue;
        }
        short *data = blocks.data[blocks.cur];
#pragma GCC unroll 64
        for (int z = 0; z < 64; ++z) data[kJdecDezigzag[z]] = q[z];  // fixed moves, unrolled
        blocks.add(out, c.w2);
      }
  }
  blocks.flush();
}
