// Turning decoded pixels upright by an EXIF orientation, written straight
// into a larger canvas at the image's place.  Mirrors and half turns are row
// copies; the quarter turns and transposes move blocks of 32-bit pixels
// through registers, tile by tile: 4 x 4 blocks here with SSE2 (also the
// scalar path's), 8 x 8 with AVX2 (turn_avx2.cpp).
#include "turn.h"

#include "turn_kernels.h"

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace {

// Turned images larger than this are written with streaming stores.
constexpr int64_t kStreamBytes = int64_t(16) << 20;

// Reverses the order of four pixels.
inline __m128i reversed(__m128i v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3)); }

// One stored row into one canvas row, reversed where mirrored.
void copy_row(const uint32_t *s, uint32_t *d, int w, bool mirror) {
  if (!mirror) {
    std::memcpy(d, s, size_t(w) * 4);
    return;
  }
  int x = 0;
  for (; x + 4 <= w; x += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + w - 4 - x));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x), reversed(v));
  }
  for (; x < w; ++x) d[x] = s[w - 1 - x];
}

// Stores four pixels; a streaming store (no read of the line first, and
// the canvas, too large to stay in cache, is not pulled into it) where the
// row is 16-byte aligned.
template <bool Stream>
inline void put4(uint32_t *d, __m128i v) {
  if (Stream) _mm_stream_si128(reinterpret_cast<__m128i *>(d), v);
  else _mm_storeu_si128(reinterpret_cast<__m128i *>(d), v);
}

// The 4 x 4 block of upright pixels at (x, y): the four stored rows of upright
// columns x..x+3, each four pixels of upright rows y..y+3, transposed.
template <bool Stream>
inline void block4(const transpose_walk &t, int x, int y, uint32_t *d, int64_t dw) {
  __m128i v[4];
  for (int i = 0; i < 4; ++i) {
    const uint32_t *s = t.cs > 0 ? t.at(x + i, y) : t.at(x + i, y + 3);
    v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
    if (t.cs < 0) v[i] = reversed(v[i]);
  }
  const __m128i a = _mm_unpacklo_epi32(v[0], v[1]), b = _mm_unpacklo_epi32(v[2], v[3]);
  const __m128i c = _mm_unpackhi_epi32(v[0], v[1]), e = _mm_unpackhi_epi32(v[2], v[3]);
  put4<Stream>(d, _mm_unpacklo_epi64(a, b));
  put4<Stream>(d + dw, _mm_unpackhi_epi64(a, b));
  put4<Stream>(d + 2 * dw, _mm_unpacklo_epi64(c, e));
  put4<Stream>(d + 3 * dw, _mm_unpackhi_epi64(c, e));
}

}  // namespace

void transpose_sse2(const transpose_walk &t, int uw, int uh, uint32_t *to, int64_t dw, bool stream) {
  if (stream) {
    walk_tiles<4>(t, uw, uh, to, dw, [&](int x, int y, uint32_t *d) { block4<true>(t, x, y, d, dw); });
    _mm_sfence();
  } else {
    walk_tiles<4>(t, uw, uh, to, dw, [&](int x, int y, uint32_t *d) { block4<false>(t, x, y, d, dw); });
  }
}

bool orientation_turns(int o) { return o >= 2 && o <= 8; }

void upright_size(int o, int w, int h, int *uw, int *uh) {
  const bool transposed = o >= 5 && o <= 8;
  *uw = transposed ? h : w;
  *uh = transposed ? w : h;
}

void turn_into(const image &stored, int o, image *canvas, int x, int y, cpu_path path) {
  const int w = stored.width, h = stored.height;
  int uw, uh;
  upright_size(o, w, h, &uw, &uh);
  const uint32_t *src = reinterpret_cast<const uint32_t *>(stored.pixels);
  const int64_t dw = canvas->width;
  uint32_t *to = reinterpret_cast<uint32_t *>(canvas->pixels) + int64_t(y) * dw + x;
  if (o < 5) {  // 1 as stored, 2 mirrored, 3 half turned, 4 upside down
    const bool mirror = o == 2 || o == 3, flip = o == 3 || o == 4;
    for (int r = 0; r < h; ++r)
      copy_row(src + int64_t(flip ? h - 1 - r : r) * w, to + int64_t(r) * dw, w, mirror);
    return;
  }
  // The upright (x, y) shows stored (column sx, row sy):
  //   5 transposed (y, x); 6 clockwise (y, h-1-x); 7 transversed (w-1-y, h-1-x);
  //   8 anticlockwise (w-1-y, x).
  const bool rows_up = o == 6 || o == 7, cols_back = o == 7 || o == 8;
  const transpose_walk t = {src, w, rows_up ? h - 1 : 0, rows_up ? -1 : 1, cols_back ? w - 1 : 0,
                            cols_back ? -1 : 1};
  // Streaming stores for a large image whose rows' blocks are 16-byte aligned.
  const bool stream = int64_t(uw) * uh * 4 > kStreamBytes &&
                      (reinterpret_cast<uintptr_t>(to) & 15) == 0 && dw % 4 == 0;
  if (path == CPU_AVX2) transpose_avx2(t, uw, uh, to, dw, stream);
  else transpose_sse2(t, uw, uh, to, dw, stream);
}
