// The decode step's framing (frame_margins), and loading an input by path in
// one call: read_source then decode_image (steps.h), for the tests and
// benchmarks that want both.
#ifndef RIMORA_LOAD_H
#define RIMORA_LOAD_H

#include "image.h"
#include "size_policy.h"

// A canvas that is the image with margins: the plan's grow_w x grow_h more
// than the image, the image at (left, top), every other pixel (r, g, b, 255).
struct frame_margins {
  int left, top;
  int r, g, b;
};

// Loads the input at `path` into `img`, or 0 with the message.  Every
// refusal the input's size decides (size_policy.h) is made from the size the
// file declares, before it is decoded.  A null plan applies the input rules
// alone.
int load_image(const char *path, image *img, const result_plan *plan = nullptr);

#endif
