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
