// PNG fast decoder (placeholder until the fast path lands): takes no file,
// so every PNG goes to the stb decoder.
#include "internal.h"

unsigned char *png_decode(const unsigned char *, size_t, int *, int *, int *) { return nullptr; }
