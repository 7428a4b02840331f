// PNG fast decoder, its driver: the common well-formed files (8-bit, 16-bit
// and 1/2/4-bit grey and palette, non-interlaced), inflated with ISA-L as a
// stream, each row unfiltered (unfilter.cpp) and expanded to RGBA
// (expand.cpp) as soon as it is complete, giving exactly the pixels, size and
// channel count of the reference decoder.  It sees the bytes the front door
// (codec/front_door.cpp) has passed through the screens and rewrites, as the
// reference does.
//
// The chunk walk (chunks.cpp) mirrors the reference decoder's own, check for
// check; any file it would refuse, or might treat differently, is not taken
// (null), so the reference decodes it and gives the message.  The one exception is a
// stream that inflates past what the image needs: the reference would hold
// all of it in memory, so its outcome is worked out here by a streaming copy
// of its inflate (inflate_ref.cpp) and a failure is reported with its message.
#include <emmintrin.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "codec/codec.h"
#include "codec/png/chunks.h"
#include "codec/png/png_decoder.h"
#include "codec/png/expand.h"
#include "codec/png/inflate_ref.h"
#include "codec/png/unfilter.h"
#include <isa-l/igzip_lib.h>

#include "membuf.h"

namespace {

// Inflated bytes past the image's data the fast path still takes.
constexpr size_t kPastImage = 4096;

struct row_sink {
  const png_info &png;
  uint8_t *out;      // the first output row
  size_t stride;     // bytes from one output row to the next
  uint32_t row_bytes;
  int bpp;
  bool into_output;  // 8-bit RGBA and RGB rows unfilter straight into the output
  uint8_t *rows[2];  // the current and previous unfiltered rows otherwise
  uint32_t j = 0;

