// The JPEG decoder's inverse DCT with SSE2: stb's own vector IDCT (the form
// its x86-64 build runs on every block) through idct_kernels.h, one block
// at a time.  idct.cpp holds the same arithmetic one lane at a time.
#include <emmintrin.h>

#include "codec/jpeg/decode_parts.h"
#include "codec/jpeg/idct_kernels.h"

namespace {

struct sse2 {
  using I = __m128i;
  static I set_pair(short x, short y) { return _mm_setr_epi16(x, y, x, y, x, y, x, y); }
  static I add16(I a, I b) { return _mm_add_epi16(a, b); }
  static I sub16(I a, I b) { return _mm_sub_epi16(a, b); }
  static I add32(I a, I b) { return _mm_add_epi32(a, b); }
  static I sub32(I a, I b) { return _mm_sub_epi32(a, b); }
  static I srai32(I a, int n) { return _mm_srai_epi32(a, n); }
  static I madd(I a, I b) { return _mm_madd_epi16(a, b); }
  static I packs32(I a, I b) { return _mm_packs_epi32(a, b); }
  static I packus16(I a, I b) { return _mm_packus_epi16(a, b); }
  static I unpacklo16(I a, I b) { return _mm_unpacklo_epi16(a, b); }
  static I unpackhi16(I a, I b) { return _mm_unpackhi_epi16(a, b); }
  static I unpacklo8(I a, I b) { return _mm_unpacklo_epi8(a, b); }
  static I unpackhi8(I a, I b) { return _mm_unpackhi_epi8(a, b); }
  static I shuffle_4e(I a) { return _mm_shuffle_epi32(a, 0x4e); }
};

}  // namespace

void jdec_idct_sse2(uint8_t *out, int stride, const short *data) {
  __m128i r[8], o[8];
  for (int i = 0; i < 8; ++i)
    r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 8 * i));
  idct<sse2>::run(r, o);
  for (int i = 0; i < 8; ++i)
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + int64_t(i) * stride), o[i]);
}

void jdec_idct2_sse2(uint8_t *out0, int stride0, const short *data0, uint8_t *out1, int stride1,
                     const short *data1) {
  jdec_idct_sse2(out0, stride0, data0);
  jdec_idct_sse2(out1, stride1, data1);
}

bool jdec_unzig_sse2(short *out, const short *zz, const short *dqz) {
  alignas(16) short q[64];
  __m128i any = _mm_setzero_si128();
  for (int z = 0; z < 64; z += 8) {
    const __m128i v = _mm_mullo_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(zz + z)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i *>(dqz + z)));
    _mm_store_si128(reinterpret_cast<__m128i *>(q + z), v);
    any = _mm_or_si128(any, z ? v : _mm_srli_si128(v, 2));  // the DC product left out
  }
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF) return false;
#pragma GCC unroll 64
  for (int z = 0; z < 64; ++z) out[kJdecDezigzag[z]] = q[z];  // fixed moves, unrolled
  return true;
}
