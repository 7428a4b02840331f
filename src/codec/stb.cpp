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

#include <isa-l.h>

#include "codec/jpeg/decode.h"
#include "internal.h"

// The decoder allocates zero-filled memory: a truncated or corrupt file then
// yields zero bytes where the decoder wrote nothing, never stale heap bytes
// that would end up in an output file.  A grown block is a fresh zeroed one
// with the old bytes copied in: the large zeroed blocks come from the system
// already zero, so a chunk header that asks for a gigabyte costs no more than
// it did without zeroing.
//
// While a file whose declared size the call refuses is decoded, no single
// block may exceed `g_block_cap`: the decoder then stops at its first large
// allocation, right after its header checks, and `g_cap_hit` records that the
// size alone ended the decode.
static thread_local size_t g_block_cap = 0;  // 0: no cap
static thread_local bool g_cap_hit = false;
static bool over_cap(size_t n) {
  if (g_block_cap == 0 || n <= g_block_cap) return false;
  g_cap_hit = true;
  return true;
}
static void *zero_malloc(size_t n) { return over_cap(n) ? nullptr : std::calloc(1, n); }
static void *zero_realloc(void *p, size_t old_size, size_t new_size) {
  if (over_cap(new_size)) return nullptr;  // p is kept, as realloc keeps it
  if (!p || new_size <= old_size) return p ? std::realloc(p, new_size) : std::calloc(1, new_size);
  void *q = std::calloc(1, new_size);
  if (!q) return nullptr;
  std::memcpy(q, p, old_size);
  std::free(p);
  return q;
}
#define STBI_MALLOC(sz) zero_malloc(sz)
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

// HDR: the header walk the decoder does, up to the first pixel.  Returns
// false when the decoder refuses the header; sets the size.
static bool hdr_header(stbi__context *s, int *width, int *height) {
  if (!stbi__hdr_test(s)) return false;
  char buffer[STBI__HDR_BUFLEN];
  stbi__hdr_gettoken(s, buffer);  // the identifier
  bool valid = false;
  for (;;) {
    const char *token = stbi__hdr_gettoken(s, buffer);
    if (token[0] == 0) break;
    if (std::strcmp(token, "FORMAT=32-bit_rle_rgbe") == 0) valid = true;
  }
  if (!valid) return false;
  char *token = stbi__hdr_gettoken(s, buffer);
  if (std::strncmp(token, "-Y ", 3)) return false;
  token += 3;
  *height = (int)std::strtol(token, &token, 10);
  while (*token == ' ') ++token;
  if (std::strncmp(token, "+X ", 3)) return false;
  *width = (int)std::strtol(token + 3, nullptr, 10);
  if (*height > STBI_MAX_DIMENSIONS || *width > STBI_MAX_DIMENSIONS) return false;
  return stbi__mad4sizes_valid(*width, *height, 4, sizeof(float), 0) != 0;
}

