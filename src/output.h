// The output routes: which writer an output path picks by its extension, the
// sizes that writer can take, and saving a record through it.
#ifndef RIMORA_OUTPUT_H
#define RIMORA_OUTPUT_H

#include <cstdint>

#include "image.h"
#include "membuf.h"

struct route;
// The route for an output path: ".jpg"/".jpeg" JPEG, ".bmp" BMP (ignoring
// case), anything else PNG.
const route &route_for(const char *path);
// Whether the route's writer keeps alpha (PNG) or flattens onto white.
bool route_keeps_alpha(const route &r);
// The route for a format name ("png", "jpg", "jpeg", "bmp", ignoring case),
// or null for any other.
const route *route_named(const char *format);
// Whether the route's writer can take a w x h image, and if not why.  Sizes
// are exact (64-bit), so a canvas can be refused before it is allocated.
enum writer_verdict { WRITER_TAKES, WRITER_NO_EMPTY, WRITER_TOO_LARGE };
writer_verdict writer_check(const route &r, int64_t w, int64_t h);
// Writes the refusal's message: "failed to write '<path>': <why>".
void writer_report(const route &r, const char *path, writer_verdict v, int64_t w, int64_t h);
// Both: whether it takes the size, with the message when not and `say`.
bool writer_takes(const route &r, const char *path, int64_t w, int64_t h, bool say);
// Encodes the whole file in memory with the route's writer, appended to
// `file`; 0 with the message (naming `path`) when the writer runs out of
// memory.  The caller has checked the size with writer_check.
int encode_with(const route &r, const char *path, const image *img, membuf *file);
// Writes a completely encoded file to `path`; every write and the close
// checked, so a full disk is a failure.  0 with the message.
int write_file(const char *path, const unsigned char *data, size_t len);
// Encodes, then writes.  The caller has checked the size with writer_check.
int save_image(const route &r, const char *path, const image *img);
// Both steps, for a caller without a size decision of its own.
int save_image(const char *path, const image *img);

#endif
