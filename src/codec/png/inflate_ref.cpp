// A streaming copy of the reference decoder's inflate.  Every rule below is
// the reference decoder's, kept as it is even where it departs from the
// deflate format, so that this gives the same outcome, output and message:
//  - input past the end reads as zero bytes, except that a Huffman decode
//    with fewer than 16 bits buffered at the end of the input fails;
//  - length symbols 286 and 287 copy nothing, distance codes 30 and 31 are
//    distance 0 (which repeats the zero bytes beyond the output);
//  - up to 288 literal/length and 32 distance code lengths are read;
//  - the output buffer starts at the caller's size and doubles, failing as
//    "outofmem" where its 32-bit size would overflow;
//  - nothing after the final block is read (no Adler-32).
// Only the output differs in where it goes: the first `keep` bytes to the
// caller, the rest through a sliding window.
#include "codec/png/inflate_ref.h"

#include <climits>
#include <cstdlib>
#include <cstring>


#include "membuf.h"
#include "rimora_limits.h"

namespace {

// Codes of up to this many bits are resolved by one table lookup in decode; longer ones go through
// decode_slow. The shift by 9 inside a table entry is the width of a symbol number and does not
// follow this constant.
constexpr int kFastBits = 9;
constexpr int kFastMask = (1 << kFastBits) - 1;
constexpr int kSyms = 288;

// A canonical Huffman code in two forms. fast maps the next 9 input bits to length << 9 | symbol,
// with 0 for no short code. The other arrays serve longer codes: size and value list the symbols
// ordered by code length, and firstcode, firstsymbol and maxcode locate a code in that list.
struct zhuffman {
  uint16_t fast[1 << kFastBits];
  uint16_t firstcode[16];
  int maxcode[17];
  uint16_t firstsymbol[16];
  uint8_t size[kSyms];
  uint16_t value[kSyms];
};

constexpr size_t kHist = 32768;       // the farthest a distance reaches
// The space past the history is 256 KiB, more than a stored block (65535 bytes) or a match (258)
// needs, so one slide in room is enough.
constexpr size_t kWin = kHist + (1 << 18);

// All state of one run. Two output limits live side by side: limit imitates the growing buffer and
// only decides when to fail, while win and wpos describe the memory really written.
struct zstate {
  const uint8_t *in, *in_end;
  int num_bits;
  // The next bit of the stream is the lowest one. Bits at num_bits and above must be zero, because
  // fill_bits ors new bytes in there.
  uint32_t code_buffer;
  const char *msg;

  uint8_t *win;     // output window: stream bytes [total - wpos, total)
  size_t wpos;
  uint64_t total;   // bytes produced
  uint32_t limit;   // the reference decoder's buffer size
  uint8_t *out;
  // kept counts the bytes already copied to out and does not pass keep.
  uint64_t keep, kept;

