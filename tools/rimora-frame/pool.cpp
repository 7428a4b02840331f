// The worker pool: at most -j workers, each forked fresh for one file (the
// library's message buffer is one per process, so the work is spread over
// processes, never threads; a fresh process also makes the limits apply to
// one file, and a worker that dies takes nothing else with it).  The parent
// makes each temporary before the fork (beside the output, or in $TMPDIR
// for an output replaced in place), so it knows every name it must remove; a worker that cannot be started (no descriptor, no process) gives
// its temporary back and waits for a free slot.  The time limit counts the
// run's time less the time it was stopped.  The parent keeps a small record
// per file and one slot per worker, so a file costs the same at any count.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frame.h"

namespace {
struct slot {
  pid_t pid = 0;
  int fd = -1;
  uint32_t index = 0;
  double started = 0;  // on the run's clock
  bool timed_out = false;
  bool in_place = false;     // the worker copies into out; else the parent renames
  std::string in, out, tmp;  // the worker sees these, never the list
  std::string record;
};

// The run's clock: seconds since the start, less the time it was stopped.
struct run_clock {
  double last = 0, total = 0;
  static double mono() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
  }
  void start() { last = mono(); }
  double now() {
    const double m = mono();
    if (!signals_take_continue()) total += m - last;  // a stop: that tick is not counted
    last = m;
    return total;
  }
};

enum start_result { STARTED, RETRY, FAILED };
}  // namespace

static bool transient(int err) { return err == EMFILE || err == ENFILE || err == EAGAIN || err == ENOMEM; }

// Makes the temporary (a new name, never an existing file), the pipe, and
// forks the worker.  On failure nothing is left: the temporary is removed.
static start_result start(const options &o, input_list *list, uint32_t index, slot *s,
                          std::string *error) {
  job &j = list->jobs[index];
  s->in = list->name(j);
  s->out = output_path(o, *list, j);
  // The parent makes every temporary, so it can remove each one whatever
  // becomes of the worker.
  const bool in_place = j.in_place;  // the list is not in the worker's memory
  s->in_place = in_place;
  s->tmp = new_temporary(s->out, index, in_place);
  if (s->tmp.empty()) {
    const int err = errno;
    if (transient(err)) return RETRY;
    *error = std::string("cannot make a file ") + (in_place ? "in $TMPDIR for '" : "beside '") + s->out +
             "': " + strerror(err);
    return FAILED;
  }
  int p[2];
  int err = 0;
  pid_t pid = -1;
  if (pipe2(p, O_CLOEXEC) != 0) {
    err = errno;
  } else {
    fflush(nullptr);
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
      close(p[0]);
      worker_main({s->in.c_str(), s->out.c_str(), s->tmp.c_str(), in_place, &o, p[1], parent});
    }
    if (pid < 0) {
      err = errno;
      close(p[0]);
    }
    close(p[1]);
  }
  if (pid < 0) {
    unlink(s->tmp.c_str());
    s->tmp.clear();
    if (transient(err)) return RETRY;
    *error = std::string("cannot start a worker: ") + strerror(err);
    return FAILED;
  }
  s->pid = pid;
  s->fd = p[0];
  s->index = index;
  s->timed_out = false;
  s->record.clear();
  j.state = JOB_RUNNING;
  return STARTED;
}

