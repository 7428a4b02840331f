// The separable Gaussian blur of an RGBA layer.
//
// The arithmetic is fixed to the byte: weights in double precision rounded to
// single and normalised by their single-precision sum; a horizontal then a
// vertical pass, each summing weight x value in single precision, in tap order
// t = 0..2K, with a separate multiply and add (never fused); edge pixels
// repeated; +0.5, truncation and a clamp to 0..255 at the end.
//
// The tests' reference (blur_layer_scalar, testing/reference_blur.cpp) is that
// arithmetic written out plainly, with a full intermediate buffer.  This form
// computes the same sums in the same order for every value, but vectorised
// across pixels (each lane holds one channel of one pixel), and streams: each row is converted to floats once with its
// clamped edges, and the vertical pass, which makes four output rows at a
// time, reads a ring of 2K+4 horizontal rows instead of a whole intermediate
// image.  Pixels the caller will cover (the shadow's image) can be skipped.
#include <immintrin.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "blur.h"
#include "blur_kernels.h"
#include "cpu.h"
#include "messages.h"
#include "rimora_limits.h"

int blur_radius(int blur) { return blur < kMaxBlurRadius ? blur : kMaxBlurRadius; }

void blur_weights(float *w, int blur) {
  const int K = blur_radius(blur);
  const double b = blur;
  const double sigma = std::sqrt(0.5 * (b * b));
  double sum = 0;
  for (int i = -K; i <= K; ++i) {
    const double v = std::exp(-(double(i) * i) / (2 * sigma * sigma)) /
                     (2.5066282746310002 * sigma);
    w[i + K] = float(v);
    sum += v;
  }
  const float s = float(sum);
  for (int t = 0; t <= 2 * K; ++t) w[t] = w[t] / s;
}

static int clampi(int64_t v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : int(v); }

static unsigned char to_byte(float v) {
  const int i = int(v + 0.5f);
  return (unsigned char)(i < 0 ? 0 : i > 255 ? 255 : i);
}

static int no_memory() {
  fail(MSG_NO_BLUR_MEMORY);
  return 0;
}

// ---- The tap kernels ------------------------------------------------------------
//
// What they compute is in blur_kernels.h.  Each kernel takes the values from
// k up to len (a multiple of 4); the vector ones leave the last few values to
// a narrower one.

typedef void (*taps_fn)(const float *const *src, const float *w, int n, int64_t k, int64_t len,
                        float *out);
typedef void (*vtaps_fn)(const float *const *src, const float *wpad, int n, int64_t k,
                         int64_t len, float *const *out);

static void taps_scalar(const float *const *src, const float *w, int n, int64_t k, int64_t len,
                        float *out) {
  for (; k < len; ++k) {
    float acc = 0;
    for (int t = 0; t < n; ++t) acc = acc + w[t] * src[t][k];
    out[k] = acc;
  }
}

static void vtaps_scalar(const float *const *src, const float *wpad, int n, int64_t k,
                         int64_t len, float *const *out) {
  const float *w = wpad + (kRows - 1);
  for (int p = 0; p < kRows; ++p) taps_scalar(src + p, w, n, k, len, out[p]);
}

// SSE2 takes every multiple of 4 (blur_sse2.cpp), so it finishes what it
// starts; its vertical kernel leaves the last rows to the one-row kernel.
static void taps_sse2_all(const float *const *src, const float *w, int n, int64_t k,
                          int64_t len, float *out) {
  taps_sse2(src, w, n, k, len, out);
}

static void vtaps_sse2_all(const float *const *src, const float *wpad, int n, int64_t k,
                           int64_t len, float *const *out) {
  k = vtaps_sse2(src, wpad, n, k, len, out);
  const float *w = wpad + (kRows - 1);
  for (int p = 0; p < kRows; ++p) taps_sse2(src + p, w, n, k, len, out[p]);
}

static void taps_wide(const float *const *src, const float *w, int n, int64_t k, int64_t len,
                      float *out) {
  taps_sse2_all(src, w, n, taps_avx2(src, w, n, k, len, out), len, out);
}

static void vtaps_wide(const float *const *src, const float *wpad, int n, int64_t k,
                       int64_t len, float *const *out) {
  vtaps_sse2_all(src, wpad, n, vtaps_avx2(src, wpad, n, k, len, out), len, out);
}

// ---- Row conversions -------------------------------------------------------------
//
// Bytes to floats (exact), and sums to bytes: +0.5, truncation toward zero,
// then a clamp to 0..255 (the two saturating packs clamp exactly, since every
// truncated sum is an int32).

static void to_floats(float *out, const unsigned char *in, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = in[i];
}

static void to_bytes_scalar(unsigned char *out, const float *in, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = to_byte(in[i]);
}

static void to_bytes_sse2(unsigned char *out, const float *in, size_t count) {
  const __m128 half = _mm_set1_ps(0.5f);
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i a = _mm_cvttps_epi32(_mm_add_ps(_mm_loadu_ps(in + i), half));
    const __m128i b = _mm_cvttps_epi32(_mm_add_ps(_mm_loadu_ps(in + i + 4), half));
    const __m128i c = _mm_cvttps_epi32(_mm_add_ps(_mm_loadu_ps(in + i + 8), half));
    const __m128i d = _mm_cvttps_epi32(_mm_add_ps(_mm_loadu_ps(in + i + 12), half));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i),
                     _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
  }
  to_bytes_scalar(out + i, in + i, count - i);
}

// ---- The streaming blur ---------------------------------------------------------

