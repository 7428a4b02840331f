// The untouched stb decoder behind reference_stb.h: the one unit that
// compiles tests/untouched_stb.h.
#include "reference_stb.h"

#include <cstring>

#include "untouched_stb.h"

namespace {

// Fills a large part of the stack below the caller with `v`: the decode the
// caller makes next runs over these bytes.
__attribute__((noinline)) void paint_stack(unsigned char v) {
  unsigned char pad[256 * 1024];
  std::memset(pad, v, sizeof pad);
  asm volatile("" : : "r"(pad) : "memory");
}

}  // namespace

reference_result reference_load(const unsigned char *file, size_t len) {
  reference_result r;
  stbi__g_failure_reason = nullptr;  // stb never clears it
  unsigned char *px = stbi_load_from_memory(file, int(len), &r.w, &r.h, &r.channels, 4);
  r.ok = px != nullptr;
  if (px) r.px.assign(px, px + size_t(r.w) * size_t(r.h) * 4);
  else if (const char *why = stbi_failure_reason()) r.reason = why;
  stbi_image_free(px);
  return r;
}

namespace {

bool starts(const unsigned char *f, size_t len, const char *magic) {
  const size_t n = std::strlen(magic);
  return len >= n && std::memcmp(f, magic, n) == 0;
}

// The loader of the formats whose arrays on the stack may reach the
// pixels, called straight and first (stb's format tests, called before it,
// would leave their own bytes where the loader's arrays lie, whatever the
// paint), to 4 channels.
__attribute__((noinline)) std::vector<unsigned char> load_straight(const unsigned char *file, size_t len,
                                                                   int *w, int *h) {
  stbi__context s;
  stbi__start_mem(&s, file, int(len));
  stbi__result_info ri = {};
  int comp = 0;
  unsigned char *px = nullptr;
  if (starts(file, len, "\x89PNG\r\n\x1a\n")) {
    px = static_cast<unsigned char *>(stbi__png_load(&s, w, h, &comp, 4, &ri));
    if (px && ri.bits_per_channel != 8) {  // a palette is 8 bits: nothing to compare
      stbi_image_free(px);
      px = nullptr;
    }
  } else if (starts(file, len, "BM")) {
    px = static_cast<unsigned char *>(stbi__bmp_load(&s, w, h, &comp, 4, &ri));
  } else if (starts(file, len, "#?RADIANCE\n") || starts(file, len, "#?RGBE\n")) {
    float *hdr = stbi__hdr_load(&s, w, h, &comp, 4, &ri);
    px = hdr ? stbi__hdr_to_ldr(hdr, *w, *h, 4) : nullptr;
  }
  std::vector<unsigned char> out;
  if (px) out.assign(px, px + size_t(*w) * size_t(*h) * 4);
  stbi_image_free(px);
  return out;
}

std::vector<unsigned char> painted(unsigned char v, const unsigned char *file, size_t len, int *w, int *h) {
  paint_stack(v);
  return load_straight(file, len, w, h);
}

}  // namespace

std::vector<bool> reference_stack_dependent(const unsigned char *file, size_t len) {
  int w0 = 0, h0 = 0, w1 = 0, h1 = 0;
  const std::vector<unsigned char> a = painted(0x00, file, len, &w0, &h0);
  const std::vector<unsigned char> b = painted(0xFF, file, len, &w1, &h1);
  std::vector<bool> differs;
  if (a.size() != b.size() || a == b) return differs;
  differs.resize(a.size() / 4);
  for (size_t i = 0; i < differs.size(); ++i) differs[i] = std::memcmp(&a[4 * i], &b[4 * i], 4) != 0;
  return differs;
}

bool reference_is_16_bit(const unsigned char *file, size_t len) {
  return stbi_is_16_bit_from_memory(file, int(len)) != 0;
}

reference_result reference_load_16_first_byte(const unsigned char *file, size_t len) {
  reference_result r;
  stbi__g_failure_reason = nullptr;
  stbi_us *wide = stbi_load_16_from_memory(file, int(len), &r.w, &r.h, &r.channels, 0);
  r.ok = wide != nullptr;
  if (!wide) {
    if (const char *why = stbi_failure_reason()) r.reason = why;
    return r;
  }
  const size_t pixels = size_t(r.w) * size_t(r.h), n = size_t(r.channels);
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(wide);
  r.px.resize(pixels * 4);
  for (size_t i = 0; i < pixels; ++i) {
    const unsigned char *s = bytes + i * n * 2;
    const unsigned char g = s[0];
    r.px[4 * i + 0] = g;
    r.px[4 * i + 1] = n >= 3 ? s[2] : g;
    r.px[4 * i + 2] = n >= 3 ? s[4] : g;
    r.px[4 * i + 3] = n == 2 ? s[2] : n == 4 ? s[6] : 255;
  }
  stbi_image_free(wide);
  return r;
}
