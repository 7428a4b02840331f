// The library's guarded decode against the untouched stb copy, for one input:
// the same result, message, size, channels and pixels, or one of the
// departures README lists under "Where the decode departs from stb".  Used by
// the differential test and the fuzzer.
#ifndef RIMORA_GUARD_COMPARE_H
#define RIMORA_GUARD_COMPARE_H

#include <cstddef>
#include <string>

struct guard_verdict {
  enum { SAME, DEPARTURE, NOT_RUN, DIFFERENT } what = SAME;
  // DEPARTURE: the accepted difference; NOT_RUN: why stb was not run on
  // the input (the guard that covers it, or "large": a declared image over
  // 2^16 pixels, which takes the paths small ones take, only slower);
  // DIFFERENT: what differs.
  std::string rule;
};

// `float_casts_checked`: the build traps stb's undefined float conversions
// (clang's UndefinedBehaviorSanitizer), so stb is not run where it makes one.
guard_verdict compare_with_stb(const unsigned char *file, size_t len, bool float_casts_checked);

#endif
