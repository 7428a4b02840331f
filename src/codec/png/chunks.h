// The PNG fast decoder's chunk walk (chunks.cpp): what it learns of a file,
// and the walk itself, which mirrors the reference decoder's check for check.
#ifndef RIMORA_PNG_CHUNKS_H
#define RIMORA_PNG_CHUNKS_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// One run of IDAT bytes in the file.
struct span {
  const unsigned char *p;
  uint32_t n;
};

// A small growing array of spans, freed with its owner.
struct spans {
  span *v = nullptr;
  size_t n = 0, cap = 0;
  ~spans() { std::free(v); }
  bool push(span s) {
    if (n == cap) {
      const size_t c = cap ? cap * 2 : 16;
      void *q = std::realloc(v, c * sizeof(span));
      if (!q) return false;
      v = static_cast<span *>(q);
      cap = c;
    }
    v[n++] = s;
    return true;
  }
};

// What the chunk walk learns: the header, palette, transparency and data.
struct png_info {
  uint32_t w = 0, h = 0;
  int depth = 0, color = 0, img_n = 0;
  int pal_img_n = 0;       // 3 or 4 for a palette image, else 0
  uint32_t pal_len = 0;    // entries of the last PLTE
  uint32_t pal_defined = 0;  // entries any PLTE has set
  uint32_t palette[256];   // RGBA, as the reference builds it
  bool has_trans = false;
  uint8_t tc[3] = {0, 0, 0};
  uint16_t tc16[3] = {0, 0, 0};
  spans idat;
  uint64_t idat_len = 0;
};

// Scales a 1-, 2- or 4-bit grey sample to 8 bits, by depth.
extern const uint8_t kDepthScale[9];

// Walks the chunks as the reference decoder does.  Returns false for every
// file it would refuse or that this decoder does not take.
bool walk_chunks(const unsigned char *f, size_t len, png_info *png);

#endif
