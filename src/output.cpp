// The output routes and saving.  One table: the route picked once from the
// output's extension, the limits of its writer, and its name in messages.
// The writers count in signed 32-bit arithmetic, so each route bounds
// header + row * height, with row the bytes per row the writer handles:
// - PNG: the zlib stream grows in a buffer whose capacity runs 2, 5, 11, ...
//   3*2^k-1; the step after 1610612735 overflows int, so the stream must stay
//   at most 1610612734 bytes.  Fixed-Huffman deflate spends at most 9 bits on
//   an input byte, so L = (4w+1)*h filtered bytes give at most
//   2 + (3 + 9L + 7 + 7)/8 + 4 bytes; that holds for L <= 1431655756.  (Our
//   own writer has no such limit; it keeps the files the same.)  An image of
//   width 0 with rows is refused: the writer reads a first pixel of each row.
// - JPEG: the frame header stores each side in 16 bits; pixel offsets reach
//   3*w*h.  A zero side is refused.
// - BMP: the file size field and pixel offsets reach 54 + (3w + pad)*h.
#include "output.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "codec/codec.h"
#include "membuf.h"
#include "rimora_limits.h"

namespace {

enum empty_rule { EMPTY_OK, EMPTY_NO_WIDTH_WITH_ROWS, EMPTY_NO_ZERO_SIDE };
enum writer_id { WRITER_PNG, WRITER_JPEG, WRITER_BMP };

}  // namespace

struct route {
  writer_id writer;    // PNG keeps alpha, the others flatten
  const char *name;    // "image too large for <name>: WxH"
  const char *ext[2];  // extensions that pick it, ignoring case
  int64_t row_mul;     // bytes per row: row_mul * w + row_add, padded to row_align
  int64_t row_add;
  int64_t row_align;
  int64_t header;
  int64_t max_bytes;   // header + row * h at most this
  int64_t max_side;    // each side at most this
  empty_rule empty;
};

namespace {

constexpr route kPng = {WRITER_PNG, "PNG", {nullptr, nullptr}, 4, 1, 1, 0, kPngMaxFiltered,
                        INT64_MAX, EMPTY_NO_WIDTH_WITH_ROWS};
constexpr route kJpeg = {WRITER_JPEG, "JPEG", {"jpg", "jpeg"}, 3, 0, 1, 0, kJpegMaxBytes,
                         kJpegMaxSide, EMPTY_NO_ZERO_SIDE};
constexpr route kBmp = {WRITER_BMP, "BMP", {"bmp", nullptr}, 3, 0, 4, 54, kBmpMaxBytes,
                        INT64_MAX, EMPTY_OK};

}  // namespace

// Every write and the close are checked, so a full disk is a failure, not a
// silent truncation.
int write_file(const char *path, const unsigned char *data, size_t len) {
  FILE *f = std::fopen(path, "wb");
  if (!f) {
    fail_saving(path, MSG_CANNOT_ENCODE, path);
    return 0;
  }
  errno = 0;
  bool ok = std::fwrite(data, 1, len, f) == len;
  ok = std::fflush(f) == 0 && ok && !std::ferror(f);
  int err = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    fail_saving(path, MSG_CANNOT_WRITE, path, err ? std::strerror(err) : "write error");
    return 0;
  }
  return 1;
}

// The remainder after the last '.' compared, ignoring case, with each route's
// extensions; PNG for anything else and for a path with no '.'.  A dot in a
// directory name leaves a '/' in the remainder, which matches nothing.
const route &route_for(const char *path) {
  const char *dot = std::strrchr(path, '.');
  if (dot)
    for (const route *r : {&kJpeg, &kBmp})
      for (const char *ext : r->ext)
        if (ext && strcasecmp(dot + 1, ext) == 0) return *r;
  return kPng;
}

const route *route_named(const char *format) {
  if (strcasecmp(format, "png") == 0) return &kPng;
  for (const route *r : {&kJpeg, &kBmp})
    for (const char *ext : r->ext)
      if (ext && strcasecmp(format, ext) == 0) return r;
  return nullptr;
}

bool route_keeps_alpha(const route &r) { return r.writer == WRITER_PNG; }

writer_verdict writer_check(const route &r, int64_t w, int64_t h) {
  if ((r.empty == EMPTY_NO_WIDTH_WITH_ROWS && w == 0 && h > 0) ||
      (r.empty == EMPTY_NO_ZERO_SIDE && (w == 0 || h == 0)))
    return WRITER_NO_EMPTY;
  const int64_t row = (r.row_mul * w + r.row_add + r.row_align - 1) / r.row_align * r.row_align;
  if (w > r.max_side || h > r.max_side || (h > 0 && row > (r.max_bytes - r.header) / h))
    return WRITER_TOO_LARGE;
  return WRITER_TAKES;
}

void writer_report(const route &r, const char *path, writer_verdict v, int64_t w, int64_t h) {
  if (v == WRITER_NO_EMPTY) fail_saving(path, MSG_CANNOT_ENCODE, path);
  if (v == WRITER_TOO_LARGE) fail_saving(path, MSG_TOO_LARGE_FOR, r.name, (long long)w, (long long)h);
}

bool writer_takes(const route &r, const char *path, int64_t w, int64_t h, bool say) {
  const writer_verdict v = writer_check(r, w, h);
  if (v != WRITER_TAKES && say) writer_report(r, path, v, w, h);
  return v == WRITER_TAKES;
}

// The writers fail only when memory runs out (writer_takes has refused every
// size they cannot take): the PNG route reports that as the encoder's
// failure, as the stb writer did; the flattened routes, which once failed to
// allocate their 3-channel copy here, as "out of memory".
int encode_with(const route &r, const char *path, const image *img, membuf *file) {
  const unsigned char *px = img->pixels;
  const int w = img->width, h = img->height;
  switch (r.writer) {
    case WRITER_PNG:
      if (!png_encode(file, px, w, h)) {
        fail_saving(path, MSG_CANNOT_ENCODE, path);
        return 0;
      }
      break;
    case WRITER_JPEG:
    case WRITER_BMP:
      if (!(r.writer == WRITER_JPEG ? jpeg_encode(file, px, w, h, kJpegQuality)
                                    : bmp_encode(file, px, w, h))) {
        fail_saving(path, MSG_NO_WRITER_MEMORY);
        return 0;
      }
      break;
  }
  return 1;
}

int save_image(const route &r, const char *path, const image *img) {
  membuf file;
  return encode_with(r, path, img, &file) && write_file(path, file.data, file.len);
}

int save_image(const char *path, const image *img) {
  const route &r = route_for(path);
  return writer_takes(r, path, img->width, img->height, true) && save_image(r, path, img);
}
