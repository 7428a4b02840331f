/* rimora-frame: a command-line front end over the rimora library.

   One file:    rimora-frame [-f FMT] [--auto-orient] [--overwrite] EFFECT IN OUT NUMBERS...
   Many files:  rimora-frame [OPTIONS] EFFECT NUMBERS... FILE...

   This file holds the two forms' outlines: the one-file form (standard
   streams for '-') and the many-file form's order of work (check the
   numbers once, gather the inputs, plan the outputs, report what is refused
   before any work, run the pool, summarise).  The parts: options.cpp,
   inputs.cpp, naming.cpp, pool.cpp, worker.cpp, signals.cpp, report.cpp and
   orient.cpp. */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "frame.h"
#include "save.h"
#include "rimora.h"

// A new temporary for out (see new_temporary), removed if a stop signal or
// SIGPIPE ends the process; made and registered with those blocked.
static std::string temporary_for(const std::string &out, uint32_t index, bool elsewhere) {
  sigset_t stops, old;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&stops, sig);
  sigprocmask(SIG_BLOCK, &stops, &old);
  const std::string t = new_temporary(out, index, elsewhere);
  const int err = errno;
  if (!t.empty()) signals_remove_on_stop(t);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return t;
}

static bool copy_fd(int from, int to) {
  char buf[65536];
  for (;;) {
    ssize_t got = read(from, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    for (ssize_t off = 0; off < got;) {
      const ssize_t w = write(to, buf + off, size_t(got - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      off += w;
    }
  }
}

// The numbers are checked once, by the library's own check step, before
// any file.
static void check_numbers(const options &o) {
  const step_result checked = check_effect(effect_with(*o.fx, o.v));
  if (!checked.ok()) usage_error("%s", checked.message);
}

// The one-file form: frames into a temporary (beside OUT, or in $TMPDIR for
// '-' and for an OUT whose folder takes no new file) and puts it in place as
// the many-file form does, so OUT is never left cut short.
static int frame_one(const options &o) {
  check_numbers(o);
  const char *in = o.files[0], *out = o.files[1];
  const bool from_stdin = !strcmp(in, "-"), to_stdout = !strcmp(out, "-");
  if (!o.format.empty() && !to_stdout)
    usage_error("-f is the format written to '-'; a named output's extension gives its own");
  std::string in_tmp, tmp, msg;
  bool in_place = false;
  if (!to_stdout) {
    struct stat a, b;
    if (!from_stdin && !o.overwrite && stat(in, &a) == 0 && stat(out, &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
      fprintf(stderr, "rimora-frame: output '%s' would replace the input (--overwrite allows it)\n",
              shown(out).c_str());
      return EXIT_SOME_FAILED;
    }
    tmp = temporary_for(out, 0, false);
    const int err = errno;
    if (tmp.empty() && access(out, W_OK) == 0 && stat(out, &b) == 0 && S_ISREG(b.st_mode)) {
      in_place = true;  // a file the user may write in a folder they may not
      tmp = temporary_for(out, 0, true);
    }
    if (tmp.empty()) msg = std::string("cannot make a file beside '") + out + "': " + strerror(err);
  } else {
    tmp = temporary_for(std::string("-.") + (o.format.empty() ? "png" : o.format), 0, true);
    if (tmp.empty()) msg = std::string("cannot make a temporary file: ") + strerror(errno);
  }
  if (msg.empty() && from_stdin) {  // read once, into a file the decoder (and --auto-orient) can read
    in_tmp = temporary_for("-", 1, true);
    const int fd = in_tmp.empty() ? -1 : open(in_tmp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0 || !copy_fd(0, fd)) msg = std::string("cannot read standard input: ") + strerror(errno);
    if (fd >= 0) close(fd);
  }
  std::string why;
  if (msg.empty() && !frame_file(o, from_stdin ? in_tmp.c_str() : in, tmp.c_str(), &why))
    msg = why.empty() ? rimora_last_error() : why;
  if (msg.empty() && to_stdout) {
    const int fd = open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !copy_fd(fd, 1)) msg = std::string("cannot write to standard output: ") + strerror(errno);
    if (fd >= 0) close(fd);
  } else if (msg.empty() && !put_in_place(tmp.c_str(), out, in_place, &why)) {
    msg = why;
  }
  if (!in_tmp.empty()) unlink(in_tmp.c_str());
  if (!tmp.empty()) unlink(tmp.c_str());
  if (msg.empty()) return EXIT_ALL_FRAMED;
  if (!to_stdout) msg = replace_all(msg, tmp, out);
  fprintf(stderr, "rimora-frame: %s\n", msg.c_str());
  return EXIT_SOME_FAILED;
}

// The line for a file refused before any work; "" when it is not a failure.
static std::string planned_message(const options &o, const input_list &list, const job &j) {
  static const char *const kinds[16] = {nullptr, "a FIFO", "a device", nullptr, "a folder; -r walks folders",
                                        nullptr, "a device", nullptr, nullptr, nullptr, "a link",
                                        nullptr, "a socket"};
  switch (j.why) {
    case WHY_NOT_REGULAR: {
      const char *k = kinds[j.mode_kind & 15];
      return std::string("not a regular file (") + (k ? k : "not a file") + ")";
    }
    case WHY_COLLISION:
      return "output '" + output_path(o, list, j) + "' would also be written for '" +
             shown(list.name(list.jobs[j.other])) + "'";
    case WHY_REPLACES:
      return "output '" + output_path(o, list, j) + "' would replace the input (--overwrite allows it)";
    case WHY_OUTPUT_IS_INPUT: return "output '" + output_path(o, list, j) + "' is also an input of this run";
    case WHY_UNREADABLE_DIR: return std::string("cannot read the folder: ") + strerror(j.err);
    case WHY_DIR_REFUSED: return "its output folder takes no new file";
    default: return "";
  }
}

static int frame_many(options &o) {
  check_numbers(o);
  input_list list;
  gather_inputs(o, &list);
  // An empty list or folder is no error (as xargs -r takes it): 0 framed.
  plan_outputs(o, &list);
  long total = 0;
  for (const job &j : list.jobs) total += j.why != WHY_DUPLICATE;
  if (o.dry_run) {
    long refused = 0, skipped = 0;
    for (const job &j : list.jobs) {
      const std::string msg = planned_message(o, list, j);
      if (!msg.empty()) {
        ++refused;
        fprintf(stderr, "rimora-frame: %s: %s\n", shown(list.name(j)).c_str(), msg.c_str());
      } else if (j.state == JOB_WAITING) {
        printf("%s -> %s\n", shown(list.name(j)).c_str(), shown(output_path(o, list, j).c_str()).c_str());
      } else if (j.why == WHY_SKIPPED) {
        ++skipped;
        printf("%s -> %s (skipped: newer than the input)\n", shown(list.name(j)).c_str(),
               shown(output_path(o, list, j).c_str()).c_str());
      }
    }
    fflush(stdout);
    if (o.verbosity)
      fprintf(stderr, "rimora-frame: dry run: %ld to frame, %ld skipped, %ld refused\n", total - refused - skipped,
              skipped, refused);
    return refused ? EXIT_SOME_FAILED : EXIT_ALL_FRAMED;
  }
  signals_install();
  report_start(o, total);
  tally t;
  for (const job &j : list.jobs) {
    const char *in = list.name(j);
    if (j.why == WHY_SKIPPED) {
      ++t.skipped;
      const std::string out = output_path(o, list, j);
      if (o.verbosity > 1) report_note("%s: skipped: '%s' is newer", shown(in).c_str(), shown(out.c_str()).c_str());
      log_line(in, out.c_str(), "skipped", 0, 0, "");
    } else if (j.why == WHY_DUPLICATE) {
      if (o.verbosity > 1) report_note("%s: the same file as '%s', framed once", shown(in).c_str(),
                                       shown(list.name(list.jobs[j.other])).c_str());
    } else if (j.why != WHY_NONE) {
      ++t.failed;
      const std::string msg = planned_message(o, list, j);
      if (j.why != WHY_DIR_REFUSED) report_failure(in, msg.c_str());  // that folder was named once
      log_line(in, "", "failed", 0, 0, msg.c_str());
    }
  }
  if (o.halt && t.failed) {  // refused before any work: nothing is started
    t.halted = true;
    for (job &j : list.jobs)
      if (j.state == JOB_WAITING) {
        ++t.not_done;
        log_line(list.name(j), "", "not done", 0, 0, "");
      }
  } else {
    run_pool(o, &list, &t);
  }
  report_summary(t);
  const bool logged = report_end();
  if (t.stopped_by) die_of(t.stopped_by);
  return t.failed || !logged ? EXIT_SOME_FAILED : EXIT_ALL_FRAMED;
}

int main(int argc, char **argv) {
  // Every output is written to a temporary of the front end's own, renamed
  // into place by it: the library writes that temporary in place.
  save_in_place_on_this_thread(true);  // the workers, forked from here, keep it
  try {
    options o;
    parse_options(argc, argv, &o);
    return o.many ? frame_many(o) : frame_one(o);
  } catch (const std::bad_alloc &) {
    out_of_memory();
  }
}
