// The one vocabulary of CPU paths.  Each fast codec and the blur picks its
// kernels from a cpu_path once; tests and benchmarks run every path the
// machine supports.  SSE2 is part of x86-64 and always there.
#ifndef RIMORA_CPU_H
#define RIMORA_CPU_H

enum cpu_path { CPU_SCALAR, CPU_SSE2, CPU_AVX2 };

constexpr cpu_path kCpuPaths[] = {CPU_SCALAR, CPU_SSE2, CPU_AVX2};

inline const char *cpu_path_name(cpu_path p) {
  return p == CPU_AVX2 ? "avx2" : p == CPU_SSE2 ? "sse2" : "scalar";
}

inline bool cpu_supports(cpu_path p) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return p != CPU_AVX2 || avx2;
}

// The fastest path this machine supports.
inline cpu_path cpu_best() { return cpu_supports(CPU_AVX2) ? CPU_AVX2 : CPU_SSE2; }

#endif
