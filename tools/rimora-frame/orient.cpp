// --auto-orient, in process with the core's steps: the input is opened and
// read once and probed (the probe finds the EXIF Orientation, JPEG APP1
// "Exif" or PNG eXIf, as it parses the header), decoded once, its pixels
// turned upright in memory, framed, encoded once and saved.  The bytes are
// those of framing a PNG that holds the upright pixels; an unturned input
// (no tag, a broken one, or 1) gives the library's own output.
#include <algorithm>
#include <cstdint>

#include "frame.h"
#include "steps.h"

// Where the upright pixel (x, y) lies in the stored w x h image.
static void stored_at(int o, int w, int h, int x, int y, int *sx, int *sy) {
  switch (o) {
    case 2: *sx = w - 1 - x, *sy = y; break;          // mirrored
    case 3: *sx = w - 1 - x, *sy = h - 1 - y; break;  // turned half way
    case 4: *sx = x, *sy = h - 1 - y; break;          // upside down
    case 5: *sx = y, *sy = x; break;                  // transposed
    case 6: *sx = y, *sy = h - 1 - x; break;          // to be turned clockwise
    case 7: *sx = w - 1 - y, *sy = h - 1 - x; break;  // transversed
    case 8: *sx = w - 1 - y, *sy = x; break;          // to be turned anticlockwise
    default: *sx = x, *sy = y; break;
  }
}

// The image turned upright by EXIF orientation o (2..8) into *dst.  Along
// an upright row the stored pixel moves by a fixed step, so each row is a
// strided copy; 32 x 32 tiles keep a turned image's column walks in cache.
static bool turn_upright(const image &src, int o, image *dst) {
  const bool turned = o >= 5;
  if (!alloc_canvas(dst, turned ? src.height : src.width, turned ? src.width : src.height)) return false;
  dst->channels = src.channels;
  const int64_t w = src.width;
  const auto index = [&](int x, int y) {
    int sx, sy;
    stored_at(o, src.width, src.height, x, y, &sx, &sy);
    return int64_t(sy) * w + sx;
  };
  const int64_t step = dst->width > 1 ? index(1, 0) - index(0, 0) : 0;
  uint32_t *to = reinterpret_cast<uint32_t *>(dst->pixels);
  const uint32_t *from = reinterpret_cast<const uint32_t *>(src.pixels);
  constexpr int kTile = 32;
  for (int y0 = 0; y0 < dst->height; y0 += kTile)
    for (int x0 = 0; x0 < dst->width; x0 += kTile) {
      const int y1 = std::min(dst->height, y0 + kTile), x1 = std::min(dst->width, x0 + kTile);
      for (int y = y0; y < y1; ++y) {
        int64_t at = index(x0, y);
        uint32_t *d = to + int64_t(y) * dst->width;
        for (int x = x0; x < x1; ++x, at += step) d[x] = from[at];
      }
    }
  return true;
}

int frame_upright(const options &o, const char *in, const char *out, std::string *why) {
  source src;
  step_result r = read_source(in, &src, probe_options{true});
  const int orientation = src.probe().orientation;
  if (!r.ok() || orientation < 2 || orientation > 8) {
    // Unturned (or unreadable, for the library's own message): the library's call.
    return run_effect(o.fx, o.v, in, out);
  }
  const effect_spec spec = effect_with(*o.fx, o.v);
  image stored, img;
  r = decode_image(src, nullptr, &stored);
  if (r.ok() && !turn_upright(stored, orientation, &img)) {
    *why = "out of memory for the upright image";
    return 0;
  }
  stored.reset();
  membuf bytes;
  if (r.ok()) r = apply_effect(spec, &img);
  if (r.ok()) r = encode_image(img, route_for(out), out, &bytes);
  if (r.ok()) r = save_bytes(out, bytes.data, bytes.len);
  if (!r.ok()) *why = r.message;
  return r.ok() ? 1 : 0;
}
