// One file in one process: the worker applies the memory limit, frames the
// input into the temporary the parent made (turning it upright first with
// --auto-orient), copies it into an output whose folder takes no new file
// (commit.cpp; the parent renames the others), and sends the parent one
// record: '1', or '0' and the message with every occurrence of the
// temporary's name replaced by the output's.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frame.h"
#include "rimora.h"

int frame_file(const options &o, const char *in, const char *out, std::string *why) {
  why->clear();
  const int orientation = o.auto_orient ? exif_orientation(in) : 1;
  if (orientation == 1) {
    const int ok = run_effect(o.fx, o.v, in, out);
    // The decoder says only "can't fopen": the reason is the system's.
    if (!ok && strstr(rimora_last_error(), "can't fopen")) {
      const int fd = open(in, O_RDONLY | O_CLOEXEC);
      const int err = errno;
      if (fd >= 0) close(fd);
      else *why = std::string(rimora_last_error()) + " (" + strerror(err) + ")";
    }
    return ok;
  }
  // The upright pixels go through a private PNG beside the output, named
  // like a temporary of this process, so a run killed outright has it swept.
  const std::string up = temporary_path(std::string(out) + ".png", 0, 0);
  int ok = write_upright(in, orientation, up.c_str(), why);
  if (ok) ok = run_effect(o.fx, o.v, up.c_str(), out);
  unlink(up.c_str());
  return ok;
}

// The worker's peak address space in kB, from /proc/self/status.
static long peak_vm_kb() {
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (fgets(line, sizeof line, f))
    if (!strncmp(line, "VmPeak:", 7)) kb = strtol(line + 7, nullptr, 10);
  fclose(f);
  return kb;
}

static void send(int fd, const std::string &record) {
  size_t off = 0;
  while (off < record.size()) {
    const ssize_t w = write(fd, record.data() + off, record.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    off += size_t(w);
  }
}

void worker_main(const work &w) {
  signals_reset_in_worker();
  if (getppid() != w.parent) _exit(1);
  // Only the record's pipe stays open: the parent's other descriptors are
  // not the worker's to hold (nor to count against its limit).
  if (w.fd != 3) {
    dup2(w.fd, 3);
  }
  syscall(SYS_close_range, 4u, ~0u, 0u);
  const int fd = 3;
  const options &o = *w.o;
  // -m lowers the address space limit; one inherited (ulimit -v) that is
  // lower still stays, and is the one a failure is blamed on.
  struct rlimit inherited = {RLIM_INFINITY, RLIM_INFINITY};
  getrlimit(RLIMIT_AS, &inherited);
  const rlim_t ours = rlim_t(o.memory_limit) << 20;
  const bool ours_binds = o.memory_limit && ours <= inherited.rlim_cur;
  if (ours_binds) {
    const struct rlimit limit = {ours, ours};
    setrlimit(RLIMIT_AS, &limit);
  }
  std::string why;
  errno = 0;
  int ok = frame_file(o, w.in, w.tmp, &why);
  const int err = errno;
  std::string record;
  if (ok && w.in_place) {
    // The copy and its record are not parted by a stop signal: the parent
    // counts what is in place.  (Otherwise the parent renames the temporary.)
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    if (!put_in_place(w.tmp, w.out, true, &why)) {
      record = "0" + why;
      ok = 0;
    }
  }
  if (ok) {
    record = "1";
  } else if (record.empty()) {
    std::string msg = why.empty() ? rimora_last_error() : why;
    msg = replace_all(msg, w.tmp, w.out);
    // The limit is named only when it is what ran out: an allocation was
    // refused (ENOMEM) or the address space reached it.
    const bool oom = msg.find("out of memory") != std::string::npos || msg.find("outofmem") != std::string::npos;
    const rlim_t limit = ours_binds ? ours : inherited.rlim_cur;
    const long limit_kb = limit == RLIM_INFINITY ? 0 : long(limit >> 10);
    if (limit_kb && oom && (err == ENOMEM || peak_vm_kb() >= limit_kb - limit_kb / 10)) {
      char head[128];
      if (ours_binds) snprintf(head, sizeof head, "memory limit of %ld MB exceeded (", o.memory_limit);
      else snprintf(head, sizeof head, "inherited address space limit of %ld MB (ulimit -v) exceeded (", limit_kb >> 10);
      msg = head + msg + ")";
    }
    record = "0" + msg;
  }
  send(fd, record);
  _exit(0);
}
