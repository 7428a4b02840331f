/* rimora-frame: a command-line front end over the rimora library.

   One file:    rimora-frame EFFECT IN OUT ARGS...
   Many files:  rimora-frame [OPTIONS] EFFECT ARGS... FILE...

   The one-file form calls the library once and exits 0 on success, 1 on any
   failure (with the library's message).

   The many-file form (chosen by any option, or "--", before EFFECT) frames
   every FILE with the same effect and arguments.  Each file is framed in a
   worker process of its own, forked fresh, at most -j at a time: the
   library's message buffer is one per process, so the work is spread over
   processes, never threads.  A fresh process per file also makes the time
   and memory limits apply to that file alone (alarm() and RLIMIT_AS), and a
   worker that dies takes nothing else with it.

   A worker writes to a temporary file in the output directory, made by the
   parent before the fork (so the parent knows every name it must clean up),
   and renames it over the output only when the library has succeeded.  A
   failed, killed or interrupted worker's temporary file is removed by the
   parent, so an output is either complete or absent.  Each worker sends one
   record back over a pipe: a status byte and, on failure, the message. */
#define _GNU_SOURCE
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "rimora.h"

static const char usage[] =
    "usage: rimora-frame EFFECT IN OUT ARGS...\n"
    "       rimora-frame [OPTIONS] EFFECT ARGS... FILE...\n"
    "  solid   IN OUT WIDTH R G B                   opaque border on every side\n"
    "  padding IN OUT PADDING R G B                 the same, as padding\n"
    "  sides   IN OUT TOP RIGHT BOTTOM LEFT R G B   border of four widths\n"
    "  rounded IN OUT RADIUS                        transparent rounded corners\n"
    "  shadow  IN OUT DX DY BLUR R G B              blurred drop shadow\n"
    "The output format follows OUT's extension: .jpg/.jpeg JPEG, .bmp BMP,\n"
    "anything else PNG.  Colours are 0..255.\n"
    "  -h, --help     this text\n"
    "  --version      the library version\n"
    "\n"
    "Many files: any option (or --) before EFFECT frames every FILE with the\n"
    "same effect and ARGS, e.g.\n"
    "  rimora-frame -j 8 -o out/ -f png shadow 12 12 20 0 0 0 photos/*.jpg\n"
    "Each output is named after its input, with the input's extension replaced\n"
    "by the format's.  Options:\n"
    "  -o, --output-dir DIR     write the outputs into DIR (made if missing);\n"
    "                           by default each beside its input\n"
    "  -f, --format FMT         png, jpg, jpeg or bmp; by default the input's own\n"
    "                           extension when it is one of these, else png\n"
    "  -j, --jobs N             frame N files at a time, each in a worker\n"
    "                           process of its own (default: one per core)\n"
    "      --overwrite          allow an output to replace its own input\n"
    "                           (refused otherwise)\n"
    "  -t, --time-limit S       a file whose worker runs longer than S seconds\n"
    "                           fails (0, the default: no limit)\n"
    "  -m, --memory-limit MB    a worker's address space is limited to MB\n"
    "                           megabytes; a file that needs more fails\n"
    "                           (0, the default: no limit)\n"
    "Inputs that would write the same output (a.png and a.jpg as png) all fail\n"
    "and the rest are framed.  Every failure is reported with its file and the\n"
    "reason; the run goes on.  On a terminal, stderr shows a progress bar.\n"
    "The run ends with a summary on stderr and exits 1 if any file failed.\n"
    "On SIGINT, SIGTERM or SIGHUP the workers are stopped and no partial\n"
    "output is left behind.\n";

struct effect {
  const char *name;
  int numbers; /* numeric arguments after IN and OUT */
};

static const struct effect effects[] = {
    {"solid", 4}, {"padding", 4}, {"sides", 7}, {"rounded", 1}, {"shadow", 6},
};

static const struct effect *find_effect(const char *name) {
  for (size_t i = 0; i < sizeof effects / sizeof effects[0]; ++i)
    if (!strcmp(name, effects[i].name)) return &effects[i];
  return NULL;
}

