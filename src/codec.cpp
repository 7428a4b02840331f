// The codec boundary: our private copies of the stb_image decoder and the
// stb_image_write encoders, compiled into this one unit with static linkage
// so that no host program can interpose them or change their global settings.
// Everything else in the library reaches the codecs only through the
// functions at the bottom of this file.
#include <cstdlib>
#include <cstring>

#include "internal.h"

// The decoder allocates zero-filled memory: a truncated or corrupt file then
// yields zero bytes where the decoder wrote nothing, never stale heap bytes
// that would end up in an output file.
static void *zero_realloc(void *p, size_t old_size, size_t new_size) {
  unsigned char *q = static_cast<unsigned char *>(std::realloc(p, new_size));
  if (q && new_size > old_size) std::memset(q + old_size, 0, new_size - old_size);
  return q;
}
#define STBI_MALLOC(sz) std::calloc(1, (sz))
#define STBI_REALLOC_SIZED(p, oldsz, newsz) zero_realloc((p), (oldsz), (newsz))
#define STBI_FREE(p) std::free(p)

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

unsigned char *codec_load(const char *path, int *w, int *h, int *channels,
                          const char **reason) {
  // The decoder never clears its failure text; clear it so a failure cannot
  // report the reason of an earlier one.
  stbi__g_failure_reason = nullptr;
  unsigned char *px = stbi_load(path, w, h, channels, 4);
  if (!px) {
    const char *r = stbi_failure_reason();
    *reason = (r && *r) ? r : "unknown error";
  }
  return px;
}

unsigned char *codec_png(const unsigned char *rgba, int w, int h, int *len) {
  return stbi_write_png_to_mem(rgba, 0, w, h, 4, len);
}

void membuf::append(const void *src, size_t n) {
  if (failed || n == 0) return;
  if (cap - len < n) {
    size_t want = cap ? cap : 65536;
    while (want - len < n) want *= 2;
    void *grown = std::realloc(data, want);
    if (!grown) {
      failed = true;
      return;
    }
    data = static_cast<unsigned char *>(grown);
    cap = want;
  }
  std::memcpy(data + len, src, n);
  len += n;
}

static void to_membuf(void *ctx, void *data, int size) {
  if (size > 0) static_cast<membuf *>(ctx)->append(data, size_t(size));
}

int codec_jpg(membuf *out, const unsigned char *rgb, int w, int h) {
  return stbi_write_jpg_to_func(to_membuf, out, w, h, 3, rgb, 90) && !out->failed;
}

int codec_bmp(membuf *out, const unsigned char *rgb, int w, int h) {
  return stbi_write_bmp_to_func(to_membuf, out, w, h, 3, rgb) && !out->failed;
}
