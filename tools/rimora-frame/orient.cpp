// --auto-orient: the EXIF Orientation of a JPEG (APP1 "Exif") or a PNG
// (eXIf chunk), and the input's decoded pixels turned upright into a
// private PNG, which the normal library call then frames.  This is the one
// file that uses the library's internal loader and writer (load_image,
// save_image); a broken or absent Exif block leaves the input as it is.
#include <cstdio>
#include <cstring>
#include <vector>

#include "frame.h"
#include "image.h"
#include "load.h"
#include "messages.h"
#include "output.h"
#include "rimora.h"

using bytes = std::vector<unsigned char>;

static bool read_all(const char *path, bytes *out) {
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  unsigned char buf[65536];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + got);
  const bool ok = !ferror(f);
  fclose(f);
  return ok;
}

static unsigned be16(const unsigned char *p) { return unsigned(p[0]) << 8 | p[1]; }
static uint32_t be32(const unsigned char *p) { return uint32_t(be16(p)) << 16 | be16(p + 2); }

// The Orientation tag (0x0112, a SHORT) of IFD0 in a TIFF block; 1 if none.
static int tiff_orientation(const unsigned char *t, size_t len) {
  if (len < 8) return 1;
  const bool le = t[0] == 'I' && t[1] == 'I';
  if (!le && !(t[0] == 'M' && t[1] == 'M')) return 1;
  auto u16 = [&](size_t at) { return le ? unsigned(t[at]) | unsigned(t[at + 1]) << 8 : be16(t + at); };
  auto u32 = [&](size_t at) { return le ? uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16 : be32(t + at); };
  if (u16(2) != 42) return 1;
  const size_t ifd = u32(4);
  if (ifd > len || len - ifd < 2) return 1;
  const size_t count = u16(ifd);
  for (size_t i = 0; i < count; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    if (e > len || len - e < 12) return 1;
    if (u16(e) != 0x0112) continue;
    if (u16(e + 2) != 3 || u32(e + 4) != 1) return 1;
    const unsigned v = u16(e + 8);
    return v >= 1 && v <= 8 ? int(v) : 1;
  }
  return 1;
}

int exif_orientation(const char *path) {
  bytes f;
  if (!read_all(path, &f)) return 1;
  const unsigned char *p = f.data();
  const size_t n = f.size();
  if (n >= 4 && p[0] == 0xFF && p[1] == 0xD8) {  // JPEG: the segments before the first scan
    for (size_t at = 2; at + 4 <= n && p[at] == 0xFF;) {
      const unsigned marker = p[at + 1];
      if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01 || marker == 0xFF) {
        at += marker == 0xFF ? 1 : 2;
        continue;
      }
      if (marker == 0xDA || marker == 0xD9) break;
      const size_t len = be16(p + at + 2);
      if (len < 2 || at + 2 + len > n) break;
      const unsigned char *seg = p + at + 4;
      if (marker == 0xE1 && len >= 8 && !memcmp(seg, "Exif\0\0", 6)) return tiff_orientation(seg + 6, len - 8);
      at += 2 + len;
    }
    return 1;
  }
  static const unsigned char png_sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (n >= 8 && !memcmp(p, png_sig, 8)) {  // PNG: an eXIf chunk anywhere
    for (size_t at = 8; at + 12 <= n;) {
      const size_t len = be32(p + at);
      if (len > n - at - 12) break;
      if (!memcmp(p + at + 4, "eXIf", 4)) return tiff_orientation(p + at + 8, len);
      if (!memcmp(p + at + 4, "IEND", 4)) break;
      at += 12 + len;
    }
  }
  return 1;
}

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

int write_upright(const char *in, int o, const char *upright, std::string *why) {
  image src;
  if (!load_image(in, &src)) {
    *why = thread_message();
    return 0;
  }
  const bool turned = o >= 5;
  image dst;
  if (!alloc_canvas(&dst, turned ? src.height : src.width, turned ? src.width : src.height)) {
    *why = "out of memory for the upright image";
    return 0;
  }
  for (int y = 0; y < dst.height; ++y)
    for (int x = 0; x < dst.width; ++x) {
      int sx, sy;
      stored_at(o, src.width, src.height, x, y, &sx, &sy);
      memcpy(dst.pixels + (int64_t(y) * dst.width + x) * 4, src.pixels + (int64_t(sy) * src.width + sx) * 4, 4);
    }
  if (!save_image(upright, &dst)) {
    *why = thread_message();
    return 0;
  }
  return 1;
}
