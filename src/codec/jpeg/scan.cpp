// The JPEG decoder's entropy-coded data: the loops over a scan's blocks
// and MCUs with their restart intervals (the block decoders are in
// blocks.h), each step stb's own, so that every coefficient, predictor and
// end of band comes out as stb has it; and the progressive finish.  Where
// the data is not one this decoder can prove stb reads the same way, the
// scan is given up (false).
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "codec/jpeg/blocks.h"
#include "codec/jpeg/decode_parts.h"

namespace {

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

// Zero-fills a progressive component's coefficients up to row of blocks
// `rows` (those before it are already).
void zero_rows(jdec_comp &c, int rows) {
  if (rows <= c.coeff_zeroed) return;
  const size_t row = size_t(c.coeff_w) * 64;
  std::memset(c.coeff + row * size_t(c.coeff_zeroed), 0,
              row * size_t(rows - c.coeff_zeroed) * sizeof(short));
  c.coeff_zeroed = rows;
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

// A baseline block decoded and transformed to `out` in its plane (or left
// to wait in q).
[[gnu::always_inline]] inline bool place_block(jdec_reader &b, pairs *q, const jdec_huff &hdc,
                                               const jdec_huff &hac, int *pred, const uint16_t *dq,
                                               uint8_t *out, int stride) {
  short *data = q->data[q->cur];
  bool ac;
  if (!decode_block(b, data, hdc, hac, pred, dq, &ac)) return false;
  if (ac)
    q->add(out, stride);
  else
    flat_block(out, stride, data[0]);
  return true;
}

// A baseline block of component c at block column bx, row by.
[[gnu::always_inline]] inline bool baseline_block(jdec *d, jdec_reader &b, pairs *q, jdec_comp &c,
                                                  int bx, int by) {
  uint8_t *out = c.data + int64_t(c.w2) * ((by * 8) & c.row_mask) + bx * 8;
  return place_block(b, q, d->huff_dc[c.hd], d->huff_ac[c.ha], &c.dc_pred, d->dequant[c.tq], out,
                     c.w2);
}

// Nothing to do at the end of a row.
struct no_rows {
  void operator()(int) const {}
};

// A scan of one component: f(reader, column, row) for each of its blocks
// in order, each an MCU of its own, and row_end(rows done) after each row.
// With `runs`, blocks inside an end-of-band run (which read nothing and
// stay as they are) are skipped whole, up to the row's end or the restart
// count's end.  Returns what count_mcu does.
template <class F, class G = no_rows>
int each_block(jdec *d, jdec_reader &reader, const jdec_comp &c, F f, bool runs = false,
               G row_end = G()) {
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
      if (i == w - 1 && more == 1) row_end(j + 1);
    }
  reader = b;
  return more;
}

// An interleaved scan: mcu(reader, column, row) for each MCU in order
// (false: the stream is not taken), and row_end(rows done) after each row
// of MCUs.  Returns what count_mcu does.
template <class F, class G>
int mcu_loop(jdec *d, jdec_reader &reader, F mcu, G row_end) {
  jdec_reader b = reader;  // in registers for the whole scan
  int more = 1;
  for (int j = 0; j < d->mcu_y && more == 1; ++j)
    for (int i = 0; i < d->mcu_x && more == 1; ++i) {
      if (!mcu(b, i, j)) {
        reader = b;
        return -1;
      }
      more = count_mcu(d, b);
      if (i == d->mcu_x - 1 && more == 1) row_end(j + 1);
    }
  reader = b;
  return more;
}

// An interleaved scan: f(reader, component, column, row) for each block of
// each MCU in order, and row_end(rows done) after each row of MCUs.
// Returns what count_mcu does.
template <class F, class G = no_rows>
int each_mcu(jdec *d, jdec_reader &reader, F f, G row_end = G()) {
  return mcu_loop(
      d, reader,
      [&](jdec_reader &b, int i, int j) {
        for (int k = 0; k < d->scan_n; ++k) {
          jdec_comp &c = d->comp[d->order[k]];
          for (int y = 0; y < c.v; ++y)
            for (int x = 0; x < c.h; ++x)
              if (!f(b, c, i * c.h + x, j * c.v + y)) return false;
        }
        return true;
      },
      row_end);
}

// An interleaved baseline scan, as each_mcu with baseline_block, with
// each block of an MCU's tables, predictor and place in its plane worked
// out once for the scan (and its row once a row of MCUs), not per block.
template <class G>
int baseline_mcus(jdec *d, jdec_reader &reader, pairs *q, G row_end) {
  struct slot {
    const jdec_huff *dc, *ac;
    const uint16_t *dq;
    int *pred;
    uint8_t *row;  // the block's place in the first MCU of this row of MCUs
    int stride, step, x, y;  // step: bytes from one MCU to the next
    const jdec_comp *c;
  } slots[4 * 16];
  int n = 0;
  for (int k = 0; k < d->scan_n; ++k) {
    jdec_comp &c = d->comp[d->order[k]];
    for (int y = 0; y < c.v; ++y)
      for (int x = 0; x < c.h; ++x)
        slots[n++] = {&d->huff_dc[c.hd], &d->huff_ac[c.ha], d->dequant[c.tq], &c.dc_pred,
                      nullptr, c.w2, 8 * c.h, x, y, &c};
  }
  return mcu_loop(
      d, reader,
      [&](jdec_reader &b, int i, int j) {
        if (i == 0)
          for (int t = 0; t < n; ++t) {
            slot &s = slots[t];
            const jdec_comp &c = *s.c;
            s.row = c.data + int64_t(c.w2) * (((j * c.v + s.y) * 8) & c.row_mask) + 8 * s.x;
          }
        for (int t = 0; t < n; ++t) {
          const slot &s = slots[t];
          if (!place_block(b, q, *s.dc, *s.ac, s.pred, s.dq, s.row + int64_t(i) * s.step,
                           s.stride))
            return false;
        }
        return true;
      },
      row_end);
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
  // With the output stage running beside the scan: the rows of each
  // component the first `rows` rows of blocks (or MCUs) hold, once their
  // last blocks are transformed.
  auto output = [&](int rows, bool mcus) {
    if (!d->out) return;
    q.flush();
    int avail[3];
    for (int k = 0; k < 3; ++k) avail[k] = 8 * rows * (mcus ? d->comp[k].v : 1);
    jdec_output_rows(d, d->out, avail);
  };
  // A baseline scan of enough blocks builds its AC tables' pairs; a small
  // one decodes a code at a time rather than pay for them.
  constexpr int64_t kPairsFrom = 512;
  if (!d->progressive) {
    int64_t blocks = 0;
    for (int k = 0; k < d->scan_n; ++k) {
      const jdec_comp &c = d->comp[d->order[k]];
      blocks += d->scan_n == 1 ? int64_t((c.x + 7) >> 3) * ((c.y + 7) >> 3)
                               : int64_t(d->mcu_x) * d->mcu_y * c.h * c.v;
    }
    if (blocks >= kPairsFrom)
      for (int k = 0; k < d->scan_n; ++k) jdec_build_pairs(&d->huff_ac[d->comp[d->order[k]].ha]);
  }
  int more = 1;
  if (d->scan_n == 1) {
    const int n = d->order[0];
    jdec_comp &c = d->comp[n];
    auto coeff = [&c](int i, int j) {
      if (j >= c.coeff_zeroed) zero_rows(c, j + 1);
      return c.coeff + 64 * (int64_t(i) + int64_t(j) * c.coeff_w);
    };
    if (d->progressive && d->spec_start != 0) c.ac_scanned = true;
    if (!d->progressive) {
      more = each_block(
          d, b, c, [&](jdec_reader &r, int i, int j) { return baseline_block(d, r, &q, c, i, j); },
          false, [&](int rows) { output(rows, false); });
    } else if (d->spec_start == 0) {
      more = each_block(d, b, c, [&](jdec_reader &r, int i, int j) {
        return prog_dc(d, r, c, int64_t(i) + int64_t(j) * c.coeff_w);
      });
    } else if (d->succ_high == 0) {
      more = each_block(
          d, b, c,
          [&](jdec_reader &r, int i, int j) {
            return prog_ac_first(d, r, coeff(i, j), d->huff_ac[c.ha]);
          },
          true);
    } else if (d->bmi2) {
      more = each_block(d, b, c, [&](jdec_reader &r, int i, int j) {
        return prog_ac_refine<bmi2_bits>(d, r, coeff(i, j), d->huff_ac[c.ha]);
      });
    } else {
      more = each_block(d, b, c, [&](jdec_reader &r, int i, int j) {
        return prog_ac_refine<plain_bits>(d, r, coeff(i, j), d->huff_ac[c.ha]);
      });
    }
  } else if (!d->progressive) {
    more = baseline_mcus(d, b, &q, [&](int rows) { output(rows, true); });
  } else {  // interleaved progressive scans code DC terms only
    more = each_mcu(d, b, [&](jdec_reader &r, jdec_comp &c, int i, int j) {
      return prog_dc(d, r, c, int64_t(i) + int64_t(j) * c.coeff_w);
    });
  }
  if (more < 0) return false;
  for (int k = 0; k < d->scan_n; ++k) {  // the rows the scan did not reach
    jdec_comp &c = d->comp[d->order[k]];
    if (c.coeff) zero_rows(c, c.h2 / 8);
  }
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

void jdec_finish_progressive(jdec *d, jdec_out *o) {
  pairs blocks;
  blocks.k = d->k;
  alignas(16) short dqs[4][64];  // each component's table in zigzag order
  for (int n = 0; n < d->img_n; ++n)
    for (int z = 0; z < 64; ++z) dqs[n][z] = short(d->dequant[d->comp[n].tq][kDezigzag[z]]);
  // A row of MCUs at a time: its blocks into the planes (rings of rows),
  // then the image's rows they complete.
  for (int mj = 0; mj < d->mcu_y; ++mj) {
    int avail[3] = {};
    for (int n = 0; n < d->img_n; ++n) {
      jdec_comp &c = d->comp[n];
      const short *dq = dqs[n];
      const int w = (c.x + 7) >> 3, h = std::min((c.y + 7) >> 3, (mj + 1) * c.v);
      for (int j = mj * c.v; j < h; ++j)
        for (int i = 0; i < w; ++i) {
          const int64_t at = int64_t(i) + int64_t(j) * c.coeff_w;
          uint8_t *out = c.data + int64_t(c.w2) * ((j * 8) & c.row_mask) + i * 8;
          const short dc = c.dc ? c.dc[at] : 0;
          if (!c.coeff) {  // no AC scan
            flat_block(out, c.w2, short(dc * dq[0]));
            continue;
          }
          short *data = blocks.data[blocks.cur];
          if (!d->k->unzig(data, c.coeff + 64 * at, dq)) {
            flat_block(out, c.w2, short(dc * dq[0]));
            continue;
          }
          data[0] = short(dc * dq[0]);
          blocks.add(out, c.w2);
        }
      avail[n] = 8 * h;
    }
    blocks.flush();
    jdec_output_rows(d, o, avail);
  }
}
