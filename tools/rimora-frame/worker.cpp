// One file in one process: the worker applies the memory limit, frames the
// input into the temporary the parent made (turning it upright first with
// --auto-orient), puts it in place (commit.cpp), and sends the parent one
// record: '1', or '0' and the message with every occurrence of the
// temporary's name replaced by the output's.
#include <fcntl.h>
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
  if (orientation == 1) return run_effect(o.fx, o.v, in, out);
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
  if (o.memory_limit) {
    const rlim_t bytes = rlim_t(o.memory_limit) << 20;
    const struct rlimit limit = {bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
  }
  std::string why;
  errno = 0;
  int ok = frame_file(o, w.in, w.tmp, &why);
  const int err = errno;
  std::string record;
  if (ok && !put_in_place(w.tmp, w.out, w.in_place, &why)) {
    record = "0" + why;
    ok = 0;
  }
  if (ok) {
    record = "1";
  } else if (record.empty()) {
    std::string msg = why.empty() ? rimora_last_error() : why;
    msg = replace_all(msg, w.tmp, w.out);
    // The limit is named only when it is what ran out: an allocation was
    // refused (ENOMEM) or the address space reached it.
    const bool oom = msg.find("out of memory") != std::string::npos || msg.find("outofmem") != std::string::npos;
    const long limit_kb = o.memory_limit << 10;
    if (o.memory_limit && oom && (err == ENOMEM || peak_vm_kb() >= limit_kb - limit_kb / 10)) {
      char head[96];
      snprintf(head, sizeof head, "memory limit of %ld MB exceeded (", o.memory_limit);
      msg = head + msg + ")";
    }
    record = "0" + msg;
  }
  send(fd, record);
  _exit(0);
}
