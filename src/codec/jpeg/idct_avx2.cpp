// The JPEG decoder's inverse DCT with AVX2: two blocks at once through
// idct_kernels.h, one in each 128-bit half, each exactly stb's SSE2 IDCT.
// Also the progressive blocks' dequantisation and reordering from zigzag
// order, by byte shuffles.  Called only when the processor has AVX2.
#include <immintrin.h>

#include "codec/jpeg/decode_parts.h"
#include "codec/jpeg/idct_kernels.h"

namespace {

struct avx2 {
  using I = __m256i;
  static I set_pair(short x, short y) {
    return _mm256_setr_epi16(x, y, x, y, x, y, x, y, x, y, x, y, x, y, x, y);
  }
  static I add16(I a, I b) { return _mm256_add_epi16(a, b); }
  static I sub16(I a, I b) { return _mm256_sub_epi16(a, b); }
  static I add32(I a, I b) { return _mm256_add_epi32(a, b); }
  static I sub32(I a, I b) { return _mm256_sub_epi32(a, b); }
  static I srai32(I a, int n) { return _mm256_srai_epi32(a, n); }
  static I madd(I a, I b) { return _mm256_madd_epi16(a, b); }
  static I packs32(I a, I b) { return _mm256_packs_epi32(a, b); }
  static I packus16(I a, I b) { return _mm256_packus_epi16(a, b); }
  static I unpacklo16(I a, I b) { return _mm256_unpacklo_epi16(a, b); }
  static I unpackhi16(I a, I b) { return _mm256_unpackhi_epi16(a, b); }
  static I unpacklo8(I a, I b) { return _mm256_unpacklo_epi8(a, b); }
  static I unpackhi8(I a, I b) { return _mm256_unpackhi_epi8(a, b); }
  static I shuffle_4e(I a) { return _mm256_shuffle_epi32(a, 0x4e); }
};

// For each row-major row of 8 coefficients, the zigzag rows (of 8) that
// hold any of them, and for each a byte shuffle putting them in place
// (other bytes zero).
struct unzig_plan {
  int n = 0;
  struct step {
    int row, from;
    int8_t bytes[16];
  } steps[64] = {};
  constexpr unzig_plan() {
    int zig_at[64] = {};  // row-major position to zigzag position
    for (int z = 0; z < 64; ++z) zig_at[kJdecDezigzag[z]] = z;
    for (int row = 0; row < 8; ++row)
      for (int from = 0; from < 8; ++from) {
        step s{row, from, {}};
        bool used = false;
        for (int i = 0; i < 8; ++i) {
          const int z = zig_at[8 * row + i];
          const bool here = z / 8 == from;
          s.bytes[2 * i] = int8_t(here ? 2 * (z % 8) : -1);
          s.bytes[2 * i + 1] = int8_t(here ? 2 * (z % 8) + 1 : -1);
          used |= here;
        }
        if (used) steps[n++] = s;
      }
  }
};
constexpr unzig_plan kUnzig;

}  // namespace

bool jdec_unzig_avx2(short *out, const short *zz, const short *dqz) {
  __m128i q[8];
  __m128i any = _mm_setzero_si128();
  for (int r = 0; r < 8; ++r) {
    q[r] = _mm_mullo_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(zz + 8 * r)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i *>(dqz + 8 * r)));
    any = _mm_or_si128(any, r ? q[r] : _mm_srli_si128(q[r], 2));  // the DC product left out
  }
  if (_mm_testz_si128(any, any)) return false;
  __m128i o[8] = {};
#pragma GCC unroll 64
  for (int k = 0; k < kUnzig.n; ++k) {
    const auto &s = kUnzig.steps[k];
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s.bytes));
    o[s.row] = _mm_or_si128(o[s.row], _mm_shuffle_epi8(q[s.from], m));
  }
  for (int r = 0; r < 8; ++r) _mm_store_si128(reinterpret_cast<__m128i *>(out + 8 * r), o[r]);
  return true;
}

void jdec_idct2_avx2(uint8_t *out0, int stride0, const short *data0, uint8_t *out1, int stride1,
                     const short *data1) {
  __m256i r[8], o[8];
  for (int i = 0; i < 8; ++i)
    r[i] = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data0 + 8 * i))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(data1 + 8 * i)), 1);
  // Works in place on r, so the coefficients there are gone afterwards.
  idct<avx2>::run(r, o);
  for (int i = 0; i < 8; ++i) {
    // Writes eight bytes only, leaving pixels beside the block untouched.
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out0 + int64_t(i) * stride0),
                     _mm256_castsi256_si128(o[i]));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out1 + int64_t(i) * stride1),
                     _mm256_extracti128_si256(o[i], 1));
  }
}
