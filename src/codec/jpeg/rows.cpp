// The JPEG decoder's output stage: stb's row loop over the decoded planes,
// each component resampled to full size by stb's rule for its ratio (with
// its choice of the nearer and farther source row, and its last row
// repeated at the bottom), then colour-converted to RGBA rows: YCbCr, RGB
// as it is (stb's rule for when three components are RGB), or grey.  The
// loop can stop where the decoded rows end and go on once more are in.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "codec/jpeg/decode_parts.h"
#include "memory.h"

namespace {

uint8_t *resample_row_1(uint8_t *, const uint8_t *in_near, const uint8_t *, int, int) {
  return const_cast<uint8_t *>(in_near);
}

}  // namespace

// stb's rule, applied to the tags read so far: three components are RGB
// when their ids spell it, or when an Adobe tag says "no transform" in a
// file without a JFIF tag.  stb applies it once every marker up to the end
// of the image is read; the last Adobe tag read counts.
bool jdec_is_rgb(const jdec *d) {
  return d->img_n == 3 && (d->rgb == 3 || (d->app14 == 0 && !d->jfif));
}

void jdec_output_restart(const jdec *d, jdec_out *o) {
  o->next = 0;
  o->is_rgb = jdec_is_rgb(d);
  for (int k = 0; k < d->img_n; ++k) {
    const jdec_comp &c = d->comp[k];
    jdec_out::comp &r = o->res[k];
    r.hs = d->h_max / c.h;
    r.vs = d->v_max / c.v;
    r.ystep = r.vs >> 1;
    r.w_lores = (d->img_x + r.hs - 1) / r.hs;
    r.ypos = 0;
    r.row1 = 0;
    r.line0 = r.line1 = c.data;
    if (r.hs == 1 && r.vs == 1)
      r.fn = resample_row_1;
    else if (r.hs == 1 && r.vs == 2)
      r.fn = d->k->v2;
    else if (r.hs == 2 && r.vs == 1)
      r.fn = d->k->h2;
    else if (r.hs == 2 && r.vs == 2)
      r.fn = d->k->hv2;
    else
      r.fn = jdec_generic;
  }
  // Full-size luma and both chroma components halved the same way: their
  // upsampling and the colour conversion run as one pass.
  o->fused = nullptr;
  const jdec_out::comp *r = o->res;
  if (d->img_n == 3 && !o->is_rgb && r[0].hs == 1 && r[0].vs == 1 && r[1].hs == 2 && r[2].hs == 2 &&
      r[1].vs == r[2].vs && r[1].w_lores == r[2].w_lores)
    o->fused = r[1].vs == 2 ? d->k->ycc_hv2 : r[1].vs == 1 ? d->k->ycc_h2 : nullptr;
}

bool jdec_output_begin(const jdec *d, jdec_out *o, const decode_target *target, bool *placed) {
  const int n = d->img_n;
  if (int64_t(4) * d->img_x * d->img_y + 1 > INT_MAX) return false;  // stb: "outofmem"
  for (int k = 0; k < n; ++k) {
    // Room for upsampling past the edge by 4, and for whole vectors.
    o->lines[k].p = std::malloc(size_t(d->img_x) + 64);
    if (!o->lines[k].p) return false;
  }
  jdec_output_restart(d, o);
  o->row_bytes = size_t(d->img_x) * 4;
  o->output = target ? target->place(target->ctx, d->img_x, d->img_y, &o->row_bytes) : nullptr;
  *placed = o->output != nullptr;
  if (o->output) return true;
  o->row_bytes = size_t(d->img_x) * 4;
  o->out_mem.p = mem_alloc(o->row_bytes * size_t(d->img_y));
  o->output = static_cast<uint8_t *>(o->out_mem.p);
  return o->output != nullptr;
}

void jdec_output_rows(const jdec *d, jdec_out *o, const int avail[3]) {
  const int n = d->img_n;
  for (int k = 0; k < n; ++k)
    if (avail[k] <= 0) return;
  for (; o->next < d->img_y; ++o->next) {
    for (int k = 0; k < n; ++k)  // the rows this one reads: up to line1
      if (o->res[k].row1 >= avail[k]) return;
    uint8_t *out = o->output + o->row_bytes * size_t(o->next);
    const uint8_t *near[3], *far[3];
    for (int k = 0; k < n; ++k) {
      jdec_out::comp &r = o->res[k];
      const bool y_bot = r.ystep >= (r.vs >> 1);
      near[k] = y_bot ? r.line1 : r.line0;
      far[k] = y_bot ? r.line0 : r.line1;
      if (++r.ystep >= r.vs) {
        r.ystep = 0;
        r.line0 = r.line1;
        const jdec_comp &c = d->comp[k];
        if (++r.ypos < c.y) {
          ++r.row1;
          r.line1 = c.data + int64_t(c.w2) * (r.row1 & c.row_mask);
        }
      }
    }
    if (o->fused) {
      const uint8_t *const cb[2] = {near[1], far[1]}, *const cr[2] = {near[2], far[2]};
      o->fused(out, near[0], cb, cr, o->res[1].w_lores, d->img_x);
      continue;
    }
    const uint8_t *row[3];
    for (int k = 0; k < n; ++k)
      row[k] = o->res[k].fn(static_cast<uint8_t *>(o->lines[k].p), near[k], far[k],
                            o->res[k].w_lores, o->res[k].hs);
    if (n == 3 && !o->is_rgb) {
      d->k->ycc_rgba(out, row[0], row[1], row[2], d->img_x);
    } else if (n == 3) {
      d->k->rgba(out, row[0], row[1], row[2], d->img_x);
    } else {
      d->k->rgba(out, row[0], row[0], row[0], d->img_x);
    }
  }
}

uint8_t *jdec_output_end(jdec_out *o) {
  o->out_mem.p = nullptr;
  return o->output;
}
