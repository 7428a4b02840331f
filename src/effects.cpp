// The eight exports' five effects, each a short composition of the steps
// (steps.h): check the paths and the numbers, plan the call, probe and
// decode the input (which makes every refusal its size decides, before any
// large allocation), apply the effect, encode the result in memory, save
// the bytes.  The frames are decoded straight into their canvas.  Every
// record frees itself on the way out.
#include "messages.h"
#include "rimora.h"
#include "steps.h"

namespace {

// The message is the calling thread's while the call runs, published to the
// process-wide buffer as it returns.
int run(const char *in, const char *out, const effect_spec &e) {
  const publish_on_return publish;
  clear_err();
  if (!in || !out) {
    fail(MSG_NULL_PATH);
    return 0;
  }
  if (!check_effect(e).ok()) return 0;
  const result_plan plan = plan_effect(e, out, &route_for(out));
  image img;
  {
    source src;  // the input's bytes, released once decoded
    if (!read_source(in, &src).ok()) return 0;
    frame_margins m;
    const step_result decoded = effect_frames(e, &m) ? decode_framed(src, plan, m, &img)
                                                     : decode_image(src, &plan, &img);
    if (!decoded.ok()) return 0;
  }
  if (!effect_frames(e, nullptr) && !apply_planned(e, plan, &img).ok()) return 0;
  membuf file;
  if (!encode_planned(img, plan, &file).ok()) return 0;
  img.reset();
  return save_bytes(out, file.data, file.len).ok();
}

}  // namespace

// Each export frames with its entry of the effect table, its numbers in the
// table's order.
extern "C" int rimora_solid(const char *in, const char *out, int width, int r, int g, int b) {
  const int n[] = {width, r, g, b};
  return run(in, out, effect_with(kEffects[EFFECT_SOLID], n));
}

extern "C" int rimora_padding(const char *in, const char *out, int padding, int r, int g, int b) {
  const int n[] = {padding, r, g, b};
  return run(in, out, effect_with(kEffects[EFFECT_PADDING], n));
}

extern "C" int rimora_sides(const char *in, const char *out, int top, int right, int bottom,
                            int left, int r, int g, int b) {
  const int n[] = {top, right, bottom, left, r, g, b};
  return run(in, out, effect_with(kEffects[EFFECT_SIDES], n));
}

extern "C" int rimora_rounded(const char *in, const char *out, int radius) {
  const int n[] = {radius};
  return run(in, out, effect_with(kEffects[EFFECT_ROUNDED], n));
}

extern "C" int rimora_shadow(const char *in, const char *out, int dx, int dy, int blur, int r,
                             int g, int b) {
  const int n[] = {dx, dy, blur, r, g, b};
  return run(in, out, effect_with(kEffects[EFFECT_SHADOW], n));
}
