// Image plumbing: loading a file into an image record, building canvases,
// copying images into them, and saving a record by the output's extension.
#include <emmintrin.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "codec/flatten.h"
#include "internal.h"

// ---- Loading -------------------------------------------------------------------

// The checks an effect makes on its input's size, in its order: the input
// limit, then the canvas limit, then the writer's.  With `say`, the refusal's
// message is written.  Sizes print as the effects print them.
static bool size_refused(const canvas_plan *plan, int64_t w, int64_t h, bool say) {
  if (w > kMaxInputSide || h > kMaxInputSide) {
    if (say) set_err("image too large: %dx%d", int(w), int(h));
    return true;
  }
  const int64_t cw = w + plan->grow_w, ch = h + plan->grow_h;
  const bool over = plan->limit == canvas_plan::SIDES
                        ? cw < 1 || cw > kMaxSidesCanvas || ch < 1 || ch > kMaxSidesCanvas
                        : plan->limit == canvas_plan::SHADOW && (cw > kMaxShadowSide || ch > kMaxShadowSide);
  if (over) {
    if (say)
      set_err(plan->limit == canvas_plan::SIDES ? "resulting canvas too large: %dx%d"
                                                : "shadow canvas too large: %dx%d",
              int(uint32_t(cw)), int(uint32_t(ch)));
    return true;
  }
  if (save_check(plan->out, cw, ch, say)) return false;
  if (say) wrap_save_err(plan->out);
  return true;
}

bool plan_refuses(const canvas_plan *plan, int64_t w, int64_t h) {
  return size_refused(plan, w, h, false);
}

int load_image(const char *path, image *img, const canvas_plan *plan) {
  img->reset();
  int w = 0, h = 0, ch = 0;
  const char *reason = nullptr;
  unsigned char *px = codec_load(path, &w, &h, &ch, &reason, plan);
  if (!px && !reason) {  // refused by the size the file declares
    size_refused(plan, w, h, true);
    return 0;
  }
  if (!px) {
    set_err("cannot decode '%s': %s", path, reason);
    return 0;
  }
  if (w > kMaxInputSide || h > kMaxInputSide) {
    std::free(px);
    set_err("image too large: %dx%d", w, h);
    return 0;
  }
  img->width = w;
  img->height = h;
  img->channels = ch;
  img->pixels = px;
  return 1;
}

// ---- Canvases ------------------------------------------------------------------

int alloc_canvas(image *canvas, int w, int h) {
  canvas->reset();
  canvas->width = w;
  canvas->height = h;
  canvas->channels = 4;
  int64_t bytes = int64_t(w) * h * 4;
  canvas->pixels = static_cast<unsigned char *>(std::calloc(bytes ? size_t(bytes) : 1, 1));
  return canvas->pixels != nullptr;
}

// Canvases larger than this are filled with streaming stores, which skip the
// cache: a fill that cannot stay in cache then runs at the speed of memset.
constexpr int64_t kStreamFillBytes = int64_t(16) << 20;

void fill_opaque(image *img, int r, int g, int b) {
  const unsigned char px[4] = {(unsigned char)r, (unsigned char)g, (unsigned char)b, 255};
  uint32_t v;
  std::memcpy(&v, px, 4);
  unsigned char *p = img->pixels;
  const int64_t n = int64_t(img->width) * img->height;
  int64_t i = 0;
  if (n * 4 > kStreamFillBytes) {
    for (; i < n && (reinterpret_cast<uintptr_t>(p + 4 * i) & 15); ++i) std::memcpy(p + 4 * i, &v, 4);
    const __m128i four = _mm_set1_epi32(int(v));
    for (; i + 4 <= n; i += 4) _mm_stream_si128(reinterpret_cast<__m128i *>(p + 4 * i), four);
    _mm_sfence();
  }
  for (; i < n; ++i) std::memcpy(p + 4 * i, &v, 4);
}

void padded_canvas(image *canvas, const image *src, int margin, int r, int g, int b) {
  const int64_t w = src->width + 2 * int64_t(margin);
  const int64_t h = src->height + 2 * int64_t(margin);
  if (w > INT_MAX || h > INT_MAX) {  // callers refuse such margins first
    canvas->reset();
    set_err("out of memory for %lldx%lld canvas", (long long)w, (long long)h);
    return;
  }
  if (!alloc_canvas(canvas, int(w), int(h))) {
    set_err("out of memory for %dx%d canvas", int(w), int(h));
    return;
  }
  fill_opaque(canvas, r, g, b);
}

void copy_into(image *dst, const image *src, int x, int y) {
  const size_t row = size_t(src->width) * 4;
  for (int i = 0; i < src->height; ++i) {
    const int64_t at = ((int64_t(y) + i) * dst->width + x) * 4;
    std::memcpy(dst->pixels + at, src->pixels + int64_t(i) * row, row);
  }
}

// ---- The output routes -----------------------------------------------------------
//
// One table: the route picked once from the output's extension, the limits of
// its writer, and its name in messages.  The writers count in signed 32-bit
// arithmetic, so each route bounds header + row * height, with row the bytes
// per row the writer handles:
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
enum empty_rule { EMPTY_OK, EMPTY_NO_WIDTH_WITH_ROWS, EMPTY_NO_ZERO_SIDE };

