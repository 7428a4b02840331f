// An untouched private copy of the stb decoder, for comparing the library's
// shortcuts with: none of the library's screens, rewrites or block caps.
// Include it in one unit only.  Blocks are zero-filled, grown ones too, as
// the library's copy allocates them: bytes the decoder never wrote (blocks
// no scan reaches, a zlib copy from distance 0) then read zero in both.
#ifndef RIMORA_UNTOUCHED_STB_H
#define RIMORA_UNTOUCHED_STB_H

#include <cstdlib>
#include <cstring>

inline void *untouched_realloc(void *p, size_t old_size, size_t new_size) {
  void *q = std::realloc(p, new_size);
  if (q && new_size > old_size) std::memset(static_cast<char *>(q) + old_size, 0, new_size - old_size);
  return q;
}
#define STBI_MALLOC(sz) std::calloc(1, sz)
#define STBI_REALLOC_SIZED(p, oldsz, newsz) untouched_realloc((p), (oldsz), (newsz))
#define STBI_FREE(p) std::free(p)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#endif
