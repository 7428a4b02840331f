// The JPEG decoder's driver: the marker walk, the tables, frame and scan
// headers, read as stb reads them (its byte reader, its checks, in its
// order), then the scans (scan.cpp) and the output (rows.cpp).  Every
// header stb refuses, and everything this decoder does not take (4
// components, more precision, arithmetic coding: stb refuses or reads
// them itself), ends the walk with "not taken".
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/jpeg/decode_parts.h"
#include "cpu.h"
#include "memory.h"
#include "membuf.h"

namespace {

constexpr int kNone = 0xFF;  // stb's "no marker"

// stb's memory reader: past the end every byte is 0.
inline int get8(jdec *d) { return d->p < d->end ? *d->p++ : 0; }
inline int get16(jdec *d) {
  const int hi = get8(d);
  return hi << 8 | get8(d);
}
inline void skip(jdec *d, int n) {
  if (n < 0 || d->end - d->p < n)
    d->p = d->end;
  else
    d->p += n;
}

int get_marker(jdec *d) {
  if (d->marker != kNone) {
    const int x = d->marker;
    d->marker = kNone;
    return x;
  }
  int x = get8(d);
  if (x != 0xFF) return kNone;
  while (x == 0xFF) x = get8(d);
  return x;
}

// a * b * c + add within an int, as stb's size checks demand.
bool fits(int64_t a, int64_t b, int64_t c, int64_t add) { return a * b * c + add <= INT_MAX; }

bool read_dht(jdec *d) {
  int L = get16(d) - 2;
  while (L > 0) {
    const int q = get8(d), tc = q >> 4, th = q & 15;
    if (tc > 1 || th > 3) return false;
    int counts[16], n = 0;
    for (int &c : counts) n += c = get8(d);
    if (n > 256) return false;
    uint8_t values[256];
    for (int i = 0; i < n; ++i) values[i] = uint8_t(get8(d));
    if (!jdec_build_huff(tc ? &d->huff_ac[th] : &d->huff_dc[th], counts, values, tc != 0))
      return false;
    (tc ? d->ac_defined : d->dc_defined)[th] = true;
    L -= 17 + n;
  }
  return L == 0;
}

bool read_dqt(jdec *d) {
  int L = get16(d) - 2;
  while (L > 0) {
    const int q = get8(d), p = q >> 4, t = q & 15;
    if (p > 1 || t > 3) return false;
    for (int i = 0; i < 64; ++i) d->dequant[t][kJdecDezigzag[i]] = uint16_t(p ? get16(d) : get8(d));
    L -= p ? 129 : 65;
  }
  return L == 0;
}

// APPn and COM segments; JFIF and Adobe tags read as stb reads them.
bool read_app(jdec *d, int m) {
  int L = get16(d);
  if (L < 2) return false;
  L -= 2;
  if (m == 0xE0 && L >= 5) {
    static const uint8_t tag[5] = {'J', 'F', 'I', 'F', 0};
    bool ok = true;
    for (uint8_t t : tag) ok &= get8(d) == t;
    L -= 5;
    if (ok) d->jfif = 1;
  } else if (m == 0xEE && L >= 12) {
    static const uint8_t tag[6] = {'A', 'd', 'o', 'b', 'e', 0};
    bool ok = true;
    for (uint8_t t : tag) ok &= get8(d) == t;
    L -= 6;
    if (ok) {
      get8(d);   // version
      get16(d);  // flags0
      get16(d);  // flags1
      d->app14 = get8(d);
      L -= 6;
    }
  }
  skip(d, L);
  return true;
}

// stb's process_marker: true where it goes on.
bool process_marker(jdec *d, int m) {
  if (m == 0xDD) {
    if (get16(d) != 4) return false;
    d->restart_interval = get16(d);
    return true;
  }
  if (m == 0xDB) return read_dqt(d);
  if (m == 0xC4) return read_dht(d);
  if ((m >= 0xE0 && m <= 0xEF) || m == 0xFE) return read_app(d, m);
  return false;
}

// The blocks of a decode: each component's plane and, for progressive
// files, its coefficients and DC terms.
struct stores {
  owned planes[4], coeffs[4], dcs[4];
};

// A component's plane, not cleared: it is used only once a scan (or the
// progressive finish) has written every block of it.  As a ring, it holds
// the rows of two rows of MCUs (rounded up to a power of two), all the
// output stage beside the scan reads at once.
bool alloc_plane(jdec_comp *c, owned *plane, bool ring) {
  int rows = c->h2;
  if (ring) {
    int r = 16;
    while (r < 16 * c->v) r <<= 1;
    if (r < rows) {
      rows = r;
      c->row_mask = r - 1;
    }
  }
  plane->p = mem_alloc(size_t(c->w2) * size_t(rows));
  c->data = static_cast<uint8_t *>(plane->p);
  return plane->p != nullptr;
}

bool read_frame(jdec *d) {
  const int Lf = get16(d);
  if (Lf < 11 || get8(d) != 8) return false;
  d->img_y = get16(d);
  d->img_x = get16(d);
  if (d->img_y == 0 || d->img_x == 0) return false;
  const int c = get8(d);
  if (c != 1 && c != 3) return false;  // 4 components: stb's
  d->img_n = c;
  if (Lf != 8 + 3 * c) return false;
  d->rgb = 0;
  for (int i = 0; i < c; ++i) {
    jdec_comp &k = d->comp[i];
    k.id = get8(d);
    if (c == 3 && k.id == "RGB"[i]) ++d->rgb;
    const int q = get8(d);
    k.h = q >> 4;
    k.v = q & 15;
    k.tq = get8(d);
    if (k.h == 0 || k.h > 4 || k.v == 0 || k.v > 4 || k.tq > 3) return false;
  }
  if (!fits(d->img_x, d->img_y, c, 0)) return false;
  for (int i = 0; i < c; ++i) {
    if (d->comp[i].h > d->h_max) d->h_max = d->comp[i].h;
    if (d->comp[i].v > d->v_max) d->v_max = d->comp[i].v;
  }
  for (int i = 0; i < c; ++i)
    if (d->h_max % d->comp[i].h || d->v_max % d->comp[i].v) return false;
  d->mcu_x = (d->img_x + d->h_max * 8 - 1) / (d->h_max * 8);
  d->mcu_y = (d->img_y + d->v_max * 8 - 1) / (d->v_max * 8);
  for (int i = 0; i < c; ++i) {
    jdec_comp &k = d->comp[i];
    k.x = (d->img_x * k.h + d->h_max - 1) / d->h_max;
    k.y = (d->img_y * k.v + d->v_max - 1) / d->v_max;
    k.w2 = d->mcu_x * k.h * 8;
    k.h2 = d->mcu_y * k.v * 8;
    if (!fits(k.w2, k.h2, 1, 15)) return false;
    if (d->progressive && !fits(k.w2, k.h2, 2, 15)) return false;
    k.coeff_w = k.w2 / 8;
  }
  return true;
}

// A progressive component's store of n bytes, zero-filled.  One larger
// than the file's data could fill (kDensity bytes of coefficients for each
// byte of the file; photographs need a quarter of that) is written only
// here and there when the data ends early or runs long end-of-band runs,
// and gets small pages.
bool prog_sparse(const jdec *d, size_t n) {
  constexpr size_t kDensity = 64;
  return n / kDensity > d->file_bytes;
}
void *prog_store(const jdec *d, size_t n) {
  return prog_sparse(d, n) ? mem_calloc_sparse(n) : mem_calloc(n);
}

// Progressive files: the stores a scan writes, made as the first scan that
// needs each arrives, so that a header that lies about the image's size
// costs what the scans really write.  A DC scan writes the DC terms, an
// AC scan the coefficients.
bool prog_stores(jdec *d, stores *st) {
  for (int i = 0; i < d->scan_n; ++i) {
    const int n = d->order[i];
    jdec_comp &k = d->comp[n];
    const size_t blocks = size_t(k.w2 / 8) * size_t(k.h2 / 8);
    if (d->spec_start == 0 && !k.dc) {
      st->dcs[n].p = prog_store(d, blocks * sizeof(short));
      k.dc = static_cast<short *>(st->dcs[n].p);
      if (!k.dc) return false;
    }
    if (d->spec_start != 0 && !k.coeff) {
      // Zero-filled by the scan a row of blocks at a time, just before it
      // writes the row (in cache), unless it is a store the data could not
      // fill, which gets untouched zero pages.
      const size_t n_bytes = blocks * 64 * sizeof(short);
      const bool sparse = prog_sparse(d, n_bytes);
      st->coeffs[n].p = sparse ? mem_calloc_sparse(n_bytes) : mem_alloc(n_bytes);
      k.coeff = static_cast<short *>(st->coeffs[n].p);
      if (!k.coeff) return false;
      k.coeff_zeroed = sparse ? k.h2 / 8 : 0;
    }
  }
  return true;
}

bool read_scan_header(jdec *d) {
  const int Ls = get16(d);
  d->scan_n = get8(d);
  if (d->scan_n < 1 || d->scan_n > 4 || d->scan_n > d->img_n) return false;
  if (Ls != 6 + 2 * d->scan_n) return false;
  for (int i = 0; i < d->scan_n; ++i) {
    const int id = get8(d), q = get8(d);
    int which = 0;
    while (which < d->img_n && d->comp[which].id != id) ++which;
    if (which == d->img_n) return false;
    jdec_comp &k = d->comp[which];
    k.hd = q >> 4;
    k.ha = q & 15;
    if (k.hd > 3 || k.ha > 3) return false;
    d->order[i] = which;
  }
  d->spec_start = get8(d);
  d->spec_end = get8(d);
  const int a = get8(d);
  d->succ_high = a >> 4;
  d->succ_low = a & 15;
  if (d->progressive) {
    if (d->spec_start > 63 || d->spec_end > 63 || d->spec_start > d->spec_end ||
        d->succ_high > 13 || d->succ_low > 13)
      return false;
  } else {
    if (d->spec_start != 0 || d->succ_high != 0 || d->succ_low != 0) return false;
    d->spec_end = 63;
  }
  // The tables the scan decodes with must have been defined: stb reads
  // undefined ones as zeros, which this decoder does not model.
  for (int i = 0; i < d->scan_n; ++i) {
    const jdec_comp &k = d->comp[d->order[i]];
    const bool dc = !d->progressive || d->scan_n > 1 || d->spec_start == 0;
    const bool ac = !d->progressive || !dc;
    if (dc && !(d->progressive && d->succ_high) && !d->dc_defined[k.hd]) return false;
    if (ac && !d->ac_defined[k.ha]) return false;
  }
  return true;
}

// Whether the file holds an end-of-image marker after `from`: without one
// stb cannot succeed (the data runs out), and the file is left to it
// before any work.
bool has_eoi_after(const uint8_t *from, const uint8_t *end) {
  for (const uint8_t *q = end - 1; q > from; --q)
    if (q[0] == 0xD9 && q[-1] == 0xFF) return true;
  return false;
}

uint8_t *decode(jdec *d, int *w, int *h, int *channels, const decode_target *target,
               bool *placed) {
  d->marker = kNone;
  if (get_marker(d) != 0xD8) return nullptr;
  int m = get_marker(d);
  while (m != 0xC0 && m != 0xC1 && m != 0xC2) {
    if (!process_marker(d, m)) return nullptr;
    m = get_marker(d);
    while (m == kNone) {
      if (d->p >= d->end) return nullptr;
      m = get_marker(d);
    }
  }
  d->progressive = m == 0xC2;
  if (!has_eoi_after(d->p, d->end)) return nullptr;
  stores st;
  if (!read_frame(d)) return nullptr;
  // Baseline files: the image's rows are written beside the first scan
  // when it codes every component, from planes that hold only the rows
  // that stage reads.
  jdec_out out;
  if (!d->progressive && !jdec_output_begin(d, &out, target, placed)) return nullptr;
  int scans = 0;
  bool beside = false;
  m = get_marker(d);
  while (m != 0xD9) {
    if (m == 0xDA) {
      if (!read_scan_header(d)) return nullptr;
      // The first baseline scan makes the planes: rings when the output
      // runs beside it.  A later scan over rings cannot be taken.
      if (!d->progressive) {
        if (beside) return nullptr;
        if (scans == 0) {
          beside = d->scan_n == d->img_n;
          for (int i = 0; i < d->img_n; ++i)
            if (!alloc_plane(&d->comp[i], &st.planes[i], beside)) return nullptr;
          jdec_output_restart(d, &out);
        }
      }
      if (d->progressive && !prog_stores(d, &st)) return nullptr;
      ++scans;
      d->out = beside ? &out : nullptr;
      if (!jdec_scan(d)) return nullptr;
      d->out = nullptr;
    } else if (m == 0xDC) {
      const int Ld = get16(d), NL = get16(d);
      if (Ld != 4 || NL != d->img_y) return nullptr;
    } else if (!process_marker(d, m)) {
      return nullptr;
    }
    m = get_marker(d);
  }
  if (d->progressive) {
    for (int i = 0; i < d->img_n; ++i)
      if (!alloc_plane(&d->comp[i], &st.planes[i], true)) return nullptr;
    if (!jdec_output_begin(d, &out, target, placed)) return nullptr;
    jdec_finish_progressive(d, &out);
  } else {
    // A component no scan wrote whole (stb: zeros where none did) is left
    // to stb.
    for (int i = 0; i < d->img_n; ++i)
      if (!d->comp[i].covered) return nullptr;
    if (!beside) {
      jdec_output_restart(d, &out);
    } else if (jdec_is_rgb(d) != out.is_rgb) {
      // A tag after the scan changed the colour transform of rows already
      // written; stb applies the last tag to every row.  Planes that hold
      // the whole image are converted again; rings no longer hold the
      // first rows, and the file is left to stb.
      for (int i = 0; i < d->img_n; ++i)
        if (d->comp[i].row_mask != 0x7fffffff) return nullptr;
      jdec_output_restart(d, &out);
    }
    const int all[3] = {INT_MAX, INT_MAX, INT_MAX};
    jdec_output_rows(d, &out, all);
  }
  uint8_t *px = jdec_output_end(&out);
  *w = d->img_x;
  *h = d->img_y;
  *channels = d->img_n;
  return px;
}

}  // namespace

