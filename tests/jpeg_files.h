// A small baseline JPEG writer for the decoder's tests: any sampling
// factors per component, 1 or 3 components (YCbCr, or RGB as they are),
// restart intervals, interleaved or one scan per component, JFIF and Adobe
// tags (before or after the frame header, between or after the scans),
// component ids, and the standard or per-image ("optimised") Huffman
// tables.  Plain and slow (a direct 8x8 DCT), for small images.
#ifndef RIMORA_TEST_JPEG_FILES_H
#define RIMORA_TEST_JPEG_FILES_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace jpeg_files {

using bytes = std::vector<unsigned char>;

// Sampling factors are relative: a component at the largest factor keeps full resolution, so the
// defaults halve the second and third both ways. The arrays hold three entries, so `comps` must
// not exceed 3, and `w` and `h` go into 16-bit fields.
struct layout {
  int w = 16, h = 16;
  int comps = 3;
  int hs[3] = {2, 1, 1}, vs[3] = {2, 1, 1};
  int quality = 75;
  int restart = 0;        // MCUs per interval; 0: none
  bool separate = false;  // one scan per component
  bool optimise = false;  // Huffman tables made for this image
  bool jfif = true;
  int adobe = -1;    // the Adobe tag's transform flag; -1: no tag
  bool rgb = false;  // samples are R, G, B (else YCbCr from RGB)
  int ids[3] = {1, 2, 3};
  // Whole marker segments written after the frame header, after each scan
  // but the last, and after the last scan (before the end of the image).
  std::vector<unsigned char> after_frame, between_scans, after_scans;
};

