// Signals in the parent: SIGINT, SIGTERM and SIGHUP stop the run; SIGWINCH
// redraws the progress bar at the terminal's new width; SIGCONT says the run
// was stopped (Ctrl-Z), so the time limit does not count that time.  All of
// them stay blocked except inside ppoll(), so none is missed between two
// checks.  A closed stderr (`| head`) must not kill the parent before it has
// cleaned up, so SIGPIPE is ignored there; workers get every default back.
// The one-file form removes its temporaries when one of those, or SIGPIPE
// (`| head`), ends it.
#include <signal.h>
#include <sys/prctl.h>

#include <unistd.h>

#include <csignal>
#include <cstring>

#include "frame.h"

static volatile sig_atomic_t stop_signal, resized, continued;
static const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
static sigset_t caught, wait_mask;

static void on_stop(int sig) { stop_signal = sig; }
static void on_resize(int) { resized = 1; }
static void on_continue(int) { continued = 1; }

bool is_stop_signal(int sig) {
  for (int s : stop_signals)
    if (s == sig) return true;
  return false;
}

void signals_install() {
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  sigemptyset(&caught);
  const struct { int sig; void (*handler)(int); } table[] = {
      {SIGINT, on_stop}, {SIGTERM, on_stop}, {SIGHUP, on_stop},
      {SIGWINCH, on_resize}, {SIGCONT, on_continue}};
  for (const auto &t : table) {
    sa.sa_handler = t.handler;
    sigaction(t.sig, &sa, nullptr);
    sigaddset(&caught, t.sig);
  }
  sigprocmask(SIG_BLOCK, &caught, &wait_mask);
  for (const auto &t : table) sigdelset(&wait_mask, t.sig);
  signal(SIGPIPE, SIG_IGN);
}

const void *signals_wait_mask() { return &wait_mask; }
int signals_stop() { return stop_signal; }
void signals_set_stop(int sig) { stop_signal = sig; }

bool signals_take_resize() {
  const bool r = resized;
  resized = 0;
  return r;
}

bool signals_take_continue() {
  const bool c = continued;
  continued = 0;
  return c;
}

void signals_reset_in_worker() {
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGCONT, SIGPIPE}) signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // A worker must not outlive a parent killed outright.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
}

static const char *remove_paths[4];
static volatile sig_atomic_t remove_count;

static void on_stop_remove(int sig) {
  for (sig_atomic_t i = 0; i < remove_count; ++i) unlink(remove_paths[i]);
  raise(sig);  // the handler was reset: this ends the process once it returns
}

void signals_remove_on_stop(const std::string &path) {
  sigset_t stops, old;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&stops, sig);
  sigprocmask(SIG_BLOCK, &stops, &old);
  if (remove_count == 0) {
    struct sigaction sa = {};
    sa.sa_handler = on_stop_remove;
    sa.sa_mask = stops;
    sa.sa_flags = SA_RESETHAND;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
      struct sigaction was;
      // One the caller ignores (nohup's SIGHUP, SIGPIPE for an EPIPE error) stays ignored.
      if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
      sigaction(sig, &sa, nullptr);
    }
  }
  if (remove_count < 4) {
    remove_paths[remove_count] = strdup(path.c_str());
    if (remove_paths[remove_count]) remove_count = remove_count + 1;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Dies of sig, so the caller sees how the run ended.
void die_of(int sig) {
  signal(sig, SIG_DFL);
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, sig);
  sigprocmask(SIG_UNBLOCK, &s, nullptr);
  raise(sig);
  _exit(128 + sig);
}
