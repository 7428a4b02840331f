// The PNG fast decoder's chunk walk.  It reads the chunks in the reference
// decoder's order with its checks: any file the reference would refuse, or
// might treat differently (interlaced, CgBI, a tRNS after the data, a chunk
// cut by the end of the file), is not taken, so the reference decodes it and
// gives the message.
#include "codec/png/chunks.h"

#include <cstring>

#include "bytes.h"

namespace {

constexpr uint32_t tag(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 |
         uint8_t(d);
}

}  // namespace

extern const uint8_t kDepthScale[9];
const uint8_t kDepthScale[9] = {0, 0xff, 0x55, 0, 0x11, 0, 0, 0, 0x01};

bool walk_chunks(const unsigned char *f, size_t len, png_info *png) {
  if (len < 8 || std::memcmp(f, kPngSignature, 8) != 0) return false;
  size_t at = 8;
  bool first = true, seen_idat = false;
  for (;;) {
    if (len - at < 8) return false;  // the reference reads zeros: an unknown critical chunk
    const uint32_t n = be32(f + at), type = be32(f + at + 4);
    const unsigned char *d = f + at + 8;
    if (type == tag('I', 'E', 'N', 'D')) return !first && png->idat_len > 0;
    // Every other chunk must lie whole in the file, CRC included.
    if (uint64_t(n) + 12 > len - at) return false;
    switch (type) {
      case tag('I', 'H', 'D', 'R'): {
        if (!first || n != 13) return false;
        first = false;
        png->w = be32(d);
        png->h = be32(d + 4);
        if (png->w > (1u << 24) || png->h > (1u << 24)) return false;
        png->depth = d[8];
        png->color = d[9];
        if (png->depth != 1 && png->depth != 2 && png->depth != 4 && png->depth != 8 && png->depth != 16)
          return false;
        if (png->color > 6 || (png->color == 3 && png->depth == 16)) return false;
        if (png->color == 3) png->pal_img_n = 3;
        else if (png->color & 1) return false;
        if (d[10] || d[11] || d[12] > 1) return false;
        if (!png->w || !png->h) return false;
        if (png->pal_img_n) {
          png->img_n = 1;
          if ((1u << 30) / png->w / 4 < png->h) return false;
        } else {
          png->img_n = (png->color & 2 ? 3 : 1) + (png->color & 4 ? 1 : 0);
          if ((1u << 30) / png->w / uint32_t(png->img_n) < png->h) return false;
        }
        if (d[12]) return false;  // interlaced: the reference decodes it
        // Below 8 bits only grey and palette images are taken.
        if (png->depth < 8 && png->color != 0 && png->color != 3) return false;
        break;
      }
      case tag('C', 'g', 'B', 'I'):
        return false;
      case tag('P', 'L', 'T', 'E'): {
        if (first) return false;
        if (n > 256 * 3 || n % 3) return false;
        png->pal_len = n / 3;
        if (png->pal_len > png->pal_defined) png->pal_defined = png->pal_len;
        for (uint32_t i = 0; i < png->pal_len; ++i)
          png->palette[i] = uint32_t(d[3 * i]) | uint32_t(d[3 * i + 1]) << 8 |
                          uint32_t(d[3 * i + 2]) << 16 | 0xff000000u;
        break;
      }
      case tag('t', 'R', 'N', 'S'): {
        if (first || seen_idat) return false;
        if (png->pal_img_n) {
          if (png->pal_len == 0 || n > png->pal_len) return false;
          png->pal_img_n = 4;
          for (uint32_t i = 0; i < n; ++i)
            png->palette[i] = (png->palette[i] & 0x00ffffffu) | uint32_t(d[i]) << 24;
        } else {
          if (!(png->img_n & 1) || n != uint32_t(png->img_n) * 2) return false;
          png->has_trans = true;
          for (int k = 0; k < png->img_n; ++k) {
            const uint16_t v = uint16_t(d[2 * k] << 8 | d[2 * k + 1]);
            if (png->depth == 16) png->tc16[k] = v;
            else png->tc[k] = uint8_t((v & 255) * kDepthScale[png->depth]);
          }
        }
        break;
      }
      case tag('I', 'D', 'A', 'T'): {
        if (first) return false;
        if (png->pal_img_n && !png->pal_len) return false;
        if (n == 0) return false;  // the input screens drop these
        seen_idat = true;
        if (!png->idat.push(span{d, n})) return false;
        png->idat_len += n;
        break;
      }
      default:
        if (first) return false;
        if ((type & (1u << 29)) == 0) return false;  // unknown critical chunk
        break;
    }
    at += 12 + size_t(n);
  }
}
