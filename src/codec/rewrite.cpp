// The byte rewrites in front of every decoder (the probe in codec/stb.cpp
// runs them before both our fast PNG decoder and stb): PNG and BMP files in which the
// decoder would read palette entries the file never defined, or an empty PNG
// data chunk it would copy from a null pointer, are given to the decoders
// rewritten so that everything they read is defined.  They need nothing of
// stb: each reads the file as the decoder does, every byte past its end a
// zero, and changes nothing a valid file's decode reads.
#include "codec/rewrite.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include <isa-l.h>

#include "bytes.h"

void put_zeros(membuf *b, size_t n) {
  static const unsigned char zero[1024] = {};
  for (; n > 0; n -= n < sizeof zero ? n : sizeof zero)
    b->append(zero, n < sizeof zero ? n : sizeof zero);
}

void put_range(membuf *b, const unsigned char *f, size_t len, size_t from, size_t to) {
  if (from < len) b->append(f + from, (to < len ? to : len) - from);
  if (to > len) put_zeros(b, to - (from > len ? from : len));
}

static void put_be32(membuf *b, uint32_t v) {
  unsigned char x[4];
  ::put_be32(x, v);
  b->append(x, 4);
}

// ---- PNG --------------------------------------------------------------------
//
// Faults: an IDAT chunk of no bytes read before any data makes the decoder
// call memcpy with a null pointer; and palette entries that no PLTE chunk
// defined are read from an uninitialised stack array (stbi__expand_png_palette
// does not check the index).
// Where the decoder fails first: its chunk loop (stbi__parse_png_file) checks
// each chunk as it reads it and stops at the first it refuses.
// How the guard knows: walk_png reads the chunks exactly as that loop does
// (fields past the end read as zeros, a skip past the end lands at the end,
// an IDAT whose data is not all there fails), applies the loop's checks in
// its order, and stops where the loop stops.  It drops each empty IDAT the
// loop accepts (one the loop refuses stays, so its refusal does), and where
// the loop reaches IEND with fewer than 256 entries defined it puts a PLTE
// of 256 opaque black entries (0, 0, 0; the decoder sets alpha 255) just
// before the first PLTE: the file's own PLTE chunks then set what they set,
// the palette length and every check after that point are the file's, and
// only entries nothing defined read black.
namespace {
struct png_walk {
  size_t insert_at = SIZE_MAX;  // where the black PLTE goes, if anywhere
  membuf drops;                 // offsets (size_t) of the empty IDAT chunks to drop
  size_t n_drops() const { return drops.len / sizeof(size_t); }
  size_t drop(size_t i) const {
    size_t v;
    std::memcpy(&v, drops.data + i * sizeof v, sizeof v);
    return v;
  }
};
}  // namespace

static void walk_png(const unsigned char *f, size_t len, png_walk &r) {
  if (len < 8 || std::memcmp(f, kPngSignature, 8) != 0) return;
  size_t at = 8;
  auto get8 = [&]() -> uint32_t { return at < len ? f[at++] : 0; };
  auto get32 = [&]() { uint32_t v = 0; for (int i = 0; i < 4; ++i) v = v << 8 | get8(); return v; };
  auto skip = [&](uint32_t n) { at = int32_t(n) < 0 || n > len - at ? len : at + n; };
  bool first = true, palette = false, idata = false;
  uint32_t img_n = 0, pal_len = 0, most = 0, ioff = 0;
  size_t first_plte = SIZE_MAX;
  for (;;) {
    const size_t start = at;
    const uint32_t n = get32(), type = get32();
    if (type == 0x43674249) {  // CgBI
      skip(n);
    } else if (type == 0x49484452) {  // IHDR
      if (!first || n != 13) return;
      first = false;
      const uint32_t w = get32(), h = get32(), depth = get8(), color = get8();
      if (h > (1u << 24) || w > (1u << 24)) return;
      if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return;
      if (color > 6 || (color == 3 && depth == 16)) return;
      palette = color == 3;
      if (!palette && (color & 1)) return;
      if (get8() || get8() || get8() > 1 || !w || !h) return;
      img_n = palette ? 1 : (color & 2 ? 3 : 1) + (color & 4 ? 1 : 0);
      if ((1u << 30) / w / (palette ? 4 : img_n) < h) return;
    } else if (type == 0x504C5445) {  // PLTE
      if (first || n > 768 || n % 3) return;
      pal_len = n / 3;
      if (pal_len > most) most = pal_len;
      if (first_plte == SIZE_MAX) first_plte = start;
      skip(n);
    } else if (type == 0x74524E53) {  // tRNS
      if (first || idata) return;
      if (palette ? pal_len == 0 || n > pal_len : !(img_n & 1) || n != img_n * 2) return;
      skip(n);
    } else if (type == 0x49444154) {  // IDAT
      if (first || (palette && !pal_len) || int(ioff + n) < int(ioff)) return;
      if (n == 0) {
        r.drops.append(&start, sizeof start);
      } else {
        if (n > len - at) return;  // "outofdata"
        at += n;
        ioff += n;
        idata = true;
      }
    } else if (type == 0x49454E44) {  // IEND: the pixels are made from here
      if (first) return;
      if (palette && first_plte != SIZE_MAX && most < 256) r.insert_at = first_plte;
      return;
    } else {
      if (first || !(type & (1u << 29))) return;  // an unknown critical chunk
      skip(n);
    }
    get32();  // the CRC, not checked
  }
}

// The CRC of a PNG chunk's type and data (the decoder ignores it; a written
// chunk still carries a correct one).
static uint32_t png_crc(const unsigned char *p, size_t n) { return crc32_gzip_refl(0, p, uint64_t(n)); }

