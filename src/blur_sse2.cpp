// The blur's tap kernels for SSE2 (four floats a vector), the baseline every
// x86-64 has.  No FMA: multiply and add stay separate.
#include <emmintrin.h>

#include "blur_kernels.h"

namespace {
struct sse {
  using type = __m128;
  static constexpr int lanes = 4;
  static type zero() { return _mm_setzero_ps(); }
  static type set1(float f) { return _mm_set1_ps(f); }
  static type load(const float *p) { return _mm_loadu_ps(p); }
  static void store(float *p, type v) { _mm_storeu_ps(p, v); }
  static type mul(type a, type b) { return _mm_mul_ps(a, b); }
  static type add(type a, type b) { return _mm_add_ps(a, b); }
};
}  // namespace

int64_t taps_sse2(const float *const *src, const float *w, int n, int64_t k, int64_t len,
                  float *out) {
  return taps_vec<sse>(src, w, n, k, len, out);
}

int64_t vtaps_sse2(const float *const *src, const float *wpad, int n, int64_t k, int64_t len,
                   float *const *out) {
  return vtaps_vec<sse>(src, wpad, n, k, len, out);
}
