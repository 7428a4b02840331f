// The JPEG decoder's output stage: stb's row loop over the decoded planes,
// each component resampled to full size by stb's rule for its ratio (with
// its choice of the nearer and farther source row, and its last row
// repeated at the bottom), then colour-converted to RGBA rows: YCbCr, RGB
// as it is (stb's rule for when three components are RGB), or grey.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "codec/jpeg/decode_parts.h"
#include "memory.h"

namespace {

uint8_t *resample_row_1(uint8_t *, const uint8_t *in_near, const uint8_t *, int, int) {
  return const_cast<uint8_t *>(in_near);
}

// stb's resampling state of one component.
struct resample {
  jdec_resample_fn fn;
  const uint8_t *line0, *line1;
  int hs, vs, w_lores, ystep, ypos;
};

}  // namespace

uint8_t *jdec_output(const jdec *d, const decode_target *target, bool *placed) {
  const int n = d->img_n;
  if (int64_t(4) * d->img_x * d->img_y + 1 > INT_MAX) return nullptr;  // stb: "outofmem"
  // stb's rule: three components are RGB when their ids spell it, or when
  // an Adobe tag says "no transform" in a file without a JFIF tag.
  const bool is_rgb = n == 3 && (d->rgb == 3 || (d->app14 == 0 && !d->jfif));
  resample res[3];
  owned lines[3];
  for (int k = 0; k < n; ++k) {
    const jdec_comp &c = d->comp[k];
    resample &r = res[k];
    // Room for upsampling past the edge by 4, and for whole vectors.
    lines[k].p = std::malloc(size_t(d->img_x) + 64);
    if (!lines[k].p) return nullptr;
    r.hs = d->h_max / c.h;
    r.vs = d->v_max / c.v;
    r.ystep = r.vs >> 1;
    r.w_lores = (d->img_x + r.hs - 1) / r.hs;
    r.ypos = 0;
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
  size_t row_bytes = size_t(d->img_x) * 4;
  uint8_t *output = target ? target->place(target->ctx, d->img_x, d->img_y, &row_bytes) : nullptr;
  *placed = output != nullptr;
  if (!output) row_bytes = size_t(d->img_x) * 4;
  owned out_mem(output ? nullptr : mem_alloc(row_bytes * size_t(d->img_y)));
  if (!output && !out_mem.p) return nullptr;
  if (!output) output = static_cast<uint8_t *>(out_mem.p);
  for (int j = 0; j < d->img_y; ++j) {
    uint8_t *out = output + row_bytes * size_t(j);
    const uint8_t *row[3];
    for (int k = 0; k < n; ++k) {
      resample &r = res[k];
      const bool y_bot = r.ystep >= (r.vs >> 1);
      row[k] = r.fn(static_cast<uint8_t *>(lines[k].p), y_bot ? r.line1 : r.line0,
                    y_bot ? r.line0 : r.line1, r.w_lores, r.hs);
      if (++r.ystep >= r.vs) {
        r.ystep = 0;
        r.line0 = r.line1;
        if (++r.ypos < d->comp[k].y) r.line1 += d->comp[k].w2;
      }
    }
    if (n == 3 && !is_rgb) {
      d->k->ycc_rgba(out, row[0], row[1], row[2], d->img_x);
    } else if (n == 3) {
      for (int i = 0; i < d->img_x; ++i, out += 4) {
        out[0] = row[0][i];
        out[1] = row[1][i];
        out[2] = row[2][i];
        out[3] = 255;
      }
    } else {
      for (int i = 0; i < d->img_x; ++i, out += 4) {
        out[0] = out[1] = out[2] = row[0][i];
        out[3] = 255;
      }
    }
  }
  uint8_t *px = output;
  out_mem.p = nullptr;
  return px;
}
