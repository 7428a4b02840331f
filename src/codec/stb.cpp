// The stb decoder: our private copy of stb_image, compiled in this one unit
// with static linkage so that no host program can interpose it or change its
// global settings, with its allocation hooks, its input screens, rewrites,
// walks and shortcuts, the declared size, and the entry points codec/stb.h
// offers the front door.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <isa-l.h>

#include "codec/stb.h"
#include "memory.h"
#include "messages.h"
#include "rimora_limits.h"
#include "testing.h"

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
static void *zero_malloc(size_t n) { return over_cap(n) ? nullptr : mem_calloc(n); }
static void *zero_realloc(void *p, size_t old_size, size_t new_size) {
  if (over_cap(new_size)) return nullptr;  // p is kept, as realloc keeps it
  if (!p) return mem_calloc(new_size);
  if (new_size <= old_size) return mem_realloc(p, old_size, new_size);
  void *q = mem_calloc(new_size);
  if (!q) return nullptr;
  std::memcpy(q, p, old_size);
  mem_free(p);
  return q;
}
#define STBI_MALLOC(sz) zero_malloc(sz)
#define STBI_REALLOC_SIZED(p, oldsz, newsz) zero_realloc((p), (oldsz), (newsz))
#define STBI_FREE(p) mem_free(p)

// JPEG: a Huffman table (DHT) whose 16 counts add up to more than 256
// symbols overruns the decoder's tables in stbi__build_huffman.  The guard
// sits where the decoder is about to build a table from the counts it has
// just read: the two calls in stbi__process_marker go to
// dht_build_checked, which refuses such a table with "bad Huffman table"
// and builds every other with the decoder's own function.  So a table is
// refused exactly when the decoder reads it, on whichever path it takes
// through the file, and never when the decoder has stopped before it.
//
// The definition and the calls are told apart by their second argument:
// the definition's starts with `int` (`int *count`), both calls pass
// `sizes`.  The definition becomes stbi__build_huffman_unchecked; another
// stb version fails to compile here rather than go unguarded.
#define stbi__build_huffman(a, b) RIMORA_DHT_##b (a, b))
#define RIMORA_DHT_int stbi__build_huffman_unchecked RIMORA_DHT_PARAMS(
#define RIMORA_DHT_PARAMS(x) (stbi__huffman *h, int *count)
#define RIMORA_DHT_sizes dht_build_checked RIMORA_DHT_ARGS(
#define RIMORA_DHT_ARGS(x) x
template <class huffman>
static int dht_build_checked(huffman *h, int *count);

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#undef stbi__build_huffman
template <class huffman>
static int dht_build_checked(huffman *h, int *count) {
  int n = 0;
  for (int i = 0; i < 16; ++i) n += count[i];
  if (n > 256) return stbi__err("bad Huffman table", "Corrupt JPEG");
  return stbi__build_huffman_unchecked(h, count);
}

// ---- Defences against known decoder faults ----------------------------------
//
// The decoder is an upstream snapshot without later fixes.  Each fault below
// is reachable from a crafted file.  Each guard follows the decoder's own
// path through the file (its readers, with their behaviour at the end of the
// data: zeros, without advancing; its checks, in its order) up to the fault,
// and acts only where the decoder would reach it; where a guard cannot know
// how far the decoder gets, it leaves the file to the decoder as it is.  At
// the head of each: the fault, where the decoder fails first, and how the
// guard knows.  README ("Where the decode departs from stb") lists what
// differs from the decoder as a result.

// JPEG: the marker segments as the decoder's marker loop reads them, for the
// empty-refinement shortcut below (the Huffman table guard is in the
// decoder itself, at the top of this file).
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

// ---- PNM --------------------------------------------------------------------
//
// Faults: stbi__pnm_getinteger reads the header's numbers into an int
// without an overflow check; and a 16-bit file decoded to 8 bits is read
// past the decoder's buffer.
// Where the decoder fails first: stbi__pnm_info reads the three numbers one
// after another with no check between them, then refuses a maximum over
// 65535.
// How the guard knows: pnm_header_ok reads the header with the decoder's own
// whitespace and digit readers, in its order, and refuses a number beyond
// INT_MAX ("bad PNM header"); it says whether the samples are 16 bits, which
// pnm16_load then decodes by the decoder's 16-bit path.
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
  unsigned char *px = static_cast<unsigned char *>(mem_alloc(size_t(pixels) * 4));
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
  mem_free(wide);
  return px;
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


