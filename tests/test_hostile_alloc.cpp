// Files whose headers declare huge images: refused, they allocate almost
// nothing; framed when they are valid, they decode exactly as before.
//
// malloc, calloc and realloc are interposed for this executable and record
// the largest block asked for while a test arms them.
#include <gtest/gtest.h>

#include <string>

#include "rimora.h"
#include "support.h"

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

namespace {
bool g_armed = false;
size_t g_largest = 0;
void seen(size_t n) {
  if (g_armed && n > g_largest) g_largest = n;
}
}  // namespace

extern "C" void *malloc(size_t n) {
  seen(n);
  return __libc_malloc(n);
}
extern "C" void *calloc(size_t a, size_t b) {
  seen(a * b);
  return __libc_calloc(a, b);
}
extern "C" void *realloc(void *p, size_t n) {
  seen(n);
  return __libc_realloc(p, n);
}

namespace {

using bytes = std::vector<unsigned char>;

bytes be(uint32_t v, int n) {
  bytes b;
  for (int i = n - 1; i >= 0; --i) b.push_back((unsigned char)(v >> (8 * i)));
  return b;
}
bytes operator+(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bytes psd_rgb(uint32_t w, uint32_t h) {  // 40 bytes, no pixel data
  return bytes{'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 3} + be(h, 4) + be(w, 4) +
         bytes{0, 8, 0, 3} + bytes(14, 0);
}
// A run-length RGB PSD: its row counts, then `data`.
bytes psd_runs(uint32_t w, uint32_t h, const bytes &data) {
  bytes b = psd_rgb(w, h);
  b.back() = 1;
  return b + bytes(size_t(h) * 3 * 2, 0) + data;
}
// Runs of 128 pixels of channel 0 up to one pixel before its last, then
// `last` (a run or a literal of two pixels: one past the end).
bytes runs_one_over(uint32_t w, uint32_t h, const bytes &last) {
  const uint64_t pixels = uint64_t(w) * h;
  bytes runs;
  for (uint64_t left = pixels - 1; left > 0;) {
    const uint64_t n = left < 128 ? left : 128;
    runs = runs + bytes{(unsigned char)(257 - n), 5};
    left -= n;
  }
  return psd_runs(w, h, runs + last);
}
bytes pic(unsigned w, unsigned h, size_t data, int channel = 0xF0) {  // one uncompressed packet
  bytes b = {0x53, 0x80, 0xF6, 0x34};
  b.resize(88, 0);
  return b + bytes{'P', 'I', 'C', 'T'} + be(w, 2) + be(h, 2) + bytes(8, 0) +
         bytes{0, 8, 0, (unsigned char)channel} + bytes(data, 7);
}
bytes jpeg_sof(unsigned w, unsigned h) {
  return bytes{0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8} + be(h, 2) + be(w, 2) +
         bytes{1, 1, 0x11, 0, 0xFF, 0xD9};
}
bytes tga_grey(unsigned w, unsigned h) {  // 18 bytes
  return bytes{0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, (unsigned char)w, (unsigned char)(w >> 8),
               (unsigned char)h, (unsigned char)(h >> 8), 8, 0};
}

// Runs one rounded-corner call and returns the largest block it asked for.
size_t largest_block(const std::string &in, const std::string &out, int *ok) {
  g_largest = 0;
  g_armed = true;
  *ok = rimora_rounded(in.c_str(), out.c_str(), 1);
  g_armed = false;
  return g_largest;
}

TEST(HostileAlloc, RefusedBombsAllocateAlmostNothing) {
  struct { const char *name; bytes file; } bombs[] = {
      {"tall.psd", psd_rgb(64, 7864321)},
      {"big.pic", pic(20000, 20000, 16)},
      // One channel bit each: the walk reads each bit the decoder reads.
      {"big-red.pic", pic(20000, 20000, 16, 0x80)},
      {"big-alpha.pic", pic(20000, 20000, 16, 0x10)},
      // A last run or literal one pixel past the end, found by the walk.
      {"run-one-over.psd", runs_one_over(1024, 512, {255, 5})},
      {"literal-one-over.psd", runs_one_over(1024, 512, {1, 5, 5})},
      {"huge.jpg", jpeg_sof(32768, 16383)},
      {"huge.tga", tga_grey(30000, 30000)},
  };
  for (auto &b : bombs) {
    const std::string in = tmp_path(b.name);
    put_file(in, b.file);
    int ok = 1;
    const size_t most = largest_block(in, tmp_path("bomb.png"), &ok);
    EXPECT_EQ(ok, 0) << b.name;
    // The file's read buffer is the largest block left (64 KB).
    EXPECT_LE(most, size_t(1) << 20) << b.name << ": " << last_error();
  }
}

TEST(HostileAlloc, SmallDeclaredSizesDecodeAsBefore) {
  // The same headers at sizes the call takes: each decodes (data past the
  // end of the file reads as zeros) and is framed.
  struct { const char *name; bytes file; } files[] = {
      {"small.psd", psd_rgb(64, 30)},
      {"small.pic", pic(3, 2, 24)},
      {"small.tga", tga_grey(30, 20)},
  };
  for (auto &f : files) {
    const std::string in = tmp_path(f.name), out = tmp_path("small.png");
    put_file(in, f.file);
    int ok = 0;
    largest_block(in, out, &ok);
    EXPECT_EQ(ok, 1) << f.name << ": " << last_error();
    image img;
    decode(out, &img);
    EXPECT_GT(img.width, 0) << f.name;
  }
}

}  // namespace
