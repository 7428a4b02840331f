// 24-bit BMP writer from RGBA: a 54-byte header, then the rows from the
// bottom up, each pixel as B, G, R flattened onto white, each row padded with
// zeros to a multiple of 4 bytes.  The file is sized exactly up front and
// written in one pass, so it runs at about the speed of a memory copy.
#include <emmintrin.h>

#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "codec/bmp/bmp.h"
#include "codec/codec.h"
#include "codec/flatten.h"
#include "cpu.h"
#include "rimora_limits.h"

namespace {

// Swaps the R and B bytes of four pixels.
inline __m128i swap_rb(__m128i px) {
  const __m128i rb = _mm_set1_epi32(0x00FF00FF);
  const __m128i g_a = _mm_andnot_si128(rb, px);
  const __m128i r_b = _mm_and_si128(rb, px);
  return _mm_or_si128(g_a, _mm_shufflehi_epi16(_mm_shufflelo_epi16(r_b, 0xB1), 0xB1));
}

// One row of w pixels as B, G, R.  Each group of four is stored as four
// 4-byte words 3 bytes apart (and each AVX2 group of eight as two 16-byte
// stores 12 bytes apart), so it writes up to 4 bytes past the row's pixels:
// those are the row's padding or the next row, both written afterwards, or
// the slack the caller keeps past the end of the file.
void bgr_row(unsigned char *d, const unsigned char *s, int w, bool avx2) {
  int i = avx2 ? bgr_row_avx2(d, s, w) : 0;
  for (; i + 4 <= w; i += 4) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 4 * int64_t(i)));
    __m128i out = swap_rb(opaque4(px) ? px : flatten4(px));
    unsigned char *o = d + 3 * int64_t(i);
    for (int k = 0; k < 4; ++k) {
      const uint32_t v = uint32_t(_mm_cvtsi128_si32(out));
      std::memcpy(o + 3 * k, &v, 4);
      out = _mm_srli_si128(out, 4);
    }
  }
  for (; i < w; ++i) flatten1(d + 3 * int64_t(i), s + 4 * int64_t(i), 2);
}

}  // namespace

int bmp_encode(membuf *out, const unsigned char *rgba, int w, int h) {
  static const cpu_path best = cpu_best();
  return bmp_encode_with(out, rgba, w, h, best);
}

int bmp_encode_with(membuf *out, const unsigned char *rgba, int w, int h, cpu_path path) {
  const bool avx2 = path == CPU_AVX2;
  if (w < 0 || h < 0) return 0;
  const int pad = (-w * 3) & 3;
  const int64_t row = int64_t(w) * 3 + pad;
  const int64_t size = 54 + row * h;
  constexpr int64_t kSlack = 4;  // the last group's spilled bytes
  unsigned char *p = out->reserve(size_t(size + kSlack));
  if (!p) return 0;
  // File header, then the 40-byte information header: no compression, no
  // palette, resolution and colour counts zero.
  std::memset(p, 0, 54);
  p[0] = 'B';
  p[1] = 'M';
  put_le32(p + 2, uint32_t(size));
  put_le32(p + 10, 54);
  put_le32(p + 14, 40);
  put_le32(p + 18, uint32_t(w));
  put_le32(p + 22, uint32_t(h));
  put_le16(p + 26, 1);
  put_le16(p + 28, 24);
  unsigned char *d = p + 54;
  for (int64_t y = h - 1; y >= 0; --y, d += row) {
    bgr_row(d, rgba + y * w * 4, w, avx2);
    for (int k = 0; k < pad; ++k) d[3 * int64_t(w) + k] = 0;
  }
  out->commit(size_t(size));
  return 1;
}
