// The byte rewrites that need nothing of the decoder (codec/rewrite.cpp): a
// PNG's empty data chunks dropped and its undefined palette entries made
// black, a BMP's palette padded to every entry its pixels can name.  The
// probe (codec/stb.cpp) runs its format's in front of every decoder.
#ifndef RIMORA_CODEC_REWRITE_H
#define RIMORA_CODEC_REWRITE_H

#include <cstddef>

#include "codec/codec.h"
#include "membuf.h"

// Copies the file into `out` rewritten where its format's rewrite applies
// (PNG, BMP); false when none does (or when memory ran out: out->failed).
bool rewrite_bytes(const unsigned char *file, size_t len, image_format format, membuf *out);

// Appends n zero bytes; bytes [from, to) of a file of `len` bytes, those
// past its end as zeros (as the decoder reads them).
void put_zeros(membuf *b, size_t n);
void put_range(membuf *b, const unsigned char *f, size_t len, size_t from, size_t to);

#endif