  zhuffman z_length, z_distance;
};

bool fail(zstate *z, const char *m) {
  z->msg = m;
  return false;
}

// Reverses 16 bits by swapping ever larger halves, then shifts the result down to `bits`. For v =
// 6 (110) and 3 bits, the reversal is 0x6000 and the shift by 13 gives 3 (011). v must fit in
// `bits`.
int bit_reverse(int v, int bits) {
  int n = v;
  n = ((n & 0xAAAA) >> 1) | ((n & 0x5555) << 1);
  n = ((n & 0xCCCC) >> 2) | ((n & 0x3333) << 2);
  n = ((n & 0xF0F0) >> 4) | ((n & 0x0F0F) << 4);
  n = ((n & 0xFF00) >> 8) | ((n & 0x00FF) << 8);
  return n >> (16 - bits);
}

// Builds the code from the lengths alone. Lengths 2, 1, 3, 3 for symbols 0 to 3 give symbol 1 the
// code 0, symbol 0 the code 10, and symbols 2 and 3 the codes 110 and 111. A code set with gaps is
// accepted; the gaps show up as errors in decoding.
bool build_huffman(zstate *a, zhuffman *z, const uint8_t *sizelist, int num) {
  int k = 0, code, next_code[16], sizes[17];
  std::memset(sizes, 0, sizeof sizes);
  std::memset(z->fast, 0, sizeof z->fast);
  for (int i = 0; i < num; ++i) ++sizes[sizelist[i]];
  // Length 0 means the symbol is unused, so it must not take up a code.
  sizes[0] = 0;
  for (int i = 1; i < 16; ++i)
    if (sizes[i] > (1 << i)) return fail(a, "bad sizes");
  code = 0;
  for (int i = 1; i < 16; ++i) {
    next_code[i] = code;
    z->firstcode[i] = uint16_t(code);
    z->firstsymbol[i] = uint16_t(k);
    code = code + sizes[i];
    // Catches lengths that together ask for more codes than exist. Two 1-bit codes and one 2-bit
    // code pass the check above, but here code - 1 reaches 4, which does not fit in 2 bits.
    if (sizes[i] && code - 1 >= (1 << i)) return fail(a, "bad codelengths");
    // The first value past the codes of this length, aligned to 16 bits so that decode_slow can
    // compare without shifting. In the example, length 2 gives 3 << 14 = 0xC000.
    z->maxcode[i] = code << (16 - i);
    code <<= 1;
    k += sizes[i];
  }
  // A sentinel above any 16-bit value, which ends the search in decode_slow at 16 at the latest.
  z->maxcode[16] = 0x10000;
  for (int i = 0; i < num; ++i) {
    const int s = sizelist[i];
    if (s) {
      // The place in the list ordered by length. Symbol 3 of the example has code 7, so it goes to
      // 7 - 6 + 2 = 3.
      const int c = next_code[s] - z->firstcode[s] + z->firstsymbol[s];
      const uint16_t fastv = uint16_t((s << 9) | i);
      z->size[c] = uint8_t(s);
      z->value[c] = uint16_t(i);
      if (s <= kFastBits) {
        // Huffman codes arrive highest bit first while the buffer is read from its low end, hence
        // the reversal. The loop fills each index whose low s bits are the code: 10 reverses to 01
        // and fills 1, 5, 9 and so on, 128 entries in all.
        int j = bit_reverse(next_code[s], s);
        while (j < (1 << kFastBits)) {
          z->fast[j] = fastv;
          j += 1 << s;
        }
      }
      ++next_code[s];
    }
  }
  return true;
}

inline bool zeof(const zstate *z) { return z->in >= z->in_end; }
inline uint8_t zget8(zstate *z) { return zeof(z) ? 0 : *z->in++; }

// Adds whole bytes until more than 24 bits are held. Callers come with fewer than 16, so the
// shifts stay below 32.
void fill_bits(zstate *z) {
  do {
    // Bits above num_bits would break the buffer's invariant; the input is then treated as
    // finished.
    if (z->code_buffer >= (1U << z->num_bits)) {
      z->in = z->in_end;
      return;
    }
    z->code_buffer |= uint32_t(zget8(z)) << z->num_bits;
    z->num_bits += 8;
  } while (z->num_bits <= 24);
}

inline uint32_t zreceive(zstate *z, int n) {
  if (z->num_bits < n) fill_bits(z);
  const uint32_t k = z->code_buffer & ((1u << n) - 1);
  z->code_buffer >>= n;
  z->num_bits -= n;
  return k;
}

// Reached when the fast table has no entry, so the code is longer than 9 bits or does not exist. A
// return of -1 consumes nothing.
int decode_slow(zstate *a, const zhuffman *z) {
  // Puts the next 16 bits in code order, first bit highest, to match the alignment of maxcode.
  const int k = bit_reverse(int(a->code_buffer & 0xFFFF), 16);
  int s;
  for (s = kFastBits + 1;; ++s)
    if (k < z->maxcode[s]) break;
  if (s >= 16) return -1;
  const int b = (k >> (16 - s)) - z->firstcode[s] + z->firstsymbol[s];
  if (b >= kSyms) return -1;
  if (z->size[b] != s) return -1;
  a->code_buffer >>= s;
  a->num_bits -= s;
  return z->value[b];
}

inline int decode(zstate *a, const zhuffman *z) {
  if (a->num_bits < 16) {
    if (zeof(a)) return -1;
    fill_bits(a);
  }
  // An entry holds both parts: symbol 65 with an 8-bit code is stored as 4161, and 4161 >> 9 is 8
  // while 4161 & 511 is 65.
  const int b = z->fast[a->code_buffer & kFastMask];
  if (b) {
    const int s = b >> 9;
    a->code_buffer >>= s;
    a->num_bits -= s;
    return b & 511;
  }
  return decode_slow(a, z);
}

// The reference decoder grows its buffer to hold n more bytes.
bool expand(zstate *z, uint32_t n) {
  // The cast loses nothing, since total does not exceed the 32-bit limit.
  const uint32_t cur = uint32_t(z->total);
  uint32_t limit = z->limit;
  if (UINT_MAX - cur < n) return fail(z, "outofmem");
  while (cur + n > limit) {
    // Tested before doubling, which would otherwise wrap around.
    if (limit > UINT_MAX / 2) return fail(z, "outofmem");
    limit *= 2;
  }
  z->limit = limit;
  return true;
}

// Copies what the window holds of the caller's first bytes out.
void flush(zstate *z) {
  // The stream position of win[0]. With total 300000 and wpos 60000 it is 240000; if kept is
  // 272768, the copy starts at window offset 32768 and takes 27232 bytes.
  const uint64_t base = z->total - z->wpos;
  const uint64_t end = z->total < z->keep ? z->total : z->keep;
  if (z->kept < end) {
    std::memcpy(z->out + z->kept, z->win + (z->kept - base), size_t(end - z->kept));
    z->kept = end;
  }
}

// Makes room for n (<= kWin - kHist) more bytes in the window.
inline void room(zstate *z, size_t n) {
  if (z->wpos + n <= kWin) return;
  // Must come before the slide, which overwrites bytes the caller may still be owed.
  flush(z);
  // The last 32768 bytes move to the front so that later matches can still reach them. total stays
  // as it is, so the base computed in flush moves forward with the slide.
  std::memmove(z->win, z->win + z->wpos - kHist, kHist);
  z->wpos = kHist;
}

// Indexed by symbol - 257. Symbol 265 is entry 8: base 11 and one extra bit, so length 11 or 12.
const int kLengthBase[31] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27, 31,
                             35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,  0};
