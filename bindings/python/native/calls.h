// The extension's calls into the core's steps, free of the Python API, so
// they run with the GIL released: an effect on a file, on a file's bytes held
// in memory, or on pixels held in memory, each bounded by the caller's
// limits before anything large is allocated.
#ifndef RIMORA_NATIVE_CALLS_H
#define RIMORA_NATIVE_CALLS_H

#include <cstddef>
#include <cstdint>

#include "image.h"
#include "membuf.h"
#include "rimora_limits.h"
#include "steps.h"

// What a caller allows one call: at most max_pixels pixels in the input and
// at most memory_bytes of pixel buffers (the decoded image and the result's
// canvas).  0: no limit.
struct call_limits {
  int64_t max_pixels = 0;
  int64_t memory_bytes = 0;
};

// A failed call's message, copied out of the core's buffer at once.
struct call_error {
  char message[kErrSize] = "";
};

// The effect named `kind` ("solid", "padding", "sides", "rounded",
// "shadow") with its C ABI numbers in order (solid: width, r, g, b; ...):
// false for an unknown name or a wrong count.
bool effect_from(const char *kind, const int *numbers, int count, effect_spec *e);

// The file at `in` framed into `out` (its extension picks the format).
bool frame_path(const effect_spec &e, const char *in, const char *out, const call_limits &lim,
                call_error *err);
// A file's bytes framed into `out`'s bytes in the format `r`; messages name
// the input `in_name` and the output `out_name`.
bool frame_data(const effect_spec &e, const unsigned char *data, size_t len, const char *in_name,
                const route &r, const char *out_name, const call_limits &lim, membuf *out,
                call_error *err);
// Pixels held in memory (h rows of w pixels of `channels` bytes, 3: RGB or
// 4: RGBA, no gaps) framed into *result (RGBA), as the same image decoded
// from a file would be.
bool frame_pixels(const effect_spec &e, const unsigned char *pixels, int w, int h, int channels,
                  const call_limits &lim, image *result, call_error *err);

#endif
