// An untouched private copy of the stb decoder, for comparing the library's
// shortcuts with: none of the library's screens, rewrites or block caps.
// Include it in one unit only.  Blocks are zero-filled, as the library's copy
// allocates them: blocks no scan reaches (a scan cut short by a missing
// restart marker) then read zero in both.
#ifndef RIMORA_UNTOUCHED_STB_H
#define RIMORA_UNTOUCHED_STB_H

#include <cstdlib>

#define STBI_MALLOC(sz) std::calloc(1, sz)
#define STBI_REALLOC(p, sz) std::realloc(p, sz)
#define STBI_FREE(p) std::free(p)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#endif