const jdec_kernels &jdec_kernels_for(cpu_path p) {
  static const jdec_kernels scalar = {jdec_idct_scalar, jdec_idct2_scalar, jdec_ycc_scalar,
                                      jdec_v2_scalar,   jdec_h2_scalar,    jdec_hv2_scalar,
                                      jdec_rgba_scalar, jdec_unzig_scalar, nullptr,
                                      nullptr};
  static const jdec_kernels sse2 = {jdec_idct_sse2, jdec_idct2_sse2, jdec_ycc_sse2,
                                    jdec_v2_sse2,   jdec_h2_sse2,    jdec_hv2_sse2,
                                    jdec_rgba_sse2, jdec_unzig_sse2, jdec_ycc_hv2_sse2,
                                    jdec_ycc_h2_sse2};
  static const jdec_kernels avx2 = {jdec_idct_sse2, jdec_idct2_avx2, jdec_ycc_avx2,
                                    jdec_v2_avx2,   jdec_h2_avx2,    jdec_hv2_avx2,
                                    jdec_rgba_avx2, jdec_unzig_avx2, jdec_ycc_hv2_avx2,
                                    jdec_ycc_h2_avx2};
  return p == CPU_SCALAR ? scalar : p == CPU_SSE2 ? sse2 : avx2;
}

