// The codec boundary: our private copies of the stb_image decoder and the
// stb_image_write encoders, compiled into this one unit with static linkage
// so that no host program can interpose them or change their global settings.
// Everything else in the library reaches the codecs only through the
// functions at the bottom of this file.
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

// The decoder allocates zero-filled memory: a truncated or corrupt file then
// yields zero bytes where the decoder wrote nothing, never stale heap bytes
// that would end up in an output file.  A grown block is a fresh zeroed one
// with the old bytes copied in: the large zeroed blocks come from the system
// already zero, so a chunk header that asks for a gigabyte costs no more than
// it did without zeroing.
static void *zero_realloc(void *p, size_t old_size, size_t new_size) {
  if (!p || new_size <= old_size) return p ? std::realloc(p, new_size) : std::calloc(1, new_size);
  void *q = std::calloc(1, new_size);
  if (!q) return nullptr;  // p is kept, as realloc keeps it
  std::memcpy(q, p, old_size);
  std::free(p);
  return q;
}
#define STBI_MALLOC(sz) std::calloc(1, (sz))
#define STBI_REALLOC_SIZED(p, oldsz, newsz) zero_realloc((p), (oldsz), (newsz))
#define STBI_FREE(p) std::free(p)

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

// The PNG writer's growing buffers assume that realloc never fails: on a
// failure they write past the old block.  So every writer allocation is
// recorded in a list, and a failed one abandons the encode by a longjmp back
// to codec_png, which frees what the writer still held.  The writer's frames
// hold no other resources, so nothing else is lost.
namespace {
struct wblock {
  wblock *prev, *next;
};
static_assert(sizeof(wblock) == 16, "keeps the writer's blocks 16-byte aligned");
thread_local wblock *w_live = nullptr;
thread_local std::jmp_buf *w_bail = nullptr;

void w_link(wblock *b) {
  b->prev = nullptr;
  b->next = w_live;
  if (w_live) w_live->prev = b;
  w_live = b;
}
void w_unlink(wblock *b) {
  if (b->prev) b->prev->next = b->next;
  else w_live = b->next;
  if (b->next) b->next->prev = b->prev;
}
[[noreturn]] void w_fail() { std::longjmp(*w_bail, 1); }

void *w_malloc(size_t n) {
  wblock *b = static_cast<wblock *>(std::malloc(sizeof(wblock) + n));
  if (!b) w_fail();
  w_link(b);
  return b + 1;
}
void *w_realloc(void *p, size_t n) {
  if (!p) return w_malloc(n);
  wblock *b = static_cast<wblock *>(p) - 1;
  w_unlink(b);
  wblock *q = static_cast<wblock *>(std::realloc(b, sizeof(wblock) + n));
  if (!q) {
    w_link(b);
    w_fail();
  }
  w_link(q);
  return q + 1;
}
void w_free(void *p) {
  if (!p) return;
  wblock *b = static_cast<wblock *>(p) - 1;
  w_unlink(b);
  std::free(b);
}
}  // namespace

#define STBIW_MALLOC(sz) w_malloc(sz)
#define STBIW_REALLOC(p, newsz) w_realloc((p), (newsz))
#define STBIW_FREE(p) w_free(p)
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

// ---- Defences against known decoder faults ----------------------------------
//
// The decoder is an upstream snapshot without later fixes.  Each fault below
// is reachable from a crafted file; each check reads the file with the
// decoder's own primitives, exactly as the decoder will, and refuses only
// what the decoder would mishandle: every valid file decodes as before.

// JPEG: a Huffman table (DHT) whose 16 counts add up to more than 256 symbols
// overruns the decoder's tables.  Walks the marker segments the decoder reads,
// including those between progressive scans.
enum walk { WALK_ON, WALK_END, WALK_BAD };

