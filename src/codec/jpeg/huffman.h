// The JPEG decoder's entropy reader: a 64-bit bit buffer refilled eight
// bytes at a time where the data holds no 0xFF, and Huffman tables that
// decode a code (and, for short ones, its value bits too) in one lookup.
//
// The reader sees what stb's bit reader sees: the scan's bytes with stuffed
// 0xFF 0x00 pairs read as 0xFF, up to the marker that ends the data, then
// zero bits.  It counts the zero bits it adds past a marker ("phantom"
// bits), so the decoder can tell when a scan consumed any of them: stb's
// reader behaves irregularly there, and such streams are left to stb.
#ifndef RIMORA_JPEG_HUFFMAN_H
#define RIMORA_JPEG_HUFFMAN_H

#include <cstdint>
#include <cstring>

constexpr int kLookBits = 10;  // codes up to this long decode by one lookup

// One or two AC codes of a baseline block at once.  The first is a value,
// a run of 16 zeros (a zero written 15 on) or the end of the block; a
// second is there when the first is not the end and the bits left in the
// lookup hold it whole.  With k the next place in the block, the decoder
// writes v1 at k + at1 and v2 at k + at2, then goes on from k + adv.  With
// no second code at2 is at1 and v2 is v1 (the same write again); an end of
// block as the second code is a zero written one on.  adv is 128 more
// where the block ends, so that the loop ends by its own test; at2 is 64
// where the lookup does not hold the first code, so that the test for a
// write past the block sends it to the one-code path.  Each field is a
// byte (or two) of its own, so that it is read with one load.
struct jdec_pair {
  uint8_t skip;  // the bits both codes and their values take
  uint8_t at1, at2, adv;
  int16_t v1, v2;
};
constexpr jdec_pair kNoPair = {0, 0, 64, 0, 0, 0};
constexpr int kPairEnded = 128;

// One Huffman table, canonical codes as stb builds them.
struct jdec_huff {
  // By the next kLookBits bits: (length << 8) | symbol for a code that
  // short, 0 for a longer one.
  uint16_t look[1 << kLookBits];
  // By the same bits, for codes that short: the bits the code and its
  // value take together (bits 0-7, so that one shift skips both), the run
  // (8-11, AC tables), the value bits not in the lookup (12-15; the code's
  // own length is bits 0-7 less these) and, where the value's bits fit in
  // the lookup too, the value itself (16-31; no bits left to read then).
  // 0 for a longer code, or a DC size stb refuses.
  int32_t fast[1 << kLookBits];
  // AC tables, by the same bits: the next one or two codes of a baseline
  // block, values and all, where the lookup holds them whole (see
  // jdec_pair); kNoPair where it does not hold the first.  Built by the
  // first baseline scan large enough to repay it (jdec_build_pairs); until
  // then it is not read, and the block decoder reads a table of kNoPair
  // instead, which sends every code to the one-code path.
  jdec_pair two[1 << kLookBits];
  bool two_built = false;
  uint32_t maxcode[18];  // largest code + 1 per length, shifted to 16 bits
  int delta[17];
  uint8_t values[256];
};


// Builds a table from the 16 counts and the symbols of a DHT segment, as a
// DC (ac false) or AC table.  False where stb refuses the code lengths.
bool jdec_build_huff(jdec_huff *h, const int counts[16], const uint8_t *values, bool ac);
// Builds an AC table's pairs (two) if they are not built yet.
void jdec_build_pairs(jdec_huff *h);

// The reader's state between blocks.
struct jdec_bits {
  uint64_t buf = 0;    // the next bits, most significant first
  int nbits = 0;       // valid bits in buf (real and phantom)
  int phantom = 0;     // zero bits added past the end of the data
  bool hit = false;    // the data has ended (at a marker or the file's end)
  bool eof = false;    // ... at the file's end, without a marker
  bool fills = false;  // the marker came after 0xFF fill bytes
  int marker = 0xFF;   // the marker that ended the data
  const uint8_t *p = nullptr, *end = nullptr;

  // Empty, reading on from `from` (stb's reset after a restart marker).
  void reset(const uint8_t *from) {
    const uint8_t *e = end;
    *this = jdec_bits();
    p = from;
    end = e;
  }
  // Whether the decoding so far has consumed only bits of the data.
  bool within() const { return phantom <= nbits; }
  // The end of a restart interval or a scan: the marker that follows, with
  // the reader after it, or -1 when the data does not end there cleanly
  // (a whole unread data byte, the file's end, bits consumed past the data).
  int boundary();
};

