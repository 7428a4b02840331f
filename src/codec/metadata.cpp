// The metadata the probe finds where asked for: where a PNG's or JPEG's
// EXIF and ICC blocks lie, and the EXIF orientation.  Only the header is
// walked (up to the first image data); nothing here decodes or changes a
// byte, and a block that is cut short or malformed is simply not found.
#include <cstring>

#include "bytes.h"
#include "codec/codec.h"

namespace {

// The orientation (tag 0x0112, a SHORT) in the first IFD of TIFF data;
// 0 when it is missing or out of 1..8.
int tiff_orientation(const unsigned char *t, size_t n) {
  if (n < 8) return 0;
  const bool le = t[0] == 'I' && t[1] == 'I';
  if (!le && !(t[0] == 'M' && t[1] == 'M')) return 0;
  auto u16 = [&](size_t at) -> uint32_t { return le ? t[at] | t[at + 1] << 8 : be16(t + at); };
  auto u32 = [&](size_t at) -> uint32_t { return le ? le32(t + at) : be32(t + at); };
  if (u16(2) != 42) return 0;
  const size_t ifd = u32(4);
  if (ifd > n || n - ifd < 2) return 0;
  const size_t count = u16(ifd);
  for (size_t i = 0; i < count; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    if (e > n || n - e < 12) return 0;
    if (u16(e) != 0x0112) continue;
    if (u16(e + 2) != 3 || u32(e + 4) != 1) return 0;
    const uint32_t v = u16(e + 8);
    return v >= 1 && v <= 8 ? int(v) : 0;
  }
  return 0;
}

void png_metadata(const unsigned char *f, size_t len, input_probe *p) {
  for (size_t at = 8; at <= len && len - at >= 12;) {
    const size_t n = be32(f + at);
    const unsigned char *type = f + at + 4;
    if (n > len - at - 12) return;
    if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) return;
    if (std::memcmp(type, "eXIf", 4) == 0 && !p->exif.len) p->exif = {at + 8, n};
    if (std::memcmp(type, "iCCP", 4) == 0 && !p->icc.len) {
      p->icc = {at + 8, n};
      p->icc_chunks = 1;
    }
    at += 12 + n;
  }
}

void jpeg_metadata(const unsigned char *f, size_t len, input_probe *p) {
  static const char kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
  static const char kIcc[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
  size_t at = 2;
  while (at + 4 <= len && f[at] == 0xFF) {
    const int m = f[at + 1];
    if (m == 0xFF) {  // a fill byte
      ++at;
      continue;
    }
    if (m == 0xDA || m == 0xD9) return;  // the image data, or the end
    const size_t n = be16(f + at + 2);
    if (n < 2 || n > len - at - 2) return;
    const unsigned char *seg = f + at + 4;
    const size_t body = n - 2;
    if (m == 0xE1 && body >= 6 && std::memcmp(seg, kExif, 6) == 0 && !p->exif.len)
      p->exif = {at + 10, body - 6};
    if (m == 0xE2 && body >= 14 && std::memcmp(seg, kIcc, 12) == 0) {
      if (!p->icc.len) p->icc = {at + 18, body - 14};
      ++p->icc_chunks;
    }
    at += 2 + n;
  }
}

}  // namespace

void codec_metadata(codec_input *in) {
  input_probe &p = in->probe;
  const unsigned char *f = in->file.data;
  const size_t len = in->file.len;
  if (p.format == FORMAT_PNG) png_metadata(f, len, &p);
  else if (p.format == FORMAT_JPEG) jpeg_metadata(f, len, &p);
  if (p.exif.len) p.orientation = tiff_orientation(f + p.exif.at, p.exif.len);
}
