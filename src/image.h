// The image record (8-bit RGBA rows from the top, no gaps) and the canvases the effects build: allocation, filling, copying.
#ifndef RIMORA_IMAGE_H
#define RIMORA_IMAGE_H

#include <cstdint>
#include <cstdlib>

#include "membuf.h"
#include "messages.h"

// It owns its pixels and frees them when it goes out of scope.
struct image {
  int width = 0;
  int height = 0;
  int channels = 0;  // the file's own channel count; the buffer is always RGBA
  unsigned char *pixels = nullptr;

  image() = default;
  ~image() { mem_free(pixels); }
  image(const image &) = delete;
  image &operator=(const image &) = delete;
  void reset() {
    mem_free(pixels);
    pixels = nullptr;
    width = height = channels = 0;
  }
  int64_t bytes() const { return int64_t(width) * height * 4; }
};

// A zeroed w x h RGBA canvas; 0 with null pixels when it cannot be allocated.
int alloc_canvas(image *canvas, int w, int h);
// The same, not cleared: for a caller that writes every pixel.
int alloc_uncleared(image *canvas, int w, int h);
// alloc_canvas, and on failure the message `oom` ("out of memory for WxH ...").
int new_canvas(image *canvas, int w, int h, msg_id oom);
// Sets every pixel of the record to (r, g, b, 255).
void fill_opaque(image *img, int r, int g, int b);
// Sets every pixel outside the w x h rectangle at (x, y) to (r, g, b, 255).
void fill_outside(image *img, int x, int y, int w, int h, int r, int g, int b);
// Canvas of (w + 2m) x (h + 2m), every pixel (r, g, b, 255); null pixels and
// "out of memory for WxH canvas" when it cannot be allocated.
void padded_canvas(image *canvas, const image *src, int margin, int r, int g, int b);
// Copies every row of src into dst with its top-left pixel at (x, y).
// No clipping: callers place the source only where it fits.
void copy_into(image *dst, const image *src, int x, int y);

#endif
