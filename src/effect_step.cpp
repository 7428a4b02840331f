// The effect step: each effect's numbers checked, its plan (how the result
// grows from the input, and its canvas limit), and the effect applied to an
// image in memory.  The frames are applied by the decode step itself where
// the input comes from a file (decode_framed); here they are for an image
// already in memory, with the same bytes.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "blur.h"
#include "messages.h"
#include "steps.h"

namespace {

bool is_frame(effect_kind k) {
  return k == EFFECT_SOLID || k == EFFECT_PADDING || k == EFFECT_SIDES;
}

// Lowers the alpha of the corner pixels outside quarter circles of radius R,
// with a one-pixel anti-aliased edge.  R is at most half of each side, so the
// four corner squares never overlap.
}  // namespace

void round_corners(image *img, int R) {
  const int w = img->width, h = img->height;
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < R; ++i) {
      const int y = (k & 2) ? h - 1 - i : i;
      const double dy = i + 0.5 - R;
      for (int j = 0; j < R; ++j) {
        const int x = (k & 1) ? w - 1 - j : j;
        const double dx = j + 0.5 - R;
        const double d = std::sqrt(dx * dx + dy * dy);
        if (d <= R - 0.5) continue;
        unsigned char *a = img->pixels + (int64_t(y) * w + x) * 4 + 3;
        if (d >= R + 0.5) {
          *a = 0;
        } else {
          double c = R + 0.5 - d;
          c = c < 0 ? 0 : c > 1 ? 1 : c;
          *a = (unsigned char)(int)(*a * c + 0.5);
        }
      }
    }
  }
}

// The silhouette is drawn straight into the zeroed output canvas and blurred
// there: the bytes are those of a separate layer copied onto the canvas,
// without a second canvas-sized buffer.
void draw_silhouette(image *canvas, const image *img, int x0, int y0, int r, int g, int b) {
  for (int y = 0; y < img->height; ++y) {
    const unsigned char *s = img->pixels + int64_t(y) * img->width * 4;
    unsigned char *d = canvas->pixels + ((int64_t(y) + y0) * canvas->width + x0) * 4;
    for (int x = 0; x < img->width; ++x) {
      d[4 * x + 0] = (unsigned char)r;
      d[4 * x + 1] = (unsigned char)g;
      d[4 * x + 2] = (unsigned char)b;
      d[4 * x + 3] = s[4 * x + 3];
    }
  }
}

namespace {

// Moves the canvas's pixels into *img.
void take(image *img, image *canvas) {
  img->reset();
  img->width = canvas->width;
  img->height = canvas->height;
  img->channels = canvas->channels;
  img->pixels = canvas->pixels;
  canvas->pixels = nullptr;
  canvas->reset();
}

step_result shadow(const effect_spec &e, const result_plan &plan, image *img) {
  const int w = int(img->width + plan.grow_w), h = int(img->height + plan.grow_h);
  image canvas;
  if (!new_canvas(&canvas, w, h, MSG_NO_SHADOW_MEMORY)) return step_failed(STEP_MEMORY);
  draw_silhouette(&canvas, img, e.dx > 0 ? e.dx : 0, e.dy > 0 ? e.dy : 0, e.r, e.g, e.b);
  // The image replaces the canvas in its rectangle: the blur need not
  // compute what lies under it.
  const rect under = {e.dx < 0 ? -e.dx : 0, e.dy < 0 ? -e.dy : 0, img->width, img->height};
  if (e.blur > 0 && !blur_layer(&canvas, e.blur, &under)) return step_failed(STEP_MEMORY);
  copy_into(&canvas, img, under.x, under.y);
  take(img, &canvas);
  return step_result();
}

}  // namespace

const effect_entry *effect_named(const char *name) {
  for (const effect_entry &e : kEffects)
    if (std::strcmp(name, e.name) == 0) return &e;
  return nullptr;
}

effect_spec effect_with(const effect_entry &entry, const int *n) {
  effect_spec e;
  e.kind = entry.kind;
  switch (entry.kind) {
    case EFFECT_SOLID:
    case EFFECT_PADDING: e.width = n[0]; break;
    case EFFECT_SIDES: e.top = n[0], e.right = n[1], e.bottom = n[2], e.left = n[3]; break;
    case EFFECT_ROUNDED: e.radius = n[0]; break;
    case EFFECT_SHADOW: e.dx = n[0], e.dy = n[1], e.blur = n[2]; break;
  }
  if (entry.first_colour >= 0) {
    e.r = n[entry.first_colour];
    e.g = n[entry.first_colour + 1];
    e.b = n[entry.first_colour + 2];
  }
  return e;
}

