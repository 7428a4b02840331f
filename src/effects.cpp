// The five effects.  Each reads the same way: clear the message, check the
// paths and its numbers, load the input (which makes every refusal its size
// decides, before any large allocation), build the result, save it through
// the route its plan looked up, and free everything on the way out (the
// image records free themselves).
#include <cmath>
#include <cstring>

#include "blur.h"
#include "effects.h"
#include "image.h"
#include "load.h"
#include "messages.h"
#include "output.h"
#include "rimora.h"
#include "size_policy.h"

static bool paths_ok(const char *in, const char *out) {
  clear_err();
  if (in && out) return true;
  fail(MSG_NULL_PATH);
  return false;
}

// Saves the result; the load's size decision has checked the writer's limits.
static int save_result(const result_plan &plan, const image *result) {
  return save_image(*plan.out_route, plan.out, result);
}

// ---- Uniform border and padding --------------------------------------------

static int uniform(const char *in, const char *out, int m, int r, int g, int b) {
  const result_plan plan(out, 2 * int64_t(m), 2 * int64_t(m), result_plan::CANVAS_ANY);
  image canvas;
  if (!load_framed(in, &plan, frame_margins{m, m, r, g, b}, &canvas)) return 0;
  return save_result(plan, &canvas);
}

extern "C" int rimora_solid(const char *in, const char *out, int width, int r, int g, int b) {
  if (!paths_ok(in, out)) return 0;
  if (width < 0) {
    fail(MSG_NEGATIVE_BORDER, width);
    return 0;
  }
  return uniform(in, out, width, r, g, b);
}

extern "C" int rimora_padding(const char *in, const char *out, int padding, int r, int g, int b) {
  if (!paths_ok(in, out)) return 0;
  if (padding < 0) {
    fail(MSG_NEGATIVE_PADDING, padding);
    return 0;
  }
  return uniform(in, out, padding, r, g, b);
}

// ---- Per-side border -------------------------------------------------------

extern "C" int rimora_sides(const char *in, const char *out, int top, int right, int bottom,
                            int left, int r, int g, int b) {
  if (!paths_ok(in, out)) return 0;
  if (top < 0 || right < 0 || bottom < 0 || left < 0) {
    fail(MSG_NEGATIVE_SIDES, top, right, bottom, left);
    return 0;
  }
  const result_plan plan(out, int64_t(left) + right, int64_t(top) + bottom,
                         result_plan::CANVAS_1_TO_64K);
  image canvas;
  if (!load_framed(in, &plan, frame_margins{left, top, r, g, b}, &canvas)) return 0;
  return save_result(plan, &canvas);
}

// ---- Rounded corners -------------------------------------------------------

// Lowers the alpha of the corner pixels outside quarter circles of radius R,
// with a one-pixel anti-aliased edge.  R is at most half of each side, so the
// four corner squares never overlap.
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

extern "C" int rimora_rounded(const char *in, const char *out, int radius) {
  if (!paths_ok(in, out)) return 0;
  if (radius < 0) {
    fail(MSG_NEGATIVE_RADIUS, radius);
    return 0;
  }
  image img;
  const result_plan plan(out, 0, 0, result_plan::CANVAS_ANY);
  if (!load_image(in, &img, &plan)) return 0;
  int R = radius;
  if (img.width / 2 < R) R = img.width / 2;
  if (img.height / 2 < R) R = img.height / 2;
  if (R > 0) round_corners(&img, R);
  return save_result(plan, &img);
}

// ---- Drop shadow -----------------------------------------------------------

// The silhouette is drawn straight into the zeroed output canvas and blurred
// there: the bytes are those of a separate layer copied onto the canvas,
// without a second canvas-sized buffer.
static void draw_silhouette(image *canvas, const image *img, int x0, int y0, int r, int g,
                            int b) {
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

extern "C" int rimora_shadow(const char *in, const char *out, int dx, int dy, int blur, int r,
                             int g, int b) {
  if (!paths_ok(in, out)) return 0;
  if (blur < 0) {
    fail(MSG_NEGATIVE_BLUR, blur);
    return 0;
  }
  image img;
  const result_plan plan(out, std::llabs(int64_t(dx)) + 2 * int64_t(blur),
                         std::llabs(int64_t(dy)) + 2 * int64_t(blur),
                         result_plan::CANVAS_AT_MOST_32K);
  if (!load_image(in, &img, &plan)) return 0;
  const int w = int(img.width + plan.grow_w), h = int(img.height + plan.grow_h);
  image canvas;
  if (!new_canvas(&canvas, w, h, MSG_NO_SHADOW_MEMORY)) return 0;
  draw_silhouette(&canvas, &img, dx > 0 ? dx : 0, dy > 0 ? dy : 0, r, g, b);
  // The image replaces the canvas in its rectangle: the blur need not
  // compute what lies under it.
  const rect under = {dx < 0 ? -dx : 0, dy < 0 ? -dy : 0, img.width, img.height};
  if (blur > 0 && !blur_layer(&canvas, blur, &under)) return 0;
  copy_into(&canvas, &img, under.x, under.y);
  img.reset();
  return save_result(plan, &canvas);
}