static walk jpeg_segment(stbi__context *s, int m) {
  if (m == 0xC4) {  // DHT
    int L = stbi__get16be(s) - 2;
    while (L > 0) {
      const int q = stbi__get8(s);
      if ((q >> 4) > 1 || (q & 15) > 3) return WALK_END;  // the decoder refuses it
      int n = 0;
      for (int i = 0; i < 16; ++i) n += stbi__get8(s);
      if (n > 256) return WALK_BAD;
      stbi__skip(s, n);
      L -= 17 + n;
    }
    return L == 0 ? WALK_ON : WALK_END;
  }
  if (m == 0xDB) {  // DQT
    int L = stbi__get16be(s) - 2;
    while (L > 0) {
      const int q = stbi__get8(s);
      if ((q >> 4) > 1 || (q & 15) > 3) return WALK_END;
      stbi__skip(s, (q >> 4) ? 128 : 64);
      L -= (q >> 4) ? 129 : 65;
    }
    return L == 0 ? WALK_ON : WALK_END;
  }
  if (m == 0xDD) {  // DRI
    if (stbi__get16be(s) != 4) return WALK_END;
    stbi__skip(s, 2);
    return WALK_ON;
  }
  if ((m >= 0xE0 && m <= 0xEF) || m == 0xFE) {  // APPn, COM
    const int L = stbi__get16be(s);
    if (L < 2) return WALK_END;
    stbi__skip(s, L - 2);
    return WALK_ON;
  }
  return WALK_END;  // anything else ends the decode with an error
}

// Skips entropy-coded data up to the marker that ends it, as the decoder's
// bit reader does: 0xFF 0x00 is a data byte, fill bytes 0xFF are skipped,
// restart markers belong to the scan.
static int jpeg_after_scan(stbi__context *s) {
  while (!stbi__at_eof(s)) {
    if (stbi__get8(s) != 0xFF) continue;
    int c = stbi__get8(s);
    while (c == 0xFF) c = stbi__get8(s);
    if (c != 0 && (c < 0xD0 || c > 0xD7)) return c;
  }
  return 0;
}

static bool jpeg_tables_ok(stbi__context *s) {
  auto marker = [s]() -> int {  // the decoder's marker reader
    int x = stbi__get8(s);
    if (x != 0xFF) return STBI__MARKER_none;
    while (x == 0xFF) x = stbi__get8(s);
    return x;
  };
  if (marker() != 0xD8) return true;  // not JPEG: the other decoders take it
  int m = marker();
  while (!stbi__SOF(m)) {
    const walk w = jpeg_segment(s, m);
    if (w != WALK_ON) return w != WALK_BAD;
    m = marker();
    while (m == STBI__MARKER_none) {
      if (stbi__at_eof(s)) return true;
      m = marker();
    }
  }
  stbi__skip(s, stbi__get16be(s) - 2);  // the frame header
  m = marker();
  while (m != 0xD9 && !stbi__at_eof(s)) {
    int next = STBI__MARKER_none;
    if (m == 0xDA) {  // SOS: the scan header, then its data
      stbi__skip(s, stbi__get16be(s) - 2);
      next = jpeg_after_scan(s);
    } else if (m == 0xDC) {  // DNL
      stbi__skip(s, 4);
    } else {
      const walk w = jpeg_segment(s, m);
      if (w != WALK_ON) return w != WALK_BAD;
    }
    m = next != STBI__MARKER_none ? next : marker();
  }
  return true;
}

// HDR: a run-length scanline with a zero count never advances, and the
// decoder loops forever (also at the end of a truncated file, where it reads
// zeros).  Runs the decoder's scanline walk without decoding.
static bool hdr_runs_ok(stbi__context *s) {
  if (!stbi__hdr_test(s)) return true;
  char buffer[STBI__HDR_BUFLEN];
  stbi__hdr_gettoken(s, buffer);  // the identifier
  bool valid = false;
  for (;;) {
    const char *token = stbi__hdr_gettoken(s, buffer);
    if (token[0] == 0) break;
    if (std::strcmp(token, "FORMAT=32-bit_rle_rgbe") == 0) valid = true;
  }
  if (!valid) return true;
  char *token = stbi__hdr_gettoken(s, buffer);
  if (std::strncmp(token, "-Y ", 3)) return true;
  token += 3;
  const int height = (int)std::strtol(token, &token, 10);
  while (*token == ' ') ++token;
  if (std::strncmp(token, "+X ", 3)) return true;
  const int width = (int)std::strtol(token + 3, nullptr, 10);
  if (height > STBI_MAX_DIMENSIONS || width > STBI_MAX_DIMENSIONS) return true;
  if (!stbi__mad4sizes_valid(width, height, 4, sizeof(float), 0)) return true;
  if (width < 8 || width >= 32768) return true;  // flat data: no runs
  for (int j = 0; j < height; ++j) {
    const int c1 = stbi__get8(s), c2 = stbi__get8(s), len = stbi__get8(s);
    if (c1 != 2 || c2 != 2 || (len & 0x80)) return true;  // the decoder reads flat data
    if (((len << 8) | stbi__get8(s)) != width) return true;  // refused by the decoder
    for (int k = 0; k < 4; ++k) {
      int i = 0;
      while (width - i > 0) {
        int count = stbi__get8(s);
        if (count > 128) {
          stbi__get8(s);
          count -= 128;
        } else if (count == 0) {
          return false;
        } else {
          stbi__skip(s, count);
        }
        if (count > width - i) return true;  // refused by the decoder
        i += count;
      }
    }
  }
  return true;
}

