// The JPEG decoder's entropy reader: building the Huffman tables as stb
// builds them, the byte-at-a-time refill (stuffed bytes, markers, the
// file's end) and the check at the end of each restart interval and scan.
#include "codec/jpeg/huffman.h"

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
  for (int i = 0; i < total; ++i) {
    const int s = size[i];
    if (s > kLookBits) continue;
    const int first = code_of[i] << (kLookBits - s), n = 1 << (kLookBits - s);
    for (int j = 0; j < n; ++j) h->look[first + j] = uint16_t(s << 8 | values[i]);
  }
  // Code and value bits together, where both fit in the lookup.
  for (int i = 0; i < (1 << kLookBits); ++i) {
    const int e = h->look[i];
    if (!e) continue;
    const int len = e >> 8, sym = e & 255;
    const int run = ac ? sym >> 4 : 0, mag = ac ? sym & 15 : sym;
    if (mag > 15) continue;  // a DC size stb refuses
    if (mag == 0 || len + mag > kLookBits) {
      h->fast[i] = mag << 12 | run << 8 | (len + mag);
      continue;
    }
    int v = ((i << len) & ((1 << kLookBits) - 1)) >> (kLookBits - mag);
    if (v < (1 << (mag - 1))) v += 1 - (1 << mag);
    h->fast[i] = v * 65536 + (run << 8) + len + mag;
  }
  return true;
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
