// The PNG writer's row kernels (32 bytes a vector) and compressor tag
// compares (eight slots a vector) for AVX2.  This unit alone is compiled with
// -mavx2; it is called only when the processor has AVX2.
#include <immintrin.h>

#include "codec/png/deflate_kernels.h"
#include "codec/png/png_encoder.h"
#include "codec/png/encode_kernels.h"

namespace {
// Fits the shared row and compressor templates to 32-byte AVX2 registers. png_rows takes its byte
// operations from avx2; deflate_fixed takes its bucket compares from masks_avx2, which turns
// sixteen 32-bit slots into a mask with slot i in bit i. The exported functions pass their
// arguments straight through and keep no state, so the window, the output and the sums all belong
// to the caller.
struct avx2 {
  using type = __m256i;
  static constexpr int lanes = 32;
  static type zero() { return _mm256_setzero_si256(); }
  static type set1(int b) { return _mm256_set1_epi8(char(b)); }
  static type load(const unsigned char *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  }
  static void store(unsigned char *p, type v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
  }
  static type sub(type a, type b) { return _mm256_sub_epi8(a, b); }
  static type add_sat(type a, type b) { return _mm256_adds_epu8(a, b); }
  // Stops at zero, so or_ of both orders gives the absolute difference: 3 and 5 give 0 and 2.
  static type sub_sat(type a, type b) { return _mm256_subs_epu8(a, b); }
  static type avg(type a, type b) { return _mm256_avg_epu8(a, b); }
  static type eq(type a, type b) { return _mm256_cmpeq_epi8(a, b); }
  static type and_(type a, type b) { return _mm256_and_si256(a, b); }
  static type or_(type a, type b) { return _mm256_or_si256(a, b); }
  static type xor_(type a, type b) { return _mm256_xor_si256(a, b); }
  static type andnot(type a, type b) { return _mm256_andnot_si256(a, b); }
  static type sad(type a, type b) { return _mm256_sad_epu8(a, b); }
  static type add64(type a, type b) { return _mm256_add_epi64(a, b); }
  // sad leaves four 64-bit sums, one for each eight bytes: the upper 128 bits are added to the
  // lower, then the two halves of that.
  static uint64_t sum64(type v) {
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return uint64_t(_mm_cvtsi128_si64(s)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
  }
};

// Eight 32-bit lane masks to eight bits.
inline unsigned lane_bits(__m256i e) {
  // Takes each lane's sign bit, lane 0 in bit 0; the bits above the eighth are zero, so a second
  // vector's mask can be or'ed in above.
  return unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(e)));
}

struct masks_avx2 {
  // k counts whole vectors, so k = 1 is slots 8 to 15; the load needs p on a 32-byte boundary.
  static __m256i load(const uint32_t *p, int k) {
    return _mm256_load_si256(reinterpret_cast<const __m256i *>(p) + k);
  }
  // *m5 is a subset of *m4: it keeps the slots whose word also has fifth's low byte on top. All
  // sixteen slots are compared, filled or not.
  static void tag_masks(const bucket &b, uint32_t cur, uint32_t fifth, unsigned *m4,
                        unsigned *m5) {
    const __m256i c = _mm256_set1_epi32(int(cur)), f = _mm256_set1_epi32(int(fifth << 24));
    const __m256i top = _mm256_set1_epi32(int(0xFF000000u));
    const __m256i e0 = _mm256_cmpeq_epi32(load(b.tag, 0), c);
    const __m256i e1 = _mm256_cmpeq_epi32(load(b.tag, 1), c);
    const __m256i f0 = _mm256_and_si256(e0, _mm256_cmpeq_epi32(_mm256_and_si256(load(b.word, 0), top), f));
    const __m256i f1 = _mm256_and_si256(e1, _mm256_cmpeq_epi32(_mm256_and_si256(load(b.word, 1), top), f));
    *m4 = lane_bits(e0) | lane_bits(e1) << 8;
    *m5 = lane_bits(f0) | lane_bits(f1) << 8;
  }
  static unsigned tag_mask3(const bucket &b, uint32_t cur) {
    const __m256i c = _mm256_set1_epi32(int(cur & 0xFFFFFF)), low3 = _mm256_set1_epi32(0xFFFFFF);
    const __m256i e0 = _mm256_cmpeq_epi32(_mm256_and_si256(load(b.tag, 0), low3), c);
    const __m256i e1 = _mm256_cmpeq_epi32(_mm256_and_si256(load(b.tag, 1), low3), c);
    return lane_bits(e0) | lane_bits(e1) << 8;
  }
  // The compare is a strict greater-than, hence reach + 1: with reach 10, distance 10 passes and
  // 11 does not. It is also signed, so reach + 1 must stay below 2^31.
  static unsigned in_reach(const bucket &b, uint32_t at, uint32_t reach) {
    const __m256i a = _mm256_set1_epi32(int(at)), pm = _mm256_set1_epi32(int(kPos));
    const __m256i r = _mm256_set1_epi32(int(reach + 1));
    const __m256i e0 = _mm256_cmpgt_epi32(r, _mm256_and_si256(_mm256_sub_epi32(a, load(b.word, 0)), pm));
    const __m256i e1 = _mm256_cmpgt_epi32(r, _mm256_and_si256(_mm256_sub_epi32(a, load(b.word, 1)), pm));
    return lane_bits(e0) | lane_bits(e1) << 8;
  }
};
}  // namespace

int64_t png_deflate_avx2(const png_window &win, const png_source &src, int64_t total,
                         unsigned char *ds, int64_t bound, uint32_t *adler) {
  return deflate_fixed<masks_avx2>(win, src, total, ds, bound, adler);
}

int64_t png_estimate_avx2(const unsigned char *z, const unsigned char *u, int64_t n,
                          uint64_t est[5]) {
  return u ? png_rows<avx2>::estimate<false>(z, u, n, est)
           : png_rows<avx2>::estimate<true>(z, u, n, est);
}

int64_t png_filter_avx2(int type, const unsigned char *z, const unsigned char *u, int64_t from,
                        int64_t to, unsigned char *dst) {
  return u ? png_rows<avx2>::filter<false>(type, z, u, from, to, dst)
           : png_rows<avx2>::filter<true>(type, z, u, from, to, dst);
}