// HDR: a run-length scanline with a zero count never advances, and the
// decoder loops forever (also at the end of a truncated file, where it reads
// zeros).  Runs the decoder's scanline walk without decoding.
static bool hdr_runs_ok(stbi__context *s) {
  int width = 0, height = 0;
  if (!hdr_header(s, &width, &height)) return true;  // the decoder refuses it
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

// ---- Rewrites that leave no output byte to chance -----------------------------
//
// Some decoders read palette entries or pixel bytes the file never gave them
// from uninitialised stack arrays.  Each rewrite below gives the decoder a
// file in which everything it reads is defined, and changes nothing it would
// read from a valid file.

static uint32_t be32_at(const unsigned char *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
static uint32_t le32_at(const unsigned char *p) {
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
static void put_be32(membuf *b, uint32_t v) {
  const unsigned char x[4] = {(unsigned char)(v >> 24), (unsigned char)(v >> 16),
                              (unsigned char)(v >> 8), (unsigned char)v};
  b->append(x, 4);
}
static void put_zeros(membuf *b, size_t n) {
  static const unsigned char zero[1024] = {};
  for (; n > 0; n -= n < sizeof zero ? n : sizeof zero)
    b->append(zero, n < sizeof zero ? n : sizeof zero);
}
// Bytes [from, to) of a file, those past its end read as zeros (as the
// decoder reads them).
static void put_range(membuf *b, const unsigned char *f, size_t len, size_t from, size_t to) {
  if (from < len) b->append(f + from, (to < len ? to : len) - from);
  if (to > len) put_zeros(b, to - (from > len ? from : len));
}

// The CRC of a PNG chunk's type and data (the decoder ignores it; a rewritten
// chunk still carries a correct one), continued from c.
static uint32_t png_crc(const unsigned char *p, size_t n, uint32_t c = 0) {
  return crc32_gzip_refl(c, p, uint64_t(n));
}

// PNG: palette entries beyond the file's PLTE are read from an uninitialised
// stack array.  Every PLTE of a palette image is padded to 256 entries of
// opaque black (0, 0, 0; the decoder sets alpha 255).  A PLTE of no entries
// is kept (the decoder refuses it), and so is the whole file when a tRNS is
// longer than the palette before it: the decoder refuses that tRNS, which
// the padding would otherwise make acceptable.
static bool png_full_palette(const unsigned char *f, size_t len, membuf *out) {
  static const unsigned char sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (len < 8 + 25 || std::memcmp(f, sig, 8) != 0) return false;
  if (be32_at(f + 8) != 13 || std::memcmp(f + 12, "IHDR", 4) != 0 || f[25] != 3) return false;
  bool short_palette = false;
  uint32_t entries = 0;
  for (size_t at = 8; len - at >= 12;) {
    const uint32_t n = be32_at(f + at);
    if (n > len - at - 12) break;
    const unsigned char *type = f + at + 4;
    if (std::memcmp(type, "PLTE", 4) == 0) {
      if (n > 768 || n % 3) return false;  // refused by the decoder
      entries = n / 3;
      short_palette |= n > 0 && n < 768;
    } else if (std::memcmp(type, "tRNS", 4) == 0) {
      if (n > entries) return false;
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      break;
    }
    at += 12 + size_t(n);
  }
  if (!short_palette) return false;
  out->append(f, 8);
  size_t at = 8;
  for (; len - at >= 12;) {
    const uint32_t n = be32_at(f + at);
    if (n > len - at - 12) break;
    const unsigned char *type = f + at + 4;
    if (std::memcmp(type, "PLTE", 4) == 0 && n > 0 && n < 768) {
      unsigned char plte[4 + 768] = {'P', 'L', 'T', 'E'};
      std::memcpy(plte + 4, type + 4, n);
      put_be32(out, 768);
      out->append(plte, sizeof plte);
      put_be32(out, png_crc(plte, sizeof plte));
    } else {
      out->append(f + at, 12 + size_t(n));
    }
    at += 12 + size_t(n);
    if (std::memcmp(type, "IEND", 4) == 0) break;
  }
  put_range(out, f, len, at, len);
  return !out->failed;
}

// BMP of 1, 4 or 8 bits: the decoder counts the palette entries from the
// pixel offset and reads entries beyond that count from an uninitialised
// stack array.
// - 40-byte and longer headers: (offset - 14 - header) / 4 entries.  A short
//   palette is padded to 256 entries of (0, 0, 0) and the offset moved on;
//   a count below zero (an offset inside the header) gets a palette of 256
//   such entries, the pixels read from where they were.  A count of 0 or
//   over 256 is left to the decoder, which refuses it.
// - The 12-byte header: the decoder subtracts 24 where the header is 12, so
//   it counts 4 entries fewer than (offset - 26) / 3, the file's own, and for
//   a 1-bit file a negative number.  The file's entries (up to 256) are
//   padded to 256 and followed by 12 spare bytes before the pixels, which
//   makes the decoder's count 256 and lands it on the pixels.  A count over
//   256 by the decoder's formula is left to it, which refuses it.
static bool bmp_full_palette(const unsigned char *f, size_t len, membuf *out) {
  if (len < 30 || f[0] != 'B' || f[1] != 'M') return false;
  const int64_t offset = int32_t(le32_at(f + 10));
  const uint32_t hsz = le32_at(f + 14);
  if (offset < 0) return false;  // refused by the decoder
  auto with_offset = [&](uint32_t v) {
    unsigned char head[14];
    std::memcpy(head, f, 14);
    for (int i = 0; i < 4; ++i) head[10 + i] = (unsigned char)(v >> (8 * i));
    out->append(head, 14);
  };
  if (hsz == 12) {
    const int bpp = f[24] | f[25] << 8;
    if (bpp != 1 && bpp != 4 && bpp != 8) return false;
    if ((offset - 38) / 3 > 256) return false;
    int64_t held = offset < 26 ? 0 : (offset - 26) / 3;
    if (held > 256) held = 256;
    with_offset(26 + 768 + 12);
    put_range(out, f, len, 14, size_t(26 + 3 * held));
    put_zeros(out, size_t(3 * (256 - held) + 12));
    put_range(out, f, len, size_t(offset), len > size_t(offset) ? len : size_t(offset));
    return !out->failed;
  }
  if (hsz != 40 && hsz != 56 && hsz != 108 && hsz != 124) return false;
  const int bpp = f[28] | f[29] << 8;
  if (bpp != 1 && bpp != 4 && bpp != 8) return false;
  const int64_t d = offset - 14 - int64_t(hsz);
  const int64_t psize = d >= 0 ? d / 4 : -((-d + 3) / 4);  // the decoder's d >> 2
  if (psize == 0 || psize >= 256) return false;
  const int64_t kept = psize > 0 ? psize : 0;
  const int64_t added = 4 * (256 - kept);
  const int64_t new_offset = psize > 0 ? offset + added : 14 + int64_t(hsz) + 1024 + (d & 3);
  if (new_offset > INT_MAX || int64_t(len) + added + 2048 > INT_MAX) return false;
  const size_t at = size_t(14 + hsz + 4 * kept);
  with_offset(uint32_t(new_offset));
  put_range(out, f, len, 14, at);
  put_zeros(out, size_t(added));
  put_range(out, f, len, at, len > at ? len : at);
  return !out->failed;
}

// HDR, flat (not run-length) pixels: a pixel whose 4 bytes are not all in
// the file leaves the decoder's pixel buffer as it was, so a truncated file
// repeats its last pixel; but when the first flat read already finds no
// complete pixel, that buffer was never written.  The file is then extended
// to one complete pixel, its missing bytes zero.  Where the flat read
// follows a scanline the decoder took as one flat pixel, the compiled
// decoder repeats that pixel (its two buffers share their storage); the
// file then gets that pixel's bytes again in place of its incomplete tail,
// which keeps that result without relying on the storage.
static bool hdr_first_pixel(const unsigned char *f, size_t len, membuf *out) {
  stbi__context s;
  stbi__start_mem(&s, f, int(len));
  int width = 0, height = 0;
  if (!hdr_header(&s, &width, &height) || width <= 0 || height <= 0) return false;
  auto at = [&s]() { return size_t(s.img_buffer - s.img_buffer_original); };
  size_t flat = at();
  bool after_pixel = false;
  if (width >= 8 && width < 32768) {  // run-length scanlines until one is not
    for (int j = 0;; ++j) {
      if (j == height) return false;  // no flat data
      const int c1 = stbi__get8(&s), c2 = stbi__get8(&s), n = stbi__get8(&s);
      if (c1 != 2 || c2 != 2 || (n & 0x80)) {
        // The decoder takes these bytes and one more as the first pixel,
        // then reads the rest flat.
        flat = at() + 1;
        after_pixel = true;
        break;
      }
      if (((n << 8) | stbi__get8(&s)) != width) return false;  // refused by the decoder
      for (int k = 0; k < 4; ++k) {
        for (int i = 0; width - i > 0;) {
          int count = stbi__get8(&s);
          if (count > 128) {
            stbi__get8(&s);
            count -= 128;
          } else {
            stbi__skip(&s, count);
          }
          if (count == 0 || count > width - i) return false;  // refused before
          i += count;
        }
      }
    }
  }
  if (flat + 4 <= len) return false;
  if (after_pixel) {
    put_range(out, f, len, 0, flat);
    put_range(out, f, len, flat - 4, flat);
  } else {
    out->append(f, len);
    put_zeros(out, flat + 4 - len);
  }
  return !out->failed;
}

// ---- Walks that prove a decode would fail ---------------------------------------
//
// A header may declare an image far larger than the file's data; the decoder
// allocates the whole image before it finds the data missing.  Where a walk
// over the data (cheap: it writes nothing) shows the decoder will fail, the
// file is refused with the decoder's own reason before any allocation.

// PIC: the packet chain and every packet of every row, as stbi__pic_load
// reads them.  Returns the decoder's reason, or null when it would succeed
// (or refuse the header, which it does before allocating).
static const char *pic_walk(stbi__context *s) {
  if (!stbi__pic_test(s)) return nullptr;
  for (int i = 0; i < 92; ++i) stbi__get8(s);
  const int x = stbi__get16be(s), y = stbi__get16be(s);
  if (y > STBI_MAX_DIMENSIONS || x > STBI_MAX_DIMENSIONS) return nullptr;
  if (stbi__at_eof(s) || !stbi__mad3sizes_valid(x, y, 4, 0)) return nullptr;
  stbi__skip(s, 8);
  struct packet { int type, channel; } packets[10];
  int n = 0, chained;
  do {
    if (n == 10) return "bad format";
    chained = stbi__get8(s);
    const int size = stbi__get8(s);
    packets[n].type = stbi__get8(s);
    packets[n].channel = stbi__get8(s);
    ++n;
    if (stbi__at_eof(s)) return "bad file";
    if (size != 8) return "bad format";
  } while (chained);
  // A value of `channel`'s bytes; false where the decoder finds the file short.
  auto value = [s](int channel) {
    for (int mask = 0x80; mask > 0x08; mask >>= 1)
      if (channel & mask) {
        if (stbi__at_eof(s)) return false;
        stbi__get8(s);
      }
    return true;
  };
  for (int row = 0; row < y; ++row) {
    const stbi_uc *start = s->img_buffer;
    for (int k = 0; k < n; ++k) {
      const packet &p = packets[k];
      if (p.type < 0 || p.type > 2) return "bad format";
      if (p.type == 0) {
        if (p.channel & 0xF0)
          for (int i = 0; i < x; ++i)
            if (!value(p.channel)) return "bad file";
        continue;
      }
      for (int left = x; left > 0;) {
        int count = stbi__get8(s);
        if (stbi__at_eof(s)) return "bad file";
        if (p.type == 1) {
          if (count > left) count = left;
        } else if (count >= 128) {
          count = count == 128 ? stbi__get16be(s) : count - 127;
          if (count > left) return "bad file";
        } else {
          ++count;
          if (count > left) return "bad file";
          for (int i = 1; i < count; ++i)
            if (!value(p.channel)) return "bad file";
        }
        if (!value(p.channel)) return "bad file";
        left -= count;
      }
    }
    // A row that read nothing (packets without channels) leaves every later
    // row the same: the decoder cannot fail on them.
    if (s->img_buffer == start) return nullptr;
  }
  return nullptr;
}

// PSD, run-length data: a run longer than the pixels left fails the decode
// ("corrupt").  Past the end of the file the decoder reads zeros, one-byte
// literals that never fail, so the walk ends there.
static const char *psd_walk(stbi__context *s) {
  if (!stbi__psd_test(s)) return nullptr;
  stbi__skip(s, 12);
  const int channels = stbi__get16be(s);
  const int h = stbi__get32be(s), w = stbi__get32be(s);
  if (channels < 0 || channels > 16 || h > STBI_MAX_DIMENSIONS || w > STBI_MAX_DIMENSIONS)
    return nullptr;
  const int depth = stbi__get16be(s);
  if ((depth != 8 && depth != 16) || stbi__get16be(s) != 3) return nullptr;
  for (int i = 0; i < 3; ++i) stbi__skip(s, stbi__get32be(s));
  if (stbi__get16be(s) != 1 || !stbi__mad3sizes_valid(4, w, h, 0)) return nullptr;
  stbi__skip(s, h * channels * 2);
  const int pixels = w * h;
  for (int c = 0; c < 4 && c < channels; ++c) {
    for (int done = 0; done < pixels;) {
      if (stbi__at_eof(s)) return nullptr;
      int len = stbi__get8(s);
      if (len == 128) continue;
      if (len < 128) {
        if (len + 1 > pixels - done) return "corrupt";
        stbi__skip(s, len + 1);
        done += len + 1;
      } else {
        len = 257 - len;
        if (len > pixels - done) return "corrupt";
        stbi__get8(s);
        done += len;
      }
    }
  }
  return nullptr;
}

// ---- Valid files whose decode costs far more than its result ---------------------
//
// Some valid files make the decoder loop over every pixel (or block) many
// times without changing a byte.  Where the decoder's code shows that a part
// of the file writes nothing, that part is skipped, and the result, its
// channel count and every failure message stay the decoder's.

// PIC whose packets all read nothing: uncompressed packets (type 0) whose
// channel masks have none of the four bits the decoder reads (0x80..0x10).
// The decoder fills its image with 0xFF, then calls its per-value reader,
// which reads and checks nothing for such a mask, once per pixel per packet
// (seconds on a large image, from a file of a hundred bytes).  No row can
// fail, no byte changes, and the channel count is 3 (no alpha bit in any
// mask).  True for such a file, with its size; the header and packet checks
// are the decoder's, in its order, and a file that fails one is left to it.
static bool pic_writes_nothing(const unsigned char *f, size_t len, int *w, int *h) {
  stbi__context s;
  stbi__start_mem(&s, f, int(len));
  if (!stbi__pic_test(&s)) return false;
  for (int i = 0; i < 92; ++i) stbi__get8(&s);
  const int x = stbi__get16be(&s), y = stbi__get16be(&s);
  if (y > STBI_MAX_DIMENSIONS || x > STBI_MAX_DIMENSIONS) return false;
  if (stbi__at_eof(&s) || !stbi__mad3sizes_valid(x, y, 4, 0)) return false;
  if (x == 0 || y == 0) return false;  // nothing to walk: cheap for the decoder
  stbi__skip(&s, 8);
  int n = 0, chained;
  do {
    if (n++ == 10) return false;  // "bad format"
    chained = stbi__get8(&s);
    const int size = stbi__get8(&s), type = stbi__get8(&s), channel = stbi__get8(&s);
    if (stbi__at_eof(&s) || size != 8) return false;  // the decoder refuses the chain
    if (type != 0 || (channel & 0xF0)) return false;  // a packet that reads or fails
  } while (chained);
  *w = x;
  *h = y;
  return true;
}

// The decoder's result for such a file: every byte 0xFF.
static unsigned char *pic_blank(int w, int h, int *channels, const char **reason) {
  const size_t n = size_t(w) * size_t(h) * 4;
  unsigned char *px = static_cast<unsigned char *>(std::malloc(n));
  if (!px) {
    *reason = "outofmem";
    return nullptr;
  }
  std::memset(px, 0xFF, n);
  *channels = 3;
  return px;
}

// A progressive JPEG scan header as the decoder reads and checks it, for an
// image of `img_n` components with `ids`.  True when the decoder accepts it
// and the scan refines DC coefficients (first and last coefficient 0, a
// nonzero high bit position).
static bool jpeg_dc_refinement(stbi__context *s, int img_n, const int *ids) {
  const int Ls = stbi__get16be(s), n = stbi__get8(s);
  if (n < 1 || n > 4 || n > img_n || Ls != 6 + 2 * n) return false;
  for (int i = 0; i < n; ++i) {
    const int id = stbi__get8(s), q = stbi__get8(s);
    int which = 0;
    while (which < img_n && ids[which] != id) ++which;
    if (which == img_n || (q >> 4) > 3 || (q & 15) > 3) return false;
  }
  const int ss = stbi__get8(s), se = stbi__get8(s), a = stbi__get8(s);
  if ((a >> 4) > 13 || (a & 15) > 13) return false;  // "bad SOS"
  return ss == 0 && se == 0 && (a >> 4) != 0;
}

// Progressive JPEG: a DC refinement scan with no entropy-coded data (its
// header followed at once by a marker) still makes the decoder visit every
// block of the image; a thousand such scans cost seconds on a 10 KB file.
// The decoder's bit reader stops at that marker and from then on feeds
// zero bits; a DC refinement adds to a coefficient only on a one bit, and
// its block decode cannot fail for a header it accepted.  So the scan
// changes no coefficient and ends on that marker: its bytes, from the SOS
// code through the fill bytes before the next marker, are dropped.  The
// 0xFF that introduced the SOS stays, so the next marker is read as the
// decoder read the SOS (get_marker, the bit reader, or the skip to the next
// 0xFF after a scan), and the decoder's other scan state (component tables,
// predictors, bit buffer) is reset by every scan before use.  A restart
// marker after the header is scan data, not an end: such a scan is kept.
//
// The walk follows the decoder's marker loop as jpeg_tables_ok does; where
// it stops understanding the file, the rest is copied as it is.  False when
// no scan is dropped.
static bool jpeg_drop_empty_refinements(const unsigned char *f, size_t len, membuf *out) {
  stbi__context s;
  stbi__start_mem(&s, f, int(len));
  auto at = [&s]() { return size_t(s.img_buffer - s.img_buffer_original); };
  auto marker = [&s]() -> int {  // the decoder's marker reader
    int x = stbi__get8(&s);
    if (x != 0xFF) return STBI__MARKER_none;
    while (x == 0xFF) x = stbi__get8(&s);
    return x;
  };
  if (marker() != 0xD8) return false;
  int m = marker();
  while (!stbi__SOF(m)) {
    if (jpeg_segment(&s, m) != WALK_ON) return false;
    m = marker();
    while (m == STBI__MARKER_none) {
      if (stbi__at_eof(&s)) return false;
      m = marker();
    }
  }
  if (m != 0xC2) return false;  // only progressive files have refinement scans
  const int Lf = stbi__get16be(&s);
  stbi__skip(&s, 5);  // precision, height, width
  const int img_n = stbi__get8(&s);
  if ((img_n != 1 && img_n != 3 && img_n != 4) || Lf != 8 + 3 * img_n) return false;
  int ids[4];
  for (int i = 0; i < img_n; ++i) {
    ids[i] = stbi__get8(&s);
    stbi__skip(&s, 2);
  }
  size_t kept = 0;  // f[0, kept) is in `out`
  m = marker();
  while (m != 0xD9 && !stbi__at_eof(&s)) {
    int next = STBI__MARKER_none;
    if (m == 0xDA) {
      const size_t sos = at() - 1;  // the SOS code, after its 0xFF
      if (jpeg_dc_refinement(&s, img_n, ids) && at() < len && f[at()] == 0xFF) {
        size_t end = at() + 1;
        while (end < len && f[end] == 0xFF) ++end;
        if (end < len && f[end] != 0 && !(f[end] >= 0xD0 && f[end] <= 0xD7)) {
          out->append(f + kept, sos - kept);
          kept = end;
          s.img_buffer = s.img_buffer_original + end + 1;
          m = f[end];
          continue;
        }
      }
      next = jpeg_after_scan(&s);
    } else if (m == 0xDC) {  // DNL
      stbi__skip(&s, 4);
    } else if (jpeg_segment(&s, m) != WALK_ON) {
      break;
    }
    m = next != STBI__MARKER_none ? next : marker();
  }
  if (kept == 0) return false;
  out->append(f + kept, len - kept);
  return !out->failed;
}

// ---- PSD with alpha ---------------------------------------------------------
//
// The decoder's white-matte removal converts a negative float to unsigned
// char (undefined) where a colour is below 255 * (1 - alpha).  This is
// stbi__psd_load for 8-bit RGBA output, with that conversion made defined:
// through int, then to 8 bits, the bytes the decoder's compiled conversion
// (cvttss2si, then the low byte) gives on this platform.  Used for files of
// four or more channels; every other PSD goes to the decoder.
static bool psd_has_alpha(const unsigned char *f, size_t len) {
  return len >= 14 && be32_at(f) == 0x38425053 && (f[12] << 8 | f[13]) >= 4;
}

static unsigned char unmatte(unsigned char c, float ra, float inv_a) {
  const float v = c * ra + inv_a;  // in (-65026, 256): within int
  return (unsigned char)(unsigned)(int)v;
}

static unsigned char *psd_load_rgba(stbi__context *s, int *x, int *y, int *comp) {
  if (stbi__get32be(s) != 0x38425053) return stbi__errpuc("not PSD", "Corrupt PSD image");
  if (stbi__get16be(s) != 1) return stbi__errpuc("wrong version", "Unsupported version of PSD image");
  stbi__skip(s, 6);
  const int channelCount = stbi__get16be(s);
  if (channelCount < 0 || channelCount > 16)
    return stbi__errpuc("wrong channel count", "Unsupported number of channels in PSD image");
  const int h = stbi__get32be(s), w = stbi__get32be(s);
  if (h > STBI_MAX_DIMENSIONS) return stbi__errpuc("too large", "Very large image (corrupt?)");
  if (w > STBI_MAX_DIMENSIONS) return stbi__errpuc("too large", "Very large image (corrupt?)");
  const int bitdepth = stbi__get16be(s);
  if (bitdepth != 8 && bitdepth != 16)
    return stbi__errpuc("unsupported bit depth", "PSD bit depth is not 8 or 16 bit");
  if (stbi__get16be(s) != 3) return stbi__errpuc("wrong color format", "PSD is not in RGB color format");
  stbi__skip(s, stbi__get32be(s));  // mode data
  stbi__skip(s, stbi__get32be(s));  // image resources
  stbi__skip(s, stbi__get32be(s));  // reserved data
  const int compression = stbi__get16be(s);
  if (compression > 1) return stbi__errpuc("bad compression", "PSD has an unknown compression format");
  if (!stbi__mad3sizes_valid(4, w, h, 0)) return stbi__errpuc("too large", "Corrupt PSD");
  stbi_uc *out = static_cast<stbi_uc *>(stbi__malloc(4 * w * h));
  if (!out) return stbi__errpuc("outofmem", "Out of memory");
  const int pixelCount = w * h;
  if (compression) {
    stbi__skip(s, h * channelCount * 2);
    for (int channel = 0; channel < 4; ++channel)
      if (!stbi__psd_decode_rle(s, out + channel, pixelCount)) {
        STBI_FREE(out);
        return stbi__errpuc("corrupt", "bad RLE data");
      }
  } else {
    for (int channel = 0; channel < 4; ++channel) {
      stbi_uc *p = out + channel;
      if (bitdepth == 16) {
        for (int i = 0; i < pixelCount; ++i, p += 4) *p = (stbi_uc)(stbi__get16be(s) >> 8);
      } else {
        for (int i = 0; i < pixelCount; ++i, p += 4) *p = stbi__get8(s);
      }
    }
  }
  for (int i = 0; i < pixelCount; ++i) {  // the white-matte removal
    unsigned char *pixel = out + 4 * int64_t(i);
    if (pixel[3] != 0 && pixel[3] != 255) {
      const float a = pixel[3] / 255.0f;
      const float ra = 1.0f / a;
      const float inv_a = 255.0f * (1 - ra);
      pixel[0] = unmatte(pixel[0], ra, inv_a);
      pixel[1] = unmatte(pixel[1], ra, inv_a);
      pixel[2] = unmatte(pixel[2], ra, inv_a);
    }
  }
  *comp = 4;
  *x = w;
  *y = h;
  return out;
}

// ---- The size a file declares ---------------------------------------------------
//
// The header's size, read by the decoder's own header functions in the order
// the decoder tries the formats.  Each gives the size the decoder returns
// (the tests check this on every format); false when no header is read.
static bool declared_size(const unsigned char *f, size_t len, int *w, int *h) {
  stbi__context s;
  stbi__start_mem(&s, f, int(len));
  int comp = 0;
  int ok = 0;
  if (stbi__png_test(&s)) {
    ok = stbi__png_info(&s, w, h, &comp);
  } else if (stbi__bmp_test(&s)) {
    ok = stbi__bmp_info(&s, w, h, &comp);
    *h = std::abs(*h);  // a negative height marks rows stored from the top
  } else if (stbi__gif_test(&s)) {
    ok = stbi__gif_info(&s, w, h, &comp);
  } else if (stbi__psd_test(&s)) {
    ok = stbi__psd_info(&s, w, h, &comp);
  } else if (stbi__pic_test(&s)) {
    ok = stbi__pic_info(&s, w, h, &comp);
  } else if (stbi__jpeg_test(&s)) {
    ok = stbi__jpeg_info(&s, w, h, &comp);
  } else if (stbi__pnm_test(&s)) {
    ok = stbi__pnm_info(&s, w, h, &comp);
  } else if (stbi__hdr_test(&s)) {
    ok = stbi__hdr_info(&s, w, h, &comp);
  } else if (stbi__tga_test(&s)) {
    ok = stbi__tga_info(&s, w, h, &comp);
  }
  return ok && *w >= 0 && *h >= 0;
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
  stbi__start_mem(&s, file, int(*len));
  if (const char *r = pic_walk(&s)) return r;
  stbi__start_mem(&s, file, int(*len));
  if (const char *r = psd_walk(&s)) return r;
  return nullptr;
}

// Copies the file into `out` with the rewrites above where one applies;
// false when none does (or when memory ran out: out->failed).
static bool rewrite(const unsigned char *file, size_t len, membuf *out) {
  if (png_full_palette(file, len, out) || bmp_full_palette(file, len, out) ||
      hdr_first_pixel(file, len, out) || jpeg_drop_empty_refinements(file, len, out))
    return out->len <= size_t(INT_MAX);
  return false;
}

// The largest block a decode may allocate while its declared size is
// refused: above the decoder's own bookkeeping (tens of KB), far below any
// image that size.
constexpr size_t kRefusedBlockCap = size_t(1) << 20;

unsigned char *codec_decode(unsigned char *bytes, size_t size, int *w, int *h, int *channels,
                            const char **reason, bool fast, const canvas_plan *plan) {
  // The decoder never clears its failure text; clear it so a failure cannot
  // report the reason of an earlier one.
  stbi__g_failure_reason = nullptr;
  *reason = nullptr;
  bool wide = false;
  if ((*reason = screen(bytes, &size, &wide))) return nullptr;
  membuf fixed;
  if (rewrite(bytes, size, &fixed)) {
    bytes = fixed.data;
    size = fixed.len;
  } else if (fixed.failed) {
    *reason = "outofmem";
    return nullptr;
  }
  int dw = 0, dh = 0;
  const bool refused = plan && declared_size(bytes, size, &dw, &dh) && plan_refuses(plan, dw, dh);
  if (fast && !wide && !refused) {
    const char *png_refused = nullptr;
    if (unsigned char *px = png_decode(bytes, size, w, h, channels, &png_refused)) return px;
    if (png_refused) {  // the decoder's outcome, worked out without holding its data
      *reason = png_refused;
      return nullptr;
    }
    if (unsigned char *px = jpeg_decode(bytes, size, w, h, channels)) return px;
  }
  int pw = 0, ph = 0;
  if (!refused && pic_writes_nothing(bytes, size, &pw, &ph)) {
    *w = pw;
    *h = ph;
    return pic_blank(pw, ph, channels, reason);
  }
  // A refused size is decoded with small blocks only: the decoder then
  // refuses the header as it would, or stops at its first large block.
  g_block_cap = refused ? kRefusedBlockCap : 0;
  g_cap_hit = false;
  unsigned char *px = nullptr;
  if (wide) {
    px = pnm16_load(bytes, int(size), w, h, channels);
  } else if (psd_has_alpha(bytes, size)) {
    stbi__context s;
    stbi__start_mem(&s, bytes, int(size));
    px = psd_load_rgba(&s, w, h, channels);
  } else {
    px = stbi_load_from_memory(bytes, int(size), w, h, channels, 4);
  }
  g_block_cap = 0;
  if (!px && refused && g_cap_hit) {  // the declared size alone ended it
    *w = dw;
    *h = dh;
    *reason = nullptr;
    return nullptr;
  }
  if (!px) {
    const char *r = stbi_failure_reason();
    *reason = (r && *r) ? r : "unknown error";
  }
  return px;
}

unsigned char *codec_load(const char *path, int *w, int *h, int *channels,
                          const char **reason, const canvas_plan *plan) {
  *reason = nullptr;
  size_t size = 0;
  owned file(read_file(path, &size, reason));
  if (!file.p) return nullptr;
  return codec_decode(static_cast<unsigned char *>(file.p), size, w, h, channels, reason, true,
                      plan);
}

int codec_info(const char *path, int *w, int *h) {
  const char *reason = nullptr;
  size_t size = 0;
  owned file(read_file(path, &size, &reason));
  if (!file.p) return 0;
  unsigned char *bytes = static_cast<unsigned char *>(file.p);
  bool wide = false;
  return !screen(bytes, &size, &wide) && declared_size(bytes, size, w, h);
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

unsigned char *codec_zlib(const unsigned char *data, int len, int *out_len, int quality) {
  std::jmp_buf bail;
  w_bail = &bail;
  w_live = nullptr;
  unsigned char *z = nullptr;
  if (setjmp(bail) == 0) {
    z = stbi_zlib_compress(const_cast<unsigned char *>(data), len, out_len, quality);
  } else {  // an allocation failed inside the compressor
    while (w_live) w_free(w_live + 1);
    z = nullptr;
  }
  w_bail = nullptr;
  return z;
}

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

int codec_jpg(membuf *out, const unsigned char *rgb, int w, int h, int quality) {
  return stbi_write_jpg_to_func(to_membuf, out, w, h, 3, rgb, quality) && !out->failed;
}

int codec_bmp(membuf *out, const unsigned char *rgb, int w, int h) {
  return stbi_write_bmp_to_func(to_membuf, out, w, h, 3, rgb) && !out->failed;
}