const int kLengthExtra[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                              3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 0, 0};
// Indexed by distance symbol. Symbol 10 has base 33 and 4 extra bits, covering 33 to 48; symbol 29
// ends at 24577 + 8191 = 32768, the size of the history.
const int kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,   33,
                           49,   65,   97,   129,  193,  257,   385,   513,   769, 1025, 1537,
                           2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 0,   0};
const int kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6, 6,
                            7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 0, 0};

// Decodes until symbol 256. Unused bits stay in the buffer, where the next block header begins.
bool huffman_block(zstate *a) {
  for (;;) {
    int z = decode(a, &a->z_length);
    if (z < 256) {
      if (z < 0) return fail(a, "bad huffman code");
      if (a->total >= a->limit && !expand(a, 1)) return false;
      room(a, 1);
      a->win[a->wpos++] = uint8_t(z);
      ++a->total;
    } else {
      if (z == 256) return true;
      // The table has at most 288 symbols, so the index is at most 30 and stays inside the length
      // tables.
      z -= 257;
      int len = kLengthBase[z];
      if (kLengthExtra[z]) len += int(zreceive(a, kLengthExtra[z]));
      z = decode(a, &a->z_distance);
      if (z < 0) return fail(a, "bad huffman code");
      int dist = kDistBase[z];
      if (kDistExtra[z]) dist += int(zreceive(a, kDistExtra[z]));
      // Rejects a match that starts before the output. Distances that pass are still in the
      // window, as room keeps the last 32768 bytes.
      if (a->total < uint64_t(dist)) return fail(a, "bad dist");
      if (a->total + uint64_t(len) > a->limit && !expand(a, uint32_t(len))) return false;
      room(a, size_t(len));
      // Taken after room, which may have changed wpos.
      uint8_t *o = a->win + a->wpos;
      if (dist == 0) {
        // The reference copies each byte onto itself: its buffer beyond the
        // output is zero-filled.
        std::memset(o, 0, size_t(len));
      } else {
        const uint8_t *p = o - dist;
        // Runs forward one byte at a time because source and target may overlap: distance 1 with
        // length 5 repeats the last byte five times. A block copy would not do that.
        for (int i = 0; i < len; ++i) o[i] = p[i];
      }
      a->wpos += size_t(len);
      a->total += uint64_t(len);
    }
  }
}

