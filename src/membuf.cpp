// The growing output buffer.
#include "membuf.h"

#include <cstdint>
#include <cstring>

unsigned char *membuf::reserve(size_t n) {
  if (failed) return nullptr;
  if (cap - len < n) {
    // At least twice the old capacity, so appends cost O(n) overall; exactly
    // what is asked when that is more, so one large reservation (a writer's
    // bound on its output) costs no more than itself.
    if (n > SIZE_MAX - len) {
      failed = true;
      return nullptr;
    }
    size_t want = cap > SIZE_MAX / 2 ? SIZE_MAX : 2 * cap;
    if (want < 65536) want = 65536;
    if (want < len + n) want = len + n;
    void *grown = mem_realloc(data, len, want);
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
