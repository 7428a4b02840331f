// The per-thread messages and their formatting, the process-wide buffer,
// and rimora_init / rimora_cleanup / rimora_last_error.
#include "messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "rimora.h"
#include "rimora_limits.h"

namespace {

constexpr const char kSavingPrefix[] = "failed to write '%s': %s";

// The calling thread's message and its id; empty and -1 when none.
thread_local char t_err[kErrSize];
thread_local int t_id = -1;
// What rimora_last_error returns: the message of the last export to return.
// Empty (all zero) when the library is loaded; "" means no message.
char s_err[kErrSize];

}  // namespace

const char kReasonCantOpen[] = "can't fopen";
const char kReasonCantRead[] = "can't read";
const char kReasonNoMemory[] = "outofmem";
const char kReasonTooLarge[] = "too large";
const char kReasonUnknown[] = "unknown error";

void fail_checked(msg_id id, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(t_err, sizeof t_err, format, ap);
  va_end(ap);
  t_id = int(id);
}

void fail_saving_checked(const char *out, msg_id id, const char *format, ...) {
  char detail[kErrSize];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(detail, sizeof detail, format, ap);
  va_end(ap);
  // Messages are cut at 511 characters by design: GCC's warning that the
  // detail may not fit is silenced for this one call.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
  std::snprintf(t_err, sizeof t_err, kSavingPrefix, out, detail);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  t_id = int(id);
}

void clear_err() {
  t_err[0] = '\0';
  t_id = -1;
}

const char *thread_message() { return t_err; }

int thread_message_id() { return t_id; }

void publish_message() { std::memcpy(s_err, t_err, sizeof s_err); }

extern "C" int rimora_init(void) {
  clear_err();
  publish_message();
  return 1;
}

extern "C" void rimora_cleanup(void) {
  clear_err();
  publish_message();
}

extern "C" const char *rimora_last_error(void) { return s_err; }