/* A whole decimal int, or a message and exit status 1. */
static int parse_int(const char *s, int *out) {
  char *end;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (errno || end == s || *end || v < INT_MIN || v > INT_MAX) {
    fprintf(stderr, "rimora-frame: not a whole number in int range: '%s'\n", s);
    return 0;
  }
  *out = (int)v;
  return 1;
}

static int run_effect(const struct effect *e, const int *v, const char *in, const char *out) {
  switch (e - effects) {
    case 0: return rimora_solid(in, out, v[0], v[1], v[2], v[3]);
    case 1: return rimora_padding(in, out, v[0], v[1], v[2], v[3]);
    case 2: return rimora_sides(in, out, v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
    case 3: return rimora_rounded(in, out, v[0]);
    case 4: return rimora_shadow(in, out, v[0], v[1], v[2], v[3], v[4], v[5]);
  }
  return 0;
}

/* ---- One file ----------------------------------------------------------- */

static int frame_one(int argc, char **argv) {
  const struct effect *e = argc >= 2 ? find_effect(argv[1]) : NULL;
  if (!e || argc != 4 + e->numbers) {
    if (e) fprintf(stderr, "rimora-frame: %s takes %d numbers\n", e->name, e->numbers);
    else if (argc >= 2) fprintf(stderr, "rimora-frame: unknown effect '%s'\n", argv[1]);
    fputs(usage, stderr);
    return 1;
  }
  int v[7] = {0};
  for (int i = 0; i < e->numbers; ++i)
    if (!parse_int(argv[4 + i], &v[i])) return 1;
  if (!run_effect(e, v, argv[2], argv[3])) {
    fprintf(stderr, "rimora-frame: %s\n", rimora_last_error());
    return 1;
  }
  return 0;
}

/* ---- Many files --------------------------------------------------------- */

struct options {
  long jobs;           /* workers at a time */
  const char *out_dir; /* NULL: beside each input */
  char format[8];      /* "" : the input's own extension */
  int overwrite;
  long time_limit;   /* seconds, 0 for none */
  long memory_limit; /* megabytes, 0 for none */
};

enum job_state { JOB_WAITING, JOB_RUNNING, JOB_DONE };

struct job {
  const char *in;
  char *out;   /* the output path */
  char *key;   /* the output's canonical path, to find collisions */
  char *tmp;   /* the temporary file while a worker runs, else NULL */
  char *error; /* set when the file failed */
  enum job_state state;
  pid_t pid;
  int fd;           /* the read end of the worker's pipe */
  char record[2048]; /* what the worker sent: status byte and message */
  size_t record_len;
  int stopped_by;    /* the stop signal that killed the worker, if one did */
};

/* A string made like printf's, or NULL when memory runs out. */
static char *format_string(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *s = NULL;
  if (vasprintf(&s, fmt, ap) < 0) s = NULL;
  va_end(ap);
  return s;
}

static void out_of_memory(void) {
  fputs("rimora-frame: out of memory\n", stderr);
  exit(1);
}

/* A whole decimal number in [0, max], or a message and 0. */
static int parse_count(const char *option, const char *s, long max, long *out) {
  char *end;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (errno || end == s || *end || v < 0 || v > max) {
    fprintf(stderr, "rimora-frame: %s takes a whole number from 0 to %ld, not '%s'\n",
            option, max, s);
    return 0;
  }
  *out = v;
  return 1;
}

/* mkdir -p: makes DIR and its missing parents. */
static int make_dirs(const char *dir) {
  char *path = strdup(dir);
  if (!path) out_of_memory();
  int ok = 1;
  for (char *p = path + 1; ok; ++p) {
    if (*p != '/' && *p) continue;
    const char c = *p;
    *p = '\0';
    if (mkdir(path, 0777) != 0 && errno != EEXIST) ok = 0;
    *p = c;
    if (!c) break;
  }
  struct stat st;
  if (ok && (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))) ok = 0;
  if (!ok) fprintf(stderr, "rimora-frame: cannot make directory '%s': %s\n", dir, strerror(errno));
  free(path);
  return ok;
}

