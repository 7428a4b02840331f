// Crafted files, the byte level: byte strings and their concatenation, little-
// and big-endian fields, PNG chunks and files, and zlib streams written bit by
// bit (stored and fixed-code blocks).  Shared by the tests, the fuzzer's seed
// corpus and the benchmarks, so each file format is built by one piece of code.
// The other formats' builders are in craft_formats.h.
#ifndef RIMORA_TEST_CRAFT_H
#define RIMORA_TEST_CRAFT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace craft {

using bytes = std::vector<unsigned char>;

inline bytes operator+(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

inline bytes le16(unsigned v) { return {(unsigned char)v, (unsigned char)(v >> 8)}; }
inline bytes le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
inline bytes be16(unsigned v) { return {(unsigned char)(v >> 8), (unsigned char)v}; }
inline bytes be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

// ---- Checksums -----------------------------------------------------------------

inline uint32_t crc32(const unsigned char *p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

inline uint32_t adler32(const bytes &d) {
  uint32_t a = 1, b = 0;
  for (unsigned char c : d) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

// ---- PNG -----------------------------------------------------------------------

const bytes kPngSignature = {137, 80, 78, 71, 13, 10, 26, 10};

// A chunk's CRC: the true one, or zero where a file relies on the decoders
// not checking it.
enum class png_crc { computed, zero };

inline bytes png_chunk(const std::string &type, const bytes &data, png_crc crc = png_crc::computed) {
  const bytes body = text(type.substr(0, 4)) + data;
  const uint32_t c = crc == png_crc::computed ? crc32(body.data(), body.size()) : 0;
  return be32(uint32_t(data.size())) + body + be32(c);
}

// The 13 bytes of an IHDR chunk's data.
inline bytes png_ihdr(uint32_t w, uint32_t h, int depth, int color, int interlace = 0) {
  return be32(w) + be32(h) +
         bytes{(unsigned char)depth, (unsigned char)color, 0, 0, (unsigned char)interlace};
}

using png_chunks = std::vector<std::pair<std::string, bytes>>;

// A PNG of the given header data, chunks between the header and the data,
// and zlib data split into IDAT chunks of `split` bytes (0: one chunk).
inline bytes png_file(const bytes &ihdr, const png_chunks &pre, const bytes &zdata,
                      size_t split = 0, png_crc crc = png_crc::computed) {
  bytes f = kPngSignature + png_chunk("IHDR", ihdr, crc);
  for (const auto &c : pre) f = f + png_chunk(c.first, c.second, crc);
  if (!split) split = zdata.size() ? zdata.size() : 1;
  for (size_t at = 0; at < zdata.size(); at += split)
    f = f + png_chunk("IDAT", bytes(zdata.begin() + long(at), zdata.begin() + long(std::min(zdata.size(), at + split))),
                      crc);
  return f + png_chunk("IEND", {}, crc);
}

// ---- zlib ----------------------------------------------------------------------

// Deflate's bit writer: values least significant bit first, Huffman codes
// most significant bit first, and the fixed code's symbols.
struct deflate_bits {
  bytes b;
  uint64_t acc = 0;
  int n = 0;
  void put(uint32_t v, int k) {
    acc |= uint64_t(v) << n;
    n += k;
    while (n >= 8) {
      b.push_back(uint8_t(acc));
      acc >>= 8;
      n -= 8;
    }
  }
  void code(uint32_t c, int len) {
    for (int i = len - 1; i >= 0; --i) put((c >> i) & 1, 1);
  }
  void align() {
    if (n) put(0, 8 - n);
  }
  // A fixed-code literal/length symbol.
  void lit(int v) {
    if (v < 144) code(0x30 + uint32_t(v), 8);
    else if (v < 256) code(0x190 + uint32_t(v) - 144, 9);
    else if (v < 280) code(uint32_t(v) - 256, 7);
    else code(0xc0 + uint32_t(v) - 280, 8);
  }
  void run258(int dist_code) {  // a 258-byte match (symbol 285) at a fixed distance code
    lit(285);
    code(uint32_t(dist_code), 5);
  }
};

// The zlib header (deflate, 32K window, no dictionary), the deflate data,
// then `adler` big-endian.
inline bytes zlib_wrap(const bytes &deflate, uint32_t adler) {
  return bytes{0x78, 0x01} + deflate + be32(adler);
}
inline bytes zlib_wrap(const bytes &deflate, const bytes &plain) {
  return zlib_wrap(deflate, adler32(plain));
}

// `d` in stored blocks of at most `block` bytes (one empty block for none).
inline bytes zlib_stored(const bytes &d, size_t block = 65535) {
  deflate_bits w;
  size_t at = 0;
  do {
    const size_t n = std::min(block, d.size() - at);
    w.put(at + n == d.size(), 1);
    w.put(0, 2);
    w.align();
    w.put(uint32_t(n), 16);
    w.put(uint32_t(n) ^ 0xffff, 16);
    for (size_t i = 0; i < n; ++i) w.put(d[at + i], 8);
    at += n;
  } while (at < d.size());
  return zlib_wrap(w.b, d);
}

// `d` as literals of one fixed-code block.
inline bytes zlib_fixed(const bytes &d) {
  deflate_bits w;
  w.put(1, 1);
  w.put(1, 2);
  for (unsigned char c : d) w.lit(c);
  w.lit(256);
  w.align();
  return zlib_wrap(w.b, d);
}

}  // namespace craft

#endif
