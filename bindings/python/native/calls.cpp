// The extension's calls: a file or its bytes through the core's one
// composition (steps.h's frame_source) with the caller's limits decided
// from the size the input declares, before it is decoded; pixels held in
// memory through the effect step.
#include "calls.h"

#include <cstdio>
#include <cstring>

#include "messages.h"

namespace {

bool failed(const step_result &r, call_error *err) {
  std::snprintf(err->message, sizeof err->message, "%s", r.message);
  return false;
}

// The pixel buffers a call holds at its peak: the decoded image and the
// result's canvas (rounded changes the image in place).
int64_t pixel_bytes(const effect_spec &e, const result_plan &plan, int64_t w, int64_t h) {
  const int64_t image = w * h * 4;
  if (effect_frames(e, nullptr)) return (w + plan.grow_w) * (h + plan.grow_h) * 4;
  if (e.kind == EFFECT_ROUNDED) return image;
  return image + (w + plan.grow_w) * (h + plan.grow_h) * 4;
}

// Whether the limits allow an input of w x h; if not, the message names the
// limit that refuses it.
bool within(const call_limits &lim, const effect_spec &e, const result_plan &plan, int64_t w,
            int64_t h, call_error *err) {
  if (lim.max_pixels > 0 && w * h > lim.max_pixels) {
    std::snprintf(err->message, sizeof err->message,
                  "image of %lldx%lld (%lld pixels) is over max_pixels = %lld", (long long)w,
                  (long long)h, (long long)(w * h), (long long)lim.max_pixels);
    return false;
  }
  const int64_t need = pixel_bytes(e, plan, w, h);
  if (lim.memory_bytes > 0 && need > lim.memory_bytes) {
    const int64_t mb = int64_t(1) << 20;
    std::snprintf(err->message, sizeof err->message,
                  "image of %lldx%lld needs %lld MB of pixel buffers, over memory_limit = %lld MB",
                  (long long)w, (long long)h, (long long)((need + mb - 1) / mb),
                  (long long)(lim.memory_bytes / mb));
    return false;
  }
  return true;
}

// The caller's limits as the core's composition asks them (frame_options::
// allows), the refusal written as the message.
struct limits_for {
  const call_limits *lim;
  const effect_spec *e;
};
bool allows(const void *ctx, const result_plan &plan, int64_t w, int64_t h) {
  const limits_for &l = *static_cast<const limits_for *>(ctx);
  call_error refusal;
  if (within(*l.lim, *l.e, plan, w, h, &refusal)) return true;
  fail(MSG_CALLER_LIMIT, refusal.message);
  return false;
}

// Frames a read and probed source through the core's one composition, with
// the caller's limits; into `encoded` (by route `r`) where it is set, else
// saved to `out`.
bool frame_limited(source *src, const effect_spec &e, const char *out, const call_limits &lim,
                   membuf *encoded, const route *r, call_error *err) {
  const limits_for ctx = {&lim, &e};
  frame_options opt;
  opt.allows = allows;
  opt.allows_ctx = &ctx;
  opt.encoded = encoded;
  opt.out_route = r;
  const step_result framed = frame_source(src, e, out, opt);
  return framed.ok() || failed(framed, err);
}

// RGB to opaque RGBA.  Four pixels at a time, as three little-endian
// 32-bit loads and four stores, the widest a plain build keeps in registers:
// several times faster than a byte at a time.
void rgb_to_rgba(const unsigned char *s, size_t n, unsigned char *d) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4, s += 12, d += 16) {
    uint32_t a, b, c;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + 4, 4);
    std::memcpy(&c, s + 8, 4);
    const uint32_t out[4] = {a | 0xff000000u, (a >> 24) | (b << 8) | 0xff000000u,
                             (b >> 16) | (c << 16) | 0xff000000u, (c >> 8) | 0xff000000u};
    std::memcpy(d, out, 16);
  }
  for (; i < n; ++i, s += 3, d += 4) {
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
    d[3] = 255;
  }
}

}  // namespace

bool effect_from(const char *kind, const int *n, int count, effect_spec *e) {
  const effect_entry *entry = effect_named(kind);
  if (!entry || count != entry->numbers) return false;
  *e = effect_with(*entry, n);
  return true;
}

bool frame_path(const effect_spec &e, const char *in, const char *out, const call_limits &lim,
                call_error *err) {
  const step_result checked = check_effect(e);
  if (!checked.ok()) return failed(checked, err);
  source src;
  const step_result read = read_source(in, &src);
  if (!read.ok()) return failed(read, err);
  return frame_limited(&src, e, out, lim, nullptr, nullptr, err);
}

bool frame_data(const effect_spec &e, const unsigned char *data, size_t len, const char *in_name,
                const route &r, const char *out_name, const call_limits &lim, membuf *out,
                call_error *err) {
  const step_result checked = check_effect(e);
  if (!checked.ok()) return failed(checked, err);
  source src;
  const step_result probed = probe_bytes(data, len, in_name, &src);
  if (!probed.ok()) return failed(probed, err);
  return frame_limited(&src, e, out_name, lim, out, &r, err);
}

bool frame_pixels(const effect_spec &e, const unsigned char *pixels, int w, int h, int channels,
                  const call_limits &lim, image *result, call_error *err) {
  const step_result checked = check_effect(e);
  if (!checked.ok()) return failed(checked, err);
  const result_plan plan = plan_effect(e, "", nullptr);
  if (!within(lim, e, plan, w, h, err)) return false;
  const step_result decided = decide_in_memory(plan, w, h);
  if (!decided.ok()) return failed(decided, err);
  // A frame's pixels go straight into its canvas, as a decoder places its
  // rows: one pass over the input and one over the result, the bytes that
  // copying the image into a separate canvas gives.  The other effects start
  // from the image as RGBA.
  frame_margins m = {0, 0, 0, 0, 0};
  const bool frame = effect_frames(e, &m);
  const int cw = frame ? int(w + plan.grow_w) : w, ch = frame ? int(h + plan.grow_h) : h;
  result->reset();
  // Every byte is written below: no zeroing.
  result->pixels = static_cast<unsigned char *>(mem_alloc(size_t(cw) * size_t(ch) * 4));
  if (!result->pixels && frame) {
    fail(MSG_NO_CANVAS_MEMORY, (long long)cw, (long long)ch);
    return failed(step_failed(STEP_MEMORY), err);
  }
  if (!result->pixels) {
    std::snprintf(err->message, sizeof err->message, "out of memory for %dx%d image", w, h);
    return false;
  }
  result->width = cw;
  result->height = ch;
  result->channels = channels;
  const size_t row = size_t(w) * size_t(channels);
  for (int y = 0; y < h; ++y) {
    const unsigned char *s = pixels + size_t(y) * row;
    unsigned char *d = result->pixels + ((size_t(y) + size_t(m.top)) * size_t(cw) + size_t(m.left)) * 4;
    if (channels == 4) std::memcpy(d, s, row);
    else rgb_to_rgba(s, size_t(w), d);
  }
  if (frame) {
    fill_outside(result, m.left, m.top, w, h, m.r, m.g, m.b);
    return true;
  }
  const step_result applied = apply_planned(e, plan, result);
  return applied.ok() || failed(applied, err);
}
