// The exported message functions and the one process-wide message buffer
// through which every failure is reported.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "rimora.h"

// Empty (all zero) when the library is loaded; "" means no message.
static char s_err[kErrSize];

void set_err(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(s_err, sizeof s_err, fmt, ap);
  va_end(ap);
}

void clear_err() { s_err[0] = '\0'; }

void wrap_save_err(const char *out_path) {
  // The detail is copied out first: the new message goes into the same buffer.
  char detail[kErrSize];
  std::memcpy(detail, s_err, sizeof detail);
  set_err("failed to write '%s': %s", out_path, detail);
}

extern "C" int rimora_init(void) {
  clear_err();
  return 1;
}

extern "C" void rimora_cleanup(void) { clear_err(); }

extern "C" const char *rimora_last_error(void) { return s_err; }