namespace detail {

// Maps zigzag position to raster index (row * 8 + column): position 2 is index 8, the first
// coefficient of the second row. Quantiser tables and coefficients must both be written through
// it.
const int kZig[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                      12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                      35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                      58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// Both quantiser bases are in raster order, like the coefficients they divide; encode scales them
// by quality first.
const int kLumQ[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                       14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                       18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                       49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const int kChrQ[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                       24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                       99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                       99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// The standard tables: 16 counts, then the symbols.
const std::vector<int> kDcLum = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0,  0,
                                 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const std::vector<int> kDcChr = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0,  0,
                                 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// Builds the AC table in the layout of the DC ones: 16 counts by code length, then the symbols.
inline std::vector<int> ac_table(bool lum) {
  static const int lum_counts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
  static const int chr_counts[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
  static const unsigned char lum_syms[] =
      "\x01\x02\x03\x00\x04\x11\x05\x12\x21\x31\x41\x06\x13\x51\x61\x07\x22\x71\x14\x32\x81\x91"
      "\xa1\x08\x23\x42\xb1\xc1\x15\x52\xd1\xf0\x24\x33\x62\x72\x82\x09\x0a\x16\x17\x18\x19\x1a"
      "\x25\x26\x27\x28\x29\x2a\x34\x35\x36\x37\x38\x39\x3a\x43\x44\x45\x46\x47\x48\x49\x4a\x53"
      "\x54\x55\x56\x57\x58\x59\x5a\x63\x64\x65\x66\x67\x68\x69\x6a\x73\x74\x75\x76\x77\x78\x79"
      "\x7a\x83\x84\x85\x86\x87\x88\x89\x8a\x92\x93\x94\x95\x96\x97\x98\x99\x9a\xa2\xa3\xa4\xa5"
      "\xa6\xa7\xa8\xa9\xaa\xb2\xb3\xb4\xb5\xb6\xb7\xb8\xb9\xba\xc2\xc3\xc4\xc5\xc6\xc7\xc8\xc9"
      "\xca\xd2\xd3\xd4\xd5\xd6\xd7\xd8\xd9\xda\xe1\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9\xea\xf1\xf2"
      "\xf3\xf4\xf5\xf6\xf7\xf8\xf9\xfa";
  static const unsigned char chr_syms[] =
      "\x00\x01\x02\x03\x11\x04\x05\x21\x31\x06\x12\x41\x51\x07\x61\x71\x13\x22\x32\x81\x08\x14"
      "\x42\x91\xa1\xb1\xc1\x09\x23\x33\x52\xf0\x15\x62\x72\xd1\x0a\x16\x24\x34\xe1\x25\xf1\x17"
      "\x18\x19\x1a\x26\x27\x28\x29\x2a\x35\x36\x37\x38\x39\x3a\x43\x44\x45\x46\x47\x48\x49\x4a"
      "\x53\x54\x55\x56\x57\x58\x59\x5a\x63\x64\x65\x66\x67\x68\x69\x6a\x73\x74\x75\x76\x77\x78"
      "\x79\x7a\x82\x83\x84\x85\x86\x87\x88\x89\x8a\x92\x93\x94\x95\x96\x97\x98\x99\x9a\xa2\xa3"
      "\xa4\xa5\xa6\xa7\xa8\xa9\xaa\xb2\xb3\xb4\xb5\xb6\xb7\xb8\xb9\xba\xc2\xc3\xc4\xc5\xc6\xc7"
      "\xc8\xc9\xca\xd2\xd3\xd4\xd5\xd6\xd7\xd8\xd9\xda\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9\xea\xf2"
      "\xf3\xf4\xf5\xf6\xf7\xf8\xf9\xfa";
  std::vector<int> t(lum ? lum_counts : chr_counts, (lum ? lum_counts : chr_counts) + 16);
  // The count is fixed at 162 because both strings contain a zero symbol, so their length can't be
  // found by looking for the terminator, which must not be copied either.
  for (int i = 0; i < 162; ++i) t.push_back(lum ? lum_syms[i] : chr_syms[i]);
  return t;
}

// Canonical codes of a table: code and length per symbol.
struct codes {
  unsigned code[256] = {};
  int len[256] = {};
  explicit codes(const std::vector<int> &t) {
    // Codes of one length are consecutive, and the next code doubles when the length grows. For
    // kDcLum, symbol 0 gets 00, symbols 1 to 5 get 010 to 110, and symbol 6 gets 1110. Symbols not
    // in the table keep length 0, for which bitw::put writes nothing.
    unsigned c = 0;
    size_t k = 16;
    for (int l = 1; l <= 16; ++l, c <<= 1)
      for (int i = 0; i < t[l - 1]; ++i, ++c, ++k) {
        code[t[k]] = c;
        len[t[k]] = l;
      }
  }
};

// Code lengths (at most 16) for symbol frequencies, by repeated merging of
// the two least frequent, then the usual limit adjustment; as a table.
inline std::vector<int> table_for(std::vector<long> freq) {
  freq.resize(257);
  freq[256] = 1;  // a reserved code so that no code is all ones
  // `size` is each symbol's depth in the code tree; `others` chains the symbols that already share
  // a subtree, with -1 ending a chain.
  int size[257] = {}, others[257];
  std::fill(others, others + 257, -1);
  for (;;) {
    int c1 = -1, c2 = -1;
    // The `<=` gives ties to the higher index, so the reserved symbol 256 is merged first among
    // equals and ends up among the longest codes, where it can be dropped.
    for (int i = 0; i < 257; ++i)
      if (freq[i] && (c1 < 0 || freq[i] <= freq[c1])) c1 = i;
    for (int i = 0; i < 257; ++i)
      if (freq[i] && i != c1 && (c2 < 0 || freq[i] <= freq[c2])) c2 = i;
    if (c2 < 0) break;
    freq[c1] += freq[c2];
    freq[c2] = 0;
    // A merge puts both subtrees one level deeper, so each symbol on the two chains gains a bit.
    // The first loop leaves c1 at the end of its chain, which is where c2's chain is then
    // attached.
    for (++size[c1]; others[c1] >= 0; ++size[c1]) c1 = others[c1];
    others[c1] = c2;
    for (++size[c2]; others[c2] >= 0; ++size[c2]) c2 = others[c2];
  }
  int bits[33] = {};
  for (int i = 0; i < 257; ++i)
    if (size[i]) ++bits[std::min(size[i], 32)];
  // Codes over 16 bits are shortened in pairs: one of the two takes their common prefix at i - 1,
  // the other shares a split code of length j. With i = 17 and j = 15, two 17-bit codes and one
  // 15-bit code become three of 16 bits, so the number of codes and the code space used stay the
  // same.
  for (int i = 32; i > 16; --i)
    while (bits[i] > 0) {
      int j = i - 2;
      while (bits[j] == 0) --j;
      bits[i] -= 2;
      bits[i - 1] += 1;
      bits[j + 1] += 2;
      bits[j] -= 1;
    }
  int i = 16;
  while (bits[i] == 0) --i;
  bits[i] -= 1;  // drop the reserved code
  std::vector<int> t(bits + 1, bits + 17);
  // Symbols are listed by their depth before the limit. The adjustment changes only how many codes
  // each length has, so this order still gives the more frequent symbols the shorter codes. Symbol
  // 256 is left out to match the dropped count.
  for (int l = 1; l <= 32; ++l)
    for (int s = 0; s < 256; ++s)
      if (size[s] == l) t.push_back(s);
  return t;
}

// Packs bits into bytes, highest bit first. A zero byte follows each 0xFF so that a decoder
// doesn't take the data for a marker.
struct bitw {
  bytes out;
  uint32_t acc = 0;
  int n = 0;
  void put(unsigned v, int k) {
    for (int i = k - 1; i >= 0; --i) {
      acc = acc << 1 | ((v >> i) & 1);
      if (++n == 8) {
        out.push_back(uint8_t(acc));
        if (acc == 0xFF) out.push_back(0);
        acc = 0;
        n = 0;
      }
    }
  }
  // Pads the last partial byte with ones; put sets `n` back to 0 when the byte is full, which ends
  // the loop. On a byte boundary nothing is written.
  void flush() {
    while (n) put(1, 1);
  }
};

// The number of bits in |v|, used as the DC symbol and as the low half of an AC symbol: 0 gives 0,
// 1 gives 1, and both 5 and -5 give 3.
inline int magnitude(int v) {
  int s = 0;
  for (int a = std::abs(v); a; a >>= 1) ++s;
  return s;
}

inline void append(bytes &f, const bytes &more) { f.insert(f.end(), more.begin(), more.end()); }

// The length field counts its own two bytes but not the marker: a 14-byte body is written with
// length 16. The body can thus be at most 65533 bytes.
inline void segment(bytes &f, int marker, const bytes &body) {
  f.push_back(0xFF);
  f.push_back(uint8_t(marker));
  f.push_back(uint8_t((body.size() + 2) >> 8));
  f.push_back(uint8_t(body.size() + 2));
  f.insert(f.end(), body.begin(), body.end());
}

}  // namespace detail

// The tags as marker segments, for the layout's placed segments.
inline bytes jfif_tag() {
  bytes f;
  detail::segment(f, 0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
  return f;
}
inline bytes adobe_tag(int transform) {
  bytes f;
  detail::segment(f, 0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, uint8_t(transform)});
  return f;
}

// Where each segment of a file (and its end-of-image marker) starts, a
// scan's entropy-coded data counted with its header.
inline std::vector<size_t> segments(const bytes &f) {
  std::vector<size_t> at;
  // Starts after the two-byte start-of-image marker. The walk ends at the end marker, at a header
  // cut short, or where no 0xFF is found.
  size_t i = 2;
  while (i + 2 <= f.size() && f[i] == 0xFF) {
    at.push_back(i);
    if (f[i + 1] == 0xD9 || i + 4 > f.size()) return at;
    size_t end = i + 2 + (size_t(f[i + 2]) << 8 | f[i + 3]);
    if (f[i + 1] == 0xDA)  // the data runs to the next marker that is not a restart
      while (end + 1 < f.size() &&
             !(f[end] == 0xFF && f[end + 1] != 0 && (f[end + 1] < 0xD0 || f[end + 1] > 0xD7)))
        ++end;
    // With no further marker, the scan loop stops at the last byte, and the outer loop then ends
    // because two bytes no longer fit.
    i = end;
  }
  return at;
}

// The file for RGBA pixels `px` (w * h * 4 bytes).
inline bytes encode(const layout &s, const unsigned char *px) {
  using namespace detail;
  const int n = s.comps;
  int hmax = 1, vmax = 1;
  for (int c = 0; c < n; ++c) hmax = std::max(hmax, s.hs[c]), vmax = std::max(vmax, s.vs[c]);
  // MCU counts round up: with hmax 2 an MCU is 16 pixels wide, so a width of 16 needs one and 17
  // needs two.
  const int mx = (s.w + 8 * hmax - 1) / (8 * hmax), my = (s.h + 8 * vmax - 1) / (8 * vmax);
  const int q = std::clamp(s.quality, 1, 100);
  // A percentage for the quantiser tables: quality 75 gives 50, turning the first luma entry 16
  // into 8. Quality 100 gives 0, so the clamp below keeps divisors at 1 or more; its upper bound
  // keeps them within a byte.
  const int scale = q < 50 ? 5000 / q : 200 - q * 2;
  int qt[2][64];
  for (int i = 0; i < 64; ++i) {
    qt[0][i] = std::clamp((kLumQ[i] * scale + 50) / 100, 1, 255);
    qt[1][i] = std::clamp((kChrQ[i] * scale + 50) / 100, 1, 255);
  }
  // Quantised blocks per component, in block raster order over the MCU grid.
  std::vector<std::vector<std::vector<int>>> blocks(n);
  for (int c = 0; c < n; ++c) {
    // The grid is padded to whole MCUs, so `bw` is the row stride that block indices must use,
    // even in scans that skip the padding.
    const int bw = mx * s.hs[c], bh = my * s.vs[c];
    const int cw = (s.w * s.hs[c] + hmax - 1) / hmax, ch = (s.h * s.vs[c] + vmax - 1) / vmax;
    const int fx = hmax / s.hs[c], fy = vmax / s.vs[c];
    auto sample = [&](int x, int y) {  // the component at (x, y), edges repeated, box-averaged
      // Blocks in the padding repeat the component's last column and row. The clamp inside the
      // loop does the same for pixels: at width 17 and fx 2, sample 8 averages pixel 16 with
      // itself.
      x = std::min(x, cw - 1), y = std::min(y, ch - 1);
      double sum = 0;
      for (int j = 0; j < fy; ++j)
        for (int i = 0; i < fx; ++i) {
          const int X = std::min(x * fx + i, s.w - 1), Y = std::min(y * fy + j, s.h - 1);
          const unsigned char *p = px + (size_t(Y) * s.w + X) * 4;
          const double r = p[0], g = p[1], b = p[2];
          double v = r;
          // One component means luma, whatever `rgb` says.
          if (n == 1)
            v = 0.299 * r + 0.587 * g + 0.114 * b;
          else if (s.rgb)
            v = c == 0 ? r : c == 1 ? g : b;
          else if (c == 0)
            v = 0.299 * r + 0.587 * g + 0.114 * b;
          else if (c == 1)
            v = -0.168736 * r - 0.331264 * g + 0.5 * b + 128;
          else
            v = 0.5 * r - 0.418688 * g - 0.081312 * b + 128;
          sum += v;
        }
      // Centres the samples on zero, as the JPEG transform expects.
      return sum / (fx * fy) - 128;
    };
    for (int by = 0; by < bh; ++by)
      for (int bx = 0; bx < bw; ++bx) {
        std::vector<int> out(64);
        for (int v = 0; v < 8; ++v)
          for (int u = 0; u < 8; ++u) {
            double sum = 0;
            for (int y = 0; y < 8; ++y)
              for (int x = 0; x < 8; ++x)
                sum += sample(bx * 8 + x, by * 8 + y) * std::cos((2 * x + 1) * u * M_PI / 16) *
                       std::cos((2 * y + 1) * v * M_PI / 16);
            // The scale factors make a flat block's first coefficient 8 times its sample value: a
            // flat 127 gives 1016, or 127 after division by 8.
            const double cu = u ? 1 : M_SQRT1_2, cv = v ? 1 : M_SQRT1_2;
            const int k = v * 8 + u;
            out[k] = int(std::lround(sum * cu * cv / 4 / qt[c ? 1 : 0][k]));
          }
        blocks[c].push_back(out);
      }
  }
  // The scans: which components, and the blocks of each in coding order.
  struct scan {
    std::vector<int> comps;
    std::vector<std::vector<std::pair<int, int>>> units;  // per MCU: (component, block)
  };
  std::vector<scan> scans;
  // A scan of one component has one block per MCU and covers just the blocks its own size needs.
  // At width 17 with the default factors, luma has 4 blocks per row in the grid but 3 in its scan.
  // `restart` then counts single blocks.
  if (s.separate || n == 1) {
    for (int c = 0; c < n; ++c) {
      scan sc{{c}, {}};
      const int cw = (s.w * s.hs[c] + hmax - 1) / hmax, ch = (s.h * s.vs[c] + vmax - 1) / vmax;
      for (int by = 0; by < (ch + 7) / 8; ++by)
        for (int bx = 0; bx < (cw + 7) / 8; ++bx) sc.units.push_back({{c, by * mx * s.hs[c] + bx}});
      scans.push_back(sc);
    }
  } else {
    scan sc;
    for (int c = 0; c < n; ++c) sc.comps.push_back(c);
    for (int j = 0; j < my; ++j)
      for (int i = 0; i < mx; ++i) {
        std::vector<std::pair<int, int>> u;
        // An MCU holds each component's hs x vs blocks in turn, so the default factors give 4 + 1
        // + 1 blocks. With mx = 2, the lower left luma block of the second MCU is index (0 * 2 +
        // 1) * 4 + 2 = 6.
        for (int c = 0; c < n; ++c)
          for (int y = 0; y < s.vs[c]; ++y)
            for (int x = 0; x < s.hs[c]; ++x)
              u.push_back({c, (j * s.vs[c] + y) * mx * s.hs[c] + i * s.hs[c] + x});
        sc.units.push_back(u);
      }
    scans.push_back(sc);
  }
  // Symbol frequencies, for optimised tables.
  std::vector<long> freq[4] = {std::vector<long>(256), std::vector<long>(256),
                               std::vector<long>(256), std::vector<long>(256)};
  // Turns a scan into symbols and hands them to the callbacks. Counting and writing both go
  // through it, so optimised tables are built from the same symbols that are written later.
  auto walk = [&](const scan &sc, auto &&emit_dc, auto &&emit_ac, auto &&restart) {
    int pred[3] = {0, 0, 0};
    for (size_t m = 0; m < sc.units.size(); ++m) {
      // A restart comes before an MCU, never after the last one. Its number cycles through 0 to 7,
      // and the DC predictions return to 0 because a decoder resets its own there.
      if (s.restart && m && m % s.restart == 0) {
        restart(int(m / s.restart - 1) & 7);
        pred[0] = pred[1] = pred[2] = 0;
      }
      for (auto [c, b] : sc.units[m]) {
        const std::vector<int> &blk = blocks[c][b];
        const int diff = blk[0] - pred[c];
        pred[c] = blk[0];
        emit_dc(c, diff);
        int run = 0;
        for (int z = 1; z < 64; ++z) {
          const int v = blk[kZig[z]];
          if (!v) {
            ++run;
            continue;
          }
          // A symbol has room for a run of at most 15, so 0xF0 stands for 16 zeros. A run of 20
          // before the value 5 gives 0xF0, then 0x43: 4 zeros, 3 bits.
          for (; run > 15; run -= 16) emit_ac(c, 0xF0, 0);
          emit_ac(c, run << 4 | magnitude(v), v);
          run = 0;
        }
        // Trailing zeros become one end-of-block symbol, without 0xF0 before it. A block whose
        // last coefficient is nonzero gets none.
        if (run) emit_ac(c, 0, 0);
      }
    }
  };
  std::vector<int> tables[4] = {kDcLum, kDcChr, ac_table(true), ac_table(false)};
  if (s.optimise) {
    // Tables 0 and 1 are DC for the first and the other components, 2 and 3 the same for AC;
    // `freq`, `tables` and `code` share these indices.
    for (const scan &sc : scans)
      walk(
          sc, [&](int c, int diff) { ++freq[c ? 1 : 0][magnitude(diff)]; },
          [&](int c, int rs, int) { ++freq[c ? 3 : 2][rs]; }, [](int) {});
    for (int t = 0; t < 4; ++t) tables[t] = table_for(freq[t]);
  }
  bytes f = {0xFF, 0xD8};
  if (s.jfif) append(f, jfif_tag());
  if (s.adobe >= 0) append(f, adobe_tag(s.adobe));
  for (int t = 0; t < 2; ++t) {
    bytes b = {uint8_t(t)};
    for (int z = 0; z < 64; ++z) b.push_back(uint8_t(qt[t][kZig[z]]));
    segment(f, 0xDB, b);
  }
  // Sample precision in bits, then height before width, high byte first.
  bytes sof = {8, uint8_t(s.h >> 8), uint8_t(s.h), uint8_t(s.w >> 8), uint8_t(s.w), uint8_t(n)};
  for (int c = 0; c < n; ++c) {
    sof.push_back(uint8_t(s.ids[c]));
    sof.push_back(uint8_t(s.hs[c] << 4 | s.vs[c]));
    sof.push_back(c ? 1 : 0);
  }
  segment(f, 0xC0, sof);
  append(f, s.after_frame);
  for (int t = 0; t < 4; ++t) {
    // The high half is the class (0 for DC, 1 for AC) and the low half the table id, so table 3 is
    // sent as 0x11.
    bytes b = {uint8_t((t >= 2 ? 0x10 : 0) | (t & 1))};
    for (int v : tables[t]) b.push_back(uint8_t(v));
    segment(f, 0xC4, b);
  }
  if (s.restart) segment(f, 0xDD, {uint8_t(s.restart >> 8), uint8_t(s.restart)});
  // Must follow the optimised tables, so that the codes match the tables just written to the file.
  const codes code[4] = {codes(tables[0]), codes(tables[1]), codes(tables[2]), codes(tables[3])};
  for (const scan &sc : scans) {
    if (&sc != &scans[0]) append(f, s.between_scans);
    bytes sos = {uint8_t(sc.comps.size())};
    for (int c : sc.comps) {
      sos.push_back(uint8_t(s.ids[c]));
      sos.push_back(c ? 0x11 : 0x00);
    }
    // One scan carries coefficients 0 to 63 at full precision, as baseline requires.
    sos.insert(sos.end(), {0, 63, 0});
    segment(f, 0xDA, sos);
    // A fresh writer per scan, since entropy-coded data starts on a byte boundary.
    bitw bw;
    walk(
        sc,
        [&](int c, int diff) {
          const codes &t = code[c ? 1 : 0];
          const int m = magnitude(diff);
          bw.put(t.code[m], t.len[m]);
          // Negative values are sent as v + 2^m - 1, which has a leading 0 bit: for m = 3, 5 is
          // 101 and -5 is 010. A zero difference needs no bits after its symbol.
          if (m) bw.put(unsigned(diff < 0 ? diff + (1 << m) - 1 : diff), m);
        },
        [&](int c, int rs, int v) {
          const codes &t = code[c ? 3 : 2];
          bw.put(t.code[rs], t.len[rs]);
          // Zero for both 0xF0 and end of block, so no value bits follow them.
          const int m = rs & 15;
          if (m) bw.put(unsigned(v < 0 ? v + (1 << m) - 1 : v), m);
        },
        [&](int k) {
          // The marker must start on a byte boundary, and it goes straight into `out` because put
          // would add a zero after its 0xFF.
          bw.flush();
          bw.out.push_back(0xFF);
          bw.out.push_back(uint8_t(0xD0 + k));
        });
    bw.flush();
    f.insert(f.end(), bw.out.begin(), bw.out.end());
  }
  append(f, s.after_scans);
  f.push_back(0xFF);
  f.push_back(0xD9);
  return f;
}

}  // namespace jpeg_files

#endif
