// The codecs' entry points, as the rest of the library sees them: the
// decoder's front door (codec/front_door.cpp) and our own writers.
#ifndef RIMORA_CODEC_H
#define RIMORA_CODEC_H

#include <cstddef>
#include <cstdint>

#include "membuf.h"

// ---- Decoding ------------------------------------------------------------------

// The formats the decoder knows, told apart as it tells them apart (the
// first whose test passes, in its order).
enum image_format {
  FORMAT_UNKNOWN,
  FORMAT_PNG,
  FORMAT_BMP,
  FORMAT_GIF,
  FORMAT_PSD,
  FORMAT_PIC,
  FORMAT_JPEG,
  FORMAT_PNM,
  FORMAT_HDR,
  FORMAT_TGA,
};

// Where a block of the file lies; len 0 when the file has none.
struct file_span {
  size_t at = 0;
  size_t len = 0;
};

// What the one parse of an input's header says: the screens, the rewrites,
// the size policy and the decoders all read this record.
struct input_probe {
  image_format format = FORMAT_UNKNOWN;
  bool size_known = false;        // the header declares a size the decoder reads
  int width = 0, height = 0;      // that size
  int channels = 0;               // the file's own channel count, per its header
  const char *refusal = nullptr;  // the guard's verdict: the decoder's reason to
                                  // refuse the file (or to fail reading it), or null
  bool pnm_16bit = false;         // decoded at 16 bits and reduced (the PNM screen's finding)
  // Metadata, found only when asked for (codec_metadata):
  int orientation = 0;  // EXIF orientation 1..8; 0 when the file gives none
  file_span exif;       // the EXIF (TIFF) data: a JPEG's APP1 after "Exif\0\0", a PNG's eXIf
  file_span icc;        // the ICC profile: a JPEG's first APP2 "ICC_PROFILE" chunk after its
                        // 14-byte head, or a PNG's iCCP data (name, method, deflated profile)
  int icc_chunks = 0;   // how many APP2 chunks carry a JPEG's profile (1 for a PNG's)
};

// A file read into memory, probed, and passed through its format's screen
// and byte rewrites, ready for the decoders.  probe.refusal is set when
// reading failed or the screen refused the file: the decoder's reason,
// never empty.
struct codec_input {
  membuf file;                      // the bytes as read
  membuf rewritten;                 // the rewritten copy, where a rewrite applies
  const unsigned char *bytes = nullptr;  // what the decoders see: one of the two
  size_t len = 0;
  input_probe probe;
};

// Reads the file at `path` into `in` (opened once, read once) and prepares
// it; false with in->probe.refusal.
bool codec_open(const char *path, codec_input *in);
// Prepares bytes already in in->file: one parse of the header fills
// in->probe, and only the guards of the file's format run; false with
// in->probe.refusal.
bool codec_prepare(codec_input *in);
// The size the prepared file's header declares, without decoding it; false
// when the header is not understood.
bool codec_declared_size(const codec_input &in, int *w, int *h);
// Finds the EXIF and ICC blocks and the EXIF orientation of a prepared
// PNG or JPEG (codec/metadata.cpp); other formats have none here.
void codec_metadata(codec_input *in);

// A JPEG's ICC profile joined from its APP2 chunks in their sequence order
// (appended to *profile); false when a chunk is missing or repeated, or
// memory runs out.  For a file codec_metadata has probed.
bool codec_jpeg_icc(const codec_input &in, membuf *profile);
// Sets the Orientation of TIFF data to 1 (upright) in place; data without
// the tag is left as it is.
void exif_set_upright(unsigned char *tiff, size_t len);

// ---- Metadata an output keeps (codec/metadata_write.cpp) ------------------------

// The blocks carried from an input into its output.
struct kept_metadata {
  membuf icc;     // the ICC profile itself (inflated from a PNG's iCCP)
  membuf exif;    // the EXIF (TIFF) data
  membuf colour;  // a PNG's gAMA, cHRM and sRGB chunks, whole (length, type, data, CRC)
};
// Copies the blocks of a file codec_metadata has probed; a profile that
// cannot be read whole is left out.  false when memory runs out.
bool collect_metadata(const codec_input &in, kept_metadata *k);
// Inserts the blocks into an encoded file without touching its coded data:
// a PNG's after IHDR (the colour chunks, iCCP, eXIf), a JPEG's after SOI and
// its APP0 (APP1 Exif, then the profile in APP2 ICC_PROFILE chunks).  A
// BMP, and a block its format cannot hold (EXIF over a JPEG segment,
// a profile over 255 chunks), keeps nothing.  false when memory runs out.
bool insert_metadata(const kept_metadata &k, membuf *file);

// Which decoders may run.
enum class decode_mode {
  any,             // our fast decoders where they take the file, else the reference
  reference_only,  // the reference decoder alone: what the fast ones must equal
  size_refused,    // the declared size is refused: the reference decoder with small
                   // blocks only, so that it stops at its first large allocation
};

// A decode's outcome.  It owns the pixels.
struct decode_result {
  unsigned char *pixels = nullptr;  // RGBA rows (release with mem_free); null on failure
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
