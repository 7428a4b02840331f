// Run-time CPU dispatch, written once: each fast path asks here which
// instruction sets this machine has.  SSE2 is part of x86-64 and always there.
#ifndef RIMORA_CPU_H
#define RIMORA_CPU_H

inline bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

#endif
