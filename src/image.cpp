// Canvases: allocating them (zeroed, or for callers that write every pixel, not), filling them with an opaque colour, and
// copying an image into them.
#include "image.h"

#include <emmintrin.h>

#include <climits>
#include <cstring>

int alloc_canvas(image *canvas, int w, int h) {
  canvas->reset();
  canvas->width = w;
  canvas->height = h;
  canvas->channels = 4;
  const int64_t bytes = int64_t(w) * h * 4;
  canvas->pixels = static_cast<unsigned char *>(mem_calloc(size_t(bytes)));
  return canvas->pixels != nullptr;
}

int alloc_uncleared(image *canvas, int w, int h) {
  canvas->reset();
  canvas->width = w;
  canvas->height = h;
  canvas->channels = 4;
  canvas->pixels = static_cast<unsigned char *>(mem_alloc(size_t(int64_t(w) * h * 4)));
  return canvas->pixels != nullptr;
}

int new_canvas(image *canvas, int w, int h, msg_id oom) {
  if (alloc_canvas(canvas, w, h)) return 1;
  fail(oom, (long long)w, (long long)h);
  return 0;
}

// Canvases larger than this are filled with streaming stores, which skip the
// cache: a fill that cannot stay in cache then runs at the speed of memset.
constexpr int64_t kStreamFillBytes = int64_t(16) << 20;

namespace {

// n pixels of v from p: streaming stores for a run that cannot stay in cache.
void fill_run(unsigned char *p, int64_t n, uint32_t v) {
  int64_t i = 0;
  if (n * 4 > kStreamFillBytes) {
    for (; i < n && (reinterpret_cast<uintptr_t>(p + 4 * i) & 15); ++i) std::memcpy(p + 4 * i, &v, 4);
    const __m128i four = _mm_set1_epi32(int(v));
    for (; i + 4 <= n; i += 4) _mm_stream_si128(reinterpret_cast<__m128i *>(p + 4 * i), four);
    _mm_sfence();
  }
  for (; i < n; ++i) std::memcpy(p + 4 * i, &v, 4);
}

uint32_t opaque(int r, int g, int b) {
  const unsigned char px[4] = {(unsigned char)r, (unsigned char)g, (unsigned char)b, 255};
  uint32_t v;
  std::memcpy(&v, px, 4);
  return v;
}

}  // namespace

void fill_opaque(image *img, int r, int g, int b) {
  fill_run(img->pixels, int64_t(img->width) * img->height, opaque(r, g, b));
}

void fill_outside(image *img, int x, int y, int w, int h, int r, int g, int b) {
  const uint32_t v = opaque(r, g, b);
  const int64_t W = img->width;
  unsigned char *p = img->pixels;
  fill_run(p, W * y, v);  // the rows above
  const int64_t right = W - x - w;
  if (x > 0 || right > 0)
    for (int64_t row = y; row < int64_t(y) + h; ++row) {
      fill_run(p + row * W * 4, x, v);
      fill_run(p + (row * W + x + w) * 4, right, v);
    }
  fill_run(p + (int64_t(y) + h) * W * 4, W * (img->height - int64_t(y) - h), v);  // below
}

void padded_canvas(image *canvas, const image *src, int margin, int r, int g, int b) {
  const int64_t w = src->width + 2 * int64_t(margin);
  const int64_t h = src->height + 2 * int64_t(margin);
  canvas->reset();
  if (w > INT_MAX || h > INT_MAX) {  // callers refuse such margins first
    fail(MSG_NO_CANVAS_MEMORY, (long long)w, (long long)h);
    return;
  }
  if (new_canvas(canvas, int(w), int(h), MSG_NO_CANVAS_MEMORY)) fill_opaque(canvas, r, g, b);
}

void copy_into(image *dst, const image *src, int x, int y) {
  const size_t row = size_t(src->width) * 4;
  for (int i = 0; i < src->height; ++i) {
    const int64_t at = ((int64_t(y) + i) * dst->width + x) * 4;
    std::memcpy(dst->pixels + at, src->pixels + int64_t(i) * row, row);
  }
}
