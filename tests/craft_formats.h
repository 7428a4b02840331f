// Crafted files of the formats other than PNG: PIC, PSD, TGA, BMP, JPEG
// frame headers and GIF image data, each built by one function that the
// tests, the fuzzer's seed corpus and the benchmarks share.
#ifndef RIMORA_TEST_CRAFT_FORMATS_H
#define RIMORA_TEST_CRAFT_FORMATS_H

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "craft.h"

namespace craft {

// ---- PIC -----------------------------------------------------------------------

// A PIC of w x h: its packet chain as (type, channel mask) pairs, each packet
// 8 bits a channel, then `data`.
inline bytes pic(unsigned w, unsigned h, const std::vector<std::pair<int, int>> &packets,
                 const bytes &data) {
  bytes b = {0x53, 0x80, 0xF6, 0x34};
  b.resize(88, 0);
  b = b + text("PICT") + be16(w) + be16(h) + bytes(8, 0);
  for (size_t i = 0; i < packets.size(); ++i)
    b = b + bytes{(unsigned char)(i + 1 < packets.size()), 8, (unsigned char)packets[i].first,
                  (unsigned char)packets[i].second};
  return b + data;
}

// ---- PSD -----------------------------------------------------------------------

// A PSD header of `channels` 8-bit RGB channels (no colour mode data, image
// resources or layers), the compression field, then `data`.
inline bytes psd(int channels, uint32_t w, uint32_t h, int compression, const bytes &data,
                 unsigned version = 1) {
  return text("8BPS") + be16(version) + bytes(6, 0) + be16(unsigned(channels)) + be32(h) +
         be32(w) + be16(8) + be16(3) + be32(0) + be32(0) + be32(0) + be16(unsigned(compression)) +
         data;
}
// A run-length RGB PSD: its row counts (all zero), then `data`.
inline bytes psd_runs(uint32_t w, uint32_t h, const bytes &data) {
  return psd(3, w, h, 1, bytes(size_t(h) * 3 * 2, 0) + data);
}
// Runs of 128 pixels of channel 0 up to one pixel before its last, then
// `last` (a run or a literal of two pixels: one past the end).
inline bytes psd_runs_one_over(uint32_t w, uint32_t h, const bytes &last) {
  bytes runs;
  for (uint64_t left = uint64_t(w) * h - 1; left > 0;) {
    const uint64_t n = left < 128 ? left : 128;
    runs = runs + bytes{(unsigned char)(257 - n), 5};
    left -= n;
  }
  return psd_runs(w, h, runs + last);
}

// ---- TGA -----------------------------------------------------------------------

// An uncompressed 8-bit grey TGA header of w x h and no pixels (18 bytes).
inline bytes tga_grey(unsigned w, unsigned h) {
  return bytes{0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0} + le16(w) + le16(h) + bytes{8, 0};
}

// ---- BMP -----------------------------------------------------------------------

// The 54 bytes of a BMP with the 40-byte header: w x h at `bpp` bits,
// `palette` bytes of palette and then `data` bytes of pixels after it.
inline bytes bmp40_header(int bpp, int32_t w, int32_t h, size_t palette, size_t data) {
  const uint32_t offset = uint32_t(54 + palette);
  return bytes{'B', 'M'} + le32(uint32_t(offset + data)) + le32(0) + le32(offset) + le32(40) +
         le32(uint32_t(w)) + le32(uint32_t(h)) + le16(1) + le16(unsigned(bpp)) + le32(0) + le32(0) +
         le32(0) + le32(0) + le32(0) + le32(0);
}
// A row padded to a multiple of four bytes, as BMP stores it.
inline bytes bmp_row(bytes r) {
  r.resize((r.size() + 3) & ~size_t(3), 0);
  return r;
}
// A one-row BMP of `bpp` bits with the 40-byte header, its palette entries
// given as B, G, R (stored with a fourth byte), its row of packed bytes.
inline bytes bmp40(int bpp, int w, const bytes &bgr, const bytes &row) {
  bytes pal;
  for (size_t i = 0; i + 2 < bgr.size(); i += 3) pal = pal + bytes{bgr[i], bgr[i + 1], bgr[i + 2], 0};
  const bytes r = bmp_row(row);
  return bmp40_header(bpp, w, 1, pal.size(), r.size()) + pal + r;
}
// The same with the 12-byte header, entries stored as 3 bytes.
inline bytes bmp12(int bpp, int w, const bytes &bgr, const bytes &row) {
  const bytes r = bmp_row(row);
  const uint32_t offset = uint32_t(26 + bgr.size());
  return bytes{'B', 'M'} + le32(uint32_t(offset + r.size())) + le32(0) + le32(offset) + le32(12) +
         le16(unsigned(w)) + le16(1) + le16(1) + le16(unsigned(bpp)) + bgr + r;
}

// ---- JPEG ----------------------------------------------------------------------

// A baseline grey frame header of w x h and nothing else: no tables, no scan.
inline bytes sof0_grey(unsigned w, unsigned h) {
  return bytes{0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8} + be16(h) + be16(w) +
         bytes{1, 1, 0x11, 0, 0xFF, 0xD9};
}

// ---- GIF -----------------------------------------------------------------------

// GIF image data for 2-bit indices: LZW with a clear code before every two
// pixels, so every code stays 3 bits wide; packed LSB first into sub-blocks.
inline bytes gif_lzw(const bytes &indices) {
  bytes packed;
  uint32_t bits = 0;
  int nbits = 0;
  auto put = [&](int code) {
    bits |= uint32_t(code) << nbits;
    for (nbits += 3; nbits >= 8; nbits -= 8, bits >>= 8) packed.push_back((unsigned char)bits);
  };
  for (size_t i = 0; i < indices.size(); ++i) {
    if (i % 2 == 0) put(4);  // clear
    put(indices[i]);
  }
  put(5);  // end of information
  if (nbits) packed.push_back((unsigned char)bits);
  bytes out = {2};  // minimum code size
  for (size_t i = 0; i < packed.size(); i += 255) {
    const size_t n = std::min<size_t>(255, packed.size() - i);
    out.push_back((unsigned char)n);
    out.insert(out.end(), packed.begin() + long(i), packed.begin() + long(i + n));
  }
  out.push_back(0);
  return out;
}

}  // namespace craft

#endif
