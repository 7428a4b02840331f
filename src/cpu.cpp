// The CPU switch: which path (cpu.h) every call of this process uses, read
// once from RIMORA_CPU.  The choice is made when the library is loaded,
// before any caller can fork or start threads, and kept in a function-local
// static, which C++ initialises once even when threads race to it.
#include "cpu.h"

#include <cpuid.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

bool cpu_supports(cpu_path p) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return p != CPU_AVX2 || avx2;
}

bool cpu_fast_bit_deposit() {
  static const bool fast = [] {
    if (!__builtin_cpu_supports("bmi2") || !__builtin_cpu_supports("popcnt")) return false;
    unsigned a, b, c, d;
    if (!__get_cpuid(0, &a, &b, &c, &d)) return false;
    const bool amd = b == 0x68747541 && d == 0x69746e65 && c == 0x444d4163;  // "AuthenticAMD"
    if (!amd) return true;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const unsigned family = ((a >> 8) & 15) + ((a >> 8 & 15) == 15 ? (a >> 20) & 255 : 0);
    return family >= 0x19;
  }();
  return fast;
}

static cpu_path choose() {
  const cpu_path best = cpu_best();
  const char *want = std::getenv("RIMORA_CPU");
  if (!want || !*want) return best;
  for (cpu_path p : kCpuPaths) {
    if (std::strcmp(want, cpu_path_name(p)) != 0) continue;
    if (cpu_supports(p)) return p;
    std::fprintf(stderr, "rimora: RIMORA_CPU=%s: this CPU lacks it; using %s\n", want,
                 cpu_path_name(best));
    return best;
  }
  std::fprintf(stderr, "rimora: RIMORA_CPU=%s is not scalar, sse2 or avx2; using %s\n", want,
               cpu_path_name(best));
  return best;
}

cpu_path cpu_in_use() {
  static const cpu_path path = choose();
  return path;
}

const char *cpu_path_in_use() { return cpu_path_name(cpu_in_use()); }

// Reads the switch at load time, so that its one warning comes before any
// fork rather than once in every forked worker.
__attribute__((constructor)) static void read_switch_at_load() { cpu_in_use(); }
