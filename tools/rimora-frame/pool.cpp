// The worker pool: at most -j long-lived workers, each forked once and fed
// files over a pipe of its own, one running and one queued (one only with
// --halt, so nothing starts after a failure).  The library's message
// buffer is one per process, so the work is spread over processes, never
// threads, and a worker that dies takes only its own files with it.  The
// parent makes every temporary (beside the output, or in $TMPDIR for an
// output replaced in place) and renames each framed one into place, so it
// knows every name it must remove and counts as framed exactly what is in
// place.  It knows which files each worker holds: a worker over the time
// limit is killed, its running file fails and its queued one goes to
// another; a file that ran out of memory is tried once more in a fresh
// worker; a worker whose address space nears the limit is replaced.  The
// time limit counts the run's time less the time it was stopped.  The
// parent keeps a small record per file and one slot per worker, so a file
// costs the same at any count.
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
#include <deque>

#include "frame.h"
#include "save.h"

namespace {
struct held {  // a file handed to a worker
  uint32_t index = 0;
  bool in_place = false;
  std::string out, tmp;
};

struct slot {
  pid_t pid = 0;
  int to = -1, from = -1;  // requests, answers
  held files[2];           // [0] running, [1] queued
  int count = 0;
  bool fresh = true;       // no file sent yet
  bool timed_out = false;  // killed for the time limit
  bool retired = false;    // killed to be replaced: its files go elsewhere
  double started = 0;      // files[0]'s start on the run's clock
  std::string answers;     // read, not yet whole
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

bool transient(int err) { return err == EMFILE || err == ENFILE || err == EAGAIN || err == ENOMEM; }

struct pool {
  pool(const options &opts, input_list *l, tally *tp) : o(opts), list(l), t(*tp) {}
  const options &o;
  input_list *list;
  tally &t;
  std::vector<slot> slots;
  std::deque<uint32_t> again;       // files to send again, to any worker
  std::deque<uint32_t> fresh_only;  // files that ran out of memory: to a fresh worker
  size_t next = 0;
  long done = 0, live = 0, limit = 0;
  int depth = 2;
  bool halted = false;
  run_clock clock;

  bool more_for(const slot &s) const {
    return !halted && (next < list->jobs.size() || !again.empty() || (s.fresh && !fresh_only.empty()));
  }
  bool more() const { return !halted && (next < list->jobs.size() || !again.empty() || !fresh_only.empty()); }

  // The next file for the worker in s, or false.
  bool take(const slot &s, uint32_t *index) {
    if (s.fresh && !fresh_only.empty()) {
      *index = fresh_only.front();
      fresh_only.pop_front();
      return true;
    }
    if (!again.empty()) {
      *index = again.front();
      again.pop_front();
      return true;
    }
    while (next < list->jobs.size() && list->jobs[next].state != JOB_WAITING) ++next;
    if (next >= list->jobs.size()) return false;
    *index = uint32_t(next++);
    return true;
  }

  void fail(uint32_t index, const std::string &error, double seconds, long peak) {
    job &j = list->jobs[index];
    j.state = JOB_DONE;
    ++t.failed;
    ++done;
    report_failure(list->name(j), error.c_str());
    log_line(list->name(j), "", "failed", seconds, peak, error.c_str());
    halted |= o.halt;
  }

  // Forks a worker into s with its two pipes.
  start_result start_worker(slot *s, std::string *error) {
    int req[2] = {-1, -1}, ans[2] = {-1, -1};
    int err = 0;
    pid_t pid = -1;
    if (pipe2(req, O_CLOEXEC) != 0 || pipe2(ans, O_CLOEXEC) != 0) {
      err = errno;
    } else {
      fflush(nullptr);
      const pid_t parent = getpid();
      pid = fork();
      if (pid == 0) worker_main(o, req[0], ans[1], parent);
      if (pid < 0) err = errno;
    }
    for (int fd : {req[0], ans[1]})
      if (fd >= 0) close(fd);
    if (pid < 0) {
      for (int fd : {req[1], ans[0]})
        if (fd >= 0) close(fd);
      if (transient(err)) return RETRY;
      *error = std::string("cannot start a worker: ") + strerror(err);
      return FAILED;
    }
    *s = slot();
    s->pid = pid;
    s->to = req[1];
    s->from = ans[0];
    ++live;
    return STARTED;
  }