// Reads the code lengths of a dynamic block, themselves Huffman coded, and builds both tables from
// them. Literal and distance lengths share one array, so a run may cross from the first kind into
// the second.
bool huffman_codes(zstate *a) {
  static const uint8_t dezigzag[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  zhuffman z_codelength;
  uint8_t lencodes[286 + 32 + 137];
  uint8_t codelength_sizes[19];
  const int hlit = int(zreceive(a, 5)) + 257;
  const int hdist = int(zreceive(a, 5)) + 1;
  const int hclen = int(zreceive(a, 4)) + 4;
  const int ntot = hlit + hdist;
  std::memset(codelength_sizes, 0, sizeof codelength_sizes);
  // Lengths come in the order of dezigzag, and those not sent stay 0, meaning unused.
  for (int i = 0; i < hclen; ++i) codelength_sizes[dezigzag[i]] = uint8_t(zreceive(a, 3));
  if (!build_huffman(a, &z_codelength, codelength_sizes, 19)) return false;
  int n = 0;
  while (n < ntot) {
    int c = decode(a, &z_codelength);
    if (c < 0 || c >= 19) return fail(a, "bad codelengths");
    if (c < 16) {
      lencodes[n++] = uint8_t(c);
    } else {
      uint8_t fill = 0;
      // From here c changes from a symbol to a repeat count: 3 to 6 copies of the previous length
      // for 16, 3 to 10 zeros for 17, and 11 to 138 zeros for 18.
      if (c == 16) {
        c = int(zreceive(a, 2)) + 3;
        if (n == 0) return fail(a, "bad codelengths");
        fill = lencodes[n - 1];
      } else if (c == 17) {
        c = int(zreceive(a, 3)) + 3;
      } else {
        c = int(zreceive(a, 7)) + 11;
      }
      // Checked before the memset, so a run cannot pass the announced total: with 8 lengths left,
      // a run of 11 fails.
      if (ntot - n < c) return fail(a, "bad codelengths");
      std::memset(lencodes + n, fill, size_t(c));
      n += c;
    }
  }
  if (n != ntot) return fail(a, "bad codelengths");
  if (!build_huffman(a, &a->z_length, lencodes, hlit)) return false;
  return build_huffman(a, &a->z_distance, lencodes + hlit, hdist);
}

bool stored_block(zstate *a) {
  uint8_t header[4];
  // Stored data starts on a byte boundary. The buffer is filled by whole bytes, so the remainder
  // modulo 8 is what is left of the current byte.
  if (a->num_bits & 7) zreceive(a, a->num_bits & 7);
  int k = 0;
  // Bytes already buffered belong to the four header bytes. At most three can be left after the
  // block type is read, so none of the data is in the buffer and it can be copied straight from
  // in.
  while (a->num_bits > 0) {
    header[k++] = uint8_t(a->code_buffer & 255);
    a->code_buffer >>= 8;
    a->num_bits -= 8;
  }
  if (a->num_bits < 0) return fail(a, "zlib corrupt");
  while (k < 4) header[k++] = zget8(a);
  const int len = header[1] * 256 + header[0];
  const int nlen = header[3] * 256 + header[2];
  // The second field must be the complement of the first: length 5 needs 65530.
  if (nlen != (len ^ 0xffff)) return fail(a, "zlib corrupt");
  // Data has to be present in full here; the zero bytes supplied past the end of input do not
  // apply.
  if (a->in + len > a->in_end) return fail(a, "read past buffer");
  if (a->total + uint64_t(len) > a->limit && !expand(a, uint32_t(len))) return false;
  room(a, size_t(len));
  std::memcpy(a->win + a->wpos, a->in, size_t(len));
  a->in += len;
  a->wpos += size_t(len);
  a->total += uint64_t(len);
  return true;
}

// Symbols 286 and 287 are included because the fixed code is complete only with them.
const uint8_t kFixedLength[kSyms] = {
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
    9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
    9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
    9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8};

bool inflate(zstate *a) {
  const int cmf = zget8(a);
  const int flg = zget8(a);
  // Tested after both bytes are taken, so an input of exactly two bytes fails as well.
  if (zeof(a)) return fail(a, "bad zlib header");
  // The two bytes read as a big-endian number must divide by 31: 0x78 0x9C is 30876, or 996 * 31.
  if ((cmf * 256 + flg) % 31 != 0) return fail(a, "bad zlib header");
  if (flg & 32) return fail(a, "no preset dict");
  if ((cmf & 15) != 8) return fail(a, "bad compression");
  a->num_bits = 0;
  a->code_buffer = 0;
  static const uint8_t fixed_distance[32] = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
                                             5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
  uint32_t final;
  do {
    final = zreceive(a, 1);
    const uint32_t type = zreceive(a, 2);
    if (type == 0) {
      if (!stored_block(a)) return false;
    } else if (type == 3) {
      return false;  // the reference sets no message here
    } else {
      if (type == 1) {
        // Built again for each fixed block, as a dynamic block writes to the same two tables.
        if (!build_huffman(a, &a->z_length, kFixedLength, kSyms)) return false;
        if (!build_huffman(a, &a->z_distance, fixed_distance, 32)) return false;
      } else if (!huffman_codes(a)) {
        return false;
      }
      if (!huffman_block(a)) return false;
    }
  } while (!final);
  return true;
}

}  // namespace

