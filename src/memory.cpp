// Large blocks on their own huge-page-backed mappings, small ones from malloc.
//
// A large block is an anonymous mapping of its size rounded up to 2 MiB,
// starting on a 2 MiB boundary (a larger mapping, trimmed), advised with
// MADV_HUGEPAGE.  Fresh mappings read as zeros, so mem_calloc costs nothing
// more.  The live mappings are kept in a small table, so mem_free can tell
// them from malloc's blocks; when the table is full, or a mapping fails,
// malloc serves the block instead.
//
// A freed mapping is kept as a spare and given to the next large block it
// holds, so that a program making call after call does not pay the kernel
// for mapping and zeroing fresh pages every time (glibc's heap gives small
// blocks the same reuse); a block made from a spare reads as zeros only
// where mem_calloc clears it.  The spares are bounded, the oldest let go
// first: at most kSpares of them, holding at most kThreadSpareBytes for
// each thread that has held large blocks at the same time as the others
// (the most seen at once) and kSpareBytes in all, and never more than the
// most the large blocks ever held at once less what they hold now, so that
// spares never raise the library's memory above its own peak.  One thread
// keeps at most 64 MiB, eight threads framing at once at most 256 MiB.
//
// While one thread at a time has held large blocks, a spare is marked
// MADV_FREE, so that the kernel may take its pages back when memory runs
// short.  Once several have, spares stay resident: marking one costs a TLB
// shootdown on every CPU the program's threads run on, each time a block is
// freed, and that cost eight threads framing at once about a third of
// their throughput.
#include "memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr size_t kHuge = size_t(2) << 20;  // one transparent huge page
constexpr size_t kLarge = kMemLarge;
constexpr int kMappings = 64;               // more than any call holds at once
constexpr int kSpares = 32;                 // freed mappings kept for reuse
constexpr size_t kThreadSpareBytes = size_t(64) << 20;  // ... this much a thread
constexpr size_t kSpareBytes = size_t(256) << 20;       // ... and this much at most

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
  const void *owner;  // the thread that asked for it (thread_self())
};
mapping g_maps[kMappings];
mapping g_spares[kSpares];  // oldest first; empty entries at the end
size_t g_spare_bytes = 0;
std::mutex g_lock;
size_t g_live_bytes = 0;  // in the recorded mappings
size_t g_peak_bytes = 0;  // the most g_live_bytes has been
size_t g_peak_holders = 1;  // the most threads that held recorded mappings at once

// An address unique to the calling thread while it runs.
const void *thread_self() {
  static thread_local char self;
  return &self;
}

// How many threads hold recorded mappings.  Under g_lock.
size_t holders() {
  const void *seen[kMappings];
  size_t k = 0;
  for (const mapping &m : g_maps) {
    if (!m.p) continue;
    size_t i = 0;
    while (i < k && seen[i] != m.owner) ++i;
    if (i == k) seen[k++] = m.owner;
  }
  return k;
}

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

// The smallest spare that holds len bytes and not twice as many (a small
// block does not tie up a large spare), taken out of the spares; null when
// none does.  Under g_lock.
mapping take_spare(size_t len) {
  int best = -1;
  for (int i = 0; i < kSpares && g_spares[i].p; ++i) {
    const size_t have = g_spares[i].len;
    if (have >= len && have / 2 <= len && (best < 0 || have < g_spares[best].len)) best = i;
  }
  if (best < 0) return {nullptr, 0, nullptr};
  const mapping m = g_spares[best];
  for (int i = best; i + 1 < kSpares; ++i) g_spares[i] = g_spares[i + 1];
  g_spares[kSpares - 1] = {nullptr, 0, nullptr};
  g_spare_bytes -= m.len;
  return m;
}

// Keeps a mapping just taken out of g_live_bytes as the newest spare,
// letting the oldest go while the spares would hold too much.  Under g_lock.
void keep_spare(mapping m) {
  const size_t room = std::min({kSpareBytes, kThreadSpareBytes * g_peak_holders,
                                g_peak_bytes - g_live_bytes});
  if (m.len > room || (g_peak_holders == 1 && madvise(m.p, m.len, MADV_FREE) != 0)) {
    munmap(m.p, m.len);
    return;
  }
  while (g_spares[0].p && (g_spares[kSpares - 1].p || g_spare_bytes + m.len > room)) {
    munmap(g_spares[0].p, g_spares[0].len);
    g_spare_bytes -= g_spares[0].len;
    for (int i = 0; i + 1 < kSpares; ++i) g_spares[i] = g_spares[i + 1];
    g_spares[kSpares - 1] = {nullptr, 0, nullptr};
  }
  int at = 0;
  while (g_spares[at].p) ++at;
  g_spares[at] = m;
  g_spare_bytes += m.len;
}

// A large block, recorded, zero-filled when `zero`; null when it cannot be
// mapped or recorded (the caller then asks malloc).  A spare is cleared
// after the lock is let go, so that other threads' calls do not wait on it.
void *map_block(size_t n, bool zero) {
  const size_t len = round_up(n);
  mapping got = {nullptr, 0, nullptr};
  bool reused = false;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    mapping *slot = nullptr;
    for (mapping &m : g_maps)
      if (!m.p) {
        slot = &m;
        break;
      }
    if (!slot) return nullptr;
    got = take_spare(len);
    reused = got.p != nullptr;
    if (!reused) got = {map_aligned(len), len, nullptr};
    if (got.p) {
      got.owner = thread_self();
      *slot = got;
      g_live_bytes += got.len;
      g_peak_bytes = std::max(g_peak_bytes, g_live_bytes);
      g_peak_holders = std::max(g_peak_holders, holders());
    }
  }
  if (reused && zero) std::memset(got.p, 0, n);
  return got.p;
}

// The recorded length of a mapped block, 0 for malloc's blocks.
size_t mapped_len(void *p) {
  std::lock_guard<std::mutex> hold(g_lock);
  for (const mapping &m : g_maps)
    if (m.p == p) return m.len;
  return 0;
}

// Drops a mapped block's record and keeps its mapping as a spare; false
// for malloc's blocks.
bool release_mapped(void *p) {
  std::lock_guard<std::mutex> hold(g_lock);
  for (mapping &m : g_maps)
    if (m.p == p) {
      g_live_bytes -= m.len;
      keep_spare(m);
      m = {nullptr, 0, nullptr};
      return true;
    }
  return false;
}

}  // namespace

bool mem_huge_pages() {
  static const bool offered = read_thp_mode();
  return offered;
}

void *mem_alloc(size_t n) {
  if (n >= kLarge && mem_huge_pages())
    if (void *p = map_block(n, false)) return p;
  return std::malloc(n ? n : 1);
}

void *mem_calloc(size_t n) {
  if (n >= kLarge && mem_huge_pages())
    if (void *p = map_block(n, true)) return p;
  return std::calloc(n ? n : 1, 1);
}

void *mem_calloc_sparse(size_t n) {
  void *p = std::calloc(n ? n : 1, 1);  // a large one is a fresh mapping: zeros untouched
  const uintptr_t page = 4096, from = (uintptr_t(p) + page - 1) & ~(page - 1),
                  to = (uintptr_t(p) + n) & ~(page - 1);
  if (p && n >= kLarge && to > from) madvise(reinterpret_cast<void *>(from), to - from, MADV_NOHUGEPAGE);
  return p;
}

void *mem_realloc(void *p, size_t used, size_t n) {
  if (!p) return mem_alloc(n);
  const size_t old = mapped_len(p);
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
  if (!release_mapped(p)) std::free(p);
}
