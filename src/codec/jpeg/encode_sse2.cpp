// The JPEG writer's kernels for SSE2: four MCUs per group (the baseline
// every x86-64 has; encode.cpp chooses the path at run time).
#include <emmintrin.h>

#include <climits>

#include "codec/flatten.h"
#include "codec/jpeg/kernels.h"

namespace {

// Supplies the same operations as the AVX2 type at four lanes, so one register holds exactly four
// RGBA pixels and the opaque and flatten steps are single calls to the four-pixel helpers. The two
// functions at the end instantiate the shared group templates with it. The q and nz arrays of a
// group are then laid out with four lanes per entry.
struct sse2 {
  using F = __m128;
  using I = __m128i;
  static constexpr int N = 4;
  static F set(float f) { return _mm_set1_ps(f); }
  static F add(F a, F b) { return _mm_add_ps(a, b); }
  static F sub(F a, F b) { return _mm_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm_mul_ps(a, b); }
  static F or_(F a, F b) { return _mm_or_ps(a, b); }
  static F sign(F v) { return _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(INT_MIN))); }
  static I trunc(F v) { return _mm_cvttps_epi32(v); }
  static I and_i(I a, I b) { return _mm_and_si128(a, b); }
  static I load(const unsigned char *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  }
  static bool opaque(I v) { return opaque4(v); }
  static I flatten(I px) { return flatten4(px); }
  // The shift count sits in a register, so k need not be a compile-time constant. Bytes 10 20 30
  // FF (hex) load as 0xFF302010, and k = 1 gives 32.0.
  static F channel(I p, int k) {
    return _mm_cvtepi32_ps(_mm_and_si128(_mm_srl_epi32(p, _mm_cvtsi32_si128(8 * k)),
                                         _mm_set1_epi32(255)));
  }
  static void transpose(I *g) {
    // All four rows are read into temporaries before g[0] is overwritten.
    const I t0 = _mm_unpacklo_epi32(g[0], g[1]), t1 = _mm_unpacklo_epi32(g[2], g[3]);
    const I t2 = _mm_unpackhi_epi32(g[0], g[1]), t3 = _mm_unpackhi_epi32(g[2], g[3]);
    g[0] = _mm_unpacklo_epi64(t0, t1);
    g[1] = _mm_unpackhi_epi64(t0, t1);
    g[2] = _mm_unpacklo_epi64(t2, t3);
    g[3] = _mm_unpackhi_epi64(t2, t3);
  }
  static int nonzero(I t) {
    // The compare marks the zero lanes, so the four bits are flipped to mark the others.
    return _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(t, _mm_setzero_si128()))) ^ 0xF;
  }
  static void store_i(int32_t *p, I t) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), t); }
};

}  // namespace

void jpeg_group_420_sse2(const jpeg_group &g) { group_420<sse2>(g); }
void jpeg_group_444_sse2(const jpeg_group &g) { group_444<sse2>(g); }
