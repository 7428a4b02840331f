// The blur's tap kernels for AVX2 (eight floats a vector).  This unit alone is
// compiled with -mavx2; it is called only when the processor has AVX2.  No
// FMA: the build never enables it, and multiply and add stay separate.
#include <immintrin.h>

#include "blur_kernels.h"

namespace {
struct avx {
  using type = __m256;
  static constexpr int lanes = 8;
  static type zero() { return _mm256_setzero_ps(); }
  static type set1(float f) { return _mm256_set1_ps(f); }
  static type load(const float *p) { return _mm256_loadu_ps(p); }
  static void store(float *p, type v) { _mm256_storeu_ps(p, v); }
  static type mul(type a, type b) { return _mm256_mul_ps(a, b); }
  static type add(type a, type b) { return _mm256_add_ps(a, b); }
};
}  // namespace

int64_t taps_avx2(const float *const *src, const float *w, int n, int64_t k, int64_t len,
                  float *out) {
  return taps_vec<avx>(src, w, n, k, len, out);
}

int64_t vtaps_avx2(const float *const *src, const float *wpad, int n, int64_t k, int64_t len,
                   float *const *out) {
  return vtaps_vec<avx>(src, wpad, n, k, len, out);
}
