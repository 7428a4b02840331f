// Expansion of unfiltered PNG rows to RGBA (expand.cpp), in the reference
// decoder's arithmetic.
#ifndef RIMORA_PNG_EXPAND_H
#define RIMORA_PNG_EXPAND_H

#include <cstdint>

#include "codec/png/chunks.h"

// An RGB row unfiltered into RGBA output (opaque) made transparent where
// it matches the key.
void apply_key(const png_info &png, uint8_t *o);
// One unfiltered row to RGBA.  False when a palette index has no entry
// (the reference reads undefined memory there).
bool expand_row(const png_info &png, const uint8_t *s, uint8_t *o);

#endif
