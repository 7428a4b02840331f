// The JPEG decoder on a lying header: a 1 KB progressive file whose
// header declares 8192x8192 over data that writes a coefficient every
// 2 MiB of the coefficient store and then fails.  Ours and an untouched
// stb are timed failing on it, and the peak resident memory of one decode
// by each is measured in a fresh child process (counters peak_kb).
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/jpeg/decode.h"
#include "jpeg_bench.h"
#include "memory.h"
#include "slow_files.h"
#include "untouched_stb.h"

namespace {

using bytes = std::vector<unsigned char>;

// The lying file: an 8192x8192 grey progressive frame; an AC scan in which
// each block written (one coefficient) is followed by an end-of-band run of
// 16384 blocks, 2 MiB of coefficients; then a DC scan whose first code its
// table lacks (stb: "bad Huffman code").
bytes lying_progressive() {
  using namespace slow_files;
  using craft::operator+;
  bytes ac = {0x11, 1, 2};  // AC table 1: 0xE0 "0" (a run of 2^14 + 14 bits), 0x01 "10", 0x00 "11"
  ac.resize(ac.size() + 14, 0);
  ac = ac + bytes{0xE0, 0x01, 0x00};
  bytes dc = {0x01, 1};  // DC table 1: 0x00 "0" alone
  dc.resize(dc.size() + 15, 0);
  dc.push_back(0x00);
  bytes data;
  unsigned acc = 0;
  int n = 0;
  auto put = [&](unsigned v, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      acc = acc << 1 | ((v >> i) & 1);
      if (++n == 8) {
        data.push_back(uint8_t(acc));
        if (uint8_t(acc) == 0xFF) data.push_back(0);
        acc = n = 0;
      }
    }
  };
  for (int b = 0; b < 8192 / 8 * 8192 / 8; b += 16384) {
    put(0b101, 3);  // 0x01 and its value bit: a coefficient of 1
    put(0, 1 + 14); // a run of 16384 blocks with this one
  }
  while (n) put(1, 1);
  const bytes sof = bytes{8} + craft::be16(8192) + craft::be16(8192) + bytes{1, 1, 0x11, 0};
  return bytes{0xFF, 0xD8} + jpeg_tables() + jpeg_segment(0xC4, ac) + jpeg_segment(0xC4, dc) +
         jpeg_segment(0xC2, sof) + jpeg_segment(0xDA, {1, 1, 0x01, 1, 63, 0}) + data +
         jpeg_segment(0xDA, {1, 1, 0x10, 0, 0, 0}) + bytes{0xFF, 0x00, 0xFF, 0x00} +
         bytes{0xFF, 0xD9};
}

// The peak resident memory of one decode, in KB above the process's
// before it, in a child with glibc's usual large blocks.
long peak_kb(const bytes &f, bool ours) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    mallopt(M_MMAP_MAX, 65536);
    auto hwm = [] {
      FILE *s = std::fopen("/proc/self/status", "r");
      char line[256];
      long kb = -1;
      while (s && std::fgets(line, sizeof line, s))
        if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atol(line + 6);
      if (s) std::fclose(s);
      return kb;
    };
    FILE *c = std::fopen("/proc/self/clear_refs", "w");
    if (c) std::fputs("5", c), std::fclose(c);  // the peak starts again from here
    const long before = hwm();
    int w, h, ch;
    unsigned char *px = ours ? jpeg_decode(f.data(), f.size(), &w, &h, &ch)
                             : stbi_load_from_memory(f.data(), int(f.size()), &w, &h, &ch, 4);
    const long kb = hwm() - before;
    ours ? mem_free(px) : stbi_image_free(px);
    const ssize_t put = write(fds[1], &kb, sizeof kb);
    _exit(put == sizeof kb ? 0 : 1);
  }
  close(fds[1]);
  long kb = -1;
  if (pid < 0 || read(fds[0], &kb, sizeof kb) != sizeof kb) kb = -1;
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return kb;
}

// range(0): 0 ours, 1 stb.  Both fail on the file: the time to fail.
void BM_lying_header(benchmark::State &st) {
  static const bytes f = lying_progressive();
  const bool ours = st.range(0) == 0;
  st.SetLabel(std::string(ours ? "ours" : "stb") + ", " + std::to_string(f.size()) + " bytes");
  st.counters["peak_kb"] = double(peak_kb(f, ours));
  for (auto _ : st) {
    int w, h, c;
    unsigned char *px = ours ? jpeg_decode(f.data(), f.size(), &w, &h, &c)
                             : stbi_load_from_memory(f.data(), int(f.size()), &w, &h, &c, 4);
    benchmark::DoNotOptimize(px);
    ours ? mem_free(px) : stbi_image_free(px);
  }
}

}  // namespace

void register_lying_header() {
  with_min(benchmark::RegisterBenchmark("BM_lying_header", BM_lying_header))
      ->DenseRange(0, 1)
      ->Unit(benchmark::kMicrosecond);
}