/* The extension of a file name (after its last dot), or NULL. */
static const char *extension(const char *name) {
  const char *dot = strrchr(name, '.');
  return dot && dot != name ? dot + 1 : NULL;
}

static int is_format(const char *ext) {
  static const char *const formats[] = {"png", "jpg", "jpeg", "bmp"};
  for (size_t i = 0; ext && i < sizeof formats / sizeof formats[0]; ++i)
    if (!strcasecmp(ext, formats[i])) return 1;
  return 0;
}

/* Orders job indices by output key, then by place on the command line. */
static const struct job *sorted_jobs;
static int by_key(const void *a, const void *b) {
  const int i = *(const int *)a, k = *(const int *)b;
  const int c = strcmp(sorted_jobs[i].key, sorted_jobs[k].key);
  return c ? c : (i > k) - (i < k);
}

/* Names each job's output and its canonical key, and fails the jobs whose
   output would replace their own input (unless allowed) or would be written
   by another job too.  Returns the number of jobs failed here. */
static int plan_outputs(struct job *jobs, int n, const struct options *o) {
  for (int i = 0; i < n; ++i) {
    struct job *j = &jobs[i];
    const char *slash = strrchr(j->in, '/');
    const char *name = slash ? slash + 1 : j->in;
    /* The directory as the output path begins: "" for the current one. */
    char *dir = o->out_dir ? strdup(o->out_dir)
                           : strndup(j->in, slash ? (size_t)(slash - j->in) + 1 : 0);
    if (!dir) out_of_memory();
    const char *ext = extension(name);
    const char *new_ext = o->format[0] ? o->format : is_format(ext) ? ext : "png";
    const int stem = (int)(ext ? (size_t)(ext - 1 - name) : strlen(name));
    const size_t dl = strlen(dir);
    const char *sep = !dl || dir[dl - 1] == '/' ? "" : "/";
    j->out = format_string("%s%s%.*s.%s", dir, sep, stem, name, new_ext);
    char *real = realpath(dl ? dir : ".", NULL);
    j->key = format_string("%s/%.*s.%s", real ? real : dir, stem, name, new_ext);
    free(real);
    free(dir);
    if (!j->out || !j->key) out_of_memory();
    struct stat a, b;
    if (!o->overwrite && stat(j->in, &a) == 0 && stat(j->out, &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
      j->error = format_string("output '%s' would replace the input (--overwrite allows it)",
                               j->out);
  }
  /* Collisions: sort the keys, then every run of equal keys fails whole. */
  int *order = malloc(sizeof(int) * (size_t)n);
  if (!order) out_of_memory();
  for (int i = 0; i < n; ++i) order[i] = i;
  sorted_jobs = jobs;
  qsort(order, (size_t)n, sizeof *order, by_key);
  for (int i = 0; i < n;) {
    int end = i + 1;
    while (end < n && !strcmp(jobs[order[i]].key, jobs[order[end]].key)) ++end;
    for (int k = i; end - i > 1 && k < end; ++k) {
      struct job *j = &jobs[order[k]];
      const struct job *other = &jobs[order[k == i ? i + 1 : i]];
      free(j->error);
      j->error = format_string("output '%s' would also be written for '%s'", j->out, other->in);
    }
    i = end;
  }
  free(order);
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    if (!jobs[i].error) continue;
    jobs[i].state = JOB_DONE;
    ++failed;
  }
  return failed;
}

/* ---- Progress and messages ---------------------------------------------- */

static int show_progress;    /* stderr is a terminal */
static int progress_visible; /* a bar is drawn on the last line */
static struct timespec started;

static double seconds_since(const struct timespec *t) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - t->tv_sec) + (double)(now.tv_nsec - t->tv_nsec) / 1e9;
}

static void clear_progress(void) {
  if (progress_visible) fputs("\r\033[K", stderr);
  progress_visible = 0;
}

