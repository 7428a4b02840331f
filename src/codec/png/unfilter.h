// PNG unfiltering (unfilter.cpp): one row at a time for any pixel size,
// and the two-row kernels for 8-bit RGB and RGBA rows unfiltered straight
// into RGBA output.  prior is the row above, already unfiltered (zeros above
// the first row); every row has 16 bytes of slack after it for wide loads.
#ifndef RIMORA_PNG_UNFILTER_H
#define RIMORA_PNG_UNFILTER_H

#include <cstddef>
#include <cstdint>

// One row of n bytes in pixels of bpp bytes; dst may be src (in place).
void unfilter(uint8_t *dst, const uint8_t *src, const uint8_t *prior, size_t n, int bpp,
              int filter);
// One 8-bit RGB row of n source bytes into RGBA output (alpha 255), the row
// above read from the output too.
void unfilter_rgb_to_rgba(uint8_t *dst, const uint8_t *src, const uint8_t *prior, size_t n,
                          int filter);
// Two consecutive rows with the same filter, Avg (3) or Paeth (4), of w
// pixels of bpp 3 (RGB into RGBA) or 4 (RGBA) source bytes, into output rows
// d0 and d1; prior is the row above d0.  The second row runs one pixel
// behind the first, so the two dependency chains overlap.
void unfilter_two_rows(int filter, int bpp, uint8_t *d0, uint8_t *d1, const uint8_t *s0,
                       const uint8_t *s1, const uint8_t *prior, uint32_t w);

#endif
