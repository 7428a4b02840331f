// Our PNG fast decoder's entry point (codec/png/png_decoder.cpp).
#ifndef RIMORA_PNG_DECODE_H
#define RIMORA_PNG_DECODE_H

#include <cstddef>

struct decode_target;

// PNG fast decoder for the common well-formed files.  RGBA pixels (release
// with mem_free) or null: null means "not taken", and the caller then decodes
// the file with stb, which gives the result and the message.  The one
// exception: for zlib data that inflates past what the image needs (which
// stb would hold whole in memory) the fast path works out stb's outcome
// itself, and a failure sets *refused to stb's message.  With a target whose
// place() accepts the size, the rows go there and the result is the target's
// first row (not to be freed); *placed says which.
unsigned char *png_decode(const unsigned char *file, size_t len, int *w, int *h, int *channels,
                          const char **refused = nullptr, const decode_target *target = nullptr,
                          bool *placed = nullptr);

#endif