enum codec_id { CODEC_PNG, CODEC_JPEG, CODEC_BMP };

struct route {
  codec_id codec;        // its writer; PNG keeps alpha, the others flatten
  const char *name;      // "image too large for <name>: WxH"
  const char *ext[2];    // extensions that pick it, ignoring case
  int64_t row_mul;       // bytes per row: row_mul * w + row_add, padded to row_align
  int64_t row_add;
  int64_t row_align;
  int64_t header;
  int64_t max_bytes;     // header + row * h at most this
  int64_t max_side;      // each side at most this
  empty_rule empty;
};

constexpr route kPng = {CODEC_PNG, "PNG", {nullptr, nullptr}, 4, 1, 1, 0, kPngMaxFiltered,
                        INT64_MAX, EMPTY_NO_WIDTH_WITH_ROWS};
constexpr route kJpeg = {CODEC_JPEG, "JPEG", {"jpg", "jpeg"}, 3, 0, 1, 0, kJpegMaxBytes,
                         kJpegMaxSide, EMPTY_NO_ZERO_SIDE};
constexpr route kBmp = {CODEC_BMP, "BMP", {"bmp", nullptr}, 3, 0, 4, 54, kBmpMaxBytes,
                        INT64_MAX, EMPTY_OK};

// The route for an output path: the remainder after the last '.' compared,
// ignoring case, with each route's extensions; PNG for anything else and for
// a path with no '.'.  A dot in a directory name leaves a '/' in the
// remainder, which matches nothing.
static const route &route_for(const char *path) {
  const char *dot = std::strrchr(path, '.');
  if (dot)
    for (const route *r : {&kJpeg, &kBmp})
      for (const char *ext : r->ext)
        if (ext && strcasecmp(dot + 1, ext) == 0) return *r;
  return kPng;
}

int out_kind(const char *path) { return route_for(path).codec == CODEC_PNG ? ROUTE_PNG : ROUTE_FLAT; }

int save_check(const char *path, int64_t w, int64_t h, bool say) {
  const route &r = route_for(path);
  const bool empty_refused = (r.empty == EMPTY_NO_WIDTH_WITH_ROWS && w == 0 && h > 0) ||
                             (r.empty == EMPTY_NO_ZERO_SIDE && (w == 0 || h == 0));
  if (empty_refused) {
    if (say) set_err("cannot encode '%s' (check the extension)", path);
    return 0;
  }
  const int64_t row = (r.row_mul * w + r.row_add + r.row_align - 1) / r.row_align * r.row_align;
  if (w > r.max_side || h > r.max_side || (h > 0 && row > (r.max_bytes - r.header) / h)) {
    if (say) set_err("image too large for %s: %lldx%lld", r.name, (long long)w, (long long)h);
    return 0;
  }
  return 1;
}

// ---- Saving ----------------------------------------------------------------------

// The reference flattening into an RGB buffer, kept for the tests and the
// fuzzer (the writers flatten on the way in, with the same codec/flatten.h).
void flatten_rgb(unsigned char *rgb, const unsigned char *rgba, int64_t pixels) {
  int64_t i = 0;
  // Four pixels at a time.  Each pixel is stored as 4 bytes 3 bytes after the
  // previous one, the 4th byte overwritten by the next store; so a group needs
  // one pixel after it, which the tail handles.
  for (; i + 4 < pixels; i += 4) {
    __m128i out = flatten4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(rgba + 4 * i)));
    unsigned char *d = rgb + 3 * i;
    for (int k = 0; k < 4; ++k) {
      const uint32_t v = uint32_t(_mm_cvtsi128_si32(out));
      std::memcpy(d + 3 * k, &v, 4);
      out = _mm_srli_si128(out, 4);
    }
  }
  for (; i < pixels; ++i) flatten1(rgb + 3 * i, rgba + 4 * i);
}

// Writes a completely encoded file.  Every write and the close are checked, so
// a full disk is a failure, not a silent truncation.
static int write_file(const char *path, const unsigned char *data, size_t len) {
  FILE *f = std::fopen(path, "wb");
  if (!f) {
    set_err("cannot encode '%s' (check the extension)", path);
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
    set_err("cannot write '%s': %s", path, err ? std::strerror(err) : "write error");
    return 0;
  }
  return 1;
}

// Encodes the whole file in memory with the route's writer, then writes it.
// save_check has refused every size a writer cannot take, so a writer fails
// only when memory runs out: the PNG route reports that as the encoder's
// failure, as the stb writer did; the flattened routes, which once failed
// to allocate their 3-channel copy here, as "out of memory".
int save_image(const char *path, const image *img) {
  if (!save_check(path, img->width, img->height)) return 0;
  const route &r = route_for(path);
  membuf file;
  const unsigned char *px = img->pixels;
  const int w = img->width, h = img->height;
  switch (r.codec) {
    case CODEC_PNG:
      if (!png_encode(&file, px, w, h)) {
        set_err("cannot encode '%s' (check the extension)", path);
        return 0;
      }
      break;
    case CODEC_JPEG:
    case CODEC_BMP:
      if (!(r.codec == CODEC_JPEG ? jpeg_encode(&file, px, w, h, kJpegQuality) : bmp_encode(&file, px, w, h))) {
        set_err("out of memory");
        return 0;
      }
      break;
  }
  return write_file(path, file.data, file.len);
}
