// The blur's tap kernels, written once over a vector type V and compiled once
// per instruction set (blur_sse2.cpp for SSE2, blur_avx2.cpp for AVX2).
//
// taps:  out[i] = sum over t of w[t] * src[t][i], for i from k up to len, the
//        sum started at 0 and taken in order t = 0..n-1.  Both passes are
//        this: the horizontal one with src[t] = the padded row shifted by t
//        pixels, the vertical one with src[t] = the horizontal row of row
//        y - K + t (clamped).
// vtaps: kRows output rows at once, so that each value loaded serves kRows
//        sums.  Output row p takes w[t] * src[t + p] for t = 0..n-1.  It runs
//        over all n + kRows - 1 sources for every row, with the weights
//        padded by kRows - 1 zeros at each end (wpad): a zero weight adds +0
//        to a sum that is +0 or positive, which leaves it exactly as it was,
//        so each row's sum is still its own n products in tap order.
//
// Each lane holds one channel of one pixel; every product is rounded before
// it is added (separate multiply and add).  Both return the index where they
// stopped: the caller finishes the last few values with a narrower kernel.
//
// V provides: type, lanes, zero(), set1(f), load(p), store(p, v), mul, add.
// Everything here has internal linkage, so each unit keeps its own copy built
// for its own instruction set.
#ifndef RIMORA_BLUR_KERNELS_H
#define RIMORA_BLUR_KERNELS_H

#include <cstdint>

namespace {

constexpr int kRows = 4;

template <class V>
inline int64_t taps_vec(const float *const *src, const float *w, int n, int64_t k, int64_t len,
                        float *out) {
  constexpr int L = V::lanes, A = 8;  // eight independent sums in flight
  for (; k + A * L <= len; k += A * L) {
    typename V::type a[A];
    for (auto &x : a) x = V::zero();
    for (int t = 0; t < n; ++t) {
      const float *s = src[t] + k;
      const typename V::type wt = V::set1(w[t]);
      for (int i = 0; i < A; ++i) a[i] = V::add(a[i], V::mul(wt, V::load(s + L * i)));
    }
    for (int i = 0; i < A; ++i) V::store(out + k + L * i, a[i]);
  }
  for (; k + L <= len; k += L) {
    typename V::type a = V::zero();
    for (int t = 0; t < n; ++t) a = V::add(a, V::mul(V::set1(w[t]), V::load(src[t] + k)));
    V::store(out + k, a);
  }
  return k;
}

template <class V>
inline int64_t vtaps_vec(const float *const *src, const float *wpad, int n, int64_t k,
                         int64_t len, float *const *out) {
  constexpr int L = V::lanes, C = 2;  // C vectors of each of the kRows rows
  const int m = n + kRows - 1;
  for (; k + C * L <= len; k += C * L) {
    typename V::type a[kRows][C];
    for (auto &row : a)
      for (auto &x : row) x = V::zero();
    for (int j = 0; j < m; ++j) {
      const float *s = src[j] + k;
      typename V::type v[C];
      for (int c = 0; c < C; ++c) v[c] = V::load(s + L * c);
      for (int p = 0; p < kRows; ++p) {
        const typename V::type wp = V::set1(wpad[j + kRows - 1 - p]);
        for (int c = 0; c < C; ++c) a[p][c] = V::add(a[p][c], V::mul(wp, v[c]));
      }
    }
    for (int p = 0; p < kRows; ++p)
      for (int c = 0; c < C; ++c) V::store(out[p] + k + L * c, a[p][c]);
  }
  return k;
}

}  // namespace

// The tap kernels for SSE2 (blur_sse2.cpp) and AVX2 (blur_avx2.cpp); each
// returns where it stopped.
int64_t taps_sse2(const float *const *src, const float *w, int n, int64_t k, int64_t len,
                  float *out);
int64_t vtaps_sse2(const float *const *src, const float *wpad, int n, int64_t k, int64_t len,
                   float *const *out);
int64_t taps_avx2(const float *const *src, const float *w, int n, int64_t k, int64_t len,
                  float *out);
int64_t vtaps_avx2(const float *const *src, const float *wpad, int n, int64_t k, int64_t len,
                   float *const *out);

#endif
