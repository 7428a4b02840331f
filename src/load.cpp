// Loading an input, into an image record or straight into a framed canvas.
// The file is read and screened once; the size its header declares is put
// to the size policy; a refused size is decoded with small blocks only, so
// that the decoder's own header checks still speak first (its reason stays)
// and it stops, costing nothing, at its first large block; the decoded size
// is put to the policy again.
#include "load.h"

#include "codec/codec.h"
#include "messages.h"

namespace {

// Opens and decodes the input, with the size decisions; the rows go to
// `target` where a fast decoder takes the file.  0 with the message.
int decode_input(const char *path, const result_plan *plan, const decode_target *target,
                 decode_result *d) {
  codec_input in;
  if (!codec_open(path, &in)) {
    fail(MSG_CANNOT_DECODE, path, in.refusal);
    return 0;
  }
  int dw = 0, dh = 0;
  const size_rule declared =
      codec_declared_size(in, &dw, &dh) ? size_decide(plan, dw, dh) : SIZE_OK;
  codec_decode(in, declared == SIZE_OK ? decode_mode::any : decode_mode::size_refused, d,
               declared == SIZE_OK ? target : nullptr);
  if (d->stopped_by_size) {
    size_report(declared, plan, path, dw, dh);
    return 0;
  }
  if (!d->pixels && !d->placed) {
    fail(MSG_CANNOT_DECODE, path, d->reason);
    return 0;
  }
  const size_rule decoded = size_decide(plan, d->width, d->height);
  if (decoded != SIZE_OK) {
    size_report(decoded, plan, path, d->width, d->height);
    return 0;
  }
  return 1;
}

// The decode_target of a framed canvas: allocates the canvas once the
// decoder knows the image's size, and gives it the image's place.
struct framing {
  const result_plan *plan;
  const frame_margins *m;
  image *canvas;
  bool no_memory;
};

unsigned char *place_in_canvas(void *ctx, int w, int h, size_t *stride) {
  framing *f = static_cast<framing *>(ctx);
  if (size_decide(f->plan, w, h) != SIZE_OK) return nullptr;  // refused after the decode
  const int cw = int(w + f->plan->grow_w), ch = int(h + f->plan->grow_h);
  if (!alloc_canvas(f->canvas, cw, ch)) {
    f->no_memory = true;
    return nullptr;
  }
  *stride = size_t(cw) * 4;
  return f->canvas->pixels + (int64_t(f->m->top) * cw + f->m->left) * 4;
}

}  // namespace

int load_image(const char *path, image *img, const result_plan *plan) {
  img->reset();
  decode_result d;
  if (!decode_input(path, plan, nullptr, &d)) return 0;
  img->width = d.width;
  img->height = d.height;
  img->channels = d.channels;
  img->pixels = d.release();
  return 1;
}

int load_framed(const char *path, const result_plan *plan, const frame_margins &m,
                image *canvas) {
  canvas->reset();
  framing f = {plan, &m, canvas, false};
  const decode_target target = {place_in_canvas, &f};
  decode_result d;
  if (!decode_input(path, plan, &target, &d)) return 0;
  const int cw = int(d.width + plan->grow_w), ch = int(d.height + plan->grow_h);
  if (f.no_memory) {
    fail(MSG_NO_CANVAS_MEMORY, (long long)cw, (long long)ch);
    return 0;
  }
  if (!d.placed) {  // decoded into a buffer of its own: copied in
    // A canvas placed for a fast decoder that then left the file to stb is
    // kept only if it has the size the decoded image needs.
    if (canvas->pixels && (canvas->width != cw || canvas->height != ch)) canvas->reset();
    if (!canvas->pixels && !new_canvas(canvas, cw, ch, MSG_NO_CANVAS_MEMORY)) return 0;
    image img;
    img.width = d.width;
    img.height = d.height;
    img.pixels = d.release();
    copy_into(canvas, &img, m.left, m.top);
  }
  fill_outside(canvas, m.left, m.top, d.width, d.height, m.r, m.g, m.b);
  return 1;
}
