// The decode step's framing (frame_margins), and loading an input by path in
// one call: read_source then decode_image or decode_framed (steps.h), for the
// callers that want both.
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
// Loads the input into a canvas with margins, with the same size decisions
// as load_image.  Where our own decoders take the file they write its rows
// straight into the canvas, so the call holds one image-sized buffer; else
// the decoded image is copied in.  0 with the message; "out of memory for
// WxH canvas" when the canvas cannot be allocated.
int load_framed(const char *path, const result_plan *plan, const frame_margins &m,
                image *canvas);

#endif