// ---- PNG --------------------------------------------------------------------
//
// Faults: an IDAT chunk of no bytes read before any data makes the decoder
// call memcpy with a null pointer; and palette entries that no PLTE chunk
// defined are read from an uninitialised stack array (stbi__expand_png_palette
// does not check the index).
// Where the decoder fails first: its chunk loop (stbi__parse_png_file) checks
// each chunk as it reads it and stops at the first it refuses.
// How the guard knows: png_walk reads the chunks exactly as that loop does
// (fields past the end read as zeros, a skip past the end lands at the end,
// an IDAT whose data is not all there fails), applies the loop's checks in
// its order, and stops where the loop stops.  It drops each empty IDAT the
// loop accepts (one the loop refuses stays, so its refusal does), and where
// the loop reaches IEND with fewer than 256 entries defined it puts a PLTE
// of 256 opaque black entries (0, 0, 0; the decoder sets alpha 255) just
// before the first PLTE: the file's own PLTE chunks then set what they set,
// the palette length and every check after that point are the file's, and
// only entries nothing defined read black.
namespace {
struct png_walk {
  size_t insert_at = SIZE_MAX;  // where the black PLTE goes, if anywhere
  membuf drops;                 // offsets (size_t) of the empty IDAT chunks to drop
  size_t n_drops() const { return drops.len / sizeof(size_t); }
  size_t drop(size_t i) const {
    size_t v;
    std::memcpy(&v, drops.data + i * sizeof v, sizeof v);
    return v;
  }
};
}  // namespace

static void walk_png(const unsigned char *f, size_t len, png_walk &r) {
  static const unsigned char sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (len < 8 || std::memcmp(f, sig, 8) != 0) return;
  size_t at = 8;
  auto get8 = [&]() -> uint32_t { return at < len ? f[at++] : 0; };
  auto get32 = [&]() { uint32_t v = 0; for (int i = 0; i < 4; ++i) v = v << 8 | get8(); return v; };
  auto skip = [&](uint32_t n) { at = int32_t(n) < 0 || n > len - at ? len : at + n; };
  bool first = true, palette = false, idata = false;
  uint32_t img_n = 0, pal_len = 0, most = 0, ioff = 0;
  size_t first_plte = SIZE_MAX;
  for (;;) {
    const size_t start = at;
    const uint32_t n = get32(), type = get32();
    if (type == 0x43674249) {  // CgBI
      skip(n);
    } else if (type == 0x49484452) {  // IHDR
      if (!first || n != 13) return;
      first = false;
      const uint32_t w = get32(), h = get32(), depth = get8(), color = get8();
      if (h > (1u << 24) || w > (1u << 24)) return;
      if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return;
      if (color > 6 || (color == 3 && depth == 16)) return;
      palette = color == 3;
      if (!palette && (color & 1)) return;
      if (get8() || get8() || get8() > 1 || !w || !h) return;
      img_n = palette ? 1 : (color & 2 ? 3 : 1) + (color & 4 ? 1 : 0);
      if ((1u << 30) / w / (palette ? 4 : img_n) < h) return;
    } else if (type == 0x504C5445) {  // PLTE
      if (first || n > 768 || n % 3) return;
      pal_len = n / 3;
      if (pal_len > most) most = pal_len;
      if (first_plte == SIZE_MAX) first_plte = start;
      skip(n);
    } else if (type == 0x74524E53) {  // tRNS
      if (first || idata) return;
      if (palette ? pal_len == 0 || n > pal_len : !(img_n & 1) || n != img_n * 2) return;
      skip(n);
    } else if (type == 0x49444154) {  // IDAT
      if (first || (palette && !pal_len) || int(ioff + n) < int(ioff)) return;
      if (n == 0) {
        r.drops.append(&start, sizeof start);
      } else {
        if (n > len - at) return;  // "outofdata"
        at += n;
        ioff += n;
        idata = true;
      }
    } else if (type == 0x49454E44) {  // IEND: the pixels are made from here
      if (first) return;
      if (palette && first_plte != SIZE_MAX && most < 256) r.insert_at = first_plte;
      return;
    } else {
      if (first || !(type & (1u << 29))) return;  // an unknown critical chunk
      skip(n);
    }
    get32();  // the CRC, not checked
  }
}

// The CRC of a PNG chunk's type and data (the decoder ignores it; a written
// chunk still carries a correct one).
static uint32_t png_crc(const unsigned char *p, size_t n) { return crc32_gzip_refl(0, p, uint64_t(n)); }