ref_inflate_result ref_inflate(const unsigned char *in, size_t n, uint32_t initial_limit,
                               unsigned char *out, uint64_t keep) {
  // Holds the result for a failed allocation, returned before any input is read.
  ref_inflate_result r{false, "outofmem", 0};
  owned state(std::malloc(sizeof(zstate)));
  owned window(std::malloc(kWin));
  if (!state.p || !window.p) return r;
  // The memory from malloc is not cleared, so each scalar field is set below. The Huffman tables
  // are left alone, because a block builds them before decoding.
  zstate *z = static_cast<zstate *>(state.p);
  z->in = in;
  z->in_end = in + n;
  z->num_bits = 0;
  z->code_buffer = 0;
  z->msg = nullptr;
  z->win = static_cast<uint8_t *>(window.p);
  z->wpos = 0;
  z->total = 0;
  // Must be above zero, since expand grows it only by doubling.
  z->limit = initial_limit;
  z->out = out;
  z->keep = keep;
  z->kept = 0;
  r.ok = inflate(z);
  // Runs after a failure too, so the caller gets the bytes decoded before the error.
  flush(z);
  // May be null although ok is false, after a block of type 3.
  r.msg = r.ok ? nullptr : z->msg;
  // Counts all bytes produced, including those beyond keep that were not copied out.
  r.total = z->total;
  return r;
}
