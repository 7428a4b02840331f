// The stb reference writers: our private copy of stb_image_write (the PNG,
// JPEG and BMP encoders our own writers must equal byte for byte), compiled
// in this one unit with static linkage, and the allocation tracking that lets
// its PNG writer fail cleanly.  C++20 (testing/CMakeLists.txt): there the JPEG
// writer's left shifts of negative values are well defined.
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "membuf.h"
#include "testing.h"

// The PNG writer's growing buffers assume that realloc never fails: on a
// failure they write past the old block.  So every writer allocation is
// recorded in a list, and a failed one abandons the encode by a longjmp back
// to codec_png, which frees what the writer still held.  The writer's frames
// hold no other resources, so nothing else is lost.
namespace {
struct wblock {
  wblock *prev, *next;
};
static_assert(sizeof(wblock) == 16, "keeps the writer's blocks 16-byte aligned");
thread_local wblock *w_live = nullptr;
thread_local std::jmp_buf *w_bail = nullptr;

void w_link(wblock *b) {
  b->prev = nullptr;
  b->next = w_live;
  if (w_live) w_live->prev = b;
  w_live = b;
}
void w_unlink(wblock *b) {
  if (b->prev) b->prev->next = b->next;
  else w_live = b->next;
  if (b->next) b->next->prev = b->prev;
}
[[noreturn]] void w_fail() { std::longjmp(*w_bail, 1); }

void *w_malloc(size_t n) {
  wblock *b = static_cast<wblock *>(std::malloc(sizeof(wblock) + n));
  if (!b) w_fail();
  w_link(b);
  return b + 1;
}
void *w_realloc(void *p, size_t n) {
  if (!p) return w_malloc(n);
  wblock *b = static_cast<wblock *>(p) - 1;
  w_unlink(b);
  wblock *q = static_cast<wblock *>(std::realloc(b, sizeof(wblock) + n));
  if (!q) {
    w_link(b);
    w_fail();
  }
  w_link(q);
  return q + 1;
}
void w_free(void *p) {
  if (!p) return;
  wblock *b = static_cast<wblock *>(p) - 1;
  w_unlink(b);
  std::free(b);
}
}  // namespace

#define STBIW_MALLOC(sz) w_malloc(sz)
#define STBIW_REALLOC(p, newsz) w_realloc((p), (newsz))
#define STBIW_FREE(p) w_free(p)
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

unsigned char *codec_png(const unsigned char *rgba, int w, int h, int *len) {
  std::jmp_buf bail;
  w_bail = &bail;
  w_live = nullptr;
  unsigned char *png = nullptr;
  if (setjmp(bail) == 0) {
    png = stbi_write_png_to_mem(rgba, 0, w, h, 4, len);
  } else {  // an allocation failed inside the writer
    while (w_live) w_free(w_live + 1);
    png = nullptr;
  }
  w_bail = nullptr;
  return png;
}

void codec_png_free(unsigned char *png) { w_free(png); }

unsigned char *codec_zlib(const unsigned char *data, int len, int *out_len, int quality) {
  std::jmp_buf bail;
  w_bail = &bail;
  w_live = nullptr;
  unsigned char *z = nullptr;
  if (setjmp(bail) == 0) {
    z = stbi_zlib_compress(const_cast<unsigned char *>(data), len, out_len, quality);
  } else {  // an allocation failed inside the compressor
    while (w_live) w_free(w_live + 1);
    z = nullptr;
  }
  w_bail = nullptr;
  return z;
}

static void to_membuf(void *ctx, void *data, int size) {
  if (size > 0) static_cast<membuf *>(ctx)->append(data, size_t(size));
}

int codec_jpg(membuf *out, const unsigned char *rgb, int w, int h, int quality) {
  return stbi_write_jpg_to_func(to_membuf, out, w, h, 3, rgb, quality) && !out->failed;
}

int codec_bmp(membuf *out, const unsigned char *rgb, int w, int h) {
  return stbi_write_bmp_to_func(to_membuf, out, w, h, 3, rgb) && !out->failed;
}
