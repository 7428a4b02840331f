// The metadata an output keeps: the ICC profile, the EXIF data and a PNG's
// colour chunks copied out of a probed input, and inserted into an encoded
// PNG or JPEG as whole chunks or segments before its image data.  The
// writer's coded bytes are never touched: the output is the file without
// metadata with the blocks spliced in at one place.
#include <isa-l.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "bytes.h"
#include "codec/codec.h"
#include "codec/png/png_encoder.h"

namespace {

constexpr size_t kIccChunk = 65519;          // profile bytes in one APP2 segment
constexpr size_t kMaxExifSegment = 65527;    // TIFF bytes in one APP1 segment
constexpr size_t kMaxProfile = size_t(64) << 20;  // a larger profile is left out
const unsigned char kIccHead[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
const unsigned char kExifHead[6] = {'E', 'x', 'i', 'f', 0, 0};

// Inflates a zlib stream (header checked, checksum not) into *out; false
// when it is malformed, cut short or over kMaxProfile.
bool inflate_zlib(const unsigned char *z, size_t n, membuf *out) {
  if (n < 2 || (z[0] & 15) != 8 || (z[0] << 8 | z[1]) % 31 != 0 || (z[1] & 32)) return false;
  owned st_mem(std::malloc(sizeof(inflate_state)));  // large for a stack
  if (!st_mem.p) {
    out->failed = true;
    return false;
  }
  inflate_state &st = *static_cast<inflate_state *>(st_mem.p);
  isal_inflate_init(&st);
  st.crc_flag = ISAL_DEFLATE;
  st.next_in = const_cast<unsigned char *>(z + 2);
  st.avail_in = uint32_t(n - 2);
  while (st.block_state != ISAL_BLOCK_FINISH) {
    const size_t room = 64 << 10;
    unsigned char *o = out->len < kMaxProfile ? out->reserve(room) : nullptr;
    if (!o) return false;
    st.next_out = o;
    st.avail_out = uint32_t(room);
    const uint32_t before_in = st.avail_in;
    if (isal_inflate(&st) != ISAL_DECOMP_OK) return false;
    out->commit(room - st.avail_out);
    if (st.avail_out == room && st.avail_in == before_in && st.block_state != ISAL_BLOCK_FINISH)
      return false;  // cut short: no progress
  }
  return true;
}

// A PNG's iCCP chunk data (name, NUL, method 0, zlib) inflated.
bool png_icc(const unsigned char *d, size_t n, membuf *profile) {
  const void *nul = std::memchr(d, 0, n < 80 ? n : 80);
  if (!nul) return false;
  const size_t at = size_t(static_cast<const unsigned char *>(nul) - d) + 1;
  if (at < 2 || at >= n || d[at] != 0) return false;
  return inflate_zlib(d + at + 1, n - at - 1, profile);
}

// A PNG's gAMA, cHRM and sRGB chunks before its image data, copied whole.
void png_colour(const unsigned char *f, size_t len, membuf *out) {
  for (size_t at = 8; at <= len && len - at >= 12;) {
    const size_t n = be32(f + at);
    const unsigned char *type = f + at + 4;
    if (n > len - at - 12) return;
    if (!std::memcmp(type, "IDAT", 4) || !std::memcmp(type, "IEND", 4)) return;
    if (!std::memcmp(type, "gAMA", 4) || !std::memcmp(type, "cHRM", 4) ||
        !std::memcmp(type, "sRGB", 4))
      out->append(f + at, 12 + n);
    at += 12 + n;
  }
}

void put_png_chunk(membuf *out, const char *type, const unsigned char *d, size_t n) {
  unsigned char *o = out->reserve(12 + n);
  if (!o) return;
  put_be32(o, uint32_t(n));
  std::memcpy(o + 4, type, 4);
  if (n) std::memcpy(o + 8, d, n);
  put_be32(o + 8 + n, crc32_gzip_refl(0, o + 4, 4 + n));
  out->commit(12 + n);
}

// The PNG blocks, in the order the format asks: colour chunks, iCCP, eXIf.
void png_blocks(const kept_metadata &k, membuf *out) {
  out->append(k.colour.data, k.colour.len);
  if (k.icc.len) {
    membuf data;
    static const unsigned char kName[] = "ICC Profile";  // with its NUL; then method 0
    data.append(kName, sizeof kName);
    data.append("", 1);
    if (!png_zlib(&data, k.icc.data, int64_t(k.icc.len))) out->failed = true;
    else put_png_chunk(out, "iCCP", data.data, data.len);
  }
  if (k.exif.len && k.exif.len < (size_t(1) << 31)) put_png_chunk(out, "eXIf", k.exif.data, k.exif.len);
}

void put_segment(membuf *out, int marker, const unsigned char *head, size_t head_len,
                 const unsigned char *d, size_t n) {
  const unsigned char m[4] = {0xFF, (unsigned char)marker, (unsigned char)((head_len + n + 2) >> 8),
                              (unsigned char)(head_len + n + 2)};
  out->append(m, 4);
  out->append(head, head_len);
  out->append(d, n);
}

// The JPEG blocks: APP1 Exif, then the profile in numbered APP2 chunks.
void jpeg_blocks(const kept_metadata &k, membuf *out) {
  if (k.exif.len && k.exif.len <= kMaxExifSegment)
    put_segment(out, 0xE1, kExifHead, sizeof kExifHead, k.exif.data, k.exif.len);
  const size_t chunks = (k.icc.len + kIccChunk - 1) / kIccChunk;
  if (chunks > 255) return;
  for (size_t i = 0; i < chunks; ++i) {
    unsigned char head[14];
    std::memcpy(head, kIccHead, 12);
    head[12] = (unsigned char)(i + 1);
    head[13] = (unsigned char)chunks;
    const size_t at = i * kIccChunk, n = k.icc.len - at < kIccChunk ? k.icc.len - at : kIccChunk;
    put_segment(out, 0xE2, head, sizeof head, k.icc.data + at, n);
  }
}

}  // namespace

bool collect_metadata(const codec_input &in, kept_metadata *k) {
  const input_probe &p = in.probe;
  const unsigned char *f = in.file.data;
  if (p.exif.len) k->exif.append(f + p.exif.at, p.exif.len);
  if (p.format == FORMAT_PNG) {
    png_colour(f, in.file.len, &k->colour);
    if (p.icc.len && !png_icc(f + p.icc.at, p.icc.len, &k->icc)) k->icc.len = 0;
  } else if (p.format == FORMAT_JPEG && p.icc_chunks && !codec_jpeg_icc(in, &k->icc)) {
    k->icc.len = 0;
  }
  return !k->exif.failed && !k->colour.failed && !k->icc.failed;
}

bool insert_metadata(const kept_metadata &k, membuf *file) {
  const unsigned char *f = file->data;
  size_t at = 0;
  membuf blocks;
  if (file->len >= 33 && f[0] == 0x89 && !std::memcmp(f + 12, "IHDR", 4)) {
    at = 33;  // signature and IHDR
    png_blocks(k, &blocks);
  } else if (file->len >= 4 && f[0] == 0xFF && f[1] == 0xD8) {
    at = 2;
    if (f[2] == 0xFF && f[3] == 0xE0 && file->len >= 6) at += 2 + be16(f + 4);  // APP0
    if (at > file->len) at = 2;
    jpeg_blocks(k, &blocks);
  }
  if (blocks.failed) return false;
  if (!blocks.len) return true;
  membuf out;
  out.append(f, at);
  out.append(blocks.data, blocks.len);
  out.append(f + at, file->len - at);
  if (out.failed) return false;
  // The new file takes the old one's place; the old bytes go with `out`.
  std::swap(file->data, out.data);
  std::swap(file->len, out.len);
  std::swap(file->cap, out.cap);
  return true;
}
