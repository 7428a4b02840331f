// Signals in the parent: SIGINT, SIGTERM and SIGHUP stop the run; SIGWINCH
// redraws the progress bar at the terminal's new width; SIGCONT says the run
// was stopped (Ctrl-Z), so the time limit does not count that time.  All of
// them stay blocked except inside ppoll(), so none is missed between two
// checks.  A closed stderr (`| head`) must not kill the parent before it has
// cleaned up, so SIGPIPE is ignored there; workers get every default back.
#include <signal.h>
#include <sys/prctl.h>

#include <csignal>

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
