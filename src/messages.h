// The library's messages: each thread's own message, the process-wide
// buffer the exports publish it to, and the one list of every message the
// library writes, from which their ids and their checked formatters are
// made.  Paths always go in as %s arguments, never as a format.
#ifndef RIMORA_MESSAGES_H
#define RIMORA_MESSAGES_H

#include <type_traits>
#include <utility>

// Every message: X(id, format, (, parameters), (, names)): the typed
// parameters the format takes and their names, each list opened by a comma
// (empty for none).  Sizes are long long, paths and reasons
// const char *, numbers int.  The compiler checks each format against its
// parameters, and each call against the parameters.  README's table of
// messages lists these texts.
#define RIMORA_MESSAGES(X)                                                                   \
  X(NULL_PATH, "NULL input or output path", (), ())                                          \
  X(NEGATIVE_BORDER, "border width must be >= 0 (got %d)", (, int width), (, width))         \
  X(NEGATIVE_PADDING, "padding must be >= 0 (got %d)", (, int padding), (, padding))         \
  X(NEGATIVE_SIDES, "side widths must all be >= 0 (got %d,%d,%d,%d)",                        \
    (, int top, int right, int bottom, int left), (, top, right, bottom, left))              \
  X(NEGATIVE_RADIUS, "radius must be >= 0 (got %d)", (, int radius), (, radius))             \
  X(NEGATIVE_BLUR, "blur must be >= 0 (got %d)", (, int blur), (, blur))                     \
  X(CANNOT_DECODE, "cannot decode '%s': %s", (, const char *path, const char *reason),      \
    (, path, reason))                                                                        \
  X(INPUT_TOO_LARGE, "image too large: %lldx%lld", (, long long w, long long h), (, w, h))   \
  /* w, h as the signed 32-bit values they wrap to */                                        \
  X(SIDES_CANVAS, "resulting canvas too large: %lldx%lld", (, long long w, long long h),     \
    (, w, h))                                                                                \
  X(SHADOW_CANVAS, "shadow canvas too large: %lldx%lld", (, long long w, long long h),       \
    (, w, h))                                                                                \
  X(NO_CANVAS_MEMORY, "out of memory for %lldx%lld canvas", (, long long w, long long h),    \
    (, w, h))                                                                                \
  X(NO_SHADOW_MEMORY, "out of memory for %lldx%lld shadow canvas",                           \
    (, long long w, long long h), (, w, h))                                                  \
  X(NO_UPRIGHT_MEMORY, "out of memory for %lldx%lld upright image",                          \
    (, long long w, long long h), (, w, h))                                                  \
  X(NO_BLUR_MEMORY, "out of memory for blur kernel", (), ())                               \
  X(NO_METADATA_MEMORY, "out of memory for the metadata kept", (), ())                     \
  /* a refusal by a limit the caller set (frame_options::allows), in its own words */    \
  X(CALLER_LIMIT, "%s", (, const char *refusal), (, refusal))

// Saving: each of these is the detail of "failed to write 'OUT': ...".
#define RIMORA_SAVING_DETAILS(X)                                                             \
  X(CANNOT_ENCODE, "cannot encode '%s' (check the extension)", (, const char *path),        \
    (, path))                                                                                \
  X(TOO_LARGE_FOR, "image too large for %s: %lldx%lld",                                      \
    (, const char *writer, long long w, long long h), (, writer, w, h))                      \
  X(CANNOT_WRITE, "cannot write '%s': %s", (, const char *path, const char *reason),        \
    (, path, reason))                                                                        \
  X(NO_WRITER_MEMORY, "out of memory", (), ())

// A parenthesised list of the above, without its parentheses.
#define RIMORA_MSG_LIST(...) __VA_ARGS__

// The ids, in the order of the lists.
enum class msg_id : int {
#define RIMORA_MSG_ID(id, format, params, names) id,
  RIMORA_MESSAGES(RIMORA_MSG_ID) RIMORA_SAVING_DETAILS(RIMORA_MSG_ID)
#undef RIMORA_MSG_ID
};

// Each message's name, MSG_<id>, is a value of a type of its own, so a call
// picks that message's formatter at compile time; it converts to its id.
template <msg_id I>
struct msg {
  constexpr operator msg_id() const { return I; }
};
#define RIMORA_MSG_NAME(id, format, params, names) constexpr msg<msg_id::id> MSG_##id{};
RIMORA_MESSAGES(RIMORA_MSG_NAME)
RIMORA_SAVING_DETAILS(RIMORA_MSG_NAME)
#undef RIMORA_MSG_NAME