  // Makes the file's temporary and sends it to the worker in s.
  start_result send(slot *s, uint32_t index, std::string *error) {
    job &j = list->jobs[index];
    held h;
    h.index = index;
    h.in_place = j.in_place;
    h.out = output_path(o, *list, j);
    h.tmp = new_temporary(h.out, index, h.in_place);
    if (h.tmp.empty()) {
      const int err = errno;
      if (transient(err)) return RETRY;
      *error = std::string("cannot make a file ") + (h.in_place ? "in $TMPDIR for '" : "beside '") + h.out +
               "': " + strerror(err);
      return FAILED;
    }
    const char *in = list->name(j);
    std::string names = std::string(in) + '\0' + h.tmp + '\0' + h.out + '\0';
    const request_head head = {uint32_t(names.size()), index, h.in_place};
    names.insert(0, reinterpret_cast<const char *>(&head), sizeof head);
    for (size_t off = 0; off < names.size();) {  // a dead worker's EPIPE is met at its end
      const ssize_t w = write(s->to, names.data() + off, names.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += size_t(w);
    }
    j.state = JOB_RUNNING;
    if (s->count == 0) s->started = clock.now();
    s->files[s->count++] = h;
    s->fresh = false;
    return STARTED;
  }

  // The answer for s's running file.
  void answered(slot *s, const answer_head &a, const std::string &msg) {
    if (s->count == 0 || s->files[0].index != a.index) return;  // not ours: ignored
    const held h = s->files[0];
    s->files[0] = s->files[1];
    s->count--;
    const double now = clock.now(), seconds = now - s->started;
    s->started = now;
    job &j = list->jobs[h.index];
    std::string error = a.ok ? "" : msg;
    const bool renamed = a.ok && !h.in_place && put_in_place(h.tmp.c_str(), h.out.c_str(), false, &error);
    if (!renamed) unlink(h.tmp.c_str());  // copied, or a failure's leftover
    const long limit_kb = o.memory_limit << 10;
    if (!a.ok && a.out_of_memory && !j.retried) {
      j.retried = 1;  // once more, alone in a fresh worker
      j.state = JOB_WAITING;
      if (o.verbosity > 1) report_note("%s: out of memory; tried once more in a fresh worker", shown(list->name(j)).c_str());
      fresh_only.push_back(h.index);
      if (!s->retired) retire(s);
    } else if (error.empty()) {
      j.state = JOB_DONE;
      ++t.framed;
      ++done;
      report_framed(list->name(j), h.out);
      log_line(list->name(j), h.out.c_str(), "framed", seconds, long(a.peak_kb), "");
    } else {
      fail(h.index, error, seconds, long(a.peak_kb));
    }
    if (o.memory_limit && !s->retired && a.vm_peak_kb >= limit_kb - limit_kb / 10) retire(s);
  }

  // Kills the worker in s to replace it; what it held goes to another.
  void retire(slot *s) {
    s->retired = true;
    kill(s->pid, SIGKILL);
  }

  // Reads what the worker in s has written; false at its end.
  bool read_answers(slot *s) {
    char buf[8192];
    const ssize_t got = read(s->from, buf, sizeof buf);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) return false;
    s->answers.append(buf, size_t(got));
    while (s->answers.size() >= sizeof(answer_head)) {
      answer_head a;
      memcpy(&a, s->answers.data(), sizeof a);
      if (s->answers.size() < sizeof a + a.len) break;
      const std::string msg = s->answers.substr(sizeof a, a.len);
      s->answers.erase(0, sizeof a + a.len);
      answered(s, a, msg);
    }
    return true;
  }

  // The worker in s has ended (or was killed): its last answers are taken,
  // it is reaped, and the files it still held fail (the running one, when
  // the worker died of its own), go to another worker, or, once the run is
  // stopped, are not done.
  void ended(slot *s) {
    while (read_answers(s)) {
    }
    close(s->from);
    if (s->to >= 0) close(s->to);
    int st = 0;
    struct rusage ru = {};
    while (wait4(s->pid, &st, 0, &ru) < 0 && errno == EINTR) {
    }
    --live;
    for (int k = 0; k < s->count; ++k) {
      const held &h = s->files[k];
      unlink(h.tmp.c_str());
      remove_saves_of(h.tmp.c_str(), long(s->pid));  // a save cut short by the worker's end
      list->jobs[h.index].state = JOB_WAITING;
      if (k == 0 && !s->retired && !signals_stop()) {
        std::string error;
        if (s->timed_out) error = "time limit of " + std::to_string(o.time_limit) + " s exceeded";
        else if (WIFSIGNALED(st) && is_stop_signal(WTERMSIG(st))) signals_set_stop(WTERMSIG(st));
        else if (WIFSIGNALED(st))
          error = "the worker was killed by signal " + std::to_string(WTERMSIG(st)) + " (" +
                  strsignal(WTERMSIG(st)) + ")";
        else error = "the worker exited with status " + std::to_string(WEXITSTATUS(st));
        if (!error.empty()) {
          fail(h.index, error, clock.now() - s->started, long(ru.ru_maxrss));
          continue;
        }
      }
      if (!signals_stop()) again.push_back(h.index);
    }
    s->pid = 0;
    s->count = 0;
  }