// The file with the walk's drops and black palette; false when it needs
// neither (or when memory ran out: out->failed).
static bool png_rewrite(const unsigned char *f, size_t len, membuf *out) {
  png_walk w;
  walk_png(f, len, w);
  if (w.drops.failed) out->failed = true;
  if (w.n_drops() == 0 && w.insert_at == SIZE_MAX) return false;
  size_t kept = 0;
  for (size_t i = 0;; ++i) {
    const size_t next = i < w.n_drops() ? w.drop(i) : len;
    if (w.insert_at >= kept && w.insert_at < next) {
      out->append(f + kept, w.insert_at - kept);
      unsigned char plte[4 + 768] = {'P', 'L', 'T', 'E'};
      put_be32(out, 768);
      out->append(plte, sizeof plte);
      put_be32(out, png_crc(plte, sizeof plte));
      kept = w.insert_at;
    }
    out->append(f + kept, next - kept);
    if (i == w.n_drops()) break;
    kept = len - next > 12 ? next + 12 : len;
  }
  return !out->failed;
}

// ---- BMP --------------------------------------------------------------------
//
// Fault: stbi__bmp_load takes the absolute value of the height as an int,
// undefined for -2147483648; compiled, it stays negative, reads as 2^31 and
// is refused as "too large".
// Where the decoder fails first: stbi__bmp_parse_header's checks, just before.
// How the guard knows: it runs stbi__bmp_parse_header itself, on a file the
// decoder takes as BMP (stbi__bmp_test), and refuses that height where the
// header passes, with the decoder's message.
static bool bmp_height_ok(const unsigned char *f, size_t len) {
  stbi__context s;
  stbi__start_mem(&s, f, int(len));
  if (stbi__png_test(&s) || !stbi__bmp_test(&s)) return true;
  stbi__bmp_data info;
  info.all_a = 255;
  return !stbi__bmp_parse_header(&s, &info) || int(s.img_y) != INT_MIN;
}