// Set the calling thread's message (cut at 511 characters); the format is
// the list's literal, which the compiler checks against the list's types.
__attribute__((format(printf, 2, 3))) void fail_checked(msg_id id, const char *format, ...);
// "failed to write '<out>': " followed by the saving detail.
__attribute__((format(printf, 3, 4))) void fail_saving_checked(const char *out, msg_id id,
                                                               const char *format, ...);

// Each message's formatter, typed as the list says, and its signature as a
// type, so a call's arguments can be checked against it.
template <msg_id I>
struct msg_signature {};
template <msg_id I>
struct saving_signature {};
#define RIMORA_MSG_FORMATTER(id, format, params, names)                              \
  template <>                                                                        \
  struct msg_signature<msg_id::id> {                                                 \
    using type = void(msg<msg_id::id> RIMORA_MSG_LIST params);                       \
  };                                                                                 \
  inline void fail_typed(msg<msg_id::id> RIMORA_MSG_LIST params) {                   \
    fail_checked(msg_id::id, format RIMORA_MSG_LIST names);                          \
  }
RIMORA_MESSAGES(RIMORA_MSG_FORMATTER)
#undef RIMORA_MSG_FORMATTER
#define RIMORA_MSG_FORMATTER(id, format, params, names)                              \
  template <>                                                                        \
  struct saving_signature<msg_id::id> {                                              \
    using type = void(msg<msg_id::id> RIMORA_MSG_LIST params);                       \
  };                                                                                 \
  inline void fail_saving_typed(const char *out, msg<msg_id::id> RIMORA_MSG_LIST params) { \
    fail_saving_checked(out, msg_id::id, format RIMORA_MSG_LIST names);              \
  }
RIMORA_SAVING_DETAILS(RIMORA_MSG_FORMATTER)
#undef RIMORA_MSG_FORMATTER

// Whether arguments of types A... are a signature's parameters one for one,
// each converting without narrowing (as in braces): a long long size into an
// int, a pointer into a number, one argument too many or too few are not.
template <class Sig, class... A>
struct takes : std::false_type {};
template <class Tag, class... P, class... A>
struct takes<void(Tag, P...), A...> {
  template <class... B, class = std::enable_if_t<sizeof...(B) == sizeof...(P)>>
  static auto test(int) -> decltype((void(P{std::declval<B>()}), ...), std::true_type{});
  template <class...>
  static std::false_type test(...);
  static constexpr bool value = decltype(test<A...>(0))::value;
};
template <class S, class... A>
constexpr bool takes_v = takes<S, A...>::value;

// fail(MSG_<id>, arguments...): sets the calling thread's message.
// fail_saving(out, MSG_<id>, arguments...): sets "failed to write '<out>': "
// and the saving detail.  Arguments that are not the list's do not compile.
template <msg_id I, class... A,
          std::enable_if_t<takes_v<typename msg_signature<I>::type, A...>, int> = 0>
void fail(msg<I> m, A... values) {
  fail_typed(m, values...);
}
template <msg_id I, class... A,
          std::enable_if_t<takes_v<typename saving_signature<I>::type, A...>, int> = 0>
void fail_saving(const char *out, msg<I> m, A... values) {
  fail_saving_typed(out, m, values...);
}

// Whether fail(MSG_<I>, arguments of types A...) compiles.
template <msg_id I, class... A>
auto fits_test(int) -> decltype(fail(msg<I>{}, std::declval<A>()...), std::true_type{});
template <msg_id I, class... A>
std::false_type fits_test(...);
template <msg_id I, class... A>
constexpr bool msg_fits = decltype(fits_test<I, A...>(0))::value;

// fail(id, arguments...) with the id chosen at run time (a msg_id, not a
// MSG_<id>), among the messages the arguments fit; at least one must.  An
// id they do not fit writes its text unformatted.
template <class Id, class... A, std::enable_if_t<std::is_same_v<Id, msg_id>, int> = 0>
void fail(Id id, A... values) {
#define RIMORA_MSG_ANY(id, format, params, names) || msg_fits<msg_id::id, A...>
  static_assert(false RIMORA_MESSAGES(RIMORA_MSG_ANY), "no message takes these arguments");
#undef RIMORA_MSG_ANY
  switch (id) {
#define RIMORA_MSG_CASE(id, format, params, names)          \
  case msg_id::id:                                          \
    if constexpr (msg_fits<msg_id::id, A...>)               \
      fail(MSG_##id, values...);                            \
    else                                                    \
      fail_checked(msg_id::id, "%s", format);               \
    break;
    RIMORA_MESSAGES(RIMORA_MSG_CASE)
    RIMORA_SAVING_DETAILS(RIMORA_MSG_CASE)
#undef RIMORA_MSG_CASE
  }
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
