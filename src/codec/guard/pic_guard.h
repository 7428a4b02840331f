// PIC, beside the decoder: its header and packet chain read once, the walk
// that proves a decode would fail before the image is allocated, and the
// shortcut for files whose packets read nothing.
// A fragment of codec/stb.cpp, included there alone after stb_image.h: it
// uses the decoder's own readers and checks.
#ifndef RIMORA_CODEC_GUARD_PIC_H
#define RIMORA_CODEC_GUARD_PIC_H

// Not a fault but a cost: a header declaring a large image with too little
// data makes stbi__pic_load allocate the whole image before it finds the
// data missing ("bad file").
// Where the decoder fails first: its header checks (before the allocation),
// then the packet chain, then each packet of each row as it reads it.
// How the guard knows: pic_walk reads the header, the chain and every packet
// of every row with the decoder's readers and checks, in its order (the
// channel bits 0x80, 0x40, 0x20, 0x10 as stbi__readval tests them); it
// returns the decoder's reason for a file that would fail after the
// allocation, and null where it would succeed or fail before it.
namespace {
struct pic_head {
  bool allocates = false;  // the decoder gets past its header checks to the allocation
  const char *refused = nullptr;  // then refuses the packet chain, with this reason
  int x = 0, y = 0, n = 0;
  struct { int type, channel; } packets[10];
};
}  // namespace

// The header and the packet chain, as stbi__pic_load and stbi__pic_load_core
// read them.
static pic_head pic_read_head(stbi__context *s) {
  pic_head p;
  if (!stbi__pic_test(s)) return p;
  for (int i = 0; i < 92; ++i) stbi__get8(s);
  p.x = stbi__get16be(s);
  p.y = stbi__get16be(s);
  if (p.y > STBI_MAX_DIMENSIONS || p.x > STBI_MAX_DIMENSIONS) return p;
  if (stbi__at_eof(s) || !stbi__mad3sizes_valid(p.x, p.y, 4, 0)) return p;
  stbi__skip(s, 8);
  p.allocates = true;
  int chained;
  do {
    if (p.n == 10) {
      p.refused = "bad format";
      return p;
    }
    chained = stbi__get8(s);
    const int size = stbi__get8(s);
    p.packets[p.n].type = stbi__get8(s);
    p.packets[p.n].channel = stbi__get8(s);
    ++p.n;
    if (stbi__at_eof(s)) p.refused = "bad file";
    else if (size != 8) p.refused = "bad format";
    if (p.refused) return p;
  } while (chained);
  return p;
}

static const char *pic_walk(const unsigned char *f, size_t len) {
  stbi__context c;
  stbi__context *s = &c;
  stbi__start_mem(s, f, int(len));
  const pic_head head = pic_read_head(s);
  if (!head.allocates || head.refused) return head.refused;
  const int x = head.x, y = head.y, n = head.n;
  const auto &packets = head.packets;
  // A value of `channel`'s bytes; false where the decoder finds the file short.
  auto value = [s](int channel) {
    for (int mask = 0x80; mask > 0x08; mask >>= 1)
      if (channel & mask) {
        if (stbi__at_eof(s)) return false;
        stbi__get8(s);
      }
    return true;
  };
  for (int row = 0; row < y; ++row) {
    const stbi_uc *start = s->img_buffer;
    for (int k = 0; k < n; ++k) {
      const auto &p = packets[k];
      if (p.type < 0 || p.type > 2) return "bad format";
      if (p.type == 0) {
        if (p.channel & 0xF0)
          for (int i = 0; i < x; ++i)
            if (!value(p.channel)) return "bad file";
        continue;
      }
      for (int left = x; left > 0;) {
        int count = stbi__get8(s);
        if (stbi__at_eof(s)) return "bad file";
        if (p.type == 1) {
          if (count > left) count = left;
        } else if (count >= 128) {
          count = count == 128 ? stbi__get16be(s) : count - 127;
          if (count > left) return "bad file";
        } else {
          ++count;
          if (count > left) return "bad file";
          for (int i = 1; i < count; ++i)
            if (!value(p.channel)) return "bad file";
        }
        if (!value(p.channel)) return "bad file";
        left -= count;
      }
    }
    // A row that read nothing (packets without channels) leaves every later
    // row the same: the decoder cannot fail on them.
    if (s->img_buffer == start) return nullptr;
  }
  return nullptr;
}

// ---- A valid file whose decode costs far more than its result ------------------
//
// Where the decoder's code shows that a part of the file writes nothing,
// that part is skipped, and the result, its channel count and every failure
// message stay the decoder's.

// PIC whose packets all read nothing: uncompressed packets (type 0) whose
// channel masks have none of the four bits the decoder reads (0x80..0x10).
// The decoder fills its image with 0xFF, then calls its per-value reader,
// which reads and checks nothing for such a mask, once per pixel per packet
// (seconds on a large image, from a file of a hundred bytes).  No row can
// fail, no byte changes, and the channel count is 3 (no alpha bit in any
// mask).  True for such a file, with its size; the header and packet checks
// are the decoder's, in its order, and a file that fails one is left to it.
static bool pic_writes_nothing(const unsigned char *f, size_t len, int *w, int *h) {
  stbi__context s;
  stbi__start_mem(&s, f, int(len));
  const pic_head head = pic_read_head(&s);
  if (!head.allocates || head.refused) return false;  // the decoder refuses it
  if (head.x == 0 || head.y == 0) return false;  // nothing to walk: cheap for the decoder
  for (int k = 0; k < head.n; ++k)
    if (head.packets[k].type != 0 || (head.packets[k].channel & 0xF0)) return false;  // reads or fails
  *w = head.x;
  *h = head.y;
  return true;
}

// The decoder's result for such a file: every byte 0xFF.
static unsigned char *pic_blank(int w, int h, int *channels, const char **reason) {
  const size_t n = size_t(w) * size_t(h) * 4;
  unsigned char *px = static_cast<unsigned char *>(mem_alloc(n));
  if (!px) {
    *reason = "outofmem";
    return nullptr;
  }
  std::memset(px, 0xFF, n);
  *channels = 3;
  return px;
}

#endif
