// The metadata the probe finds where asked for: where a PNG's or JPEG's
// EXIF and ICC blocks lie, and the EXIF orientation; and for an output that
// keeps them, a JPEG's profile joined from its chunks and the orientation
// of a copy of the EXIF data set upright.  Only the header is walked (up to
// the first image data); nothing here decodes or changes an input's byte,
// and a block that is cut short or malformed is simply not found.
#include <cstring>

#include "bytes.h"
#include "codec/codec.h"

namespace {

// Where the orientation's value (tag 0x0112, a SHORT) lies in the first IFD
// of TIFF data, and whether the data is little-endian; 0 when it is missing.
size_t orientation_at(const unsigned char *t, size_t n, bool *little) {
  if (n < 8) return 0;
  const bool le = t[0] == 'I' && t[1] == 'I';
  if (!le && !(t[0] == 'M' && t[1] == 'M')) return 0;
  *little = le;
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
    return e + 8;
  }
  return 0;
}

// The orientation 1..8, or 0 when it is missing or out of range.
int tiff_orientation(const unsigned char *t, size_t n) {
  bool le = false;
  const size_t at = orientation_at(t, n, &le);
  if (!at) return 0;
  const uint32_t v = le ? t[at] | t[at + 1] << 8 : be16(t + at);
  return v >= 1 && v <= 8 ? int(v) : 0;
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

const char kIcc[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};

// Calls seen(marker, body, body length) for each JPEG segment before the
// image data.
template <class Seen>
void jpeg_segments(const unsigned char *f, size_t len, Seen seen) {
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
    seen(m, at + 4, n - 2);
    at += 2 + n;
  }
}

bool is_icc_chunk(const unsigned char *f, int m, size_t at, size_t body) {
  return m == 0xE2 && body >= 14 && std::memcmp(f + at, kIcc, 12) == 0;
}

void jpeg_metadata(const unsigned char *f, size_t len, input_probe *p) {
  static const char kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
  jpeg_segments(f, len, [&](int m, size_t at, size_t body) {
    if (m == 0xE1 && body >= 6 && std::memcmp(f + at, kExif, 6) == 0 && !p->exif.len)
      p->exif = {at + 6, body - 6};
    if (is_icc_chunk(f, m, at, body)) {
      if (!p->icc.len) p->icc = {at + 14, body - 14};
      ++p->icc_chunks;
    }
  });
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

bool codec_jpeg_icc(const codec_input &in, membuf *profile) {
  const unsigned char *f = in.file.data;
  const size_t len = in.file.len;
  const int count = in.probe.icc_chunks;
  // The chunks in their sequence numbers' order (1..count, each once).
  for (int seq = 1; seq <= count; ++seq) {
    int found = 0;
    jpeg_segments(f, len, [&](int m, size_t at, size_t body) {
      if (!is_icc_chunk(f, m, at, body) || f[at + 12] != seq || f[at + 13] != count) return;
      if (!found++) profile->append(f + at + 14, body - 14);
    });
    if (found != 1) return false;
  }
  return count > 0 && !profile->failed;
}

void exif_set_upright(unsigned char *t, size_t n) {
  bool le = false;
  const size_t at = orientation_at(t, n, &le);
  if (!at) return;
  t[at] = le ? 1 : 0;
  t[at + 1] = le ? 0 : 1;
}