  void fill(bool *retry_later);
  void run();
};

// Starts the workers there is work for and hands each its files.
void pool::fill(bool *retry_later) {
  for (slot &s : slots) {
    if (signals_stop()) return;
    if (!s.pid) {
      if (!more() || live >= limit) continue;
      std::string error;
      const start_result r = start_worker(&s, &error);
      if (r == RETRY) {
        // Out of descriptors or processes: go on with the workers there are,
        // one fewer, to leave room for the temporaries.
        if (live > 0) limit = std::max<long>(1, live - 1);
        *retry_later = true;
        return;
      }
      if (r == FAILED) {
        uint32_t index;
        if (take(s, &index)) fail(index, error, 0, 0);
        continue;
      }
    }
    if (s.retired || s.to < 0) continue;
    while (s.count < depth && more_for(s)) {
      uint32_t index;
      if (!take(s, &index)) break;
      std::string error;
      const start_result r = send(&s, index, &error);
      if (r == RETRY) {
        again.push_front(index);
        *retry_later = true;
        return;
      }
      if (r == FAILED) fail(index, error, 0, 0);
    }
    // Idle with nothing left for it, or one too many: it ends.
    if (s.count == 0 && (!more_for(s) || live > limit)) {
      close(s.to);
      s.to = -1;
    }
  }
}

void pool::run() {
  std::vector<pollfd> fds(slots.size());
  std::vector<size_t> busy;
  long retries = 0;
  report_progress(done, true);
  for (;;) {
    bool retry_later = false;
    fill(&retry_later);
    if (signals_stop() || (live == 0 && !more())) break;
    if (retry_later && live == 0 && ++retries > 200) {  // 10 s with nothing running
      uint32_t index;
      if (take(slots[0], &index)) fail(index, std::string("cannot start a worker: ") + strerror(errno), 0, 0);
      retries = 0;
      continue;
    }
    busy.clear();
    for (size_t k = 0; k < slots.size(); ++k)
      if (slots[k].pid) {
        fds[busy.size()] = {slots[k].from, POLLIN, 0};
        busy.push_back(k);
      }
    const bool ticking = o.time_limit || retry_later || o.progress || o.verbosity > 0;
    const timespec tick = {0, retry_later && !live ? 50000000L : 200000000L};
    const int ready = ppoll(fds.data(), nfds_t(busy.size()), ticking ? &tick : nullptr,
                            static_cast<const sigset_t *>(signals_wait_mask()));
    if (ready < 0 && errno != EINTR) {
      report_note("poll: %s", strerror(errno));
      signals_set_stop(SIGTERM);
      break;
    }
    if (signals_take_resize()) report_resize();
    const double now = clock.now();
    for (size_t k = 0; k < busy.size(); ++k) {
      slot *s = &slots[busy[k]];
      if (o.time_limit && s->count && !s->timed_out && now - s->started > double(o.time_limit)) {
        s->timed_out = true;
        kill(s->pid, SIGKILL);
      }
      if (ready > 0 && fds[k].revents && !read_answers(s)) ended(s);
    }
    report_progress(done, false);
  }
  // Stopped: every worker is killed; the answers already sent still count.
  for (slot &s : slots)
    if (s.pid) kill(s.pid, SIGKILL);
  for (slot &s : slots)
    if (s.pid) ended(&s);
  t.halted = halted;
}
}  // namespace

void run_pool(const options &o, input_list *list, tally *t) {
  long waiting = 0;
  for (const job &j : list->jobs) waiting += j.state == JOB_WAITING;
  const long jobs = std::min<long>(o.jobs ? o.jobs : default_jobs(), std::max<long>(waiting, 1));
  if (o.verbosity > 1) report_note("%ld file%s to frame, %ld at a time", waiting, waiting == 1 ? "" : "s", jobs);
  pool p(o, list, t);
  p.slots.resize(size_t(jobs));
  p.limit = jobs;
  p.depth = o.halt ? 1 : 2;
  p.done = long(list->jobs.size()) - waiting;
  // The planning's freed memory goes back to the system: a worker that
  // reused it would copy each page it writes (they are shared with the
  // parent), where fresh pages cost nothing to copy.
  malloc_trim(0);
  p.clock.start();
  p.run();
  for (const job &j : list->jobs)
    if (j.state == JOB_WAITING || j.state == JOB_RUNNING) {
      ++t->not_done;
      log_line(list->name(j), "", "not done", 0, 0, "");
    }
  t->stopped_by = signals_stop();
}
