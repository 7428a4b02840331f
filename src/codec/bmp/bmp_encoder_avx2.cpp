// The BMP writer's rows with AVX2: eight pixels at a time, R and B swapped
// and the alpha bytes dropped by one byte shuffle per 128-bit half.
#include <immintrin.h>

#include "codec/bmp/bmp.h"
#include "codec/flatten.h"

int bgr_row_avx2(unsigned char *d, const unsigned char *s, int w) {
  // Within each half: B, G, R of its four pixels, then four zero bytes.
  const __m256i pick = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i alpha = _mm256_set1_epi32(int(0xFF000000u));
  int i = 0;
  for (; i + 8 <= w; i += 8) {
    __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + 4 * int64_t(i)));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_and_si256(px, alpha), alpha)) != -1)
      px = _mm256_set_m128i(flatten4(_mm256_extracti128_si256(px, 1)),
                            flatten4(_mm256_castsi256_si128(px)));
    const __m256i out = _mm256_shuffle_epi8(px, pick);
    unsigned char *o = d + 3 * int64_t(i);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm256_castsi256_si128(out));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 12), _mm256_extracti128_si256(out, 1));
  }
  return i;
}