step_result check_effect(const effect_spec &e) {
  switch (e.kind) {
    case EFFECT_SOLID:
      if (e.width >= 0) return step_result();
      fail(MSG_NEGATIVE_BORDER, e.width);
      break;
    case EFFECT_PADDING:
      if (e.width >= 0) return step_result();
      fail(MSG_NEGATIVE_PADDING, e.width);
      break;
    case EFFECT_SIDES:
      if (e.top >= 0 && e.right >= 0 && e.bottom >= 0 && e.left >= 0) return step_result();
      fail(MSG_NEGATIVE_SIDES, e.top, e.right, e.bottom, e.left);
      break;
    case EFFECT_ROUNDED:
      if (e.radius >= 0) return step_result();
      fail(MSG_NEGATIVE_RADIUS, e.radius);
      break;
    case EFFECT_SHADOW:
      if (e.blur >= 0) return step_result();
      fail(MSG_NEGATIVE_BLUR, e.blur);
      break;
  }
  return step_failed(STEP_ARGUMENT);
}

result_plan plan_effect(const effect_spec &e, const char *out, const route *r) {
  switch (e.kind) {
    case EFFECT_SOLID:
    case EFFECT_PADDING:
      return result_plan(out, r, 2 * int64_t(e.width), 2 * int64_t(e.width),
                         result_plan::CANVAS_ANY);
    case EFFECT_SIDES:
      return result_plan(out, r, int64_t(e.left) + e.right, int64_t(e.top) + e.bottom,
                         result_plan::CANVAS_1_TO_64K);
    case EFFECT_ROUNDED:
      break;
    case EFFECT_SHADOW:
      return result_plan(out, r, std::llabs(int64_t(e.dx)) + 2 * int64_t(e.blur),
                         std::llabs(int64_t(e.dy)) + 2 * int64_t(e.blur),
                         result_plan::CANVAS_AT_MOST_32K);
  }
  return result_plan(out, r, 0, 0, result_plan::CANVAS_ANY);
}

bool effect_frames(const effect_spec &e, frame_margins *m) {
  if (!is_frame(e.kind)) return false;
  if (!m) return true;
  if (e.kind == EFFECT_SIDES) *m = frame_margins{e.left, e.top, e.r, e.g, e.b};
  else *m = frame_margins{e.width, e.width, e.r, e.g, e.b};
  return true;
}

step_result apply_planned(const effect_spec &e, const result_plan &plan, image *img) {
  frame_margins m;
  if (effect_frames(e, &m)) {
    const int cw = int(img->width + plan.grow_w), ch = int(img->height + plan.grow_h);
    image canvas;
    if (!new_canvas(&canvas, cw, ch, MSG_NO_CANVAS_MEMORY)) return step_failed(STEP_MEMORY);
    copy_into(&canvas, img, m.left, m.top);
    fill_outside(&canvas, m.left, m.top, img->width, img->height, m.r, m.g, m.b);
    take(img, &canvas);
    return step_result();
  }
  if (e.kind == EFFECT_SHADOW) return shadow(e, plan, img);
  int R = e.radius;  // rounded
  if (img->width / 2 < R) R = img->width / 2;
  if (img->height / 2 < R) R = img->height / 2;
  if (R > 0) round_corners(img, R);
  return step_result();
}

step_result decide_in_memory(const result_plan &plan, int64_t w, int64_t h) {
  const size_plan s = size_decide(&plan, w, h);
  if (s.rule != SIZE_OK) {
    size_report(s, &plan, "(in memory)");
    return step_failed(STEP_SIZE);
  }
  // A frame kept in memory has no writer to bound it: a canvas whose sides
  // or bytes no buffer can count is out of memory.
  if (s.cw > INT_MAX || s.ch > INT_MAX || s.cw * s.ch > INT64_MAX / 4) {
    fail(MSG_NO_CANVAS_MEMORY, (long long)s.cw, (long long)s.ch);
    return step_failed(STEP_MEMORY);
  }
  return step_result();
}

step_result apply_effect(const effect_spec &e, image *img) {
  const step_result checked = check_effect(e);
  if (!checked.ok()) return checked;
  const result_plan plan = plan_effect(e, "", nullptr);
  const step_result decided = decide_in_memory(plan, img->width, img->height);
  return decided.ok() ? apply_planned(e, plan, img) : decided;
}
