// Baseline JPEG writer from RGBA: 3 components, 4:2:0 subsampling up to
// quality 90 and none above, the standard Huffman tables, one scan.  Each
// pixel is flattened onto white on the way in; MCUs at the right and bottom
// edges repeat the last column and row.  The bytes equal those of the stb
// writer (kept in codec/stb.cpp as the reference): the same headers, the same
// single-precision colour conversion, subsampling, scaled DCT and
// quantisation, each value's arithmetic in the same order.
//
// The work runs by groups of 4 (SSE2) or 8 (AVX2) MCUs, one per vector lane
// (kernels.h); the Huffman coder then writes each MCU's blocks in order
// through a 64-bit bit buffer, finding the non-zero coefficients from a bit
// mask.
#include <emmintrin.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "codec/codec.h"
#include "codec/flatten.h"
#include "codec/jpeg/kernels.h"
#include "cpu.h"
#include "rimora_limits.h"

namespace {

// ---- Tables ------------------------------------------------------------------------

// Standard Huffman tables: the count of codes of each length 1..16, then the
// symbols in code order.
constexpr unsigned char kDcLumCounts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr unsigned char kDcLumValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr unsigned char kAcLumCounts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr unsigned char kAcLumValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr unsigned char kDcChromCounts[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr unsigned char kDcChromValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr unsigned char kAcChromCounts[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr unsigned char kAcChromValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// The code of each symbol (canonical: codes of each length counted up, one
// more bit per length); symbols the table does not list get an empty code.
struct huffman {
  uint16_t code[256] = {};
  uint8_t len[256] = {};
};
constexpr huffman make_huffman(const unsigned char *counts, const unsigned char *values) {
  huffman t;
  int code = 0, k = 0;
  for (int n = 1; n <= 16; ++n) {
    for (int i = 0; i < counts[n - 1]; ++i, ++k, ++code) {
      t.code[values[k]] = uint16_t(code);
      t.len[values[k]] = uint8_t(n);
    }
    code <<= 1;
  }
  return t;
}
constexpr huffman kDcLum = make_huffman(kDcLumCounts, kDcLumValues);
constexpr huffman kAcLum = make_huffman(kAcLumCounts, kAcLumValues);
constexpr huffman kDcChrom = make_huffman(kDcChromCounts, kDcChromValues);
constexpr huffman kAcChrom = make_huffman(kAcChromCounts, kAcChromValues);

// Base quantisation tables in natural order, and the scaled DCT's factors.
constexpr int kLumQuant[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int kChromQuant[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
constexpr float kScale[8] = {
    1.0f * 2.828427125f,         1.387039845f * 2.828427125f, 1.306562965f * 2.828427125f,
    1.175875602f * 2.828427125f, 1.0f * 2.828427125f,         0.785694958f * 2.828427125f,
    0.541196100f * 2.828427125f, 0.275899379f * 2.828427125f};

// ---- Output --------------------------------------------------------------------


// The entropy-coded data: bits appended at the bottom of a 64-bit buffer,
// 32 at a time written out big-endian, each 0xFF byte followed by a 0x00.
struct bit_writer {
  uint64_t acc = 0;
  int cnt = 0;  // bits in acc not yet written, at most 31 between calls
  unsigned char *p = nullptr;

  void byte(unsigned c) {
    *p++ = (unsigned char)c;
    if (c == 0xFF) *p++ = 0;
  }
  // n <= 32 bits, the value's bits above n clear.  The word is stored
  // whether or not 32 bits are ready, and p moves on only when they are (a
  // store not kept is overwritten by the next), so the only branch is the
  // rare one for a 0xFF byte.
  void put(uint32_t v, int n) {
    acc = (acc << n) | v;
    cnt += n;
    const int full = cnt >> 5;  // 1 when 32 bits or more are waiting (cnt < 64)
    cnt &= 31;
    const uint32_t w = uint32_t(acc >> cnt);
    const uint32_t inv = ~w;  // a zero byte of ~w is a 0xFF byte of w
    if (__builtin_expect(full & (((inv - 0x01010101u) & ~inv & 0x80808080u) != 0), 0)) {
      byte(w >> 24);
      byte((w >> 16) & 255);
      byte((w >> 8) & 255);
      byte(w & 255);
      return;
    }
    const uint32_t be = __builtin_bswap32(w);
    std::memcpy(p, &be, 4);
    p += full << 2;
  }
  // Seven 1 bits, then every whole byte; the bits of a last partial byte
  // are dropped.
  void finish() {
    put(0x7F, 7);
    while (cnt >= 8) {
      cnt -= 8;
      byte(unsigned(acc >> cnt) & 255);
    }
  }
};

// Bytes one block can take at most: 64 codes of up to 16 bits, each with up
// to 12 value bits, three zero-run codes and an end code, every byte stuffed.
constexpr size_t kBlockMax = 2 * (64 * 28 + 3 * 16 + 16) / 8 + 8;

inline int bit_length(uint32_t v) { return 32 - __builtin_clz(v); }

// A value's magnitude category and its bits (negative values as v - 1).
inline uint32_t value_bits(int v, int n) { return uint32_t(v - (v < 0)) & ((1u << n) - 1); }

// One block: the DC difference, then each non-zero AC coefficient with the
// run of zeros before it (runs of 16 as their own code), then the end code
// unless the last coefficient is non-zero.
inline void encode_block(bit_writer &bw, const int32_t *q, int stride, uint64_t nz, int *pred,
                         const huffman &dc, const huffman &ac) {
  const int diff = q[0] - *pred;
  *pred = q[0];
  if (diff == 0) {
    bw.put(dc.code[0], dc.len[0]);
  } else {
    const int n = bit_length(uint32_t(diff < 0 ? -diff : diff));
    bw.put((uint32_t(dc.code[n]) << n) | value_bits(diff, n), dc.len[n] + n);
  }
  uint64_t m = nz & ~uint64_t(1);
  if (!m) {
    bw.put(ac.code[0x00], ac.len[0x00]);
    return;
  }
  const bool ends_at_63 = (m >> 63) != 0;
  int next = 1;  // the position after the previous non-zero coefficient
  do {
    const int k = __builtin_ctzll(m);
    m &= m - 1;
    int run = k - next;
    next = k + 1;
    for (; run >= 16; run -= 16) bw.put(ac.code[0xF0], ac.len[0xF0]);
    const int v = q[k * stride];
    const int n = bit_length(uint32_t(v < 0 ? -v : v));
    const int sym = ((run << 4) + n) & 255;
    bw.put((uint32_t(ac.code[sym]) << n) | value_bits(v, n), ac.len[sym] + n);
  } while (m);
  if (!ends_at_63) bw.put(ac.code[0x00], ac.len[0x00]);
}

// The headers up to the scan data: JFIF, both quantisation tables, the frame,
// the four Huffman tables and the scan header.
void write_headers(membuf *out, int w, int h, bool subsample, const unsigned char *ytab,
                   const unsigned char *uvtab) {
  static const unsigned char head0[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I',
                                        'F',  0,    1,    1,    0, 0,    1,   0,   1,
                                        0,    0,    0xFF, 0xDB, 0, 0x84, 0};
  static const unsigned char head2[] = {0xFF, 0xDA, 0, 0xC, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 0x3F, 0};
  const unsigned char head1[] = {0xFF, 0xC0, 0, 0x11, 8, (unsigned char)(h >> 8),
                                 (unsigned char)h, (unsigned char)(w >> 8), (unsigned char)w, 3, 1,
                                 (unsigned char)(subsample ? 0x22 : 0x11), 0, 2, 0x11, 1, 3, 0x11,
                                 1, 0xFF, 0xC4, 0x01, 0xA2, 0};
  const unsigned char one = 1, ac_lum = 0x10, dc_chrom = 1, ac_chrom = 0x11;
  out->append(head0, sizeof head0);
  out->append(ytab, 64);
  out->append(&one, 1);
  out->append(uvtab, 64);
  out->append(head1, sizeof head1);
  out->append(kDcLumCounts, 16);
  out->append(kDcLumValues, sizeof kDcLumValues);
  out->append(&ac_lum, 1);
  out->append(kAcLumCounts, 16);
  out->append(kAcLumValues, sizeof kAcLumValues);
  out->append(&dc_chrom, 1);
  out->append(kDcChromCounts, 16);
  out->append(kDcChromValues, sizeof kDcChromValues);
  out->append(&ac_chrom, 1);
  out->append(kAcChromCounts, 16);
  out->append(kAcChromValues, sizeof kAcChromValues);
  out->append(head2, sizeof head2);
}

}  // namespace

int jpeg_encode(membuf *out, const unsigned char *rgba, int w, int h, int quality) {
  return jpeg_encode_with(out, rgba, w, h, quality, cpu_in_use());
}

int jpeg_encode_with(membuf *out, const unsigned char *rgba, int w, int h, int quality,
                     cpu_path path) {
  if (!rgba || w <= 0 || h <= 0 || out->failed) return 0;

  // Quality 0 means 90; up to 90 subsamples the colour 2x2.
  quality = quality ? quality : 90;
  const bool subsample = quality <= 90;
  quality = quality < 1 ? 1 : quality > 100 ? 100 : quality;
  quality = quality < 50 ? 5000 / quality : 200 - quality * 2;

  unsigned char ytab[64], uvtab[64];  // zigzag order, as written
  for (int i = 0; i < 64; ++i) {
    const int y = (kLumQuant[i] * quality + 50) / 100;
    const int uv = (kChromQuant[i] * quality + 50) / 100;
    ytab[kZigZag[i]] = (unsigned char)(y < 1 ? 1 : y > 255 ? 255 : y);
    uvtab[kZigZag[i]] = (unsigned char)(uv < 1 ? 1 : uv > 255 ? 255 : uv);
  }
  float factor_y[64], factor_uv[64];
  for (int row = 0, k = 0; row < 8; ++row)
    for (int col = 0; col < 8; ++col, ++k) {
      factor_y[k] = 1 / (ytab[kZigZag[k]] * kScale[row] * kScale[col]);
      factor_uv[k] = 1 / (uvtab[kZigZag[k]] * kScale[row] * kScale[col]);
    }

  write_headers(out, w, h, subsample, ytab, uvtab);

  const bool avx2 = path == CPU_AVX2;
  const int lanes = avx2 ? 8 : 4;
  void (*kernel)(const jpeg_group &) =
      subsample ? (avx2 ? jpeg_group_420_avx2 : jpeg_group_420_sse2)
                : (avx2 ? jpeg_group_444_avx2 : jpeg_group_444_sse2);
  const int side = subsample ? 16 : 8;  // MCU side in pixels
  const int blocks = subsample ? 6 : 3;
  const int group_w = lanes * side;
  const int mcus = (w + side - 1) / side;
  // Estimated output; the buffer grows if it is more.
  if (!out->reserve(size_t(w) * size_t(h) / 4 + 65536)) return 0;

  alignas(32) int32_t q[kJpegMaxBlocks * 64 * kJpegMaxLanes];
  uint64_t nz[kJpegMaxBlocks * kJpegMaxLanes];
  alignas(32) unsigned char tile[16 * 16 * kJpegMaxLanes * 4];  // a group at the right edge
  jpeg_group g;
  g.factor_y = factor_y;
  g.factor_uv = factor_uv;
  g.q = q;
  g.nz = nz;

  bit_writer bw;
  int pred[3] = {0, 0, 0};  // DC predictors of Y, U, V
  const size_t group_max = size_t(blocks) * lanes * kBlockMax;
  for (int y0 = 0; y0 < h; y0 += side) {
    const unsigned char *rows[16];
    for (int r = 0; r < side; ++r)
      rows[r] = rgba + int64_t(std::min(y0 + r, h - 1)) * w * 4;
    for (int m0 = 0; m0 < mcus; m0 += lanes) {
      const int x0 = m0 * side;
      if (x0 + group_w <= w) {
        for (int r = 0; r < side; ++r) g.rows[r] = rows[r] + int64_t(x0) * 4;
      } else {
        // Past the right edge each row repeats its last pixel.
        const int have = w - x0;
        for (int r = 0; r < side; ++r) {
          unsigned char *t = tile + r * group_w * 4;
          std::memcpy(t, rows[r] + int64_t(x0) * 4, size_t(have) * 4);
          for (int x = have; x < group_w; ++x) std::memcpy(t + x * 4, t + (have - 1) * 4, 4);
          g.rows[r] = t;
        }
      }
      kernel(g);

      bw.p = out->reserve(group_max + 16);
      if (!bw.p) return 0;
      const int n = std::min(lanes, mcus - m0);
      for (int m = 0; m < n; ++m)
        for (int b = 0; b < blocks; ++b) {
          const int comp = b < blocks - 2 ? 0 : b - (blocks - 3);
          encode_block(bw, q + b * 64 * lanes + m, lanes, nz[b * lanes + m], &pred[comp],
                       comp ? kDcChrom : kDcLum, comp ? kAcChrom : kAcLum);
        }
      out->len = size_t(bw.p - out->data);
    }
  }
  bw.p = out->reserve(16);
  if (!bw.p) return 0;
  bw.finish();
  *bw.p++ = 0xFF;
  *bw.p++ = 0xD9;
  out->len = size_t(bw.p - out->data);
  return 1;
}
