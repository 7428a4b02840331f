// The JPEG decoder's shared pieces: the kernel table chosen per CPU path,
// the decoder state the marker walk (markers.cpp) and the entropy decoding
// (scan.cpp) share, and the output stage (rows.cpp).
#ifndef RIMORA_JPEG_DECODE_PARTS_H
#define RIMORA_JPEG_DECODE_PARTS_H

#include <cstdint>

#include "codec/codec.h"
#include "cpu.h"
#include "codec/jpeg/decode.h"
#include "codec/jpeg/huffman.h"
#include "membuf.h"

// Zigzag position to row-major position, with stb's 15 extra entries so
// that a corrupt run cannot index past the block.  Internal to each unit
// (an inline variable would be a global name of the static library).
constexpr uint8_t kJdecDezigzag[64 + 15] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33,
    40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36,
    29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54,
    47, 55, 62, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

// A resampler: one output row of a component from its nearer and farther
// source rows (w source samples, hs output samples each); returns the row,
// which may be in_near itself.  The signature and rules are stb's.
typedef uint8_t *(*jdec_resample_fn)(uint8_t *out, const uint8_t *in_near, const uint8_t *in_far,
                                     int w, int hs);

typedef void (*jdec_ycc_up_fn)(uint8_t *out, const uint8_t *y, const uint8_t *const cb[2],
                               const uint8_t *const cr[2], int w, int n);

// The kernels of one CPU path.  Each gives bit for bit what stb's x86-64
// build computes.
struct jdec_kernels {
  // The SSE2 integer IDCT of one dequantised block into 8 rows of 8 bytes.
  void (*idct)(uint8_t *out, int stride, const short *data);
  // The same for two blocks (AVX2: both at once).
  void (*idct2)(uint8_t *out0, int stride0, const short *data0, uint8_t *out1, int stride1,
                const short *data1);
  // YCbCr to RGBA (alpha 255) for n pixels.
  void (*ycc_rgba)(uint8_t *out, const uint8_t *y, const uint8_t *cb, const uint8_t *cr, int n);
  jdec_resample_fn v2, h2, hv2;
  // Components as they are to RGBA (alpha 255): RGB, or grey as r = g = b.
  void (*rgba)(uint8_t *out, const uint8_t *r, const uint8_t *g, const uint8_t *b, int n);
  // A progressive block's 64 coefficients in zigzag order (zz) times a
  // dequantisation table in the same order (dqz), as stb's 16-bit
  // products, into row-major order in out (16-byte aligned).  False, with
  // out untouched, when every AC product is zero.
  bool (*unzig)(short *out, const short *zz, const short *dqz);
  // hv2 (or h2) of both chroma components, each from its nearer and farther
  // row (cb[0], cb[1]; w samples), then YCbCr to RGBA for n pixels, in one
  // pass; null where the path runs the two steps.
  jdec_ycc_up_fn ycc_hv2, ycc_h2;
};
const jdec_kernels &jdec_kernels_for(cpu_path p);

// The plain kernels (idct.cpp, color.cpp) and the vector ones.
void jdec_idct_scalar(uint8_t *out, int stride, const short *data);
void jdec_idct_sse2(uint8_t *out, int stride, const short *data);
void jdec_idct2_scalar(uint8_t *out0, int stride0, const short *data0, uint8_t *out1, int stride1,
                       const short *data1);
void jdec_idct2_sse2(uint8_t *out0, int stride0, const short *data0, uint8_t *out1, int stride1,
                     const short *data1);
void jdec_idct2_avx2(uint8_t *out0, int stride0, const short *data0, uint8_t *out1, int stride1,
                     const short *data1);
void jdec_ycc_scalar(uint8_t *out, const uint8_t *y, const uint8_t *cb, const uint8_t *cr, int n);
void jdec_ycc_sse2(uint8_t *out, const uint8_t *y, const uint8_t *cb, const uint8_t *cr, int n);
void jdec_ycc_avx2(uint8_t *out, const uint8_t *y, const uint8_t *cb, const uint8_t *cr, int n);
uint8_t *jdec_v2_scalar(uint8_t *out, const uint8_t *n, const uint8_t *f, int w, int hs);
uint8_t *jdec_h2_scalar(uint8_t *out, const uint8_t *n, const uint8_t *f, int w, int hs);
uint8_t *jdec_hv2_scalar(uint8_t *out, const uint8_t *n, const uint8_t *f, int w, int hs);
uint8_t *jdec_v2_sse2(uint8_t *out, const uint8_t *n, const uint8_t *f, int w, int hs);
uint8_t *jdec_h2_sse2(uint8_t *out, const uint8_t *n, const uint8_t *f, int w, int hs);
uint8_t *jdec_hv2_sse2(uint8_t *out, const uint8_t *n, const uint8_t *f, int w, int hs);
uint8_t *jdec_v2_avx2(uint8_t *out, const uint8_t *n, const uint8_t *f, int w, int hs);
uint8_t *jdec_h2_avx2(uint8_t *out, const uint8_t *n, const uint8_t *f, int w, int hs);
uint8_t *jdec_hv2_avx2(uint8_t *out, const uint8_t *n, const uint8_t *f, int w, int hs);
void jdec_ycc_hv2_sse2(uint8_t *out, const uint8_t *y, const uint8_t *const cb[2],
                       const uint8_t *const cr[2], int w, int n);
void jdec_ycc_h2_sse2(uint8_t *out, const uint8_t *y, const uint8_t *const cb[2],
                      const uint8_t *const cr[2], int w, int n);
