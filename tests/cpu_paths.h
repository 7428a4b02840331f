// The CPU paths a test runs: every one in the list that this machine
// supports, with a notice for each it lacks, so a skipped path shows.
#ifndef RIMORA_TEST_CPU_PATHS_H
#define RIMORA_TEST_CPU_PATHS_H

#include <cstdio>
#include <initializer_list>
#include <vector>

#include "cpu.h"

inline std::vector<cpu_path> paths_here(std::initializer_list<cpu_path> wanted = {
                                            CPU_SCALAR, CPU_SSE2, CPU_AVX2}) {
  std::vector<cpu_path> here;
  for (cpu_path p : wanted) {
    if (cpu_supports(p)) {
      here.push_back(p);
    } else {
      static bool told[3] = {};
      if (!told[p]) std::printf("[  NOTICE  ] this machine lacks %s: that path is not tested\n",
                                cpu_path_name(p));
      told[p] = true;
    }
  }
  return here;
}

#endif
