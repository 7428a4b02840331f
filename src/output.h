// The output routes: which writer an output path picks by its extension, the
// sizes that writer can take, and saving a record through it.
#ifndef RIMORA_OUTPUT_H
#define RIMORA_OUTPUT_H

#include <cstdint>

#include "image.h"

struct route;
// The route for an output path: ".jpg"/".jpeg" JPEG, ".bmp" BMP (ignoring
// case), anything else PNG.
const route &route_for(const char *path);
// Whether the route's writer keeps alpha (PNG) or flattens onto white.
bool route_keeps_alpha(const route &r);
// Whether the route's writer can take a w x h image.  If not, and with
// `say`, writes "failed to write '<path>': <why>".  Sizes are exact (64-bit),
// so a canvas can be refused before it is allocated.
bool writer_takes(const route &r, const char *path, int64_t w, int64_t h, bool say);
// Encodes the whole file in memory with the route's writer, then saves it
// to `path` (save.h).  The caller has checked the size with writer_takes.
int save_image(const route &r, const char *path, const image *img);
// Both steps, for a caller without a size decision of its own.
int save_image(const char *path, const image *img);

#endif