struct jdec_fill {
  uint64_t buf;
  int nbits;
};
// Refills byte by byte (stuffed bytes, markers, the file's end).
jdec_fill jdec_refill_slow(jdec_bits *s, uint64_t buf, int nbits);

// The reader while a scan is decoded: the bit buffer, the read place and
// the fast-refill limit in locals (so in registers), the rest in the
// state; save() puts them back.  While p is below lim the next eight bytes
// are data bytes with no 0xFF among them, so a refill is one compare and
// one load; lim is found again (the next 0xFF, with memchr) only after the
// byte-at-a-time refill has run.
struct jdec_reader {
  uint64_t buf;
  int nbits;
  const uint8_t *p, *lim;
  jdec_bits *s;
  explicit jdec_reader(jdec_bits *st) : buf(st->buf), nbits(st->nbits), p(st->p), s(st) {
    find_limit();
  }
  void save() const {
    s->buf = buf;
    s->nbits = nbits;
    s->p = p;
  }
  // lim for the place p: 7 bytes before the next 0xFF or the file's end
  // (a place below it reads bytes before that only), or p itself when that
  // is less than 8 bytes on or the data has ended.
  void find_limit() {
    lim = p;
    if (s->hit || p >= s->end) return;
    const void *ff = std::memchr(p, 0xFF, size_t(s->end - p));
    const uint8_t *stop = ff ? static_cast<const uint8_t *>(ff) : s->end;
    if (stop - p >= 8) lim = stop - 7;
  }
  // Fills the buffer to 56 bits or more from the next eight bytes, when
  // they are data bytes with no 0xFF; false (nothing read) otherwise.
  inline bool fill8() {
    if (p >= lim) return false;
    uint64_t x;
    std::memcpy(&x, p, 8);
    buf |= __builtin_bswap64(x) >> nbits;
    p += (63 - nbits) >> 3;
    nbits |= 56;
    return true;
  }
  // Byte by byte (stuffed bytes, markers, the file's end).
  [[gnu::always_inline]] inline void fill_slow() {
    s->p = p;
    const jdec_fill f = jdec_refill_slow(s, buf, nbits);
    p = s->p;
    buf = f.buf;
    nbits = f.nbits;
    find_limit();
  }
  // At least 56 bits in the buffer.
  inline void refill() {
    if (!fill8()) fill_slow();
  }
  // Tops the buffer up whenever the next eight bytes allow it, so that a
  // loop needs no branch on the bits left; else as need(n), n <= 56.
  inline void top_up(int n) {
    if (!fill8() && nbits < n) fill_slow();
  }
  inline void need(int n) {
    if (nbits < n) refill();
  }
  inline uint32_t peek(int n) const { return uint32_t(buf >> (64 - n)); }
  inline void skip(int n) {
    buf <<= n;
    nbits -= n;
  }
  // n (0..15) bits as stb's receive-and-extend reads them: the value with
  // its sign from the first bit.  The caller has made sure of n bits.
  inline int extend(int n) {
    if (n == 0) return 0;
    const int v = int(peek(n));
    skip(n);
    return v < (1 << (n - 1)) ? v - (1 << n) + 1 : v;
  }
  inline int bits(int n) {  // n unsigned bits, n <= 16, made sure of
    if (n == 0) return 0;
    const int v = int(peek(n));
    skip(n);
    return v;
  }
  inline int bit() {
    need(1);
    const int v = int(buf >> 63);
    skip(1);
    return v;
  }
};

// A code longer than kLookBits; -1 for one not in the table.  Needs 16 bits.
inline int jdec_decode_long(jdec_reader &b, const jdec_huff &h) {
  const uint32_t top = b.peek(16);
  int k = kLookBits + 1;
  while (k <= 16 && top >= h.maxcode[k]) ++k;
  if (k == 17) return -1;
  const int c = int(b.peek(k)) + h.delta[k];
  b.skip(k);
  return h.values[c & 255];
}

// Decodes one symbol; -1 for a code not in the table.  Needs 16 bits.
inline int jdec_decode(jdec_reader &b, const jdec_huff &h) {
  const uint32_t e = h.look[b.peek(kLookBits)];
  if (e) {
    b.skip(int(e >> 8));
    return int(e & 255);
  }
  return jdec_decode_long(b, h);
}

#endif
