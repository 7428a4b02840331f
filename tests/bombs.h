// The lying headers: small files whose headers declare images far larger
// than the library makes, or data that runs one pixel past the image.  One
// table, for the tests of their messages and of what they allocate.
#ifndef RIMORA_TEST_BOMBS_H
#define RIMORA_TEST_BOMBS_H

#include <cstdlib>
#include <string>
#include <vector>

#include "craft.h"
#include "craft_formats.h"

namespace craft {

struct named_file {
  std::string name;
  bytes file;
};

// IHDR, a small IDAT, IEND (CRCs left zero: not checked).
inline bytes png_header_only(uint32_t w, uint32_t h, int colour) {
  return png_file(png_ihdr(w, h, 8, colour), {}, zlib_stored(bytes(64, 0)), 0, png_crc::zero);
}

inline const std::vector<named_file> &lying_headers() {
  static const std::vector<named_file> files = {
      {"tall.psd", psd(3, 64, 7864321, 0, {})},
      // One uncompressed packet and a few bytes of its data.
      {"big.pic", pic(20000, 20000, {{0, 0xF0}}, bytes(16, 7))},
      // One channel bit each: the walk reads each bit the decoder reads.
      {"big-red.pic", pic(20000, 20000, {{0, 0x80}}, bytes(16, 7))},
      {"big-alpha.pic", pic(20000, 20000, {{0, 0x10}}, bytes(16, 7))},
      // A last run or literal one pixel past the end, found by the walk.
      {"run-one-over.psd", psd_runs_one_over(1024, 512, {255, 5})},
      {"literal-one-over.psd", psd_runs_one_over(1024, 512, {1, 5, 5})},
      {"huge.jpg", sof0_grey(32768, 16383)},
      {"square.jpg", sof0_grey(23171, 23171)},
      {"huge.tga", tga_grey(30000, 30000)},
      {"padded.tga", tga_grey(32768, 30000)},
      {"grey.png", png_header_only(32768, 32768, 0)},
      {"rgba.png", png_header_only(16385, 16385, 6)},
      {"wide.bmp", bmp40(24, 40000, {}, {})},
  };
  return files;
}

// The table's file of that name (the program stops if there is none).
inline const bytes &lying_header(const std::string &name) {
  for (const named_file &f : lying_headers())
    if (f.name == name) return f.file;
  std::abort();
}

}  // namespace craft

#endif