/* "  12/64 [=======>            ]  3.4 files/s  0:15 left" */
static void draw_progress(int done, int total) {
  if (!show_progress) return;
  enum { width = 30 };
  char bar[width + 1];
  const int fill = total ? (int)((long long)done * width / total) : width;
  for (int i = 0; i < width; ++i) bar[i] = i < fill ? '=' : i == fill ? '>' : ' ';
  bar[width] = '\0';
  const double elapsed = seconds_since(&started);
  const double rate = elapsed > 0 ? done / elapsed : 0;
  char left[32] = "--:--";
  if (rate > 0) {
    const long s = (long)((total - done) / rate + 0.5);
    if (s >= 3600) snprintf(left, sizeof left, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else snprintf(left, sizeof left, "%ld:%02ld", s / 60, s % 60);
  }
  fprintf(stderr, "\r%d/%d [%s] %.1f files/s, %s left\033[K", done, total, bar, rate, left);
  progress_visible = 1;
}

static void report_failure(const struct job *j) {
  clear_progress();
  fprintf(stderr, "rimora-frame: %s: %s\n", j->in, j->error);
}

/* ---- Workers ------------------------------------------------------------ */

static volatile sig_atomic_t stop_signal;
static void on_stop(int sig) { stop_signal = sig; }
static const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

/* The worker: frames one file into j->tmp, renames it to j->out, and writes
   its record ('1', or '0' and the message) to fd.  Never returns. */
static void worker(const struct job *j, const struct effect *e, const int *v,
                   const struct options *o, int fd, pid_t parent) {
  for (size_t i = 0; i < sizeof stop_signals / sizeof stop_signals[0]; ++i)
    signal(stop_signals[i], SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, NULL);
  /* A worker must not outlive a parent killed outright. */
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);

  if (o->memory_limit) {
    const rlim_t bytes = (rlim_t)o->memory_limit << 20;
    const struct rlimit limit = {bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
  }
  if (o->time_limit) alarm((unsigned)o->time_limit);
  int ok = run_effect(e, v, j->in, j->tmp);
  alarm(0);

  char record[sizeof j->record];
  if (ok && rename(j->tmp, j->out) != 0) {
    snprintf(record, sizeof record, "0cannot rename '%s' to '%s': %s", j->tmp, j->out,
             strerror(errno));
  } else if (ok) {
    strcpy(record, "1");
  } else {
    /* The library names the temporary file: name the output instead. */
    const char *msg = rimora_last_error();
    const char *at = strstr(msg, j->tmp);
    char named[1024];
    if (at)
      snprintf(named, sizeof named, "%.*s%s%s", (int)(at - msg), msg, j->out,
               at + strlen(j->tmp));
    else
      snprintf(named, sizeof named, "%s", msg);
    if (o->memory_limit && (strstr(named, "out of memory") || strstr(named, "outofmem")))
      snprintf(record, sizeof record, "0memory limit of %ld MB exceeded (%s)", o->memory_limit,
               named);
    else
      snprintf(record, sizeof record, "0%s", named);
  }
  const size_t len = strlen(record);
  ssize_t w;
  do w = write(fd, record, len);
  while (w < 0 && errno == EINTR);
  _exit(0);
}

/* Makes the job's temporary file (a new name: never an existing file) and
   forks its worker.  Returns 0 and sets j->error when it cannot. */
static int start_job(struct job *j, int index, const struct effect *e, const int *v,
                     const struct options *o) {
  const char *slash = strrchr(j->out, '/');
  const int dir_len = slash ? (int)(slash - j->out) + 1 : 0;
  const char *ext = extension(slash ? slash + 1 : j->out);
  for (int attempt = 0; !j->tmp; ++attempt) {
    /* The extension stays: the library picks the format by it. */
    j->tmp = format_string("%.*s.rimora-frame-%ld-%d-%d.%s", dir_len, j->out, (long)getpid(),
                           index, attempt, ext);
    if (!j->tmp) out_of_memory();
    const int fd = open(j->tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(fd);
      break;
    }
    const int err = errno;
    free(j->tmp);
    j->tmp = NULL;
    if (err != EEXIST || attempt >= 100) {
      j->error = format_string("cannot create a file in '%.*s': %s", dir_len ? dir_len : 1,
                               dir_len ? j->out : ".", strerror(err));
      return 0;
    }
  }
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    j->error = format_string("cannot start a worker: %s", strerror(errno));
    return 0;
  }
  fflush(NULL);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    j->error = format_string("cannot start a worker: %s", strerror(errno));
    close(p[0]);
    close(p[1]);
    return 0;
  }
  if (pid == 0) {
    close(p[0]);
    worker(j, e, v, o, p[1], parent);
  }
  close(p[1]);
  j->pid = pid;
  j->fd = p[0];
  j->state = JOB_RUNNING;
  return 1;
}

