// The one vocabulary of CPU paths, and the one switch that picks the path
// every call uses (cpu.cpp).  Each fast codec and the blur takes its kernels
// from cpu_in_use(); tests and benchmarks also run every path the machine
// supports directly.  SSE2 is part of x86-64 and always there; a codec with
// no scalar kernels of its own takes its SSE2 ones on the scalar path.
#ifndef RIMORA_CPU_H
#define RIMORA_CPU_H

enum cpu_path { CPU_SCALAR, CPU_SSE2, CPU_AVX2 };

constexpr cpu_path kCpuPaths[] = {CPU_SCALAR, CPU_SSE2, CPU_AVX2};

inline const char *cpu_path_name(cpu_path p) {
  return p == CPU_AVX2 ? "avx2" : p == CPU_SSE2 ? "sse2" : "scalar";
}

// Whether this machine can run the path's kernels.
bool cpu_supports(cpu_path p);

// The fastest path this machine supports.
inline cpu_path cpu_best() { return cpu_supports(CPU_AVX2) ? CPU_AVX2 : CPU_SSE2; }

// Whether the AVX2 path may also use BMI2's bit deposit (pdep) and popcnt:
// the processor has both and runs pdep as one fast instruction.  AMD
// processors before family 19h run it in microcode, hundreds of cycles a
// time, so they count as without it.
bool cpu_fast_bit_deposit();

// The path in use: the one RIMORA_CPU names (scalar, sse2 or avx2), else the
// best.  Read once per process, when the library is loaded, so forked
// workers inherit the choice; a word that is not a path, or a path this
// machine lacks, gives the best path and one warning line on stderr.
cpu_path cpu_in_use();
// Its name, for the front end and the bindings to report.
const char *cpu_path_in_use();

#endif
