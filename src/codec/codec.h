// The codecs' entry points, as the rest of the library sees them: the
// decoder's front door (codec/decode.cpp) and our own writers.
#ifndef RIMORA_CODEC_H
#define RIMORA_CODEC_H

#include <cstddef>
#include <cstdint>

#include "membuf.h"

// ---- Decoding ------------------------------------------------------------------

// A file read into memory and passed through the input screens and byte
// rewrites, ready for the decoders.  `refusal` is set when reading failed or
// a screen refused the file: the decoder's reason, never empty.
struct codec_input {
  membuf file;                      // the bytes as read (screens may shorten them)
  membuf rewritten;                 // the rewritten copy, where a rewrite applies
  const unsigned char *bytes = nullptr;  // what the decoders see: one of the two
  size_t len = 0;
  const char *refusal = nullptr;
  bool pnm_16bit = false;           // decoded at 16 bits and reduced (a screen's finding)
};

// Reads the file at `path` into `in` and prepares it; false with in->refusal.
bool codec_open(const char *path, codec_input *in);
// Prepares bytes already in in->file; false with in->refusal.
bool codec_prepare(codec_input *in);
// The size the prepared file's header declares, without decoding it; false
// when the header is not understood.
bool codec_declared_size(const codec_input &in, int *w, int *h);

// Which decoders may run.
enum class decode_mode {
  any,             // our fast decoders where they take the file, else the reference
  reference_only,  // the reference decoder alone: what the fast ones must equal
  size_refused,    // the declared size is refused: the reference decoder with small
                   // blocks only, so that it stops at its first large allocation
};

// A decode's outcome.  It owns the pixels.
struct decode_result {
  unsigned char *pixels = nullptr;  // RGBA rows (memory.h); null on failure
  int width = 0, height = 0;
  int channels = 0;                 // the file's own channel count
  const char *reason = nullptr;     // on failure: the decoder's reason, never empty
  bool stopped_by_size = false;     // size_refused: the small-block cap ended it
  bool placed = false;              // the rows went to the decode_target
  decode_result() = default;
  ~decode_result() { mem_free(pixels); }
  decode_result(const decode_result &) = delete;
  decode_result &operator=(const decode_result &) = delete;
  unsigned char *release() {
    unsigned char *p = pixels;
    pixels = nullptr;
    return p;
  }
};

// Where our fast decoders may write the rows instead of a buffer of their
// own (a larger buffer of the caller's, the image at its place): once a decoder
// knows the size, place(ctx, w, h, &stride) returns the first row's address,
// the rows `stride` bytes apart, or null to keep the decoder's own buffer.
// A decoder that has placed rows and then hands the file to the reference
// leaves those rows as they are: the reference's pixels replace them.
struct decode_target {
  unsigned char *(*place)(void *ctx, int w, int h, size_t *stride);
  void *ctx;
};

// Decodes the prepared file.  With a target, a fast decoder that takes the
// file writes into it and sets out->placed (out->pixels stays null).
void codec_decode(const codec_input &in, decode_mode mode, decode_result *out,
                  const decode_target *target = nullptr);

// ---- Our own writers ------------------------------------------------------------
//
// Each gives exactly the bytes of the stb writer it replaces (which stays
// compiled in as their reference), appended to `out`.

// PNG, identical to the stb writer at compression level 8 with the filter
// chosen per row.  0 only when memory runs out (out->failed).
int png_encode(membuf *out, const unsigned char *rgba, int w, int h);
// JPEG (3 channels, 4:2:0 at the quality given) from RGBA, each pixel
// flattened onto white on the way in.  0 when the writer refuses or memory
// runs out.
int jpeg_encode(membuf *out, const unsigned char *rgba, int w, int h, int quality);
// 24-bit BMP from RGBA, flattened the same way.
int bmp_encode(membuf *out, const unsigned char *rgba, int w, int h);

#endif
