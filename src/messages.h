// The library's messages: each thread's own message, the process-wide
// buffer the exports publish it to, and one table of every message the
// library writes (messages.cpp), so the catalogue reads in one place.  Paths
// always go in as %s arguments, never as a format.
#ifndef RIMORA_MESSAGES_H
#define RIMORA_MESSAGES_H

// One entry per message; its text is in messages.cpp.  Sizes are passed as
// long long, paths and reasons as const char *.
enum msg_id {
  MSG_NULL_PATH,          // (none)
  MSG_NEGATIVE_BORDER,    // width
  MSG_NEGATIVE_PADDING,   // padding
  MSG_NEGATIVE_SIDES,     // top, right, bottom, left
  MSG_NEGATIVE_RADIUS,    // radius
  MSG_NEGATIVE_BLUR,      // blur
  MSG_CANNOT_DECODE,      // path, the decoder's reason
  MSG_INPUT_TOO_LARGE,    // w, h
  MSG_SIDES_CANVAS,       // w, h (as the signed 32-bit values they wrap to)
  MSG_SHADOW_CANVAS,      // w, h (the same)
  MSG_NO_CANVAS_MEMORY,   // w, h
  MSG_NO_SHADOW_MEMORY,   // w, h
  MSG_NO_BLUR_MEMORY,     // (none)
  // Saving: each of these is the detail of "failed to write 'OUT': ...".
  MSG_CANNOT_ENCODE,      // path
  MSG_TOO_LARGE_FOR,      // writer name, w, h
  MSG_CANNOT_WRITE,       // path, the system's reason
  MSG_NO_WRITER_MEMORY,   // (none)
  MSG_COUNT
};

// The formatting behind fail and fail_saving: the id passed as an int, as
// C varargs want their last named parameter.
void fail_format(int id, ...);
void fail_saving_format(const char *out, int id, ...);

// Sets the calling thread's message (cut at 511 characters).
template <class... Args>
inline void fail(msg_id id, Args... args) {
  fail_format(int(id), args...);
}
// Sets "failed to write '<out>': " followed by the saving detail `id`.
template <class... Args>
inline void fail_saving(const char *out, msg_id id, Args... args) {
  fail_saving_format(out, int(id), args...);
}
// Empties the calling thread's message.
void clear_err();
// The calling thread's message ("" when none) and its id (-1 when none), so
// a step can hand its failure on as a value.
const char *thread_message();
int thread_message_id();
// Copies the calling thread's message into the process-wide buffer that
// rimora_last_error returns.
void publish_message();

// Publishes the thread's message when an export returns, on every path: the
// first line of each exported call.
struct publish_on_return {
  publish_on_return() = default;
  publish_on_return(const publish_on_return &) = delete;
  publish_on_return &operator=(const publish_on_return &) = delete;
  ~publish_on_return() { publish_message(); }
};

// The decoder reasons the library itself gives (beside the decoder's own).
extern const char kReasonCantOpen[];    // "can't fopen"
extern const char kReasonCantRead[];    // "can't read"
extern const char kReasonNoMemory[];    // "outofmem"
extern const char kReasonTooLarge[];    // "too large"
extern const char kReasonUnknown[];     // "unknown error"

#endif
