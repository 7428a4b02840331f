// The five effects.  Each runs the same frame: clear the message, check the
// paths and its numbers, load the input, refuse a result no writer can take
// before allocating it, build the result, save it, and free everything on the
// way out (the image records free themselves).
#include <cmath>
#include <cstring>

#include "internal.h"
#include "rimora.h"

static bool paths_ok(const char *in, const char *out) {
  clear_err();
  if (in && out) return true;
  set_err("NULL input or output path");
  return false;
}

// Saves the result; a saving failure becomes "failed to write '<out>': ...".
static int save_result(const char *out, const image *result) {
  if (save_image(out, result)) return 1;
  wrap_save_err(out);
  return 0;
}

// The writers' limits for a result of w x h, checked before any work on it.
static bool writable(const char *out, int64_t w, int64_t h) {
  if (save_check(out, w, h)) return true;
  wrap_save_err(out);
  return false;
}

// A result size printed as the signed 32-bit value it wraps to.
static int wrap32(int64_t v) { return int(uint32_t(v)); }

// ---- Uniform border and padding --------------------------------------------

static int uniform(const char *in, const char *out, int m, int r, int g, int b) {
  image img;
  const canvas_plan plan = {out, 2 * int64_t(m), 2 * int64_t(m), canvas_plan::ANY};
  if (!load_image(in, &img, &plan)) return 0;
  if (!writable(out, img.width + 2 * int64_t(m), img.height + 2 * int64_t(m))) return 0;
  image canvas;
  padded_canvas(&canvas, &img, m, r, g, b);
  if (!canvas.pixels) return 0;
  copy_into(&canvas, &img, m, m);
  img.reset();  // not needed while encoding
  return save_result(out, &canvas);
}

extern "C" int rimora_solid(const char *in, const char *out, int width, int r, int g, int b) {
  if (!paths_ok(in, out)) return 0;
  if (width < 0) {
    set_err("border width must be >= 0 (got %d)", width);
    return 0;
  }
  return uniform(in, out, width, r, g, b);
}

extern "C" int rimora_padding(const char *in, const char *out, int padding, int r, int g, int b) {
  if (!paths_ok(in, out)) return 0;
  if (padding < 0) {
    set_err("padding must be >= 0 (got %d)", padding);
    return 0;
  }
  return uniform(in, out, padding, r, g, b);
}

// ---- Per-side border -------------------------------------------------------

extern "C" int rimora_sides(const char *in, const char *out, int top, int right, int bottom,
                            int left, int r, int g, int b) {
  if (!paths_ok(in, out)) return 0;
  if (top < 0 || right < 0 || bottom < 0 || left < 0) {
    set_err("side widths must all be >= 0 (got %d,%d,%d,%d)", top, right, bottom, left);
    return 0;
  }
  image img;
  const canvas_plan plan = {out, int64_t(left) + right, int64_t(top) + bottom, canvas_plan::SIDES};
  if (!load_image(in, &img, &plan)) return 0;
  const int64_t w = int64_t(img.width) + left + right;
  const int64_t h = int64_t(img.height) + top + bottom;
  if (w < 1 || w > kMaxSidesCanvas || h < 1 || h > kMaxSidesCanvas) {
    set_err("resulting canvas too large: %dx%d", wrap32(w), wrap32(h));
    return 0;
  }
  if (!writable(out, w, h)) return 0;
  image canvas;
  if (!alloc_canvas(&canvas, int(w), int(h))) {
    set_err("out of memory for %dx%d canvas", int(w), int(h));
    return 0;
  }
  fill_opaque(&canvas, r, g, b);
  copy_into(&canvas, &img, left, top);
  img.reset();
  return save_result(out, &canvas);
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
    set_err("radius must be >= 0 (got %d)", radius);
    return 0;
  }
  image img;
  const canvas_plan plan = {out, 0, 0, canvas_plan::ANY};
  if (!load_image(in, &img, &plan)) return 0;
  if (!writable(out, img.width, img.height)) return 0;
  int R = radius;
  if (img.width / 2 < R) R = img.width / 2;
  if (img.height / 2 < R) R = img.height / 2;
  if (R > 0) round_corners(&img, R);
  return save_result(out, &img);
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
    set_err("blur must be >= 0 (got %d)", blur);
    return 0;
  }
  image img;
  const canvas_plan plan = {out, std::llabs(int64_t(dx)) + 2 * int64_t(blur),
                            std::llabs(int64_t(dy)) + 2 * int64_t(blur), canvas_plan::SHADOW};
  if (!load_image(in, &img, &plan)) return 0;
  const int64_t w = img.width + std::llabs(int64_t(dx)) + 2 * int64_t(blur);
  const int64_t h = img.height + std::llabs(int64_t(dy)) + 2 * int64_t(blur);
  if (w > kMaxShadowSide || h > kMaxShadowSide) {
    set_err("shadow canvas too large: %dx%d", wrap32(w), wrap32(h));
    return 0;
  }
  if (!writable(out, w, h)) return 0;
  image canvas;
  if (!alloc_canvas(&canvas, int(w), int(h))) {
    set_err("out of memory for %dx%d shadow canvas", int(w), int(h));
    return 0;
  }
  draw_silhouette(&canvas, &img, dx > 0 ? dx : 0, dy > 0 ? dy : 0, r, g, b);
  // The image replaces the canvas in its rectangle: the blur need not
  // compute what lies under it.
  const rect under = {dx < 0 ? -dx : 0, dy < 0 ? -dy : 0, img.width, img.height};
  if (blur > 0 && !blur_layer(&canvas, blur, &under)) return 0;
  copy_into(&canvas, &img, under.x, under.y);
  img.reset();
  return save_result(out, &canvas);
}
