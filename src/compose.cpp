// The one composition of the steps for a source already read and probed:
// plan the call, decode (straight into the canvas for the frames), turn the
// pixels upright where asked, apply the effect, encode in memory, put the
// input's metadata in where asked, save.
// The exports and the front end's --auto-orient both frame through it.
#include "messages.h"
#include "steps.h"
#include "turn.h"

namespace {

// The source's bytes are released once decoded: only the pixels are needed.
void drop_bytes(source *src) {
  mem_free(src->in.file.release());
  mem_free(src->in.rewritten.release());
  src->in.bytes = nullptr;
  src->in.len = 0;
}

// Decodes the stored pixels, decides the upright size's plan, and turns
// them into the image the effect starts from: for a frame, its canvas with
// the margins filled.
step_result decode_upright(source *src, const effect_spec &e, const result_plan &plan, int o,
                           image *img) {
  image stored;
  step_result r = decode_image(*src, nullptr, &stored);
  drop_bytes(src);
  if (!r.ok()) return r;
  int uw, uh;
  upright_size(o, stored.width, stored.height, &uw, &uh);
  const size_plan s = size_decide(&plan, uw, uh);
  if (s.rule != SIZE_OK) {
    size_report(s, &plan, src->name);
    return step_failed(STEP_SIZE);
  }
  frame_margins m;
  const bool frames = effect_frames(e, &m);
  if (!frames) m = frame_margins{0, 0, 0, 0, 0};
  const int cw = int(s.cw), ch = int(s.ch);
  // Every pixel is written below (the turn, then the margins): not cleared.
  if (!alloc_uncleared(img, frames ? cw : uw, frames ? ch : uh)) {
    if (frames) fail(MSG_NO_CANVAS_MEMORY, (long long)cw, (long long)ch);
    else fail(MSG_NO_UPRIGHT_MEMORY, (long long)uw, (long long)uh);
    return step_failed(STEP_MEMORY);
  }
  img->channels = stored.channels;
  turn_into(stored, o, img, m.left, m.top);
  if (frames) fill_outside(img, m.left, m.top, uw, uh, m.r, m.g, m.b);
  return r;
}

}  // namespace

step_result frame_source(source *src, const effect_spec &e, const char *out,
                         const frame_options &opt) {
  const result_plan plan = plan_effect(e, out, opt.out_route ? opt.out_route : &route_for(out));
  const probe_record &p = src->probe();
  if (opt.allows && p.size_known && !opt.allows(opt.allows_ctx, plan, p.width, p.height))
    return step_failed(STEP_SIZE);
  kept_metadata kept;
  const bool turns = orientation_turns(opt.orientation);
  if (opt.keep_metadata) {
    if (!collect_metadata(src->in, &kept)) {
      fail(MSG_NO_METADATA_MEMORY);
      return step_failed(STEP_MEMORY);
    }
    if (turns) exif_set_upright(kept.exif.data, kept.exif.len);
  }
  image img;
  frame_margins m;
  const bool frames = effect_frames(e, &m);
  step_result r;
  if (turns) {
    r = decode_upright(src, e, plan, opt.orientation, &img);
  } else {
    r = frames ? decode_framed(*src, plan, m, &img) : decode_image(*src, &plan, &img);
    drop_bytes(src);
  }
  if (!r.ok()) return r;
  if (opt.allows && !p.size_known) {  // the decoded size: the frames' canvas less its margins
    const int64_t w = frames ? img.width - plan.grow_w : img.width;
    const int64_t h = frames ? img.height - plan.grow_h : img.height;
    if (!opt.allows(opt.allows_ctx, plan, w, h)) return step_failed(STEP_SIZE);
  }
  if (!frames) r = apply_planned(e, plan, &img);
  if (!r.ok()) return r;
  membuf own;
  membuf &file = opt.encoded ? *opt.encoded : own;
  r = encode_planned(img, plan, &file);
  if (!r.ok()) return r;
  img.reset();
  if (opt.keep_metadata && !insert_metadata(kept, &file)) {
    fail(MSG_NO_METADATA_MEMORY);
    return step_failed(STEP_MEMORY);
  }
  return opt.encoded ? r : save_bytes(out, file.data, file.len);
}