static int is_stop_signal(int sig) {
  for (size_t i = 0; i < sizeof stop_signals / sizeof stop_signals[0]; ++i)
    if (stop_signals[i] == sig) return 1;
  return 0;
}

/* After the worker's pipe closed: reaps it and reads its record.  A worker
   that a stop signal killed before it sent a record was interrupted with the
   run (Ctrl-C reaches the whole process group, and the worker may see it
   before the parent does): it is not a failure, and the run stops. */
static void finish_job(struct job *j, const struct options *o) {
  close(j->fd);
  int st = 0;
  while (waitpid(j->pid, &st, 0) < 0 && errno == EINTR) {
  }
  j->state = JOB_DONE;
  if (j->record_len == 0 && WIFSIGNALED(st) && is_stop_signal(WTERMSIG(st))) {
    j->stopped_by = WTERMSIG(st);
    unlink(j->tmp);
    free(j->tmp);
    j->tmp = NULL;
    return;
  }
  if (j->record_len > 0 && j->record[0] == '1') {
    free(j->tmp);
    j->tmp = NULL;
    return;
  }
  if (j->record_len > 0) {
    j->error = format_string("%.*s", (int)j->record_len - 1, j->record + 1);
  } else {
    char how[96];
    if (WIFSIGNALED(st))
      snprintf(how, sizeof how, "was killed by signal %d (%s)", WTERMSIG(st),
               strsignal(WTERMSIG(st)));
    else
      snprintf(how, sizeof how, "exited with status %d", WEXITSTATUS(st));
    if (o->time_limit && WIFSIGNALED(st) && WTERMSIG(st) == SIGALRM)
      j->error = format_string("time limit of %ld s exceeded", o->time_limit);
    else if (o->memory_limit)
      j->error = format_string("memory limit of %ld MB exceeded (the worker %s)",
                               o->memory_limit, how);
    else
      j->error = format_string("the worker %s", how);
  }
  if (!j->error) out_of_memory();
  unlink(j->tmp);
  free(j->tmp);
  j->tmp = NULL;
}

/* Stops every running worker and removes its temporary file; returns how
   many of them had already finished their file. */
static int stop_workers(struct job *jobs, int n) {
  for (int i = 0; i < n; ++i)
    if (jobs[i].state == JOB_RUNNING) kill(jobs[i].pid, SIGKILL);
  int framed = 0;
  for (int i = 0; i < n; ++i) {
    struct job *j = &jobs[i];
    if (j->state != JOB_RUNNING) continue;
    while (waitpid(j->pid, NULL, 0) < 0 && errno == EINTR) {
    }
    /* A worker may have finished its file just before the stop: its output
       is in place and its record waits in the pipe (the writer is gone, so
       these reads end). */
    ssize_t got;
    while (j->record_len < sizeof j->record &&
           ((got = read(j->fd, j->record + j->record_len, sizeof j->record - j->record_len)) > 0 ||
            (got < 0 && errno == EINTR)))
      if (got > 0) j->record_len += (size_t)got;
    close(j->fd);
    if (j->record_len > 0 && j->record[0] == '1') {
      j->state = JOB_DONE;
      ++framed;
    } else {
      unlink(j->tmp);
      j->state = JOB_WAITING;
    }
    free(j->tmp);
    j->tmp = NULL;
  }
  return framed;
}