// Fault: in a BMP of 1, 4 or 8 bits, stbi__bmp_load counts the palette
// entries from the pixel offset and reads entries beyond that count from an
// uninitialised stack array.
// Where the decoder fails first: its header checks (stbi__bmp_parse_header,
// then the size and palette-count checks) come before the palette; a file it
// refuses there is refused the same with the rewrite, which changes only the
// offset (to another positive one) and what lies between the header and the
// pixels.
// How the guard knows: the header is read as the decoder reads it, every
// byte past the end of the file a zero (so a file cut inside its header is
// padded exactly as the decoder would read it), and the count is the
// decoder's own formula.
// - 40-byte and longer headers: (offset - 14 - header) >> 2 entries.  A short
//   palette is padded to 256 entries of (0, 0, 0) and the offset moved on;
//   a count below zero (an offset inside the header) gets a palette of 256
//   such entries, the pixels read from where they were.  A count of 0 or
//   over 255 is left to the decoder, which refuses the first and reads only
//   defined entries for the second.
// - The 12-byte header: the decoder subtracts 24 where the header is 12, so
//   it counts 4 entries fewer than (offset - 26) / 3, the file's own, and for
//   a 1-bit file a negative number.  The file's entries (up to 256) are
//   padded to 256 and followed by 12 spare bytes before the pixels, which
//   makes the decoder's count 256 and lands it on the pixels.  A count over
//   256 by the decoder's formula is left to it, which refuses it.
static bool bmp_full_palette(const unsigned char *f, size_t len, membuf *out) {
  auto at = [&](size_t i) -> uint32_t { return i < len ? f[i] : 0; };
  auto le16 = [&](size_t i) { return at(i) | at(i + 1) << 8; };
  auto le32 = [&](size_t i) { return le16(i) | uint32_t(le16(i + 2)) << 16; };
  if (at(0) != 'B' || at(1) != 'M') return false;
  const int64_t offset = int32_t(le32(10));
  const uint32_t hsz = le32(14);
  if (offset < 0) return false;  // refused by the decoder
  auto with_offset = [&](uint32_t v) {
    unsigned char head[14];
    for (size_t i = 0; i < 14; ++i) head[i] = (unsigned char)at(i);
    for (int i = 0; i < 4; ++i) head[10 + i] = (unsigned char)(v >> (8 * i));
    out->append(head, 14);
  };
  if (hsz == 12) {
    const uint32_t bpp = le16(24);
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
  const uint32_t bpp = le16(28);
  if (bpp != 1 && bpp != 4 && bpp != 8) return false;
  const int64_t d = offset - 14 - int64_t(hsz);
  const int64_t psize = d >= 0 ? d / 4 : -((-d + 3) / 4);  // the decoder's d >> 2
  if (psize == 0 || psize >= 256) return false;
  const int64_t kept = psize > 0 ? psize : 0;
  const int64_t added = 4 * (256 - kept);
  const int64_t new_offset = psize > 0 ? offset + added : 14 + int64_t(hsz) + 1024 + (d & 3);
  if (new_offset > INT_MAX || int64_t(len) + added + 2048 > INT_MAX) return false;
  const size_t from = size_t(14 + hsz + 4 * kept);
  with_offset(uint32_t(new_offset));
  put_range(out, f, len, 14, from);
  put_zeros(out, size_t(added));
  put_range(out, f, len, from, len > from ? len : from);
  return !out->failed;
}

// ---- HDR --------------------------------------------------------------------
//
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
// begins.
namespace {
struct hdr_plan {
  enum { LEFT, LOOPS, FLAT } what = LEFT;  // LEFT: the decoder fails or reads no flat pixel
  size_t flat = 0;          // where the flat read begins
  bool after_pixel = false;  // a scanline was taken as the first pixel:
  size_t pixel_at = 0;       //   where its four bytes begin,
  unsigned char pixel[4] = {0, 0, 0, 0};  // as the decoder read them
  bool header_ends_file = false;  // the size line was ended by the end of the file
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
static bool hdr_first_pixel(const unsigned char *f, size_t len, membuf *out) {
  const hdr_plan p = hdr_walk(f, len);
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

// ---- Walks that prove a decode would fail ---------------------------------------
//
// A header may declare an image far larger than the file's data; the decoder
// allocates the whole image before it finds the data missing.  Where a walk
// over the data (cheap: it writes nothing) shows the decoder will fail, the
// file is refused with the decoder's own reason before any allocation.

// ---- PIC --------------------------------------------------------------------
//
// Not a fault but a cost: a header declaring a large image with too little
// data makes stbi__pic_load allocate the whole image before it finds the
// data missing ("bad file").
// Where the decoder fails first: its header checks (before the allocation),
// then the packet chain, then each packet of each row as it reads it.
// How the guard knows: pic_walk reads the header, the chain and every packet
// of every row with the decoder's readers and checks, in its order (the
// channel bits 0x80, 0x40, 0x20, 0x10 as stbi__readval tests them); it
// returns the decoder's reason for a file that would fail after the
// allocation, and null where it would succeed or fail before it.
namespace {
struct pic_head {
  bool allocates = false;  // the decoder gets past its header checks to the allocation
  const char *refused = nullptr;  // then refuses the packet chain, with this reason
  int x = 0, y = 0, n = 0;
  struct { int type, channel; } packets[10];
};
}  // namespace

// The header and the packet chain, as stbi__pic_load and stbi__pic_load_core
// read them.
static pic_head pic_read_head(stbi__context *s) {
  pic_head p;
  if (!stbi__pic_test(s)) return p;
  for (int i = 0; i < 92; ++i) stbi__get8(s);
  p.x = stbi__get16be(s);
  p.y = stbi__get16be(s);
  if (p.y > STBI_MAX_DIMENSIONS || p.x > STBI_MAX_DIMENSIONS) return p;
  if (stbi__at_eof(s) || !stbi__mad3sizes_valid(p.x, p.y, 4, 0)) return p;
  stbi__skip(s, 8);
  p.allocates = true;
  int chained;
  do {
    if (p.n == 10) {
      p.refused = "bad format";
      return p;
    }
    chained = stbi__get8(s);
    const int size = stbi__get8(s);
    p.packets[p.n].type = stbi__get8(s);
    p.packets[p.n].channel = stbi__get8(s);
    ++p.n;
    if (stbi__at_eof(s)) p.refused = "bad file";
    else if (size != 8) p.refused = "bad format";
    if (p.refused) return p;
  } while (chained);
  return p;
}

static const char *pic_walk(stbi__context *s) {
  const pic_head head = pic_read_head(s);
  if (!head.allocates || head.refused) return head.refused;
  const int x = head.x, y = head.y, n = head.n;
  const auto &packets = head.packets;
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
      const auto &p = packets[k];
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

// ---- PSD --------------------------------------------------------------------
//
// Not a fault but a cost, as for PIC: in run-length data a run longer than
// the pixels left fails the decode ("corrupt"), after the whole image is
// allocated.
// Where the decoder fails first: its header checks (signature, version,
// channels, size, depth, colour mode, compression, size product), before
// the allocation; then each channel's runs.
// How the guard knows: psd_walk reads the header as stbi__psd_load does, in
// its order, leaving a header it refuses to it, and then the runs of the
// channels the decoder reads.  Past the end of the file the decoder reads
// zeros, one-byte literals that never fail, so the walk ends there.
static const char *psd_walk(stbi__context *s) {
  if (!stbi__psd_test(s)) return nullptr;
  stbi__skip(s, 4);
  if (stbi__get16be(s) != 1) return nullptr;  // "wrong version"
  stbi__skip(s, 6);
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
  const pic_head head = pic_read_head(&s);
  if (!head.allocates || head.refused) return false;  // the decoder refuses it
  if (head.x == 0 || head.y == 0) return false;  // nothing to walk: cheap for the decoder
  for (int k = 0; k < head.n; ++k)
    if (head.packets[k].type != 0 || (head.packets[k].channel & 0xF0)) return false;  // reads or fails
  *w = head.x;
  *h = head.y;
  return true;
}

// The decoder's result for such a file: every byte 0xFF.
static unsigned char *pic_blank(int w, int h, int *channels, const char **reason) {
  const size_t n = size_t(w) * size_t(h) * 4;
  unsigned char *px = static_cast<unsigned char *>(mem_alloc(n));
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
// The walk follows the decoder's marker loop (stbi__decode_jpeg_image): the
// segments as stbi__process_marker reads them, the scan headers with
// stbi__process_scan_header's checks, and after a scan the first marker
// that is not a restart.  Where the decoder's bit reader stops elsewhere
// (before that marker, or at a restart marker with no restart interval) it
// reads a stuffed zero, a fill byte or a restart as the next marker and
// fails, or finds that same marker: so on every path on which the decoder
// reaches a dropped scan, it reaches it as the walk does.  Where the walk
// stops understanding the file, the rest is copied as it is.  False when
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
// (the tests check this on every format).
bool stb_declared_size(const unsigned char *f, size_t len, int *w, int *h) {
  stbi__context s;
  stbi__start_mem(&s, f, int(len));
  int comp = 0;
  int ok = 0;
  if (stbi__png_test(&s)) {
    ok = stbi__png_info(&s, w, h, &comp);
  } else if (stbi__bmp_test(&s)) {
    ok = stbi__bmp_info(&s, w, h, &comp);
    // A negative height marks rows stored from the top; the decoder refuses
    // the one height that has no positive form ("too large").
    if (*h != INT_MIN) *h = std::abs(*h);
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

// ---- The front door's entry points ----------------------------------------------

// Runs every check above on a file in memory; drops its empty IDAT chunks
// (updating *len) and says whether it is a 16-bit PNM.  Returns the reason
// to refuse it, or null.
const char *stb_screen(unsigned char *file, size_t *len, bool *wide_pnm) {
  if (!bmp_height_ok(file, *len)) return "too large";
  if (hdr_walk(file, *len).what == hdr_plan::LOOPS) return "bad RLE data in HDR";
  stbi__context s;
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
bool stb_rewrite(const unsigned char *file, size_t len, membuf *out) {
  for (auto *rewriter : {png_rewrite, bmp_full_palette, hdr_first_pixel, jpeg_drop_empty_refinements}) {
    if (rewriter(file, len, out)) return true;
    if (out->failed) return false;
  }
  return false;
}

bool stb_shortcut(const unsigned char *file, size_t len, decode_result *out) {
  int w = 0, h = 0;
  if (!pic_writes_nothing(file, len, &w, &h)) return false;
  out->width = w;
  out->height = h;
  out->pixels = pic_blank(w, h, &out->channels, &out->reason);
  return true;
}

void stb_decode(const unsigned char *file, size_t len, bool pnm_16bit, size_t block_cap,
                decode_result *out) {
  // The decoder never clears its failure text; clear it so a failure cannot
  // report the reason of an earlier one.
  stbi__g_failure_reason = nullptr;
  g_block_cap = block_cap;
  g_cap_hit = false;
  unsigned char *px = nullptr;
  if (pnm_16bit) {
    px = pnm16_load(file, int(len), &out->width, &out->height, &out->channels);
  } else if (psd_has_alpha(file, len)) {
    stbi__context s;
    stbi__start_mem(&s, file, int(len));
    px = psd_load_rgba(&s, &out->width, &out->height, &out->channels);
  } else {
    px = stbi_load_from_memory(file, int(len), &out->width, &out->height, &out->channels, 4);
  }
  g_block_cap = 0;
  out->pixels = px;
  if (px) return;
  if (block_cap && g_cap_hit) {  // the block cap, not the file, ended it
    out->stopped_by_size = true;
    return;
  }
  const char *r = stbi_failure_reason();
  out->reason = (r && *r) ? r : kReasonUnknown;
}