static void read_record(slot *s) {
  char buf[1024];
  ssize_t got;
  while ((got = read(s->fd, buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR))
    if (got > 0 && s->record.size() < 4096) s->record.append(buf, size_t(got));
}

// Reaps a worker whose pipe closed and says how its file went: "" framed,
// else the failure.  Sets *stopped_by when a stop signal killed it first
// (Ctrl-C reaches the whole process group, and the worker may see it before
// the parent does): that is the run's interruption, not the file's failure.
static std::string finish(const options &o, slot *s, long *peak_kb, int *stopped_by) {
  read_record(s);
  close(s->fd);
  int st = 0;
  struct rusage ru = {};
  while (wait4(s->pid, &st, 0, &ru) < 0 && errno == EINTR) {
  }
  *peak_kb = ru.ru_maxrss;
  std::string error;
  // The parent renames the framed temporary into place: what it counts as
  // framed is what is in place, however the run ends.
  const bool framed = !s->record.empty() && s->record[0] == '1';
  if (framed && !s->in_place) put_in_place(s->tmp.c_str(), s->out.c_str(), false, &error);
  unlink(s->tmp.c_str());  // renamed already, or copied, or a failure's leftover
  if (framed) return error;
  if (!s->record.empty()) {
    error = s->record.substr(1);
  } else if (s->timed_out) {
    error = "time limit of " + std::to_string(o.time_limit) + " s exceeded";
  } else if (WIFSIGNALED(st) && is_stop_signal(WTERMSIG(st))) {
    *stopped_by = WTERMSIG(st);
  } else if (WIFSIGNALED(st)) {
    error = "the worker was killed by signal " + std::to_string(WTERMSIG(st)) + " (" +
            strsignal(WTERMSIG(st)) + ")";
  } else {
    error = "the worker exited with status " + std::to_string(WEXITSTATUS(st));
  }
  if (error.empty() && !*stopped_by) error = "the worker failed";
  return error;
}

void run_pool(const options &o, input_list *list, tally *tp) {
  tally &t = *tp;
  const size_t n = list->jobs.size();
  long waiting = 0;
  for (const job &j : list->jobs) waiting += j.state == JOB_WAITING;
  const long jobs = std::min<long>(o.jobs ? o.jobs : default_jobs(), std::max<long>(waiting, 1));
  if (o.verbosity > 1) report_note("%ld file%s to frame, %ld at a time", waiting, waiting == 1 ? "" : "s", jobs);
  std::vector<slot> slots(static_cast<size_t>(jobs));
  std::vector<pollfd> fds(static_cast<size_t>(jobs));
  std::vector<int> free_slots;
  for (long k = jobs - 1; k >= 0; --k) free_slots.push_back(int(k));
  // The planning's freed memory goes back to the system: a worker that
  // reused it would copy each page it writes (they are shared with the
  // parent), where fresh pages cost nothing to copy.
  malloc_trim(0);
  run_clock clock;
  clock.start();
  size_t next = 0;
  long running = 0, done = long(n) - waiting, retries = 0;
  bool halted = false;
  report_progress(done, true);
  while (!signals_stop() && (running > 0 || (next < n && !halted))) {
    bool retry_later = false;
    while (running < jobs && next < n && !halted) {
      if (list->jobs[next].state != JOB_WAITING) {
        ++next;
        continue;
      }
      slot *s = &slots[size_t(free_slots.back())];
      std::string error;
      const start_result r = start(o, list, uint32_t(next), s, &error);
      if (r == RETRY) {
        retry_later = true;
        break;
      }
      retries = 0;
      if (r == STARTED) {
        s->started = clock.now();
        free_slots.pop_back();
        ++running;
      } else {
        list->jobs[next].state = JOB_DONE;
        ++t.failed;
        ++done;
        report_failure(list->name(list->jobs[next]), error.c_str());
        log_line(list->name(list->jobs[next]), "", "failed", 0, 0, error.c_str());
        halted = o.halt;
      }
      ++next;
    }
    if (retry_later && running == 0 && ++retries > 200) {  // 10 s with nothing running
      const job &j = list->jobs[next];
      const std::string error = std::string("cannot start a worker: ") + strerror(errno);
      list->jobs[next++].state = JOB_DONE;
      ++t.failed;
      ++done;
      report_failure(list->name(j), error.c_str());
      log_line(list->name(j), "", "failed", 0, 0, error.c_str());
      retries = 0;
    }
    if (!running && !retry_later) continue;  // nothing to wait for
    int nfds = 0;
    std::vector<int> busy;
    for (long k = 0; k < jobs; ++k)
      if (slots[size_t(k)].pid) {
        fds[size_t(nfds)] = {slots[size_t(k)].fd, POLLIN, 0};
        busy.push_back(int(k));
        ++nfds;
      }
    const bool ticking = o.time_limit || retry_later || o.progress || o.verbosity > 0;
    const timespec tick = {0, retry_later && !running ? 50000000L : 200000000L};
    const int ready = ppoll(fds.data(), nfds_t(nfds), ticking ? &tick : nullptr,
                            static_cast<const sigset_t *>(signals_wait_mask()));
    if (ready < 0 && errno != EINTR) {
      report_note("poll: %s", strerror(errno));
      signals_set_stop(SIGTERM);
      break;
    }
    if (signals_take_resize()) report_resize();
    const double now = clock.now();
    for (int k = 0; k < nfds; ++k) {
      slot *s = &slots[size_t(busy[size_t(k)])];
      if (o.time_limit && !s->timed_out && now - s->started > double(o.time_limit)) {
        s->timed_out = true;
        kill(s->pid, SIGKILL);
      }
      if (ready <= 0 || !fds[size_t(k)].revents) continue;
      long peak = 0;
      int stopped_by = 0;
      const std::string error = finish(o, s, &peak, &stopped_by);
      job &j = list->jobs[s->index];
      s->pid = 0;
      free_slots.push_back(busy[size_t(k)]);
      --running;
      if (stopped_by) {
        j.state = JOB_WAITING;
        signals_set_stop(stopped_by);
        continue;
      }
      j.state = JOB_DONE;
      ++done;
      const char *in = list->name(j);
      if (error.empty()) {
        ++t.framed;
        report_framed(in, s->out);
        log_line(in, s->out.c_str(), "framed", now - s->started, peak, "");
      } else {
        ++t.failed;
        report_failure(in, error.c_str());
        log_line(in, "", "failed", now - s->started, peak, error.c_str());
        halted |= o.halt;
      }
    }
    report_progress(done, false);
  }
  // Stopped: every running worker is killed; one that finished its file just
  // before has its output in place and its record in the pipe.
  const int stopped = signals_stop();
  for (slot &s : slots)
    if (s.pid) kill(s.pid, SIGKILL);
  for (slot &s : slots) {
    if (!s.pid) continue;
    long peak = 0;
    int stopped_by = 0;
    const std::string error = finish(o, &s, &peak, &stopped_by);
    job &j = list->jobs[s.index];
    if (!s.record.empty() && s.record[0] == '1') {
      j.state = JOB_DONE;
      ++(error.empty() ? t.framed : t.failed);
      if (!error.empty()) report_failure(list->name(j), error.c_str());
      log_line(list->name(j), error.empty() ? s.out.c_str() : "", error.empty() ? "framed" : "failed", 0, peak,
               error.c_str());
    } else {
      j.state = JOB_WAITING;
    }
    s.pid = 0;
  }
  for (const job &j : list->jobs)
    if (j.state == JOB_WAITING) {
      ++t.not_done;
      log_line(list->name(j), "", "not done", 0, 0, "");
    }
  t.stopped_by = stopped;
  t.halted = halted;
}
