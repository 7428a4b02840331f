// The library's allocator: large blocks on their own mappings, small ones
// from malloc, each released by mem_free, contents kept across growth.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "memory.h"

namespace {

TEST(Memory, ZeroedBlocksOfEverySizeClass) {
  for (size_t n : {size_t(0), size_t(1), size_t(4096), (size_t(2) << 20) - 1, size_t(2) << 20,
                   (size_t(5) << 20) + 3}) {
    unsigned char *p = static_cast<unsigned char *>(mem_calloc(n));
    ASSERT_NE(p, nullptr) << n;
    for (size_t i = 0; i < n; i += 4093) ASSERT_EQ(p[i], 0) << n << " at " << i;
    if (n) {
      ASSERT_EQ(p[n - 1], 0) << n;
    }
    std::memset(p, 0xAB, n);  // every byte is writable
    mem_free(p);
  }
  mem_free(nullptr);
}

TEST(Memory, LargeBlocksAreHugePageAligned) {
  void *p = mem_alloc(size_t(3) << 20);
  ASSERT_NE(p, nullptr);
  if (mem_huge_pages()) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (size_t(2) << 20), 0u);
  } else {
    std::printf("[  NOTICE  ] no transparent huge pages here: blocks come from malloc\n");
  }
  mem_free(p);
}

// Growth and shrinking across the two kinds keep the bytes the caller used.
TEST(Memory, ReallocKeepsContentAcrossKinds) {
  const size_t sizes[] = {100, size_t(3) << 20, 5000, size_t(9) << 20, 64, size_t(2) << 20};
  size_t used = 0;
  unsigned char *p = nullptr;
  for (size_t n : sizes) {
    unsigned char *q = static_cast<unsigned char *>(mem_realloc(p, used, n));
    ASSERT_NE(q, nullptr) << n;
    const size_t kept = used < n ? used : n;
    for (size_t i = 0; i < kept; ++i) ASSERT_EQ(q[i], (unsigned char)(i * 7 + 3)) << n << " " << i;
    for (size_t i = 0; i < n; ++i) q[i] = (unsigned char)(i * 7 + 3);
    p = q;
    used = n;
  }
  mem_free(p);
}

// A freed large block is kept and handed to the next block of its size, so
// calls in a loop do not map fresh pages each time; mem_calloc still gives
// zeros from it, and every byte of it is writable.
TEST(Memory, FreedLargeBlocksAreReusedAndCleared) {
  const size_t n = (size_t(7) << 20) + 5;
  unsigned char *p = static_cast<unsigned char *>(mem_alloc(n));
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xCD, n);
  mem_free(p);
  unsigned char *q = static_cast<unsigned char *>(mem_calloc(n - 4096));
  ASSERT_NE(q, nullptr);
  if (mem_huge_pages()) {
    EXPECT_EQ(q, p) << "the spare was not reused";
  }
  for (size_t i = 0; i < n - 4096; ++i) ASSERT_EQ(q[i], 0) << "at " << i;
  std::memset(q, 0xEF, n - 4096);
  // A small block does not take the large spare it would leave idle.
  mem_free(q);
  unsigned char *r = static_cast<unsigned char *>(mem_alloc(size_t(2) << 20));
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r, q);
  std::memset(r, 1, size_t(2) << 20);
  mem_free(r);
}

// Page faults so far in this process (a fresh huge page costs one).
long faults() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Eight threads each holding two 9 MiB blocks at once, round after round,
// as eight threads framing 1920x1080 images do: once the first round has
// mapped them, every later block is a spare, and the kernel faults in no
// fresh page.  (With spares for one thread, most blocks were fresh: five
// faults each.)
TEST(Memory, EightThreadsAtOnceReuseTheirSpares) {
  if (!mem_huge_pages()) GTEST_SKIP() << "no transparent huge pages here";
  constexpr int kThreads = 8, kRounds = 12;
  const size_t n = size_t(9) << 20;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0, phase = 0;
  auto meet = [&] {  // all the threads at once, then on
    std::unique_lock<std::mutex> hold(m);
    const int mine = phase;
    if (++arrived == kThreads) {
      arrived = 0;
      ++phase;
      cv.notify_all();
    } else {
      cv.wait(hold, [&] { return phase != mine; });
    }
  };
  long warm = 0;
  auto work = [&](int t) {
    for (int round = 0; round < kRounds; ++round) {
      void *a = mem_alloc(n), *b = mem_calloc(n);
      ASSERT_NE(a, nullptr);
      ASSERT_NE(b, nullptr);
      std::memset(a, t, n);
      EXPECT_EQ(static_cast<unsigned char *>(b)[n - 1], 0);
      std::memset(b, t, n);
      meet();  // every block held
      mem_free(a);
      mem_free(b);
      meet();  // every block freed
      if (round == 0 && t == 0) warm = faults();
      meet();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  for (std::thread &t : threads) t.join();
  EXPECT_LT(faults() - warm, kRounds) << "fresh pages mapped after the first round";
}

}  // namespace
