// The PNG writer's row kernels for AVX2 (32 bytes a vector).  This unit alone
// is compiled with -mavx2; it is called only when the processor has AVX2.
#include <immintrin.h>

#include "codec/png/encode.h"
#include "codec/png/encode_kernels.h"

namespace {
// Maps the byte operations png_rows needs onto AVX2 intrinsics, so the shared row loops handle 32
// bytes a step. The two entry points below only choose the template instance; both return where
// the last whole vector ended, and the caller finishes the row from there.
struct avx2 {
  using type = __m256i;
  static constexpr int lanes = 32;
  static type zero() { return _mm256_setzero_si256(); }
  static type set1(int b) { return _mm256_set1_epi8(char(b)); }
  // Unaligned, since the kernels load from both z + i and z + i - 4, which cannot both be 32-byte
  // aligned.
  static type load(const unsigned char *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  }
  static void store(unsigned char *p, type v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
  }
  static type sub(type a, type b) { return _mm256_sub_epi8(a, b); }
  static type add_sat(type a, type b) { return _mm256_adds_epu8(a, b); }
  static type sub_sat(type a, type b) { return _mm256_subs_epu8(a, b); }
  static type avg(type a, type b) { return _mm256_avg_epu8(a, b); }
  static type eq(type a, type b) { return _mm256_cmpeq_epi8(a, b); }
  static type and_(type a, type b) { return _mm256_and_si256(a, b); }
  static type or_(type a, type b) { return _mm256_or_si256(a, b); }
  static type xor_(type a, type b) { return _mm256_xor_si256(a, b); }
  static type andnot(type a, type b) { return _mm256_andnot_si256(a, b); }
  static type sad(type a, type b) { return _mm256_sad_epu8(a, b); }
  static type add64(type a, type b) { return _mm256_add_epi64(a, b); }
  // Adds the upper two 64-bit lanes to the lower two, then those together: 1, 2, 3, 4 gives 4, 6,
  // then 10.
  static uint64_t sum64(type v) {
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return uint64_t(_mm_cvtsi128_si64(s)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
  }
};
}  // namespace

int64_t png_estimate_avx2(const unsigned char *z, const unsigned char *u, int64_t n,
                          uint64_t est[5]) {
  // A null u picks First = true, which uses zeros and never loads from u.
  return u ? png_rows<avx2>::estimate<false>(z, u, n, est)
           : png_rows<avx2>::estimate<true>(z, u, n, est);
}

int64_t png_filter_avx2(int type, const unsigned char *z, const unsigned char *u, int64_t from,
                        int64_t to, unsigned char *dst) {
  // With from = 4 and to = 90, vectors start at 4 and 36; the result is 68, leaving bytes 68 to
  // 89.
  return u ? png_rows<avx2>::filter<false>(type, z, u, from, to, dst)
           : png_rows<avx2>::filter<true>(type, z, u, from, to, dst);
}
