/* rimora-frame: a command-line front end over the rimora library.

   One file:    rimora-frame [-f FMT] [--auto-orient] EFFECT IN OUT NUMBERS...
   Many files:  rimora-frame [OPTIONS] EFFECT NUMBERS... FILE...

   This file holds the two forms' outlines: the one-file form (standard
   streams for '-') and the many-file form's order of work (check the
   numbers once, gather the inputs, plan the outputs, report what is refused
   before any work, run the pool, summarise).  The parts: options.cpp,
   inputs.cpp, naming.cpp, pool.cpp, worker.cpp, signals.cpp, report.cpp and
   orient.cpp. */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "frame.h"
#include "rimora.h"

// A private file in $TMPDIR ending in `suffix`, or a message and exit 1.
static std::string private_file(const char *suffix) {
  const char *dir = getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/rimora-frame-XXXXXX" + suffix;
  const int fd = mkstemps(&path[0], int(strlen(suffix)));
  if (fd < 0) {
    fprintf(stderr, "rimora-frame: cannot make a temporary file: %s\n", strerror(errno));
    exit(EXIT_SOME_FAILED);
  }
  close(fd);
  return path;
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

// The numbers are checked once, by the library itself, before any file:
// with a bad number it refuses without opening the (empty) path.
static void check_numbers(const options &o) {
  if (!run_effect(o.fx, o.v, "", "") && strncmp(rimora_last_error(), "cannot decode", 13))
    usage_error("%s", rimora_last_error());
}

static int frame_one(const options &o) {
  check_numbers(o);
  const char *in = o.files[0], *out = o.files[1];
  const bool from_stdin = !strcmp(in, "-"), to_stdout = !strcmp(out, "-");
  if (!o.format.empty() && !to_stdout)
    usage_error("-f is the format written to '-'; a named output's extension gives its own");
  std::string in_tmp, out_tmp;
  if (from_stdin) {  // read once, into a file the decoder (and --auto-orient) can read
    in_tmp = private_file("");
    const int fd = open(in_tmp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const bool ok = fd >= 0 && copy_fd(0, fd);
    if (fd >= 0) close(fd);
    if (!ok) {
      fprintf(stderr, "rimora-frame: cannot read standard input: %s\n", strerror(errno));
      unlink(in_tmp.c_str());
      return EXIT_SOME_FAILED;
    }
  }
  if (to_stdout) out_tmp = private_file(("." + (o.format.empty() ? std::string("png") : o.format)).c_str());
  std::string why;
  int ok = frame_file(o, from_stdin ? in_tmp.c_str() : in, to_stdout ? out_tmp.c_str() : out, &why);
  std::string msg = ok ? "" : why.empty() ? rimora_last_error() : why;
  if (ok && to_stdout) {
    const int fd = open(out_tmp.c_str(), O_RDONLY | O_CLOEXEC);
    ok = fd >= 0 && copy_fd(fd, 1);
    if (!ok) msg = std::string("cannot write to standard output: ") + strerror(errno);
    if (fd >= 0) close(fd);
  }
  if (!in_tmp.empty()) unlink(in_tmp.c_str());
  if (!out_tmp.empty()) unlink(out_tmp.c_str());
  if (ok) return EXIT_ALL_FRAMED;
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
    case WHY_DIR_REFUSED: return "its output folder takes no new file";
    default: return "";
  }
}

static int frame_many(options &o) {
  check_numbers(o);
  input_list list;
  gather_inputs(o, &list);
  if (list.jobs.empty()) usage_error("no input files");
  plan_outputs(o, &list);
  long total = 0;
  for (const job &j : list.jobs) total += j.why != WHY_DUPLICATE;
  if (o.dry_run) {
    long refused = 0;
    for (const job &j : list.jobs) {
      const std::string msg = planned_message(o, list, j);
      if (!msg.empty()) {
        ++refused;
        fprintf(stderr, "rimora-frame: %s: %s\n", shown(list.name(j)).c_str(), msg.c_str());
      } else if (j.state == JOB_WAITING) {
        printf("%s -> %s\n", shown(list.name(j)).c_str(), shown(output_path(o, list, j).c_str()).c_str());
      } else if (j.why == WHY_SKIPPED) {
        printf("%s -> %s (skipped: newer than the input)\n", shown(list.name(j)).c_str(),
               shown(output_path(o, list, j).c_str()).c_str());
      }
    }
    fflush(stdout);
    if (o.verbosity) fprintf(stderr, "rimora-frame: dry run: %ld to frame, %ld refused\n", total - refused, refused);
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
  if (o.halt && t.failed) t.halted = true;
  else run_pool(o, &list, &t);
  report_summary(t);
  report_end();
  if (t.stopped_by) die_of(t.stopped_by);
  return t.failed ? EXIT_SOME_FAILED : EXIT_ALL_FRAMED;
}

int main(int argc, char **argv) {
  try {
    options o;
    parse_options(argc, argv, &o);
    return o.many ? frame_many(o) : frame_one(o);
  } catch (const std::bad_alloc &) {
    out_of_memory();
  }
}