  enum { ROW_OK, ROW_BAD_FILTER, ROW_UNDEFINED };
  // Whether the two rows at src (each with its filter byte, src_stride
  // apart) go through a two-row kernel: both Avg or both Paeth, unfiltered
  // into the output.
  bool two_row_kernel_fits(const uint8_t *src, size_t src_stride) const {
    return into_output && j + 1 < png.h && (src[0] == 3 || src[0] == 4) &&
           src[src_stride] == src[0];
  }
  void two_rows(const uint8_t *src, size_t src_stride) {
    const size_t ob = stride;
    uint8_t *o = out + size_t(j) * ob;
    const uint8_t *prior = j ? o - ob : rows[1];
    const uint8_t *s0 = src + 1, *s1 = src + src_stride + 1;
    unfilter_two_rows(src[0], png.color == 2 ? 3 : 4, o, o + ob, s0, s1, prior, png.w);
    if (png.has_trans) {
      apply_key(png, o);
      apply_key(png, o + ob);
    }
    j += 2;
  }
  // `src` is the row with its filter byte.
  int row(const uint8_t *src) {
    const int filter = src[0];
    if (filter > 4) return ROW_BAD_FILTER;
    uint8_t *o = out + size_t(j) * stride;
    uint8_t *dst;
    const uint8_t *prior;
    if (into_output) {
      dst = o;
      prior = j ? o - stride : rows[1];
    } else {
      dst = rows[j & 1];
      prior = rows[(j + 1) & 1];
    }
    ++j;
    if (into_output && png.color == 2) {
      // The rows above are read for their colour only, whatever the key
      // did to their alpha.
      unfilter_rgb_to_rgba(dst, src + 1, prior, row_bytes, filter);
      if (png.has_trans) apply_key(png, o);
      return ROW_OK;
    }
    unfilter(dst, src + 1, prior, row_bytes, bpp, filter);
    return expand_row(png, dst, o) ? ROW_OK : ROW_UNDEFINED;
  }
};

enum outcome { TAKEN, NOT_TAKEN, ASK_REFERENCE_INFLATE };

// The fast path: ISA-L inflates into a small buffer that the rows are
// unfiltered from as they complete.  ASK_REFERENCE_INFLATE when only the
// reference's own
// rules can tell what it would do: ISA-L refused the data, the data runs on
// past the image, it ends too close to the end of the data for the
// reference's bit reader, or a row's filter is invalid.
outcome fast_decode(const png_info &png, row_sink *sink, uint32_t img_len) {
  const span *c = png.idat.v;
  // The zlib header, which may straddle chunks.
  unsigned char hdr[2];
  size_t ci = 0, off = 0;
  for (int k = 0; k < 2; ++k) {
    while (ci < png.idat.n && off == c[ci].n) ++ci, off = 0;
    if (ci == png.idat.n) return ASK_REFERENCE_INFLATE;
    hdr[k] = c[ci].p[off++];
  }
  const int cmf = hdr[0], flg = hdr[1];
  if ((cmf * 256 + flg) % 31 != 0 || (flg & 32) || (cmf & 15) != 8) return ASK_REFERENCE_INFLATE;

  // The stream buffer: buf[0, fill) holds inflated bytes not yet used, and
  // always starts at a row's filter byte.  Each pass inflates into
  // buf[fill, cap), hands every complete row (or pair of rows) to the sink,
  // and moves the incomplete rest to the front.  cap holds at least two rows,
  // so a pair always fits, and 16 bytes of slack follow it for wide loads.
  // It is at most 256 KiB, and no larger than the image's data with the
  // bytes allowed past it, so a small image costs a small block.
  const size_t row_len = size_t(sink->row_bytes) + 1;
  const size_t whole = size_t(img_len) + kPastImage + 16;
  size_t cap = whole < (size_t(1) << 18) ? whole : size_t(1) << 18;
  if (cap < row_len * 2) cap = row_len * 2;
  owned buf_mem(std::calloc(1, cap + 16));
  owned st_mem(std::malloc(sizeof(inflate_state)));
  if (!buf_mem.p || !st_mem.p) return NOT_TAKEN;
  uint8_t *buf = static_cast<uint8_t *>(buf_mem.p);
  inflate_state *st = static_cast<inflate_state *>(st_mem.p);
  isal_inflate_init(st);
  st->crc_flag = ISAL_DEFLATE;
  size_t fill = 0;  // bytes in buf
  uint64_t fed = 0;
  bool finished = false;
  for (; ci < png.idat.n && !finished; ++ci, off = 0) {
    st->next_in = const_cast<uint8_t *>(c[ci].p + off);
    st->avail_in = c[ci].n - uint32_t(off);
    fed += st->avail_in;
    for (;;) {
      st->next_out = buf + fill;
      st->avail_out = uint32_t(cap - fill);
      if (isal_inflate(st) < 0) return ASK_REFERENCE_INFLATE;
      fill = cap - st->avail_out;
      size_t pos = 0;
      while (sink->j < png.h && fill - pos >= row_len) {
        if (fill - pos >= 2 * row_len && sink->two_row_kernel_fits(buf + pos, row_len)) {
          sink->two_rows(buf + pos, row_len);
          pos += 2 * row_len;
          continue;
        }
        const int r = sink->row(buf + pos);
        if (r == row_sink::ROW_BAD_FILTER) return ASK_REFERENCE_INFLATE;
        if (r == row_sink::ROW_UNDEFINED) return NOT_TAKEN;
        pos += row_len;
      }
      if (sink->j == png.h) {
        // Past the image: a few bytes more are fine, more than that is
        // data the reference would hold whole.
        if (st->total_out > uint64_t(img_len) + kPastImage) return ASK_REFERENCE_INFLATE;
        pos = fill;
      }
      std::memmove(buf, buf + pos, fill - pos);
      fill -= pos;
      finished = st->block_state == ISAL_BLOCK_FINISH;
      if (finished || st->avail_in == 0) break;
    }
  }
  if (!finished) return ASK_REFERENCE_INFLATE;
  if (sink->j < png.h) return NOT_TAKEN;  // "not enough pixels"
  // The reference's Huffman decoder fails when fewer than 16 bits remain
  // buffered at the end of the data; a normal stream has its 32-bit
  // checksum there.
  const uint64_t used_bits = (fed - st->avail_in) * 8 - uint64_t(int64_t(st->read_in_length));
  if ((png.idat_len - 2) * 8 < used_bits + 16) return ASK_REFERENCE_INFLATE;
  return TAKEN;
}

}  // namespace