static int frame_many(int argc, char **argv) {
  static const struct option long_options[] = {
      {"output-dir", required_argument, NULL, 'o'}, {"format", required_argument, NULL, 'f'},
      {"jobs", required_argument, NULL, 'j'},       {"overwrite", no_argument, NULL, 'O'},
      {"time-limit", required_argument, NULL, 't'}, {"memory-limit", required_argument, NULL, 'm'},
      {"help", no_argument, NULL, 'h'},             {"version", no_argument, NULL, 'V'},
      {NULL, 0, NULL, 0}};
  struct options o = {0, NULL, "", 0, 0, 0};
  int c;
  /* "+": options end at EFFECT, so file names that start with '-' are files. */
  while ((c = getopt_long(argc, argv, "+o:f:j:t:m:h", long_options, NULL)) != -1) {
    switch (c) {
      case 'o': o.out_dir = optarg; break;
      case 'f':
        if (!is_format(optarg)) {
          fprintf(stderr, "rimora-frame: unknown format '%s' (png, jpg, jpeg or bmp)\n", optarg);
          return 1;
        }
        for (size_t i = 0; i <= strlen(optarg); ++i) o.format[i] = (char)tolower(optarg[i]);
        break;
      case 'j':
        if (!parse_count("-j", optarg, 1024, &o.jobs)) return 1;
        if (!o.jobs) {
          fputs("rimora-frame: -j takes at least 1\n", stderr);
          return 1;
        }
        break;
      case 'O': o.overwrite = 1; break;
      case 't': if (!parse_count("--time-limit", optarg, 1000000, &o.time_limit)) return 1; break;
      case 'm': if (!parse_count("--memory-limit", optarg, 1L << 30, &o.memory_limit)) return 1; break;
      case 'h': fputs(usage, stdout); return 0;
      case 'V': printf("rimora-frame %s\n", RIMORA_VERSION); return 0;
      default: fputs("rimora-frame: see rimora-frame --help\n", stderr); return 1;
    }
  }
  const struct effect *e = optind < argc ? find_effect(argv[optind]) : NULL;
  if (!e) {
    if (optind < argc) fprintf(stderr, "rimora-frame: unknown effect '%s'\n", argv[optind]);
    else fputs("rimora-frame: no effect given\n", stderr);
    fputs("rimora-frame: see rimora-frame --help\n", stderr);
    return 1;
  }
  const int first_file = optind + 1 + e->numbers;
  if (first_file >= argc) {
    fprintf(stderr, "rimora-frame: %s takes %d numbers and then one or more files\n", e->name,
            e->numbers);
    return 1;
  }
  int v[7] = {0};
  for (int i = 0; i < e->numbers; ++i)
    if (!parse_int(argv[optind + 1 + i], &v[i])) return 1;
  if (o.out_dir && !make_dirs(o.out_dir)) return 1;

  const int n = argc - first_file;
  struct job *jobs = calloc((size_t)n, sizeof *jobs);
  if (!jobs) out_of_memory();
  for (int i = 0; i < n; ++i) jobs[i].in = argv[first_file + i];
  int failed = plan_outputs(jobs, n, &o), framed = 0, done = failed;
  for (int i = 0; i < n; ++i)
    if (jobs[i].error) report_failure(&jobs[i]);

  if (!o.jobs) {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    o.jobs = cores > 0 ? cores : 1;
  }
  if (o.jobs > n) o.jobs = n;

  /* The stop signals stay blocked except inside ppoll(), so one that comes
     between two checks is never missed. */
  sigset_t stops, unblocked;
  sigemptyset(&stops);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < sizeof stop_signals / sizeof stop_signals[0]; ++i) {
    sigaddset(&stops, stop_signals[i]);
    sigaction(stop_signals[i], &sa, NULL);
  }
  sigprocmask(SIG_BLOCK, &stops, &unblocked);
  /* A closed stderr (`| head`) must not kill the parent before it has
     cleaned up; its messages are then lost, not the run. */
  signal(SIGPIPE, SIG_IGN);
  sigdelset(&unblocked, SIGINT);
  sigdelset(&unblocked, SIGTERM);
  sigdelset(&unblocked, SIGHUP);

  show_progress = isatty(STDERR_FILENO);
  clock_gettime(CLOCK_MONOTONIC, &started);
  struct pollfd *fds = malloc(sizeof *fds * (size_t)o.jobs);
  int *slot = malloc(sizeof *slot * (size_t)o.jobs); /* the running jobs */
  if (!fds || !slot) out_of_memory();
  int next = 0, running = 0;
  draw_progress(done, n);
  while (!stop_signal && (next < n || running > 0)) {
    for (; running < o.jobs && next < n; ++next) {
      struct job *j = &jobs[next];
      if (j->state != JOB_WAITING) continue;
      if (start_job(j, next, e, v, &o)) {
        slot[running++] = next;
      } else {
        j->state = JOB_DONE;
        ++failed;
        ++done;
        report_failure(j);
        draw_progress(done, n);
      }
    }
    const int nfds = running;
    if (!nfds) continue;
    for (int k = 0; k < nfds; ++k) {
      fds[k].fd = jobs[slot[k]].fd;
      fds[k].events = POLLIN;
    }
    const struct timespec tick = {0, 200 * 1000 * 1000}; /* redraws the rate and time left */
    const int ready = ppoll(fds, (nfds_t)nfds, show_progress ? &tick : NULL, &unblocked);
    if (ready < 0 && errno != EINTR) {
      fprintf(stderr, "rimora-frame: poll: %s\n", strerror(errno));
      stop_signal = SIGTERM;
      break;
    }
    for (int k = 0; ready > 0 && k < nfds; ++k) {
      if (!fds[k].revents) continue;
      struct job *j = &jobs[slot[k]];
      const size_t room = sizeof j->record - j->record_len;
      const ssize_t got = room ? read(j->fd, j->record + j->record_len, room) : 0;
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) {
        j->record_len += (size_t)got;
        continue;
      }
      finish_job(j, &o);
      if (j->stopped_by) {
        stop_signal = j->stopped_by;
        continue;
      }
      ++done;
      if (j->error) {
        ++failed;
        report_failure(j);
      } else {
        ++framed;
      }
    }
    running = 0;
    for (int k = 0; k < nfds; ++k)
      if (jobs[slot[k]].state == JOB_RUNNING) slot[running++] = slot[k];
    draw_progress(done, n);
  }
  free(fds);
  free(slot);
  clear_progress();

  const int stopped = stop_signal;
  if (stopped) {
    const int finished = stop_workers(jobs, n);
    framed += finished;
    done += finished;
    fprintf(stderr, "rimora-frame: interrupted: %d framed, %d failed, %d not done\n", framed,
            failed, n - done);
  } else {
    fprintf(stderr, "rimora-frame: %d framed, %d failed\n", framed, failed);
  }
  for (int i = 0; i < n; ++i) {
    free(jobs[i].out);
    free(jobs[i].key);
    free(jobs[i].tmp);
    free(jobs[i].error);
  }
  free(jobs);
  if (stopped) {
    /* Dies of the same signal, so the caller sees how the run ended. */
    signal(stopped, SIG_DFL);
    sigprocmask(SIG_UNBLOCK, &stops, NULL);
    raise(stopped);
  }
  return failed ? 1 : 0;
}

int main(int argc, char **argv) {
  if (argc >= 2 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help"))) {
    fputs(usage, stdout);
    return 0;
  }
  if (argc >= 2 && !strcmp(argv[1], "--version")) {
    printf("rimora-frame %s\n", RIMORA_VERSION);
    return 0;
  }
  /* No effect's name starts with '-': an option there means many files. */
  if (argc >= 2 && argv[1][0] == '-') return frame_many(argc, argv);
  return frame_one(argc, argv);
}