unsigned char *jpeg_decode_with(const unsigned char *file, size_t len, int *w, int *h,
                                int *channels, cpu_path path, const decode_target *target,
                                bool *placed) {
  bool in_target = false;
  if (placed) *placed = false;
  if (len > size_t(INT_MAX) || len < 4 || !cpu_supports(path)) return nullptr;
  if (file[0] != 0xFF || file[1] != 0xD8) return nullptr;  // not JPEG: cheap to tell
  // Not cleared: the Huffman tables (most of the state) are written whole
  // when a segment defines them, and only defined ones are read.
  owned state(std::malloc(sizeof(jdec)));
  if (!state.p) return nullptr;
  jdec *d = new (state.p) jdec;
  d->p = file;
  d->end = file + len;
  d->file_bytes = len;
  d->k = &jdec_kernels_for(path);
  d->bmi2 = path == CPU_AVX2 && cpu_fast_bit_deposit();
  unsigned char *px = decode(d, w, h, channels, target, &in_target);
  if (px && placed) *placed = in_target;
  return px;
}

unsigned char *jpeg_decode(const unsigned char *file, size_t len, int *w, int *h, int *channels,
                           const decode_target *target, bool *placed) {
  return jpeg_decode_with(file, len, w, h, channels, cpu_in_use(), target, placed);
}
