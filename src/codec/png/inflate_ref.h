// The reference decoder's zlib rules, streamed: used when the fast inflate
// cannot say what the reference decoder would do with a stream (it refused
// the data, or the data runs on past what the image needs).
#ifndef RIMORA_PNG_INFLATE_REF_H
#define RIMORA_PNG_INFLATE_REF_H

#include <cstddef>
#include <cstdint>

struct ref_inflate_result {
  bool ok;          // the reference decoder would have inflated the stream
  const char *msg;  // its failure text when !ok (null: it sets none)
  uint64_t total;   // bytes it would have produced (up to the failure)
};

// Inflates a zlib stream (header included) exactly as the reference decoder
// does: missing input reads as zero bits except where it checks for the end,
// no checksum, its output buffer limits starting from `initial_limit`.  The
// first `keep` bytes of output go to `out`; the rest pass through a 32 KiB
// window and are dropped, so any amount of output costs no memory.
ref_inflate_result ref_inflate(const unsigned char *in, size_t n, uint32_t initial_limit,
                               unsigned char *out, uint64_t keep);

#endif
