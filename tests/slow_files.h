// Valid files that cost the stb decoder seconds for their size, built at any
// image size: small ones for the tests, large ones for the benchmark.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "craft.h"
#include "craft_formats.h"

namespace slow_files {

using craft::bytes;
using craft::operator+;
using craft::be16;
using craft::pic;  // w x h, the packet chain as (type, channel mask) pairs, then the data

// The slow one: ten uncompressed packets that read nothing, one byte after.
inline bytes pic_empty_packets(unsigned w, unsigned h) {
  return pic(w, h, std::vector<std::pair<int, int>>(10, {0, 0}), {0});
}

// One scan of a progressive JPEG: component ids, spectral range, successive
// approximation bits, and the entropy-coded bytes after its header.
struct jpeg_scan {
  bytes ids;
  int ss, se, ah, al;
  bytes data;
};

// A marker segment: 0xFF, the code, the length, the payload.
inline bytes jpeg_segment(int code, const bytes &payload) {
  return bytes{0xFF, (unsigned char)code} + be16(unsigned(payload.size() + 2)) + payload;
}
inline bytes jpeg_sos(const jpeg_scan &scan) {
  bytes p = {(unsigned char)scan.ids.size()};
  for (unsigned char id : scan.ids) p = p + bytes{id, 0x00};  // DC and AC table 0
  p = p + bytes{(unsigned char)scan.ss, (unsigned char)scan.se,
                (unsigned char)(scan.ah << 4 | scan.al)};
  return jpeg_segment(0xDA, p) + scan.data;
}
// The DC table 0: 0 -> "0", 1 -> "10", 2 -> "110", 3 -> "111" (complete, so
// any bits decode).  The AC table 0: EOB (0x00) -> "0", 0x01 -> "10",
// 0x11 -> "110", 0x21 -> "111" (complete, values of one bit).
inline bytes jpeg_tables() {
  bytes q = {0x00};
  for (int i = 0; i < 64; ++i) q.push_back((unsigned char)(1 + i % 5));
  const bytes counts = {1, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  return jpeg_segment(0xDB, q) + jpeg_segment(0xC4, bytes{0x00} + counts + bytes{0, 1, 2, 3}) +
         jpeg_segment(0xC4, bytes{0x10} + counts + bytes{0x00, 0x01, 0x11, 0x21});
}
// The frame: `ncomp` components with ids 1.., the first sampled `hv`
// (0x11, 0x22, ...), the others 0x11; a restart interval when nonzero.
inline bytes jpeg_progressive(unsigned w, unsigned h, int ncomp, int hv, unsigned restart,
                              const std::vector<jpeg_scan> &scans) {
  bytes sof = {8};
  sof = sof + be16(h) + be16(w) + bytes{(unsigned char)ncomp};
  for (int i = 0; i < ncomp; ++i)
    sof = sof + bytes{(unsigned char)(i + 1), (unsigned char)(i == 0 ? hv : 0x11), 0};
  bytes f = bytes{0xFF, 0xD8} + jpeg_tables() + jpeg_segment(0xC2, sof);
  if (restart) f = f + jpeg_segment(0xDD, be16(restart));
  for (const jpeg_scan &s : scans) f = f + jpeg_sos(s);
  return f + bytes{0xFF, 0xD9};
}
// The slow one: a gray image of a first DC scan with no data (every DC
// coefficient 0) and `empty` DC refinement scans with none.
inline bytes jpeg_empty_refinements(unsigned w, unsigned h, int empty) {
  std::vector<jpeg_scan> scans = {{{1}, 0, 0, 0, 1, {}}};
  for (int i = 0; i < empty; ++i) scans.push_back({{1}, 0, 0, 1, 0, {}});
  return jpeg_progressive(w, h, 1, 0x11, 0, scans);
}

}  // namespace slow_files
