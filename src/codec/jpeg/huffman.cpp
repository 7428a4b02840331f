// The JPEG decoder's entropy reader: building the Huffman tables as stb
// builds them, the byte-at-a-time refill (stuffed bytes, markers, the
// file's end) and the check at the end of each restart interval and scan.
#include "codec/jpeg/huffman.h"

#include <algorithm>

namespace {

// One AC code at the top of the kLookBits bits i, if the lookup holds it
// and its value whole within `room` bits.
struct one_code {
  bool whole = false, end = false;
  int bits = 0, run = 0, value = 0;
};
one_code code_at(const jdec_huff *h, int i, int room) {
  one_code c;
  const int e = h->look[i];
  const int len = e >> 8, run = (e & 255) >> 4, mag = e & 15;
  if (!e || len + mag > room) return c;
  c.whole = true;
  c.bits = len + mag;
  c.run = run;
  if (mag == 0) {
    c.end = run != 15;  // a run of 16 is a zero written 15 on
    if (c.end) c.run = 0;
    return c;
  }
  int v = ((i << len) & ((1 << kLookBits) - 1)) >> (kLookBits - mag);
  if (v < (1 << (mag - 1))) v += 1 - (1 << mag);
  c.value = v;
  return c;
}

void build_two(jdec_huff *h) {
  for (int i = 0; i < (1 << kLookBits); ++i) {
    jdec_pair &t = h->two[i];
    const one_code a = code_at(h, i, kLookBits);
    if (!a.whole) {
      t = kNoPair;
      continue;
    }
    one_code b;
    if (!a.end) b = code_at(h, (i << a.bits) & ((1 << kLookBits) - 1), kLookBits - a.bits);
    t.skip = uint8_t(a.bits + (b.whole ? b.bits : 0));
    t.at1 = uint8_t(a.run);
    t.v1 = int16_t(a.value);
    if (a.end) {
      t.at2 = 0;
      t.v2 = 0;
      t.adv = kPairEnded;
    } else if (!b.whole) {
      t.at2 = t.at1;
      t.v2 = t.v1;
      t.adv = uint8_t(a.run + 1);
    } else if (b.end) {
      t.at2 = uint8_t(a.run + 1);
      t.v2 = 0;
      t.adv = uint8_t(a.run + 1 + kPairEnded);
    } else {
      t.at2 = uint8_t(a.run + 1 + b.run);
      t.v2 = int16_t(b.value);
      t.adv = uint8_t(t.at2 + 1);
    }
  }
}

}  // namespace

bool jdec_build_huff(jdec_huff *h, const int counts[16], const uint8_t *values, bool ac) {
  uint8_t size[257];
  uint16_t code_of[256];
  int k = 0;
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < counts[i]; ++j) {
      if (k == 256) return false;  // more symbols than a table holds
      size[k++] = uint8_t(i + 1);
    }
  size[k] = 0;
  const int total = k;
  uint32_t code = 0;
  k = 0;
  for (int j = 1; j <= 16; ++j) {
    h->delta[j] = k - int(code);
    if (size[k] == j) {
      while (size[k] == j) code_of[k++] = uint16_t(code++);
      if (code - 1 >= (1u << j)) return false;  // stb: "bad code lengths"
    }
    h->maxcode[j] = code << (16 - j);
    code <<= 1;
  }
  h->maxcode[17] = 0xffffffffu;
  std::memcpy(h->values, values, size_t(total));
  std::memset(h->look, 0, sizeof h->look);
  std::memset(h->fast, 0, sizeof h->fast);
  // Each code up to kLookBits long fills the run of entries that start
  // with it; in `fast`, the code and its value bits together where both fit
  // in the lookup: the run splits by the value bits that follow the code,
  // one value for each part.
  for (int i = 0; i < total; ++i) {
    const int len = size[i];
    if (len > kLookBits) continue;
    const int first = code_of[i] << (kLookBits - len), n = 1 << (kLookBits - len);
    std::fill(h->look + first, h->look + first + n, uint16_t(len << 8 | values[i]));
    const int sym = values[i], run = ac ? sym >> 4 : 0, mag = ac ? sym & 15 : sym;
    if (mag > 15) continue;  // a DC size stb refuses
    if (mag == 0 || len + mag > kLookBits) {
      std::fill(h->fast + first, h->fast + first + n, mag << 12 | run << 8 | (len + mag));
      continue;
    }
    const int part = n >> mag;  // entries sharing the value bits
    for (int g = 0; g < (1 << mag); ++g) {
      const int v = g < (1 << (mag - 1)) ? g + 1 - (1 << mag) : g;
      std::fill(h->fast + first + g * part, h->fast + first + (g + 1) * part,
                v * 65536 + (run << 8) + len + mag);
    }
  }
  h->two_built = false;  // two is not read until it is built
  return true;
}

void jdec_build_pairs(jdec_huff *h) {
  if (h->two_built) return;
  build_two(h);
  h->two_built = true;
}

// stb's refill: a 0xFF byte is data when 0x00 follows (after any 0xFF fill
// bytes); any other byte after it is a marker, which ends the data.  Past
// the file's end every byte reads 0.
jdec_fill jdec_refill_slow(jdec_bits *s, uint64_t buf, int nbits) {
  buf = nbits ? buf & (~0ull << (64 - nbits)) : 0;  // drop bytes read ahead
  const uint8_t *&p = s->p, *const end = s->end;
  bool &hit = s->hit, &eof = s->eof;
  auto get = [&]() -> unsigned {
    if (p < end) return *p++;
    eof = true;
    return 0;
  };
  while (nbits <= 56) {
    if (hit) {  // zero bits from here on
      const int add = ((56 - nbits) >> 3) + 1;
      nbits += 8 * add;
      s->phantom += 8 * add;
      break;
    }
    if (p >= end) {
      hit = eof = true;
      continue;
    }
    const unsigned b = *p++;
    if (b == 0xFF) {
      unsigned c = get();
      int n = 0;
      while (c == 0xFF) {
        c = get();
        ++n;
      }
      if (c != 0) {
        s->marker = int(c);
        s->fills = n > 0;
        hit = true;
        continue;
      }
    }
    buf |= uint64_t(b) << (56 - nbits);
    nbits += 8;
  }
  return {buf, nbits};
}

int jdec_bits::boundary() {
  const int real = nbits - phantom;
  if (real < 0 || real >= 8 || eof) return -1;
  if (!hit) {
    if (p >= end || *p != 0xFF) return -1;
    const uint8_t *q = p + 1;
    while (q < end && *q == 0xFF) ++q;
    if (q >= end || *q == 0) return -1;
    fills = q > p + 1;
    marker = *q;
    hit = true;
    p = q + 1;
  }
  return marker;
}
