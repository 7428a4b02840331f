// The PNG writer's row kernels (16 bytes a vector) and compressor tag
// compares (four slots a vector) for SSE2, the baseline every x86-64 has.
#include <emmintrin.h>

#include "codec/png/deflate_kernels.h"
#include "codec/png/png_encoder.h"
#include "codec/png/encode_kernels.h"

namespace {

// Fits the same templates to 16-byte SSE2 registers: png_rows works through sse2, deflate_fixed
// through masks_sse2. A bucket's sixteen slots fill four registers here, and pack_mask joins their
// compares into one mask with slot i in bit i. The exported functions only forward their arguments
// and hold no state between calls.
struct sse2 {
  using type = __m128i;
  static constexpr int lanes = 16;
  static type zero() { return _mm_setzero_si128(); }
  static type set1(int b) { return _mm_set1_epi8(char(b)); }
  static type load(const unsigned char *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  }
  static void store(unsigned char *p, type v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
  }
  static type sub(type a, type b) { return _mm_sub_epi8(a, b); }
  static type add_sat(type a, type b) { return _mm_adds_epu8(a, b); }
  static type sub_sat(type a, type b) { return _mm_subs_epu8(a, b); }
  // Rounds up, (a + b + 1) >> 1, while PNG's Avg filter rounds down: 1 and 2 give 2 here, 1 there.
  static type avg(type a, type b) { return _mm_avg_epu8(a, b); }
  static type eq(type a, type b) { return _mm_cmpeq_epi8(a, b); }
  static type and_(type a, type b) { return _mm_and_si128(a, b); }
  static type or_(type a, type b) { return _mm_or_si128(a, b); }
  static type xor_(type a, type b) { return _mm_xor_si128(a, b); }
  // The complement falls on the first operand, (~a) & b, so the order of the arguments matters.
  static type andnot(type a, type b) { return _mm_andnot_si128(a, b); }
  static type sad(type a, type b) { return _mm_sad_epu8(a, b); }
  static type add64(type a, type b) { return _mm_add_epi64(a, b); }
  static uint64_t sum64(type v) {
    return uint64_t(_mm_cvtsi128_si64(v)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
  }
};

// The inputs must be compare results, all ones or all zeros in each 32-bit lane: signed saturation
// keeps -1 and 0 as they are while narrowing to 16 and then 8 bits. Lane order is kept, so lane 1
// of c ends in bit 9.
inline unsigned pack_mask(__m128i a, __m128i b, __m128i c, __m128i d) {
  return unsigned(
      _mm_movemask_epi8(_mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d))));
}

struct masks_sse2 {
  static __m128i load(const uint32_t *p, int k) {
    return _mm_load_si128(reinterpret_cast<const __m128i *>(p) + k);
  }
  static void tag_masks(const bucket &b, uint32_t cur, uint32_t fifth, unsigned *m4,
                        unsigned *m5) {
    // The shift drops all but fifth's low byte: 0x41 becomes 0x41000000, which matches a word of
    // 0x41000123 once top has masked it.
    const __m128i c = _mm_set1_epi32(int(cur)), f = _mm_set1_epi32(int(fifth << 24));
    const __m128i top = _mm_set1_epi32(int(0xFF000000u));
    __m128i e4[4], e5[4];
    for (int k = 0; k < 4; ++k) {
      e4[k] = _mm_cmpeq_epi32(load(b.tag, k), c);
      e5[k] = _mm_and_si128(e4[k], _mm_cmpeq_epi32(_mm_and_si128(load(b.word, k), top), f));
    }
    *m4 = pack_mask(e4[0], e4[1], e4[2], e4[3]);
    *m5 = pack_mask(e5[0], e5[1], e5[2], e5[3]);
  }
  static unsigned tag_mask3(const bucket &b, uint32_t cur) {
    // The fourth byte is cleared in cur as well as in the tags; left in cur, it would make every
    // compare fail unless it was zero.
    const __m128i c = _mm_set1_epi32(int(cur & 0xFFFFFF)), low3 = _mm_set1_epi32(0xFFFFFF);
    __m128i e[4];
    for (int k = 0; k < 4; ++k) e[k] = _mm_cmpeq_epi32(_mm_and_si128(load(b.tag, k), low3), c);
    return pack_mask(e[0], e[1], e[2], e[3]);
  }
  static unsigned in_reach(const bucket &b, uint32_t at, uint32_t reach) {
    // Subtracting before masking with kPos lets the difference wrap below zero without becoming a
    // negative lane that would pass the signed compare.
    const __m128i a = _mm_set1_epi32(int(at)), pm = _mm_set1_epi32(int(kPos));
    const __m128i r = _mm_set1_epi32(int(reach + 1));
    __m128i e[4];
    for (int k = 0; k < 4; ++k)
      e[k] = _mm_cmpgt_epi32(r, _mm_and_si128(_mm_sub_epi32(a, load(b.word, k)), pm));
    return pack_mask(e[0], e[1], e[2], e[3]);
  }
};

}  // namespace

int64_t png_deflate_sse2(const png_window &win, const png_source &src, int64_t total,
                         unsigned char *ds, int64_t bound, uint32_t *adler) {
  return deflate_fixed<masks_sse2>(win, src, total, ds, bound, adler);
}

int64_t png_estimate_sse2(const unsigned char *z, const unsigned char *u, int64_t n,
                          uint64_t est[5]) {
  // A null u selects the form compiled for the first row.
  return u ? png_rows<sse2>::estimate<false>(z, u, n, est)
           : png_rows<sse2>::estimate<true>(z, u, n, est);
}
int64_t png_filter_sse2(int type, const unsigned char *z, const unsigned char *u, int64_t from,
                        int64_t to, unsigned char *dst) {
  return u ? png_rows<sse2>::filter<false>(type, z, u, from, to, dst)
           : png_rows<sse2>::filter<true>(type, z, u, from, to, dst);
}
