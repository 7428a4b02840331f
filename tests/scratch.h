// A per-process scratch directory under /tmp for the tests, benchmarks and
// fuzzer: made on first use, removed with its files at exit.
#ifndef RIMORA_SCRATCH_H
#define RIMORA_SCRATCH_H

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// The path of `name` in the scratch directory.
inline std::string scratch_path(const std::string &name) {
  // A plain array: no destructor ends it before the exit handler runs.
  static char dir[] = "/tmp/rimora-XXXXXX";
  static const bool made = [] {
    if (!mkdtemp(dir)) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    });
    return true;
  }();
  (void)made;
  return std::string(dir) + "/" + name;
}

#endif