unsigned char *png_decode(const unsigned char *file, size_t len, int *w, int *h, int *channels,
                          const char **refused, const decode_target *target, bool *placed) {
  if (refused) *refused = nullptr;
  if (placed) *placed = false;
  if (len > size_t(INT_MAX)) return nullptr;  // the reference counts bytes in an int
  png_info info;
  png_info *png = &info;
  if (!walk_chunks(file, len, png)) return nullptr;

  // The reference decoder's sizes, in its own 32-bit arithmetic.
  const uint32_t bpl = (png->w * uint32_t(png->depth) + 7) / 8;
  const uint32_t guess = bpl * png->h * uint32_t(png->img_n) + png->h;
  if (guess > uint32_t(INT_MAX)) return nullptr;  // it cannot allocate its first buffer
  const uint32_t row_bytes = (uint32_t(png->img_n) * png->w * uint32_t(png->depth) + 7) >> 3;
  const uint32_t img_len = (row_bytes + 1) * png->h;
  const uint64_t pixels = uint64_t(png->w) * png->h;
  // Its intermediate buffers must each stay within an int.
  if (pixels * (png->depth == 16 ? 8 : 4) > uint64_t(INT_MAX)) return nullptr;

  // Two unfiltered rows, zeros above the first (as wide as an output row
  // for the rows unfiltered into the output); slack for 4-byte reads.
  const size_t row_stride = (row_bytes > png->w * 4 ? row_bytes : size_t(png->w) * 4) + 16;
  owned rows_mem(std::calloc(2, row_stride));
  if (!rows_mem.p) return nullptr;
  size_t stride = size_t(png->w) * 4;
  unsigned char *out =
      target ? target->place(target->ctx, int(png->w), int(png->h), &stride) : nullptr;
  const bool in_target = out != nullptr;
  owned out_mem(out ? nullptr : mem_alloc(size_t(pixels) * 4));
  if (!out && out_mem.p) {
    out = static_cast<unsigned char *>(out_mem.p);
    stride = size_t(png->w) * 4;
  } else if (!out) {
    return nullptr;
  }
  uint8_t *rows = static_cast<uint8_t *>(rows_mem.p);
  const int bpp = png->depth < 8 ? 1 : png->img_n * (png->depth / 8);
  const bool into_output = png->depth == 8 && (png->color == 6 || png->color == 2);
  row_sink sink{*png, out, stride, row_bytes, bpp, into_output,
                {rows, rows + row_stride}};

  const outcome how = fast_decode(*png, &sink, img_len);
  if (how == NOT_TAKEN) return nullptr;
  if (how == ASK_REFERENCE_INFLATE) {
    // The reference's own inflate over the whole data, keeping the image.
    owned data_mem(mem_alloc(size_t(png->idat_len)));
    owned raw_mem(mem_alloc(size_t(img_len) + 8));
    if (!data_mem.p || !raw_mem.p) return nullptr;
    unsigned char *data = static_cast<unsigned char *>(data_mem.p);
    unsigned char *raw = static_cast<unsigned char *>(raw_mem.p);
    size_t at = 0;
    for (size_t i = 0; i < png->idat.n; ++i) {
      std::memcpy(data + at, png->idat.v[i].p, png->idat.v[i].n);
      at += png->idat.v[i].n;
    }
    const ref_inflate_result r = ref_inflate(data, at, guess, raw, img_len);
    const bool heavy = r.total > img_len;  // the reference would hold more than the image
    if (!r.ok) {
      if (heavy && refused) *refused = r.msg ? r.msg : "unknown error";
      return nullptr;
    }
    if (r.total < img_len) return nullptr;  // "not enough pixels"
    std::memset(raw + img_len, 0, 8);  // read (and discarded) by the 4- and 8-byte pixel loads
    std::memset(rows, 0, 2 * row_stride);
    sink.j = 0;
    for (uint32_t j = 0; j < png->h; ++j) {
      const int res = sink.row(raw + size_t(j) * (row_bytes + 1));
      if (res == row_sink::ROW_BAD_FILTER) {
        if (heavy && refused) *refused = "invalid filter";
        return nullptr;
      }
      if (res == row_sink::ROW_UNDEFINED) return nullptr;
    }
  }
  *w = int(png->w);
  *h = int(png->h);
  *channels = png->pal_img_n ? png->pal_img_n : png->img_n + (png->has_trans ? 1 : 0);
  if (placed) *placed = in_target;
  out_mem.p = nullptr;
  return out;
}