namespace {

// The kernels of one CPU path.
struct kernels {
  taps_fn horizontal;
  vtaps_fn vertical;
  void (*to_bytes)(unsigned char *out, const float *in, size_t count);
};

kernels kernels_for(cpu_path p) {
  switch (p) {
    case CPU_AVX2: return {taps_wide, vtaps_wide, to_bytes_sse2};
    case CPU_SSE2: return {taps_sse2_all, vtaps_sse2_all, to_bytes_sse2};
    default: return {taps_scalar, vtaps_scalar, to_bytes_scalar};
  }
}

// The column ranges (in floats) of a row that are computed: the whole row,
// or the parts left and right of the rectangle the caller will cover.
struct column_spans {
  int count = 1;
  int64_t lo[2] = {0, 0}, hi[2] = {0, 0};
};

}  // namespace

int blur_layer_with(image *layer, int blur, cpu_path path, const rect *covered) {
  const int W = layer->width, H = layer->height, K = blur_radius(blur), n = 2 * K + 1;
  const int m = n + kRows - 1;  // sources of one batch of output rows
  const int ring_rows = H < m ? H : m;
  const size_t row_floats = size_t(W) * 4;
  owned kernel(std::calloc(size_t(n) + 2 * (kRows - 1), sizeof(float)));
  owned srcs(std::malloc(sizeof(float *) * m));
  owned padded(std::malloc(sizeof(float) * (size_t(W) + 2 * K) * 4));
  owned ring(mem_alloc(sizeof(float) * row_floats * ring_rows));
  owned sums(std::malloc(sizeof(float) * row_floats * kRows));
  if (!kernel.p || !srcs.p || !padded.p || !ring.p || !sums.p) return no_memory();

  float *wpad = static_cast<float *>(kernel.p);  // kRows - 1 zeros, n weights, zeros
  float *w = wpad + (kRows - 1);
  const float **src = static_cast<const float **>(srcs.p);
  float *pad = static_cast<float *>(padded.p);
  float *rows = static_cast<float *>(ring.p);
  float *acc[kRows];
  for (int p = 0; p < kRows; ++p) acc[p] = static_cast<float *>(sums.p) + row_floats * p;
  const kernels kern = kernels_for(path);
  blur_weights(w, blur);
  auto slot = [&](int r) { return rows + size_t(r % ring_rows) * row_floats; };

  // Output batches wholly inside the covered rows [a, c) skip the covered
  // columns; so do horizontal rows more than K away from every other batch,
  // since the vertical pass reads a column only from its own column.
  column_spans whole, sides;
  whole.hi[0] = int64_t(row_floats);
  int64_t a = H, c = H;  // no covered batch
  if (covered && covered->w > 0 && covered->h > 0) {
    a = (int64_t(covered->y) + kRows - 1) / kRows * kRows;
    c = int64_t(covered->y) + covered->h >= H ? H : (int64_t(covered->y) + covered->h) / kRows * kRows;
    sides.count = 2;
    sides.hi[0] = int64_t(covered->x) * 4;
    sides.lo[1] = (int64_t(covered->x) + covered->w) * 4;
    sides.hi[1] = int64_t(row_floats);
    if (a >= c) a = c = H;
  }
  auto out_spans = [&](int y) -> const column_spans & { return y >= a && y < c ? sides : whole; };
  auto in_spans = [&](int r) -> const column_spans & { return r >= a + K && r < c - K ? sides : whole; };

  // Horizontal pass of row r into its ring slot.  Row r of the layer is read
  // before the vertical pass overwrites it: output rows are written in
  // increasing order, and every row up to the last one written has been
  // through the horizontal pass first.
  auto horizontal = [&](int r) {
    const unsigned char *p = layer->pixels + int64_t(r) * W * 4;
    to_floats(pad + size_t(K) * 4, p, row_floats);
    for (int x = 0; x < K; ++x) {  // edge pixels repeated
      std::memcpy(pad + size_t(x) * 4, pad + size_t(K) * 4, 4 * sizeof(float));
      std::memcpy(pad + (size_t(K) + W + x) * 4, pad + (size_t(K) + W - 1) * 4, 4 * sizeof(float));
    }
    for (int t = 0; t < n; ++t) src[t] = pad + size_t(t) * 4;
    const column_spans &sp = in_spans(r);
    for (int i = 0; i < sp.count; ++i) kern.horizontal(src, w, n, sp.lo[i], sp.hi[i], slot(r));
  };

  int done = 0;  // horizontal rows computed so far
  for (int y = 0; y < H; y += kRows) {
    const int64_t last = int64_t(y) + kRows - 1 + K;  // the last source row this batch reads
    while (done <= last && done < H) horizontal(done++);
    for (int j = 0; j < m; ++j) src[j] = slot(clampi(int64_t(y) - K + j, 0, H - 1));
    const column_spans &sp = out_spans(y);
    for (int i = 0; i < sp.count; ++i) kern.vertical(src, wpad, n, sp.lo[i], sp.hi[i], acc);
    for (int p = 0; p < kRows && y + p < H; ++p) {
      unsigned char *out = layer->pixels + (int64_t(y) + p) * W * 4;
      for (int i = 0; i < sp.count; ++i)
        kern.to_bytes(out + sp.lo[i], acc[p] + sp.lo[i], size_t(sp.hi[i] - sp.lo[i]));
    }
  }
  return 1;
}

int blur_layer(image *layer, int blur, const rect *covered) {
  return blur_layer_with(layer, blur, cpu_in_use(), covered);
}
