// What the unit that compiles the stb decoder (codec/stb.cpp) offers the
// front door: its input screens and rewrites, its header reader, its
// shortcuts for slow valid files, and the decoder itself.
#ifndef RIMORA_CODEC_STB_H
#define RIMORA_CODEC_STB_H

#include <cstddef>

#include "codec/codec.h"

// The screens for the decoder's known faults: the reason to refuse the file,
// or null.  Sets *pnm_16bit.
const char *stb_screen(const unsigned char *file, size_t len, bool *pnm_16bit);
// Copies the file into `out` with a guard's rewrite where one applies (HDR,
// JPEG; the byte rewrites are codec/rewrite.h's); false when none does (or
// when memory ran out: out->failed).
bool stb_rewrite(const unsigned char *file, size_t len, membuf *out);
// The size the header declares, read by the decoder's own header functions
// in the order it tries the formats; false when no header is read.
bool stb_declared_size(const unsigned char *file, size_t len, int *w, int *h);
// A valid file whose decode provably writes nothing (a PIC whose packets read
// nothing): its result, made directly.  False when the file is not one.
bool stb_shortcut(const unsigned char *file, size_t len, decode_result *out);
// The decoder to RGBA.  With block_cap > 0 no single block may exceed it;
// a decode that stops at that cap sets out->stopped_by_size and no reason.
void stb_decode(const unsigned char *file, size_t len, bool pnm_16bit, size_t block_cap,
                decode_result *out);

#endif
