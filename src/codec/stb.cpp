// The stb decoder: our private copy of stb_image, compiled in this one unit
// with static linkage (so that no host program can interpose it or change its
// settings), with its allocation hooks, the declared-size reader, and the
// entry points codec/stb.h offers the front door.  Each format's guards
// against the decoder's known faults, and its shortcuts for slow valid files,
// use the decoder's own readers and checks; they sit in codec/guard/, one
// header per format, included here after the decoder.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/rewrite.h"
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
// dht_build_checked (codec/guard/jpeg_guard.h), which refuses such a table with
// "bad Huffman table" and builds every other with the decoder's own
// function.  So a table is refused exactly when the decoder reads it, on
// whichever path it takes through the file, and never when the decoder has
// stopped before it.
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

// ---- Defences against known decoder faults ----------------------------------
//
// The decoder is an upstream snapshot without later fixes.  Each fault the
// guards below handle is reachable from a crafted file.  Each guard follows the decoder's own
// path through the file (its readers, with their behaviour at the end of the
// data: zeros, without advancing; its checks, in its order) up to the fault,
// and acts only where the decoder would reach it; where a guard cannot know
// how far the decoder gets, it leaves the file to the decoder as it is.  At
// the head of each: the fault, where the decoder fails first, and how the
// guard knows.  README ("Where the decode departs from stb") lists what
// differs from the decoder as a result.

#include "codec/guard/bmp_guard.h"
#include "codec/guard/hdr_guard.h"
#include "codec/guard/jpeg_guard.h"
#include "codec/guard/pic_guard.h"
#include "codec/guard/pnm_guard.h"
#include "codec/guard/psd_guard.h"

// ---- The probe ------------------------------------------------------------------
//
// One pass over the header: the format, told apart by the decoder's own tests
// in the order it tries them; that format's screen; that format's rewrite;
// and the size and channels its header declares, read by the decoder's own
// header function from the bytes the decoders will see (each gives the size
// the decoder returns; the tests check this on every format).  Only the
// guards of the file's format run.
//
// The PNM screen comes before the PNM test, which reads the header's numbers
// with the overflow the screen refuses; it runs on every file that starts as
// the decoder's PNM reader takes it ("P5", "P6"), which no earlier test
// accepts.
bool stb_probe(const unsigned char *f, size_t len, input_probe *p, membuf *out) {
  stbi__context s;
  stbi__start_mem(&s, f, int(len));
  int w = 0, h = 0, comp = 0, ok = 0;
  bool rewritten = false;
  // The header as the decoders will see it: rewritten where the byte
  // rewrite of its format applies (codec/rewrite.h).
  stbi__context seen;
  auto rewrite_then_read = [&](image_format format) {
    rewritten = rewrite_bytes(f, len, format, out);
    const bool use = rewritten && out->len <= kMaxFileBytes;
    stbi__start_mem(&seen, use ? out->data : f, int(use ? out->len : len));
    return &seen;
  };
  if (stbi__png_test(&s)) {
    p->format = FORMAT_PNG;
    ok = stbi__png_info(rewrite_then_read(FORMAT_PNG), &w, &h, &comp);
  } else if (stbi__bmp_test(&s)) {
    p->format = FORMAT_BMP;
    if (!bmp_height_ok(f, len)) {
      p->refusal = "too large";
      return false;
    }
    ok = stbi__bmp_info(rewrite_then_read(FORMAT_BMP), &w, &h, &comp);
    // A negative height marks rows stored from the top; the decoder refuses
    // the one height that has no positive form ("too large").
    if (h != INT_MIN) h = std::abs(h);
  } else if (stbi__gif_test(&s)) {
    p->format = FORMAT_GIF;
    ok = stbi__gif_info(&s, &w, &h, &comp);
  } else if (stbi__psd_test(&s)) {
    p->format = FORMAT_PSD;
    if ((p->refusal = psd_walk(f, len))) return false;
    ok = stbi__psd_info(&s, &w, &h, &comp);
  } else if (stbi__pic_test(&s)) {
    p->format = FORMAT_PIC;
    if ((p->refusal = pic_walk(f, len))) return false;
    ok = stbi__pic_info(&s, &w, &h, &comp);
  } else if (stbi__jpeg_test(&s)) {
    p->format = FORMAT_JPEG;
    rewritten = jpeg_probe(&s, f, len, &w, &h, &comp, &ok, out);
  } else if (pnm_magic(f, len) && !pnm_header_ok(f, len, &p->pnm_16bit)) {
    p->format = FORMAT_PNM;
    p->refusal = "bad PNM header";
    return false;
  } else if (stbi__pnm_test(&s)) {
    p->format = FORMAT_PNM;
    ok = stbi__pnm_info(&s, &w, &h, &comp);
  } else if (stbi__hdr_test(&s)) {
    p->format = FORMAT_HDR;
    const hdr_plan plan = hdr_walk(f, len);
    if (plan.what == hdr_plan::LOOPS) {
      p->refusal = "bad RLE data in HDR";
      return false;
    }
    ok = plan.size_read;
    w = plan.width;
    h = plan.height;
    comp = 3;
    rewritten = hdr_first_pixel(f, len, plan, out);
  } else if (stbi__tga_test(&s)) {
    p->format = FORMAT_TGA;
    ok = stbi__tga_info(&s, &w, &h, &comp);
  }
  if (ok && w >= 0 && h >= 0) {
    p->size_known = true;
    p->width = w;
    p->height = h;
    p->channels = comp;
  }
  return rewritten;
}

// ---- The front door's entry points ----------------------------------------------

bool stb_shortcut(const unsigned char *file, size_t len, const input_probe &p,
                  decode_result *out) {
  int w = 0, h = 0;
  if (p.format != FORMAT_PIC) return false;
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
