// The long-lived worker: forked once, it applies the memory limit, then
// for each request from the parent frames the input into the temporary the
// parent made (turning it upright first with --auto-orient), copies it into
// an output whose folder takes no new file (commit.cpp; the parent renames
// the others), and answers: framed, or the message with every occurrence of
// the temporary's name replaced by the output's, the file's peak resident
// memory (its count reset before each file), and whether the memory limit
// ran out.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frame.h"
#include "rimora.h"

int frame_file(const options &o, const char *in, const char *out, std::string *why) {
  why->clear();
  const int ok = o.auto_orient || o.keep_metadata ? frame_in_process(o, in, out, why)
                                                 : run_effect(o.fx, o.v, in, out);
  // The decoder says only "can't fopen": the reason is the system's.
  const std::string said = why->empty() ? rimora_last_error() : *why;
  if (!ok && said.find("can't fopen") != std::string::npos) {
    const int fd = open(in, O_RDONLY | O_CLOEXEC);
    const int err = errno;
    if (fd >= 0) close(fd);
    else *why = said + " (" + strerror(err) + ")";
  }
  return ok;
}

// The peak resident memory since the last reset and the peak address
// space, in kB, from /proc/self/status.
static void peaks(int64_t *hwm_kb, int64_t *vm_kb) {
  *hwm_kb = *vm_kb = 0;
  FILE *f = fopen("/proc/self/status", "re");
  if (!f) return;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    if (!strncmp(line, "VmHWM:", 6)) *hwm_kb = strtoll(line + 6, nullptr, 10);
    if (!strncmp(line, "VmPeak:", 7)) *vm_kb = strtoll(line + 7, nullptr, 10);
  }
  fclose(f);
}

// Starts the next file's peak count: "5" resets the peak resident memory.
static void reset_peak() {
  const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (write(fd, "5", 1) != 1) {
    // An older kernel: the peak is then the worker's whole life.
  }
  close(fd);
}

static bool read_exactly(int fd, void *buf, size_t n) {
  for (size_t off = 0; off < n;) {
    const ssize_t got = read(fd, static_cast<char *>(buf) + off, n - off);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    off += size_t(got);
  }
  return true;
}

static void send(int fd, const std::string &record) {
  size_t off = 0;
  while (off < record.size()) {
    const ssize_t w = write(fd, record.data() + off, record.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) _exit(1);  // the parent is gone
    off += size_t(w);
  }
}

namespace {
// The address space limit a failure may be blamed on: -m, or one inherited
// (ulimit -v) that is lower still, which -m then leaves in place.
struct memory_limit {
  bool ours = false;
  long kb = 0;  // 0: none
  long mb = 0;  // -m
};
}  // namespace

static memory_limit set_memory_limit(const options &o) {
  struct rlimit inherited = {RLIM_INFINITY, RLIM_INFINITY};
  getrlimit(RLIMIT_AS, &inherited);
  const rlim_t ours = rlim_t(o.memory_limit) << 20;
  memory_limit m;
  m.mb = o.memory_limit;
  m.ours = o.memory_limit && ours <= inherited.rlim_cur;
  if (m.ours) {
    const struct rlimit limit = {ours, ours};
    setrlimit(RLIMIT_AS, &limit);
  }
  const rlim_t bound = m.ours ? ours : inherited.rlim_cur;
  m.kb = bound == RLIM_INFINITY ? 0 : long(bound >> 10);
  return m;
}

// Frames one requested file; the answer's header and message.
static std::string frame_request(const options &o, const memory_limit &limit, const request_head &h,
                                 const char *in, const char *tmp, const char *out) {
  // The peaks are for the log and -m only: without them a file costs two
  // reads of /proc less.
  const bool measured = !o.log.empty() || o.memory_limit;
  if (measured) reset_peak();
  std::string why;
  errno = 0;
  int ok = frame_file(o, in, tmp, &why);
  const int err = errno;
  std::string msg;
  if (ok && h.in_place) {
    // The copy and its answer are not parted by a stop signal: the parent
    // counts what is in place.  (Otherwise the parent renames the temporary.)
    sigset_t stops, old;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, &old);
    if (!put_in_place(tmp, out, true, &why)) {
      msg = why;
      ok = 0;
    }
  }
  answer_head a = {0, h.index, ok, 0, 0, 0};
  if (measured) peaks(&a.peak_kb, &a.vm_peak_kb);
  if (!ok && msg.empty()) {
    msg = replace_all(why.empty() ? rimora_last_error() : why, tmp, out);
    // The limit is named only when it is what ran out: an allocation was
    // refused (ENOMEM) or the address space reached it.
    const bool oom = msg.find("out of memory") != std::string::npos || msg.find("outofmem") != std::string::npos;
    if (limit.kb && oom && (err == ENOMEM || a.vm_peak_kb >= limit.kb - limit.kb / 10)) {
      char head[128];
      if (limit.ours) snprintf(head, sizeof head, "memory limit of %ld MB exceeded (", limit.mb);
      else snprintf(head, sizeof head, "inherited address space limit of %ld MB (ulimit -v) exceeded (", limit.kb >> 10);
      msg = head + msg + ")";
      a.out_of_memory = 1;
    }
  }
  if (msg.size() > kMaxMessage) msg.resize(kMaxMessage);
  a.len = uint32_t(msg.size());
  return std::string(reinterpret_cast<const char *>(&a), sizeof a) + msg;
}

void worker_main(const options &o, int from, int to, pid_t parent) {
  signals_reset_in_worker();
  if (getppid() != parent) _exit(1);
  // Only the two pipes stay open, as 3 and 4: the parent's other
  // descriptors are not the worker's to hold (nor to count against its limit).
  // The others are closed first, so the moves need no room under a low
  // descriptor limit.
  const unsigned lo = unsigned(std::min(from, to)), hi = unsigned(std::max(from, to));
  if (lo > 3) syscall(SYS_close_range, 3u, lo - 1, 0u);
  if (hi > lo + 1) syscall(SYS_close_range, lo + 1, hi - 1, 0u);
  syscall(SYS_close_range, hi + 1, ~0u, 0u);
  const int a = fcntl(from, F_DUPFD, 5), b = fcntl(to, F_DUPFD, 5);
  if (a < 0 || b < 0 || dup2(a, 3) != 3 || dup2(b, 4) != 4) _exit(1);
  syscall(SYS_close_range, 5u, ~0u, 0u);
  const memory_limit limit = set_memory_limit(o);
  // Freed heap memory stays for the next file: glibc would otherwise give
  // the top of the heap back after every file and take it again, page by
  // page, on the next (a third of a small file's cost).  The library maps
  // its large blocks itself.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  std::string names;
  for (;;) {
    request_head h;
    if (!read_exactly(3, &h, sizeof h)) _exit(0);  // no more files
    names.resize(h.len);
    if (!read_exactly(3, &names[0], h.len) || h.len < 3 || names.back() != '\0') _exit(1);
    const char *in = names.c_str();
    const char *tmp = in + strlen(in) + 1;
    const char *out = tmp + strlen(tmp) + 1;
    if (out >= names.data() + names.size()) _exit(1);
    send(4, frame_request(o, limit, h, in, tmp, out));
    // What the file freed goes back to the system: the next file's peak is
    // its own, and a worker does not hold the largest file's memory against -m.
    if (!o.log.empty() || o.memory_limit) malloc_trim(0);
    if (h.in_place) {  // the stop signals held for the copy are let through
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
    }
  }
}
