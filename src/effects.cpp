// The eight exports' five effects, each a short composition of the steps
// (steps.h): check the paths and the numbers, read and probe the input,
// then frame_source: plan the call, decode (which makes every refusal its
// size decides, before any large allocation), apply the effect, encode the
// result in memory, save the bytes.  Every record frees itself on the way
// out.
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
  source src;
  return read_source(in, &src).ok() && frame_source(&src, e, out).ok();
}

effect_spec colored(effect_kind kind, int r, int g, int b) {
  effect_spec e;
  e.kind = kind;
  e.r = r;
  e.g = g;
  e.b = b;
  return e;
}

}  // namespace

extern "C" int rimora_solid(const char *in, const char *out, int width, int r, int g, int b) {
  effect_spec e = colored(EFFECT_SOLID, r, g, b);
  e.width = width;
  return run(in, out, e);
}

extern "C" int rimora_padding(const char *in, const char *out, int padding, int r, int g, int b) {
  effect_spec e = colored(EFFECT_PADDING, r, g, b);
  e.width = padding;
  return run(in, out, e);
}

extern "C" int rimora_sides(const char *in, const char *out, int top, int right, int bottom,
                            int left, int r, int g, int b) {
  effect_spec e = colored(EFFECT_SIDES, r, g, b);
  e.top = top;
  e.right = right;
  e.bottom = bottom;
  e.left = left;
  return run(in, out, e);
}

extern "C" int rimora_rounded(const char *in, const char *out, int radius) {
  effect_spec e;
  e.kind = EFFECT_ROUNDED;
  e.radius = radius;
  return run(in, out, e);
}

extern "C" int rimora_shadow(const char *in, const char *out, int dx, int dy, int blur, int r,
                             int g, int b) {
  effect_spec e = colored(EFFECT_SHADOW, r, g, b);
  e.dx = dx;
  e.dy = dy;
  e.blur = blur;
  return run(in, out, e);
}