// PNM: the header's numbers are read into an int without an overflow check.
// Returns false for a number beyond INT_MAX; sets *wide for 16-bit samples.
static bool pnm_header_ok(stbi__context *s, bool *wide) {
  *wide = false;
  const int p = stbi__get8(s), t = stbi__get8(s);
  if (p != 'P' || (t != '5' && t != '6')) return true;
  char c = (char)stbi__get8(s);
  int64_t v[3] = {0, 0, 0};
  for (int64_t &n : v) {
    stbi__pnm_skip_whitespace(s, &c);
    while (!stbi__at_eof(s) && stbi__pnm_isdigit(c)) {
      n = n * 10 + (c - '0');
      if (n > INT_MAX) return false;
      c = (char)stbi__get8(s);
    }
  }
  *wide = v[2] > 255 && v[2] <= 65535;
  return true;
}

// PNM with 16-bit samples: decoding to 4 channels reads past the decoder's
// buffer.  Decoded instead at 16 bits in the file's channels (a path without
// that fault) and reduced here to RGBA, each sample keeping its high byte:
// the first of its two bytes in the file, which the decoder copies unswapped.
static unsigned char *pnm16_load(const unsigned char *file, int len, int *w, int *h,
                                 int *channels) {
  unsigned char *wide = reinterpret_cast<unsigned char *>(
      stbi_load_16_from_memory(file, len, w, h, channels, 0));
  if (!wide) return nullptr;
  const int64_t pixels = int64_t(*w) * *h, n = *channels;
  unsigned char *px = static_cast<unsigned char *>(std::malloc(pixels ? size_t(pixels) * 4 : 1));
  if (px) {
    for (int64_t i = 0; i < pixels; ++i) {
      const unsigned char *src = wide + i * n * 2;
      px[4 * i + 0] = src[0];
      px[4 * i + 1] = n == 3 ? src[2] : src[0];
      px[4 * i + 2] = n == 3 ? src[4] : src[0];
      px[4 * i + 3] = 255;
    }
  } else {
    stbi__err("outofmem", "Out of memory");
  }
  std::free(wide);
  return px;
}

// PNG: an empty IDAT chunk before any data makes the decoder pass a null
// pointer to memcpy.  Empty IDAT chunks carry no data, so they are dropped
// from the buffer (the decoder does not check chunk CRCs); returns the new
// length.
static size_t drop_empty_idat(unsigned char *file, size_t len) {
  static const unsigned char sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (len < 8 || std::memcmp(file, sig, 8) != 0) return len;
  size_t at = 8;
  while (len - at >= 12) {
    const uint32_t n = uint32_t(file[at]) << 24 | uint32_t(file[at + 1]) << 16 |
                       uint32_t(file[at + 2]) << 8 | file[at + 3];
    if (n > len - at - 12) break;
    if (n == 0 && std::memcmp(file + at + 4, "IDAT", 4) == 0) {
      std::memmove(file + at, file + at + 12, len - at - 12);
      len -= 12;
      continue;
    }
    if (std::memcmp(file + at + 4, "IEND", 4) == 0) break;
    at += 12 + size_t(n);
  }
  return len;
}

// ---- Decoding -----------------------------------------------------------------

// Reads a whole file into memory, so that the checks above and the decoder
// see the same bytes.
static unsigned char *read_file(const char *path, size_t *len, const char **reason) {
  FILE *f = std::fopen(path, "rb");
  if (!f) {
    *reason = "can't fopen";
    return nullptr;
  }
  membuf file;
  unsigned char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0 && file.len <= size_t(INT_MAX))
    file.append(chunk, got);
  const bool read_error = std::ferror(f) != 0;
  std::fclose(f);
  if (read_error) {
    *reason = "can't read";
    return nullptr;
  }
  if (file.failed) {
    *reason = "outofmem";
    return nullptr;
  }
  if (file.len > size_t(INT_MAX)) {  // the decoder counts bytes in an int
    *reason = "too large";
    return nullptr;
  }
  *len = file.len;
  unsigned char *data = file.data ? file.data : static_cast<unsigned char *>(std::malloc(1));
  file.data = nullptr;
  if (!data) *reason = "outofmem";
  return data;
}

