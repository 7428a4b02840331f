// HDR, beside the decoder: the one walk of its header and scanlines, which
// finds run-length data the decoder would loop on for ever, and the rewrite
// that gives its first flat read a complete pixel.
// A fragment of codec/stb.cpp, included there alone after stb_image.h: it
// uses the decoder's own readers and checks.
#ifndef RIMORA_CODEC_GUARD_HDR_H
#define RIMORA_CODEC_GUARD_HDR_H

#include "codec/rewrite.h"

// Faults: (1) in run-length data, stbi__hdr_load reads a zero count as a run
// of nothing and reads on; at the end of the data its byte reader returns
// zero without advancing, so a scanline still short there loops for ever.
// (2) Flat pixels are read four bytes at a time into a stack buffer that a
// short read leaves as it was: a truncated file repeats its last complete
// pixel, but when the first flat read already finds no complete pixel that
// buffer was never written.
// Where the decoder fails first: its header checks, then (run-length) each
// scanline's length and each run's count, before reading on.
// How the guard knows: hdr_walk is the decoder's header parse and scanline
// loop with its own byte reader, writing nothing; it reports where the
// decoder would loop, where it would fail, or where and how its flat read
// begins.  The same walk reads the size the header declares, as
// stbi__hdr_info does, so the probe reads the header once.
namespace {
struct hdr_plan {
  enum { LEFT, LOOPS, FLAT } what = LEFT;  // LEFT: the decoder fails or reads no flat pixel
  size_t flat = 0;          // where the flat read begins
  bool after_pixel = false;  // a scanline was taken as the first pixel:
  size_t pixel_at = 0;       //   where its four bytes begin,
  unsigned char pixel[4] = {0, 0, 0, 0};  // as the decoder read them
  bool header_ends_file = false;  // the size line was ended by the end of the file
  bool size_read = false;  // the header's size, read as stbi__hdr_info reads it
  int width = 0, height = 0;
};
}  // namespace

static hdr_plan hdr_walk(const unsigned char *f, size_t len) {
  hdr_plan r;
  stbi__context c;
  stbi__context *s = &c;
  stbi__start_mem(s, f, int(len));
  auto at = [s]() { return size_t(s->img_buffer - s->img_buffer_original); };
  if (!stbi__hdr_test(s)) return r;
  char buffer[STBI__HDR_BUFLEN];
  stbi__hdr_gettoken(s, buffer);  // the identifier
  bool valid = false;
  for (;;) {
    const char *token = stbi__hdr_gettoken(s, buffer);
    if (token[0] == 0) break;
    if (std::strcmp(token, "FORMAT=32-bit_rle_rgbe") == 0) valid = true;
  }
  if (!valid) return r;
  char *token = stbi__hdr_gettoken(s, buffer);
  r.header_ends_file = stbi__at_eof(s);
  if (std::strncmp(token, "-Y ", 3)) return r;
  token += 3;
  const int height = (int)std::strtol(token, &token, 10);
  while (*token == ' ') ++token;
  if (std::strncmp(token, "+X ", 3)) return r;
  const int width = (int)std::strtol(token + 3, nullptr, 10);
  r.size_read = true;  // where stbi__hdr_info stops, with the same size
  r.width = width;
  r.height = height;
  if (height > STBI_MAX_DIMENSIONS || width > STBI_MAX_DIMENSIONS) return r;
  if (!stbi__mad4sizes_valid(width, height, 4, sizeof(float), 0)) return r;
  if (width <= 0 || height <= 0) return r;  // no pixel is read
  r.what = hdr_plan::FLAT;
  r.flat = at();
  if (width < 8 || width >= 32768) return r;  // flat data throughout
  // The scanlines, read from `v`: the offset the decoder would have reached
  // had the file gone on in zeros.  Its byte reader gives those zeros at the
  // end of the data without advancing, so where v is past the end the
  // decoder is at the end too.
  size_t v = r.flat;
  auto get8 = [&]() -> int { return v < len ? f[v++] : (++v, 0); };
  for (int j = 0; j < height; ++j) {
    r.pixel_at = v;
    const int c1 = get8(), c2 = get8(), n = get8();
    if (c1 != 2 || c2 != 2 || (n & 0x80)) {
      // These bytes and one more are the first pixel; the rest is flat.
      r.pixel[0] = (unsigned char)c1, r.pixel[1] = (unsigned char)c2, r.pixel[2] = (unsigned char)n;
      r.pixel[3] = (unsigned char)get8();
      r.after_pixel = true;
      r.flat = v;
      r.what = hdr_plan::FLAT;
      return r;
    }
    r.what = hdr_plan::LEFT;
    if (((n << 8) | get8()) != width) return r;  // "invalid decoded scanline length"
    for (int k = 0; k < 4; ++k) {
      for (int i = 0; width - i > 0;) {
        if (v >= len) {  // every count from here on reads 0
          r.what = hdr_plan::LOOPS;
          return r;
        }
        int count = get8();
        if (count > 128) {
          get8();
          count -= 128;
        } else {
          v += size_t(count);
        }
        if (count > width - i) return r;  // "bad RLE data in HDR", refused by the decoder
        i += count;
      }
    }
  }
  return r;  // run-length scanlines throughout
}

// The first flat read, where it finds no complete pixel, is given one.
// Where the size line was ended by the end of the file, its last byte
// (which the token reader reads but does not keep) first becomes a newline,
// so that the header reads as before with bytes after it.
// - flat data throughout: the file is extended by zeros to a complete
//   pixel.
// - after a scanline taken as the first pixel: the compiled decoder's two
//   pixel buffers share their storage, so it repeats that pixel.  The file
//   keeps what the decoder read up to that pixel (with the zeros it read
//   past the end written out) and then holds the pixel's bytes twice: the
//   decoder reads the first pixel as before and the second whole, which
//   keeps that result without relying on the storage.
// `p` is the file's walk, the one its screen read (hdr_walk runs once).
static bool hdr_first_pixel(const unsigned char *f, size_t len, const hdr_plan &p,
                            membuf *out) {
  if (p.what != hdr_plan::FLAT || p.flat + 4 <= len) return false;
  const size_t keep = p.after_pixel && p.pixel_at < len ? p.pixel_at : len;
  out->append(f, keep);
  if (out->failed) return false;
  if (p.header_ends_file && keep == len && len > 0) out->data[len - 1] = '\n';
  if (p.after_pixel) {
    put_zeros(out, p.pixel_at - keep);  // the zeros the decoder read past the end
    out->append(p.pixel, 4);
    out->append(p.pixel, 4);
  } else {
    put_zeros(out, p.flat + 4 - len);
  }
  return !out->failed;
}

#endif
