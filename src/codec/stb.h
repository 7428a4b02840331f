// What the unit that compiles the stb decoder (codec/stb.cpp) offers the
// front door: the probe (format, screen, declared size, rewrite), its
// shortcuts for slow valid files, and the decoder itself.
#ifndef RIMORA_CODEC_STB_H
#define RIMORA_CODEC_STB_H

#include <cstddef>

#include "codec/codec.h"

// The probe: the format, its screen, its declared size and channels, into
// *p (p->refusal where the screen refuses the file); and that format's
// rewrite (the byte rewrites of codec/rewrite.h for PNG and BMP, the
// guards' own for HDR and JPEG), copied into `out`.  True when the file was
// rewritten (out->failed when memory ran out).
bool stb_probe(const unsigned char *file, size_t len, input_probe *p, membuf *out);
// A valid file whose decode provably writes nothing (a PIC whose packets read
// nothing): its result, made directly.  False when the file is not one.
bool stb_shortcut(const unsigned char *file, size_t len, const input_probe &p,
                  decode_result *out);
// The decoder to RGBA.  With block_cap > 0 no single block may exceed it;
// a decode that stops at that cap sets out->stopped_by_size and no reason.
void stb_decode(const unsigned char *file, size_t len, bool pnm_16bit, size_t block_cap,
                decode_result *out);

#endif
