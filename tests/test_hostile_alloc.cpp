// Files whose headers declare huge images: refused, they allocate almost
// nothing; framed when they are valid, they decode exactly as before.
//
// malloc, calloc and realloc are interposed for this executable and record
// the largest block asked for while a test arms them.
#include <gtest/gtest.h>

#include <string>

#include "bombs.h"
#include "craft.h"
#include "craft_formats.h"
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

using namespace craft;

// Runs one rounded-corner call and returns the largest block it asked for.
size_t largest_block(const std::string &in, const std::string &out, int *ok) {
  g_largest = 0;
  g_armed = true;
  *ok = rimora_rounded(in.c_str(), out.c_str(), 1);
  g_armed = false;
  return g_largest;
}

TEST(HostileAlloc, RefusedBombsAllocateAlmostNothing) {
  for (const named_file &b : lying_headers()) {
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
      {"small.psd", psd(3, 64, 30, 0, {})},
      {"small.pic", pic(3, 2, {{0, 0xF0}}, bytes(24, 7))},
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
