// Large blocks on their own huge-page-backed mappings, small ones from malloc.
//
// A large block is an anonymous mapping of its size rounded up to 2 MiB,
// starting on a 2 MiB boundary (a larger mapping, trimmed), advised with
// MADV_HUGEPAGE.  Fresh mappings read as zeros, so mem_calloc costs nothing
// more.  The live mappings are kept in a small table, so mem_free can tell
// them from malloc's blocks; when the table is full, or a mapping fails,
// malloc serves the block instead.
#include "memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr size_t kHuge = size_t(2) << 20;  // one transparent huge page
constexpr size_t kLarge = kMemLarge;
constexpr int kMappings = 64;               // more than any call holds at once

// Whether the kernel offers transparent huge pages: "always" or "madvise".
bool read_thp_mode() {
  FILE *f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
  if (!f) return false;
  char line[128] = {};
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  return got && (std::strstr(line, "[always]") || std::strstr(line, "[madvise]"));
}

struct mapping {
  void *p;
  size_t len;
};
mapping g_maps[kMappings];
std::mutex g_lock;

size_t round_up(size_t n) { return (n + kHuge - 1) & ~(kHuge - 1); }

// A 2 MiB-aligned mapping of len bytes (a multiple of 2 MiB), or null.
void *map_aligned(size_t len) {
  if (len > SIZE_MAX - kHuge) return nullptr;
  void *raw = mmap(nullptr, len + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHuge - 1) & ~uintptr_t(kHuge - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + len + kHuge, used_end = aligned + len;
  if (end > used_end) munmap(reinterpret_cast<void *>(used_end), end - used_end);
  void *p = reinterpret_cast<void *>(aligned);
  madvise(p, len, MADV_HUGEPAGE);
  return p;
}

// A large zero-filled block, recorded; null when it cannot be mapped or
// recorded (the caller then asks malloc).
void *map_block(size_t n) {
  const size_t len = round_up(n);
  std::lock_guard<std::mutex> hold(g_lock);
  for (mapping &m : g_maps) {
    if (m.p) continue;
    void *p = map_aligned(len);
    if (p) m = {p, len};
    return p;
  }
  return nullptr;
}

// The recorded length of a mapped block, 0 for malloc's blocks; `forget`
// drops the record.
size_t mapped_len(void *p, bool forget) {
  std::lock_guard<std::mutex> hold(g_lock);
  for (mapping &m : g_maps)
    if (m.p == p) {
      const size_t len = m.len;
      if (forget) m = {nullptr, 0};
      return len;
    }
  return 0;
}

}  // namespace

bool mem_huge_pages() {
  static const bool offered = read_thp_mode();
  return offered;
}

void *mem_alloc(size_t n) {
  if (n >= kLarge && mem_huge_pages())
    if (void *p = map_block(n)) return p;
  return std::malloc(n ? n : 1);
}

void *mem_calloc(size_t n) {
  if (n >= kLarge && mem_huge_pages())
    if (void *p = map_block(n)) return p;
  return std::calloc(n ? n : 1, 1);
}

void *mem_realloc(void *p, size_t used, size_t n) {
  if (!p) return mem_alloc(n);
  const size_t old = mapped_len(p, false);
  if (old == 0 && (n < kLarge || !mem_huge_pages())) return std::realloc(p, n ? n : 1);
  if (old != 0 && n <= old) return p;  // the mapping already holds it
  void *q = mem_alloc(n);
  if (!q) return nullptr;
  std::memcpy(q, p, used < n ? used : n);
  mem_free(p);
  return q;
}

void mem_free(void *p) {
  if (!p) return;
  if (const size_t len = mapped_len(p, true)) {
    munmap(p, len);
    return;
  }
  std::free(p);
}
