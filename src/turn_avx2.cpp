// The turn's AVX2 kernel: 8 x 8 blocks of 32-bit pixels transposed in
// registers (turn_kernels.h).
#include <immintrin.h>

#include "turn_kernels.h"

namespace {

// Stores eight pixels; streaming, as two 16-byte halves (the rows need only
// be 16-byte aligned), where asked.
template <bool Stream>
inline void put8(uint32_t *d, __m256i v) {
  if (Stream) {
    _mm_stream_si128(reinterpret_cast<__m128i *>(d), _mm256_castsi256_si128(v));
    _mm_stream_si128(reinterpret_cast<__m128i *>(d + 4), _mm256_extracti128_si256(v, 1));
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(d), v);
  }
}

// The 8 x 8 block of upright pixels at (x, y): the eight stored rows of
// upright columns x..x+7, each eight pixels of upright rows y..y+7, transposed.
template <bool Stream>
inline void block8(const transpose_walk &t, int x, int y, uint32_t *d, int64_t dw) {
  const __m256i back = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  __m256i v[8];
  for (int i = 0; i < 8; ++i) {
    const uint32_t *s = t.cs > 0 ? t.at(x + i, y) : t.at(x + i, y + 7);
    v[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s));
    if (t.cs < 0) v[i] = _mm256_permutevar8x32_epi32(v[i], back);
  }
  __m256i a[8], b[8];
  for (int i = 0; i < 8; i += 2) {
    a[i] = _mm256_unpacklo_epi32(v[i], v[i + 1]);
    a[i + 1] = _mm256_unpackhi_epi32(v[i], v[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    b[i] = _mm256_unpacklo_epi64(a[i], a[i + 2]);
    b[i + 1] = _mm256_unpackhi_epi64(a[i], a[i + 2]);
    b[i + 2] = _mm256_unpacklo_epi64(a[i + 1], a[i + 3]);
    b[i + 3] = _mm256_unpackhi_epi64(a[i + 1], a[i + 3]);
  }
  // b[k] holds rows k (low lane) and k + 4 (high lane) of columns 0..3 for
  // k < 4, and of columns 4..7 for k >= 4.
  for (int k = 0; k < 4; ++k) {
    put8<Stream>(d + k * dw, _mm256_permute2x128_si256(b[k], b[k + 4], 0x20));
    put8<Stream>(d + (k + 4) * dw, _mm256_permute2x128_si256(b[k], b[k + 4], 0x31));
  }
}

}  // namespace

void transpose_avx2(const transpose_walk &t, int uw, int uh, uint32_t *to, int64_t dw, bool stream) {
  if (stream) {
    walk_tiles<8>(t, uw, uh, to, dw, [&](int x, int y, uint32_t *d) { block8<true>(t, x, y, d, dw); });
    _mm_sfence();
  } else {
    walk_tiles<8>(t, uw, uh, to, dw, [&](int x, int y, uint32_t *d) { block8<false>(t, x, y, d, dw); });
  }
}
