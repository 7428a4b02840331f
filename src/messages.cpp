// The per-thread messages and the process-wide buffer, the table of every
// message the library writes, and rimora_init / rimora_cleanup /
// rimora_last_error.
#include "messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "rimora.h"
#include "rimora_limits.h"

namespace {

// Every message, by id.  README's table of messages lists these texts.
constexpr const char *kMessages[MSG_COUNT] = {
    /* MSG_NULL_PATH */ "NULL input or output path",
    /* MSG_NEGATIVE_BORDER */ "border width must be >= 0 (got %d)",
    /* MSG_NEGATIVE_PADDING */ "padding must be >= 0 (got %d)",
    /* MSG_NEGATIVE_SIDES */ "side widths must all be >= 0 (got %d,%d,%d,%d)",
    /* MSG_NEGATIVE_RADIUS */ "radius must be >= 0 (got %d)",
    /* MSG_NEGATIVE_BLUR */ "blur must be >= 0 (got %d)",
    /* MSG_CANNOT_DECODE */ "cannot decode '%s': %s",
    /* MSG_INPUT_TOO_LARGE */ "image too large: %lldx%lld",
    /* MSG_SIDES_CANVAS */ "resulting canvas too large: %lldx%lld",
    /* MSG_SHADOW_CANVAS */ "shadow canvas too large: %lldx%lld",
    /* MSG_NO_CANVAS_MEMORY */ "out of memory for %lldx%lld canvas",
    /* MSG_NO_SHADOW_MEMORY */ "out of memory for %lldx%lld shadow canvas",
    /* MSG_NO_BLUR_MEMORY */ "out of memory for blur kernel",
    /* MSG_CANNOT_ENCODE */ "cannot encode '%s' (check the extension)",
    /* MSG_TOO_LARGE_FOR */ "image too large for %s: %lldx%lld",
    /* MSG_CANNOT_WRITE */ "cannot write '%s': %s",
    /* MSG_NO_WRITER_MEMORY */ "out of memory",
};
constexpr const char kSavingPrefix[] = "failed to write '%s': %s";

// The calling thread's message and its id; empty and -1 when none.
thread_local char t_err[kErrSize];
thread_local int t_id = -1;
// What rimora_last_error returns: the message of the last export to return.
// Empty (all zero) when the library is loaded; "" means no message.
char s_err[kErrSize];

// The table's formats are chosen at run time, so the compiler cannot check
// them against their arguments; the ids' comments and the tests do.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void format(char *buf, size_t size, int id, va_list ap) {
  std::vsnprintf(buf, size, kMessages[id], ap);
}
#pragma GCC diagnostic pop

}  // namespace

const char kReasonCantOpen[] = "can't fopen";
const char kReasonCantRead[] = "can't read";
const char kReasonNoMemory[] = "outofmem";
const char kReasonTooLarge[] = "too large";
const char kReasonUnknown[] = "unknown error";

void fail_format(int id, ...) {
  va_list ap;
  va_start(ap, id);
  format(t_err, sizeof t_err, id, ap);
  va_end(ap);
  t_id = id;
}

void fail_saving_format(const char *out, int id, ...) {
  char detail[kErrSize];
  va_list ap;
  va_start(ap, id);
  format(detail, sizeof detail, id, ap);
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
  t_id = id;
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