// The file with the walk's drops and black palette; false when it needs
// neither (or when memory ran out: out->failed).
static bool png_rewrite(const unsigned char *f, size_t len, membuf *out) {
  png_walk w;
  walk_png(f, len, w);
  if (w.drops.failed) out->failed = true;
  if (w.n_drops() == 0 && w.insert_at == SIZE_MAX) return false;
  size_t kept = 0;
  for (size_t i = 0;; ++i) {
    const size_t next = i < w.n_drops() ? w.drop(i) : len;
    if (w.insert_at >= kept && w.insert_at < next) {
      out->append(f + kept, w.insert_at - kept);
      unsigned char plte[4 + 768] = {'P', 'L', 'T', 'E'};
      put_be32(out, 768);
      out->append(plte, sizeof plte);
      put_be32(out, png_crc(plte, sizeof plte));
      kept = w.insert_at;
    }
    out->append(f + kept, next - kept);
    if (i == w.n_drops()) break;
    kept = len - next > 12 ? next + 12 : len;
  }
  return !out->failed;
}

// ---- BMP --------------------------------------------------------------------
//
// Fault: in a BMP of 1, 4 or 8 bits, stbi__bmp_load counts the palette
// entries from the pixel offset and reads entries beyond that count from an
// uninitialised stack array.
// Where the decoder fails first: its header checks (stbi__bmp_parse_header,
// then the size and palette-count checks) come before the palette; a file it
// refuses there is refused the same with the rewrite, which changes only the
// offset (to another positive one) and what lies between the header and the
// pixels.
// How the guard knows: the header is read as the decoder reads it, every
// byte past the end of the file a zero (so a file cut inside its header is
// padded exactly as the decoder would read it), and the count is the
// decoder's own formula.
// - 40-byte and longer headers: (offset - 14 - header) >> 2 entries.  A short
//   palette is padded to 256 entries of (0, 0, 0) and the offset moved on;
//   a count below zero (an offset inside the header) gets a palette of 256
//   such entries, the pixels read from where they were.  A count of 0 or
//   over 255 is left to the decoder, which refuses the first and reads only
//   defined entries for the second.
// - The 12-byte header: the decoder subtracts 24 where the header is 12, so
//   it counts 4 entries fewer than (offset - 26) / 3, the file's own, and for
//   a 1-bit file a negative number.  The file's entries (up to 256) are
//   padded to 256 and followed by 12 spare bytes before the pixels, which
//   makes the decoder's count 256 and lands it on the pixels.  A count over
//   256 by the decoder's formula is left to it, which refuses it.
static bool bmp_full_palette(const unsigned char *f, size_t len, membuf *out) {
  auto at = [&](size_t i) -> uint32_t { return i < len ? f[i] : 0; };
  auto le16 = [&](size_t i) { return at(i) | at(i + 1) << 8; };
  auto le32 = [&](size_t i) { return le16(i) | uint32_t(le16(i + 2)) << 16; };
  if (at(0) != 'B' || at(1) != 'M') return false;
  const int64_t offset = int32_t(le32(10));
  const uint32_t hsz = le32(14);
  if (offset < 0) return false;  // refused by the decoder
  auto with_offset = [&](uint32_t v) {
    unsigned char head[14];
    for (size_t i = 0; i < 14; ++i) head[i] = (unsigned char)at(i);
    for (int i = 0; i < 4; ++i) head[10 + i] = (unsigned char)(v >> (8 * i));
    out->append(head, 14);
  };
  if (hsz == 12) {
    const uint32_t bpp = le16(24);
    if (bpp != 1 && bpp != 4 && bpp != 8) return false;
    if ((offset - 38) / 3 > 256) return false;
    int64_t held = offset < 26 ? 0 : (offset - 26) / 3;
    if (held > 256) held = 256;
    with_offset(26 + 768 + 12);
    put_range(out, f, len, 14, size_t(26 + 3 * held));
    put_zeros(out, size_t(3 * (256 - held) + 12));
    put_range(out, f, len, size_t(offset), len > size_t(offset) ? len : size_t(offset));
    return !out->failed;
  }
  if (hsz != 40 && hsz != 56 && hsz != 108 && hsz != 124) return false;
  const uint32_t bpp = le16(28);
  if (bpp != 1 && bpp != 4 && bpp != 8) return false;
  const int64_t d = offset - 14 - int64_t(hsz);
  const int64_t psize = d >= 0 ? d / 4 : -((-d + 3) / 4);  // the decoder's d >> 2
  if (psize == 0 || psize >= 256) return false;
  const int64_t kept = psize > 0 ? psize : 0;
  const int64_t added = 4 * (256 - kept);
  const int64_t new_offset = psize > 0 ? offset + added : 14 + int64_t(hsz) + 1024 + (d & 3);
  if (new_offset > INT_MAX || int64_t(len) + added + 2048 > INT_MAX) return false;
  const size_t from = size_t(14 + hsz + 4 * kept);
  with_offset(uint32_t(new_offset));
  put_range(out, f, len, 14, from);
  put_zeros(out, size_t(added));
  put_range(out, f, len, from, len > from ? len : from);
  return !out->failed;
}

bool rewrite_bytes(const unsigned char *file, size_t len, image_format format, membuf *out) {
  switch (format) {
    case FORMAT_PNG:
      return png_rewrite(file, len, out);
    case FORMAT_BMP:
      return bmp_full_palette(file, len, out);
    default:
      return false;
  }
}
