// Writes the fuzzer's seed corpus: a tiny valid file of every format the
// decoder reads, including the variants the encoders cannot make (GIF, PSD,
// PIC, PNM, progressive JPEG, 16-bit, palette and interlaced PNG).
//
//   make_corpus DIR
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "craft.h"
#include "craft_formats.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

using namespace craft;

static std::string g_dir;

static void put(const char *name, const bytes &b) {
  FILE *f = std::fopen((g_dir + "/" + name).c_str(), "wb");
  if (!f) return;
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

// A PNG of one stored zlib block, `extra` chunks between its header and data.
static bytes png(uint32_t w, uint32_t h, int depth, int type, int interlace, const bytes &raw,
                 const png_chunks &extra = {}) {
  return png_file(png_ihdr(w, h, depth, type, interlace), extra, zlib_stored(raw));
}

static void write_file(void *ctx, void *data, int size) {
  bytes *b = static_cast<bytes *>(ctx);
  b->insert(b->end(), static_cast<unsigned char *>(data), static_cast<unsigned char *>(data) + size);
}

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  g_dir = argv[1];
  // A 3x2 RGBA image with an "F"-like asymmetry and some transparency.
  const unsigned char rgba[] = {255, 0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 128,
                                255, 0, 0, 255, 0, 0, 255, 0,   0, 255, 0, 255};
  unsigned char rgb[18];
  for (int i = 0; i < 6; ++i)
    for (int c = 0; c < 3; ++c) rgb[3 * i + c] = rgba[4 * i + c];
  bytes b;
  stbi_write_png_to_func(write_file, &b, 3, 2, 4, rgba, 0); put("rgba.png", b); b.clear();
  stbi_write_png_to_func(write_file, &b, 3, 2, 1, rgb, 0); put("grey.png", b); b.clear();
  stbi_write_png_to_func(write_file, &b, 3, 2, 2, rgb, 0); put("grey-alpha.png", b); b.clear();
  stbi_write_bmp_to_func(write_file, &b, 3, 2, 3, rgb); put("rgb.bmp", b); b.clear();
  stbi_write_bmp_to_func(write_file, &b, 3, 2, 4, rgba); put("rgba.bmp", b); b.clear();
  stbi_write_tga_to_func(write_file, &b, 3, 2, 4, rgba); put("rle.tga", b); b.clear();
  stbi_write_tga_with_rle = 0;
  stbi_write_tga_to_func(write_file, &b, 3, 2, 3, rgb); put("raw.tga", b); b.clear();
  stbi_write_jpg_to_func(write_file, &b, 3, 2, 3, rgb, 90); put("baseline.jpg", b); b.clear();
  float hdr[16 * 2 * 3];
  for (int i = 0; i < 16 * 2 * 3; ++i) hdr[i] = float(i % 7) / 3.0f;
  stbi_write_hdr_to_func(write_file, &b, 16, 2, 3, hdr); put("rle.hdr", b); b.clear();
  stbi_write_hdr_to_func(write_file, &b, 3, 2, 3, hdr); put("flat.hdr", b); b.clear();

  // PNG variants the encoder does not write.
  put("rgb16.png", png(2, 1, 16, 2, 0, {0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 1, 2, 3, 4, 5, 6}));
  put("palette.png", png(2, 2, 8, 3, 0, {0, 0, 1, 0, 1, 0},
                         {{"PLTE", {255, 0, 0, 0, 0, 255}}, {"tRNS", {128}}}));
  put("interlaced.png", png(2, 2, 8, 6, 1,
                            {0, 1, 2, 3, 255, 0, 5, 6, 7, 255, 0, 9, 9, 9, 0, 4, 4, 4, 200}));

  // GIF: 1x1, two-colour table, one LZW-coded pixel.
  put("one.gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 255, 255, 255, 0, 0, 0,
                  0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 1, 0, 0x3B});
  // GIF: 5x4 with a transparent index, a local colour table, interlaced rows,
  // and a second frame.
  const bytes idx = {0, 1, 2, 3, 0, 1, 1, 2, 2, 3, 3, 0, 0, 1, 2, 1, 3, 3, 1, 0};
  put("frames.gif",
      cat({{'G', 'I', 'F', '8', '9', 'a', 5, 0, 4, 0, 0x81, 0, 0},
           {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255},      // global table, 4 colours
           {0x21, 0xF9, 4, 0x09, 10, 0, 2, 0},               // transparency: index 2
           {0x2C, 0, 0, 0, 0, 5, 0, 4, 0, 0xC1},             // local table, interlaced
           {9, 9, 9, 200, 0, 0, 0, 200, 0, 0, 0, 200}, gif_lzw(idx),
           {0x21, 0xF9, 4, 0x04, 10, 0, 0, 0},
           {0x2C, 1, 0, 1, 0, 2, 0, 2, 0, 0}, gif_lzw({3, 2, 1, 0}), {0x3B}}));
  // PSD: 2x1 RGB, raw planar data.
  put("rgb.psd", psd(3, 2, 1, 0, {255, 0, 0, 255, 0, 0}));
  // PIC: 2x1, one uncompressed RGBA packet.
  put("rgba.pic", pic(2, 1, {{0, 0xF0}}, {255, 0, 0, 255, 0, 0, 255, 128}));
  // PNM: grey, colour, 16-bit grey.
  put("grey.pgm", {'P', '5', ' ', '2', ' ', '1', ' ', '2', '5', '5', '\n', 10, 200});
  put("rgb.ppm", {'P', '6', '\n', '1', ' ', '1', '\n', '2', '5', '5', '\n', 1, 2, 3});
  put("grey16.pgm", {'P', '5', ' ', '1', ' ', '1', ' ', '6', '5', '5', '3', '5', '\n', 0xAB, 0xCD});
  // Progressive JPEG: 8x8 grey, a DC scan and an AC scan, each one code "0".
  bytes dqt = {0xFF, 0xDB, 0, 67, 0};
  dqt.resize(dqt.size() + 64, 1);
  bytes dc = {0xFF, 0xC4, 0, 20, 0x00, 1};
  dc.resize(dc.size() + 15, 0);
  dc.push_back(0x00);
  bytes ac = dc;
  ac[4] = 0x10;
  put("progressive.jpg",
      cat({{0xFF, 0xD8}, dqt, {0xFF, 0xC2, 0, 11, 8, 0, 8, 0, 8, 1, 1, 0x11, 0}, dc,
           {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 0, 0, 0x7F}, ac,
           {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 1, 63, 0, 0x7F}, {0xFF, 0xD9}}));
  return 0;
}
