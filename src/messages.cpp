// The message buffer, the table of every message the library writes, and
// rimora_init / rimora_cleanup / rimora_last_error.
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

// Empty (all zero) when the library is loaded; "" means no message.
char s_err[kErrSize];

// The table's formats are chosen at run time, so the compiler cannot check
// them against their arguments; the ids' comments and the tests do.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void format(char *buf, size_t size, msg_id id, va_list ap) {
  std::vsnprintf(buf, size, kMessages[id], ap);
}
#pragma GCC diagnostic pop

}  // namespace

const char kReasonCantOpen[] = "can't fopen";
const char kReasonCantRead[] = "can't read";
const char kReasonNoMemory[] = "outofmem";
const char kReasonTooLarge[] = "too large";
const char kReasonUnknown[] = "unknown error";

void fail(msg_id id, ...) {
  va_list ap;
  va_start(ap, id);
  format(s_err, sizeof s_err, id, ap);
  va_end(ap);
}

void fail_saving(const char *out, msg_id id, ...) {
  char detail[kErrSize];
  va_list ap;
  va_start(ap, id);
  format(detail, sizeof detail, id, ap);
  va_end(ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"  // messages are cut at 511 by design
  std::snprintf(s_err, sizeof s_err, kSavingPrefix, out, detail);
#pragma GCC diagnostic pop
}

void clear_err() { s_err[0] = '\0'; }

extern "C" int rimora_init(void) {
  clear_err();
  return 1;
}

extern "C" void rimora_cleanup(void) { clear_err(); }

extern "C" const char *rimora_last_error(void) { return s_err; }