// Runs every check above on a file in memory; drops its empty IDAT chunks
// (updating *len) and says whether it is a 16-bit PNM.  Returns the reason
// to refuse it, or null.
static const char *screen(unsigned char *file, size_t *len, bool *wide_pnm) {
  *len = drop_empty_idat(file, *len);
  stbi__context s;
  stbi__start_mem(&s, file, int(*len));
  if (!jpeg_tables_ok(&s)) return "bad Huffman table";
  stbi__start_mem(&s, file, int(*len));
  if (!hdr_runs_ok(&s)) return "bad RLE data in HDR";
  stbi__start_mem(&s, file, int(*len));
  if (!pnm_header_ok(&s, wide_pnm)) return "bad PNM header";
  return nullptr;
}

unsigned char *codec_decode(unsigned char *bytes, size_t size, int *w, int *h, int *channels,
                            const char **reason, bool fast) {
  // The decoder never clears its failure text; clear it so a failure cannot
  // report the reason of an earlier one.
  stbi__g_failure_reason = nullptr;
  *reason = nullptr;
  bool wide = false;
  if ((*reason = screen(bytes, &size, &wide))) return nullptr;
  if (fast && !wide) {
    if (unsigned char *px = png_decode(bytes, size, w, h, channels)) return px;
  }
  unsigned char *px = wide ? pnm16_load(bytes, int(size), w, h, channels)
                           : stbi_load_from_memory(bytes, int(size), w, h, channels, 4);
  if (!px) {
    const char *r = stbi_failure_reason();
    *reason = (r && *r) ? r : "unknown error";
  }
  return px;
}

unsigned char *codec_load(const char *path, int *w, int *h, int *channels,
                          const char **reason) {
  *reason = nullptr;
  size_t size = 0;
  owned file(read_file(path, &size, reason));
  if (!file.p) return nullptr;
  return codec_decode(static_cast<unsigned char *>(file.p), size, w, h, channels, reason, true);
}

int codec_info(const char *path, int *w, int *h) {
  const char *reason = nullptr;
  size_t size = 0;
  owned file(read_file(path, &size, &reason));
  if (!file.p) return 0;
  unsigned char *bytes = static_cast<unsigned char *>(file.p);
  bool wide = false;
  int channels = 0;
  return !screen(bytes, &size, &wide) && stbi_info_from_memory(bytes, int(size), w, h, &channels);
}

unsigned char *codec_png(const unsigned char *rgba, int w, int h, int *len) {
  std::jmp_buf bail;
  w_bail = &bail;
  w_live = nullptr;
  unsigned char *png = nullptr;
  if (setjmp(bail) == 0) {
    png = stbi_write_png_to_mem(rgba, 0, w, h, 4, len);
  } else {  // an allocation failed inside the writer
    while (w_live) w_free(w_live + 1);
    png = nullptr;
  }
  w_bail = nullptr;
  return png;
}

void codec_png_free(unsigned char *png) { w_free(png); }

void membuf::append(const void *src, size_t n) {
  if (failed || n == 0) return;
  if (cap - len < n) {
    size_t want = cap ? cap : 65536;
    while (want - len < n) want *= 2;
    void *grown = std::realloc(data, want);
    if (!grown) {
      failed = true;
      return;
    }
    data = static_cast<unsigned char *>(grown);
    cap = want;
  }
  std::memcpy(data + len, src, n);
  len += n;
}

static void to_membuf(void *ctx, void *data, int size) {
  if (size > 0) static_cast<membuf *>(ctx)->append(data, size_t(size));
}

int codec_jpg(membuf *out, const unsigned char *rgb, int w, int h) {
  return stbi_write_jpg_to_func(to_membuf, out, w, h, 3, rgb, 90) && !out->failed;
}

int codec_bmp(membuf *out, const unsigned char *rgb, int w, int h) {
  return stbi_write_bmp_to_func(to_membuf, out, w, h, 3, rgb) && !out->failed;
}