void jdec_ycc_hv2_avx2(uint8_t *out, const uint8_t *y, const uint8_t *const cb[2],
                       const uint8_t *const cr[2], int w, int n);
void jdec_ycc_h2_avx2(uint8_t *out, const uint8_t *y, const uint8_t *const cb[2],
                      const uint8_t *const cr[2], int w, int n);
void jdec_rgba_scalar(uint8_t *out, const uint8_t *r, const uint8_t *g, const uint8_t *b, int n);
void jdec_rgba_sse2(uint8_t *out, const uint8_t *r, const uint8_t *g, const uint8_t *b, int n);
void jdec_rgba_avx2(uint8_t *out, const uint8_t *r, const uint8_t *g, const uint8_t *b, int n);
bool jdec_unzig_scalar(short *out, const short *zz, const short *dqz);
bool jdec_unzig_sse2(short *out, const short *zz, const short *dqz);
bool jdec_unzig_avx2(short *out, const short *zz, const short *dqz);
uint8_t *jdec_generic(uint8_t *out, const uint8_t *n, const uint8_t *f, int w, int hs);

// One image component, as stb lays it out: its plane of w2 x h2 samples
// (whole interleaved MCUs) and, for progressive files, its coefficients.
struct jdec_comp {
  int id = 0, h = 0, v = 0, tq = 0, hd = 0, ha = 0, dc_pred = 0;
  int x = 0, y = 0, w2 = 0, h2 = 0;  // x, y: the samples the image uses
  uint8_t *data = nullptr;           // plane
  int row_mask = 0x7fffffff;         // a row's place in it: row & row_mask
                                     // (a ring of rows when the output
                                     // runs beside the scan)
  bool covered = false;              // a baseline scan has written every block
  short *coeff = nullptr;            // progressive: 64 per block, zero-filled,
  int coeff_w = 0;                   // in zigzag order, the DC term aside:
  short *dc = nullptr;               // one per block, zero-filled (each store
                                     // null until a scan writes it)
  int coeff_zeroed = 0;              // coeff's rows of blocks zero-filled so
                                     // far: all of them once a scan is done
  bool ac_scanned = false;           // an AC scan has written coefficients
};

// The output stage between rows (rows.cpp): stb's resampling state of
// each component and the RGBA image being written.
struct jdec_out {
  struct comp {
    jdec_resample_fn fn;
    const uint8_t *line0, *line1;
    int row1;  // line1's row in the plane
    int hs, vs, w_lores, ystep, ypos;
  } res[3];
  owned lines[3];    // a resampled row of each component
  owned out_mem;     // the image, when it is not in a target
  uint8_t *output = nullptr;
  size_t row_bytes = 0;
  int next = 0;      // the next row to write
  bool is_rgb = false;
  jdec_ycc_up_fn fused = nullptr;  // set where upsampling and colour are one pass
};

// The decoder state; the field names follow stb's so the two read side by
// side.  Buffers are owned by the driver.
struct jdec {
  // The file, read as stb's memory reader reads it: zeros past the end.
  const uint8_t *p, *end;
  size_t file_bytes = 0;
  jdec_huff huff_dc[4], huff_ac[4];
  bool dc_defined[4] = {}, ac_defined[4] = {};
  uint16_t dequant[4][64] = {};
  int img_x = 0, img_y = 0, img_n = 0;
  int h_max = 1, v_max = 1, mcu_x = 0, mcu_y = 0;
  jdec_comp comp[4];
  bool progressive = false;
  int spec_start = 0, spec_end = 0, succ_high = 0, succ_low = 0, eob_run = 0;
  int jfif = 0, app14 = -1, rgb = 0;
  int scan_n = 0, order[4] = {};
  int restart_interval = 0, todo = 0;
  int64_t units_done = 0;  // MCUs (or blocks) of the scan decoded
  int marker = 0xFF;       // a marker the entropy decoding ended on, 0xFF when none
  jdec_bits bits;
  const jdec_kernels *k = nullptr;
  bool bmi2 = false;  // the AVX2 path, with fast BMI2 and popcnt (cpu.h)
  // Set during a baseline scan that writes every component: its rows are
  // converted as soon as each row of MCUs is in the planes (in cache).
  jdec_out *out = nullptr;
};

// Decodes one scan's entropy-coded data from d->p, as stb's
// parse_entropy_coded_data does, and leaves the marker that ends it in
// d->marker with d->p after it.  False when the stream is not one this
// decoder takes (the caller then gives the file to stb).
bool jdec_scan(jdec *d);
// Progressive files: dequantises and transforms every block into the
// planes (rings of rows) a row of MCUs at a time, and writes the image's
// rows as they are complete (the output begun).
void jdec_finish_progressive(jdec *d, jdec_out *o);
// The output stage: the RGBA image from the planes, stb's resampling and
// colour conversion.  begin() makes room for the image (false when memory
// runs out); with a target that accepts the size the rows go there (*placed
// set).  rows() writes the rows whose source rows are in the planes: the
// first avail[k] rows of component k.  restart() goes back to the first
// row (a later scan changed the planes).  end() hands the image over (the
// target's first row when placed).
bool jdec_output_begin(const jdec *d, jdec_out *o, const decode_target *target, bool *placed);
void jdec_output_rows(const jdec *d, jdec_out *o, const int avail[3]);
void jdec_output_restart(const jdec *d, jdec_out *o);
bool jdec_is_rgb(const jdec *d);
uint8_t *jdec_output_end(jdec_out *o);

#endif
