// The JPEG writer's kernels for AVX2: eight MCUs per group (compiled with
// -mavx2 and no FMA; chosen at run time by encode.cpp).
#include <immintrin.h>

#include <climits>

#include "codec/flatten.h"
#include "codec/jpeg/kernels.h"

namespace {

// Supplies the operations on eight 32-bit lanes that the group_420 and group_444 templates are
// built from; the two functions at the end instantiate them with this type. Its members are static
// and keep nothing between calls. Everything here compiles to AVX2 instructions, so a caller must
// know that the processor has them before it enters either function.
struct avx2 {
  using F = __m256;
  using I = __m256i;
  static constexpr int N = 8;
  static F set(float f) { return _mm256_set1_ps(f); }
  static F add(F a, F b) { return _mm256_add_ps(a, b); }
  static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F or_(F a, F b) { return _mm256_or_ps(a, b); }
  // Keeps bit 31 alone, so or_ can put the sign of v on a positive constant.
  static F sign(F v) { return _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(INT_MIN))); }
  static I trunc(F v) { return _mm256_cvttps_epi32(v); }
  static I and_i(I a, I b) { return _mm256_and_si256(a, b); }
  static I load(const unsigned char *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  }
  static bool opaque(I v) {
    const I alpha = _mm256_set1_epi32(int(0xFF000000u));
    // The byte mask has 32 bits, so only eight alphas of 255 make it -1.
    return _mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_and_si256(v, alpha), alpha)) == -1;
  }
  // Flattening is rare (only rows with a pixel not opaque) and shares its
  // one source with the other writers: each 128-bit half on its own.
  static I flatten(I px) {
    // The high half is the first argument, so pixels 4 to 7 stay in lanes 4 to 7.
    return _mm256_set_m128i(flatten4(_mm256_extracti128_si256(px, 1)),
                            flatten4(_mm256_castsi256_si128(px)));
  }
  static F channel(I p, int k) {
    return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srl_epi32(p, _mm_cvtsi32_si128(8 * k)),
                                               _mm256_set1_epi32(255)));
  }
  // In place: lane j of g[i] becomes lane i of the old g[j]. The unpacks work within 128-bit
  // halves, so u[0] holds columns 0 and 4 of rows 0 to 3; the last step joins it with u[4] for
  // rows 4 to 7.
  static void transpose(I *g) {
    I t[8], u[8];
    for (int i = 0; i < 4; ++i) {
      t[2 * i] = _mm256_unpacklo_epi32(g[2 * i], g[2 * i + 1]);
      t[2 * i + 1] = _mm256_unpackhi_epi32(g[2 * i], g[2 * i + 1]);
    }
    for (int i = 0; i < 2; ++i) {
      u[4 * i + 0] = _mm256_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
      u[4 * i + 1] = _mm256_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
      u[4 * i + 2] = _mm256_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
      u[4 * i + 3] = _mm256_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
    }
    for (int i = 0; i < 4; ++i) {
      g[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
      g[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
    }
  }
  // Bit m is set where lane m is not zero. With only lane 2 nonzero the compare gives 0xFB, and
  // the flip gives 4.
  static int nonzero(I t) {
    return _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(t, _mm256_setzero_si256()))) ^
           0xFF;
  }
  static void store_i(int32_t *p, I t) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), t);
  }
};

}  // namespace

void jpeg_group_420_avx2(const jpeg_group &g) { group_420<avx2>(g); }
void jpeg_group_444_avx2(const jpeg_group &g) { group_444<avx2>(g); }
