// Every allocation of every effect fails in turn, on both output routes.
// Each call must then return 0 with the message for that allocation (or
// succeed, where the allocator's caller has a fallback), free everything it
// took, and leave an existing output file as it was.
//
// malloc, calloc, realloc and free are interposed for this whole executable;
// they count and fail only while a test arms them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rimora.h"
#include "support.h"

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

namespace {

// Blocks allocated while counting, in an open-addressed table that itself
// allocates nothing.
constexpr size_t kSlots = size_t(1) << 20;
void *g_live[kSlots];
size_t g_live_count = 0;
bool g_counting = false;
long g_calls = 0;      // allocations seen while counting
long g_fail_at = -1;   // the allocation number that fails, or -1
size_t g_failed_size = 0;

size_t slot_of(void *p) { return (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> 44; }
void remember(void *p) {
  for (size_t i = slot_of(p);; i = (i + 1) & (kSlots - 1))
    if (!g_live[i]) {
      g_live[i] = p;
      ++g_live_count;
      return;
    }
}
void forget(void *p) {
  for (size_t i = slot_of(p); g_live[i]; i = (i + 1) & (kSlots - 1))
    if (g_live[i] == p) {  // re-insert the rest of the run so lookups still find them
      g_live[i] = nullptr;
      --g_live_count;
      for (size_t j = (i + 1) & (kSlots - 1); g_live[j]; j = (j + 1) & (kSlots - 1)) {
        void *q = g_live[j];
        g_live[j] = nullptr;
        --g_live_count;
        remember(q);
      }
      return;
    }
}
bool should_fail(size_t size) {
  if (!g_counting) return false;
  if (++g_calls != g_fail_at) return false;
  g_failed_size = size;
  return true;
}

}  // namespace

extern "C" void *malloc(size_t n) {
  if (should_fail(n)) return nullptr;
  void *p = __libc_malloc(n);
  if (p && g_counting) remember(p);
  return p;
}
extern "C" void *calloc(size_t a, size_t b) {
  if (should_fail(a * b)) return nullptr;
  void *p = __libc_calloc(a, b);
  if (p && g_counting) remember(p);
  return p;
}
extern "C" void *realloc(void *old, size_t n) {
  if (should_fail(n)) return nullptr;
  void *p = __libc_realloc(old, n);
  if (g_counting && p) {
    if (old) forget(old);
    remember(p);
  }
  return p;
}
extern "C" void free(void *p) {
  if (p && g_counting) forget(p);
  __libc_free(p);
}

namespace {

struct effect {
  const char *name;
  int (*run)(const char *in, const char *out);
  const char *canvas_message;  // with the canvas size of a 12x9 input
  int64_t canvas_bytes;
};

const effect kEffects[] = {
    {"solid", [](const char *i, const char *o) { return rimora_solid(i, o, 3, 1, 2, 3); },
     "out of memory for 18x15 canvas", 18 * 15 * 4},
    {"padding", [](const char *i, const char *o) { return rimora_padding(i, o, 1, 1, 2, 3); },
     "out of memory for 14x11 canvas", 14 * 11 * 4},
    {"sides", [](const char *i, const char *o) { return rimora_sides(i, o, 1, 2, 3, 4, 5, 6, 7); },
     "out of memory for 18x13 canvas", 18 * 13 * 4},
    {"rounded", [](const char *i, const char *o) { return rimora_rounded(i, o, 3); }, nullptr, -1},
    {"shadow", [](const char *i, const char *o) { return rimora_shadow(i, o, 2, -1, 2, 0, 0, 0); },
     "out of memory for 18x14 shadow canvas", 18 * 14 * 4},
};

TEST(AllocationFailure, EveryAllocationOfEveryEffect) {
  image src;
  f_image(&src, 12, 9);
  for (int k = 0; k < 108; k += 4) src.pixels[k + 3] = 100;  // some transparency
  const std::string in = write_fixture("alloc-in.png", src);
  const std::vector<unsigned char> old = {'o', 'l', 'd'};
  for (const effect &e : kEffects) {
    for (const char *ext : {".png", ".jpg"}) {
      const std::string out = tmp_path(std::string("alloc-") + e.name + ext);
      const std::string ref = tmp_path(std::string("alloc-ref-") + e.name + ext);
      ASSERT_EQ(e.run(in.c_str(), ref.c_str()), 1) << last_error();
      const auto want = file_bytes(ref);

      // Count the allocations of one call.
      g_calls = 0;
      g_fail_at = -1;
      g_counting = true;
      const int counted = e.run(in.c_str(), out.c_str());
      g_counting = false;
      ASSERT_EQ(counted, 1);
      ASSERT_EQ(g_live_count, 0u) << e.name << ext << " leaks on success";
      const long total = g_calls;
      ASSERT_GT(total, 0);

      for (long n = 1; n <= total; ++n) {
        put_file(out, old);
        g_calls = 0;
        g_fail_at = n;
        g_failed_size = 0;
        g_counting = true;
        const int ok = e.run(in.c_str(), out.c_str());
        g_counting = false;
        const std::string msg = last_error();
        const std::string where = std::string(e.name) + ext + " allocation " +
                                  std::to_string(n) + " of " + std::to_string(total) +
                                  " (" + std::to_string(g_failed_size) + " bytes): " + msg;
        EXPECT_EQ(g_live_count, 0u) << where << ": leaked";
        if (ok) {  // the allocator's caller had a fallback
          EXPECT_EQ(msg, "") << where;
          EXPECT_EQ(file_bytes(out), want) << where;
          continue;
        }
        EXPECT_EQ(file_bytes(out), old) << where << ": output changed";
        if (e.canvas_bytes > 0 && int64_t(g_failed_size) == e.canvas_bytes) {
          EXPECT_EQ(msg, e.canvas_message) << where;
        } else if (msg.rfind("cannot decode '" + in + "': ", 0) == 0) {
          // The decoder says "outofmem", or nothing ("unknown error") where
          // it does not name the failure; the first allocation opens the file.
          const std::string reason = msg.substr(("cannot decode '" + in + "': ").size());
          EXPECT_TRUE(reason == "outofmem" || reason == "unknown error" ||
                      (n == 1 && reason == "can't fopen"))
              << where;
        } else if (msg == "out of memory for blur kernel") {
          EXPECT_STREQ(e.name, "shadow") << where;
        } else {
          const std::string pre = "failed to write '" + out + "': ";
          const bool flat_buffer = std::strcmp(ext, ".jpg") == 0 && msg == pre + "out of memory";
          EXPECT_TRUE(flat_buffer || msg == pre + "cannot encode '" + out + "' (check the extension)")
              << where;
        }
      }
    }
  }
}

}  // namespace
