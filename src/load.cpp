// The decode step: a probed source into an image record or straight into a
// framed canvas.  The size its header declares is put to the size policy
// once, which plans the whole call for that size; a refused size is decoded
// with small blocks only, so that the decoder's own header checks still
// speak first (its reason stays) and it stops, costing nothing, at its first
// large block.  The decoded size is decided again only where it differs
// from the declared one.
#include "load.h"

#include "codec/codec.h"
#include "messages.h"
#include "steps.h"

namespace {

// The decode_target of a framed canvas: allocates the canvas once the
// decoder knows the image's size, and gives it the image's place.
struct framing {
  const result_plan *plan;
  const size_plan *declared;
  const frame_margins *m;
  image *canvas;
  bool no_memory;
};

unsigned char *place_in_canvas(void *ctx, int w, int h, size_t *stride) {
  framing *f = static_cast<framing *>(ctx);
  const size_plan s = f->declared->decided_for(w, h) ? *f->declared : size_decide(f->plan, w, h);
  if (s.rule != SIZE_OK) return nullptr;  // refused after the decode
  const int cw = int(s.cw), ch = int(s.ch);
  if (!alloc_canvas(f->canvas, cw, ch)) {
    f->no_memory = true;
    return nullptr;
  }
  *stride = size_t(cw) * 4;
  return f->canvas->pixels + (int64_t(f->m->top) * cw + f->m->left) * 4;
}

// Decodes the source, with the size decisions; the rows go to `target`
// where a fast decoder takes the file.  Failure with the message.
step_result decode_input(const source &src, const result_plan *plan, const size_plan &declared,
                         const decode_target *target, decode_result *d) {
  const bool refused = declared.rule != SIZE_OK;
  codec_decode(src.in, refused ? decode_mode::size_refused : decode_mode::any, d,
               refused ? nullptr : target);
  if (d->stopped_by_size) {
    size_report(declared, plan, src.name);
    return step_failed(STEP_SIZE);
  }
  if (!d->pixels && !d->placed) {
    fail(MSG_CANNOT_DECODE, src.name, d->reason);
    return step_failed(STEP_DECODE);
  }
  const size_plan decoded = declared.decided_for(d->width, d->height)
                                ? declared
                                : size_decide(plan, d->width, d->height);
  if (decoded.rule != SIZE_OK) {
    size_report(decoded, plan, src.name);
    return step_failed(STEP_SIZE);
  }
  return step_result();
}

// The plan for the size the header declares (none when it declares none).
size_plan declared_plan(const source &src, const result_plan *plan) {
  const probe_record &p = src.probe();
  return p.size_known ? size_decide(plan, p.width, p.height) : size_plan();
}

}  // namespace

step_result decode_image(const source &src, const result_plan *plan, image *img) {
  img->reset();
  decode_result d;
  const step_result r = decode_input(src, plan, declared_plan(src, plan), nullptr, &d);
  if (!r.ok()) return r;
  img->width = d.width;
  img->height = d.height;
  img->channels = d.channels;
  img->pixels = d.release();
  return r;
}

step_result decode_framed(const source &src, const result_plan &plan, const frame_margins &m,
                          image *canvas) {
  canvas->reset();
  const size_plan declared = declared_plan(src, &plan);
  framing f = {&plan, &declared, &m, canvas, false};
  const decode_target target = {place_in_canvas, &f};
  decode_result d;
  const step_result r = decode_input(src, &plan, declared, &target, &d);
  if (!r.ok()) return r;
  const int cw = int(d.width + plan.grow_w), ch = int(d.height + plan.grow_h);
  if (f.no_memory) {
    fail(MSG_NO_CANVAS_MEMORY, (long long)cw, (long long)ch);
    return step_failed(STEP_MEMORY);
  }
  if (!d.placed) {  // decoded into a buffer of its own: copied in
    // A canvas placed for a fast decoder that then left the file to stb is
    // kept only if it has the size the decoded image needs.
    if (canvas->pixels && (canvas->width != cw || canvas->height != ch)) canvas->reset();
    if (!canvas->pixels && !new_canvas(canvas, cw, ch, MSG_NO_CANVAS_MEMORY))
      return step_failed(STEP_MEMORY);
    image img;
    img.width = d.width;
    img.height = d.height;
    img.pixels = d.release();
    copy_into(canvas, &img, m.left, m.top);
  }
  fill_outside(canvas, m.left, m.top, d.width, d.height, m.r, m.g, m.b);
  return r;
}

int load_image(const char *path, image *img, const result_plan *plan) {
  img->reset();
  source src;
  return read_source(path, &src).ok() && decode_image(src, plan, img).ok();
}
