// The growing output buffer.
#include "membuf.h"

#include <cstdint>
#include <cstring>

unsigned char *membuf::reserve(size_t n) {
  if (failed) return nullptr;
  if (cap - len < n) {
    size_t want = cap ? cap : 65536;
    while (want - len < n) {
      if (want > SIZE_MAX / 2) {
        failed = true;
        return nullptr;
      }
      want *= 2;
    }
    void *grown = std::realloc(data, want);
    if (!grown) {
      failed = true;
      return nullptr;
    }
    data = static_cast<unsigned char *>(grown);
    cap = want;
  }
  return data + len;
}

void membuf::append(const void *src, size_t n) {
  if (n == 0) return;
  unsigned char *room = reserve(n);
  if (!room) return;
  std::memcpy(room, src, n);
  len += n;
}

unsigned char *membuf::release() {
  unsigned char *p = data;
  data = nullptr;
  len = cap = 0;
  return p;
}
