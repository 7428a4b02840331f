// rimora-frame's shared declarations: the effects, the options, the list of
// inputs with its small per-file records, and the calls between the parts
// (options, inputs, naming, pool, worker, signals, report, orient).
#ifndef RIMORA_FRAME_H
#define RIMORA_FRAME_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "steps.h"

// Exit statuses: documented in --help and README.
enum { EXIT_ALL_FRAMED = 0, EXIT_SOME_FAILED = 1, EXIT_USAGE = 2 };

// ---- Effects (options.cpp) --------------------------------------------------

// The library's effect table (steps.h): name, kind, how many numbers, the
// index of R among them (or -1), their names for messages.
using effect = effect_entry;
int run_effect(const effect *e, const int *v, const char *in, const char *out);

// ---- Options (options.cpp) ----------------------------------------------------

struct options {
  bool many = false;  // the many-file form
  const effect *fx = nullptr;
  int v[7] = {0};
  std::vector<const char *> files;  // operands after the numbers (or IN OUT)

  long jobs = 0;  // 0: the CPUs this process may use
  bool has_out_dir = false;
  std::string out_dir;
  std::string format;   // "" : the input's own when it is one, else png
  std::string pattern;  // output name pattern: %s stem, %e extension, %% a '%'
  bool overwrite = false;
  long time_limit = 0;    // seconds of running time, 0 for none
  long memory_limit = 0;  // megabytes of address space, 0 for none
  std::string files_from;
  bool has_files_from = false;
  bool nul = false;        // -0: the list is NUL-separated
  bool recursive = false;  // -r
  bool skip_existing = false;
  std::string log;
  bool log_json = false;
  bool halt = false;
  int verbosity = 1;  // 0 -q, 1, 2 -v
  bool progress = false;
  bool dry_run = false;
  bool auto_orient = false;
  bool keep_metadata = false;
};

constexpr long kMaxJobs = 1024;
constexpr long kMaxSeconds = 1000000;
constexpr long kMaxMegabytes = 1L << 30;

// Parses argv into o; prints help or version and exits 0; on a usage error
// prints the reason and exits 2.
void parse_options(int argc, char **argv, options *o);
[[noreturn]] void usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void out_of_memory();
extern const char usage_text[];

// ---- The list of inputs (inputs.cpp) -----------------------------------------

enum job_state : uint8_t {
  JOB_WAITING,
  JOB_RUNNING,
  JOB_DONE,     // framed or failed while running
  JOB_PLANNED,  // decided before any work: see job::why
};
enum job_why : uint8_t {
  WHY_NONE,
  WHY_NOT_REGULAR,   // a FIFO, device or directory
  WHY_DUPLICATE,     // the same file as an earlier input: framed once
  WHY_COLLISION,     // another input writes the same output
  WHY_REPLACES,      // the output is the input, without --overwrite
  WHY_SKIPPED,       // --skip-existing: the output is newer than the input
  WHY_DIR_REFUSED,   // the output directory takes no new file
  WHY_OUTPUT_IS_INPUT,  // the output is another input of the run
  WHY_UNREADABLE_DIR,   // -r: a folder that cannot be read (errno in job::err)
};

// One input: a few dozen bytes, whatever the number of files.
struct job {
  uint64_t name = 0;   // offset of the input's name in the names
  uint32_t rel = 0;    // walked files: where the part mirrored under -o begins
  uint32_t other = 0;  // planning: the other input of a collision or duplicate
  job_state state = JOB_WAITING;
  job_why why = WHY_NONE;
  uint8_t in_place = 0;  // write the output directly (its folder takes no temporary)
  uint8_t mode_kind = 0; // st_mode >> 12 of a non-regular input, for its message
  uint8_t err = 0;       // the errno of a failure found while gathering
  uint8_t retried = 0;   // ran out of memory once: tried again in a fresh worker
};

// Memory of its own mapping, left out of every fork: a worker is given
// only its own file's name, so forking and ending a worker costs the same
// whether the run has a hundred files or a hundred thousand.
template <class T>
struct unforked_allocator {
  using value_type = T;
  unforked_allocator() = default;
  template <class U>
  unforked_allocator(const unforked_allocator<U> &) {}
  T *allocate(size_t n);
  void deallocate(T *p, size_t n);
  bool operator==(const unforked_allocator &) const { return true; }
  bool operator!=(const unforked_allocator &) const { return false; }
};

struct input_list {
  std::vector<char, unforked_allocator<char>> names;  // every input's name, NUL-terminated
  std::vector<job, unforked_allocator<job>> jobs;
  const char *name(const job &j) const { return names.data() + j.name; }
  void add(const char *s, size_t len, uint32_t rel);
};

// Gathers the operands, --files-from and the -r walk; fails the inputs that
// are not regular files and the folders that cannot be read.  The walk
// leaves out the -o folder, the run's temporaries, and files named as this
// run names its outputs when their source lies beside them.
void gather_inputs(const options &o, input_list *list);

// ---- Naming (naming.cpp) ------------------------------------------------------

std::string output_path(const options &o, const input_list &list, const job &j);
// The output's file name for the input `in` (the folder aside).
std::string output_name(const options &o, const char *in);
// Names every output, makes the output folders, removes temporaries whose
// run is gone, and decides collisions, replaced inputs, skips and folders
// that take no file.  Inputs that lead to the same output from the same
// file are folded into one job; an output that is another input collides.
// Prints one line per refused folder.
void plan_outputs(const options &o, input_list *list);
// ".rimora-frame-HOST-NS-PID-N-A.EXT": HOST a hash of the host name, NS the
// PID namespace, PID this process, N the job, A the attempt.
std::string temporary_name(const char *ext, uint32_t index, int attempt);
// The temporary's name in the output's folder.
std::string temporary_path(const std::string &out, uint32_t index, int attempt);
bool is_temporary(const char *base);
// Makes a new empty temporary for out (its extension) beside it, or in
// $TMPDIR when `elsewhere`; the first free attempt.  "" with errno on failure.
std::string new_temporary(const std::string &out, uint32_t index, bool elsewhere);
const char *extension(const char *name);
bool is_format(const char *ext);

// ---- Signals (signals.cpp) ------------------------------------------------------

void signals_install();
// The mask for ppoll: the caught signals unblocked.
const void *signals_wait_mask();
int signals_stop();            // the stop signal received, or 0
void signals_set_stop(int sig);
bool signals_take_resize();    // SIGWINCH since the last call
bool signals_take_continue();  // SIGCONT since the last call
bool is_stop_signal(int sig);
void signals_reset_in_worker();
// The one-file form: SIGINT, SIGTERM, SIGHUP and SIGPIPE remove `path`
// (a copy is kept; at most four) before the process dies of them.
void signals_remove_on_stop(const std::string &path);
[[noreturn]] void die_of(int sig);

// ---- The worker (worker.cpp) --------------------------------------------------

// What the parent and a worker say over their pipes.  A request: this
// header, then the input's, the temporary's and the output's names, each
// NUL-terminated.  An answer: its header, then the message (failures).
struct request_head {
  uint32_t len;    // of the names
  uint32_t index;  // the job
  uint32_t in_place;
};
struct answer_head {
  uint32_t len;  // of the message
  uint32_t index;
  int32_t ok;
  int32_t out_of_memory;  // failed for the address space limit
  int64_t peak_kb;        // the file's peak resident memory
  int64_t vm_peak_kb;     // the worker's peak address space so far
};
constexpr size_t kMaxMessage = 2048;  // an answer stays within one atomic pipe write

// A long-lived worker: reads requests from `from` until it closes, frames
// each file into its temporary (copying it into an output whose folder
// takes no new file), and answers each on `to`.
[[noreturn]] void worker_main(const options &o, int from, int to, pid_t parent);
// Frames one file, turning it upright first with --auto-orient.  Returns
// the library's result; the message is rimora_last_error() or *why.
int frame_file(const options &o, const char *in, const char *out, std::string *why);

// ---- Putting an output in place (commit.cpp) -------------------------------

// Renames tmp over out, which keeps the mode, owner and group of the file it
// replaces; or with in_place copies tmp's bytes into out once their space is
// reserved.  Returns true, or false with the reason (naming out) in *why.
bool put_in_place(const char *tmp, const char *out, bool in_place, std::string *why);
std::string replace_all(std::string s, const std::string &from, const std::string &to);

// ---- The pool (pool.cpp) --------------------------------------------------------

struct tally {
  long framed = 0, failed = 0, skipped = 0, not_done = 0;
  int stopped_by = 0;  // the stop signal that ended the run
  bool halted = false; // --halt after a failure
};
// Frames every waiting job, at most o.jobs at a time, adding to t.
void run_pool(const options &o, input_list *list, tally *t);
// The default -j (cpus.cpp).
long default_jobs();

// ---- The report (report.cpp) ---------------------------------------------------

void report_start(const options &o, long total);
void report_failure(const char *in, const char *msg);
void report_note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void report_framed(const char *in, const std::string &out);
void report_progress(long done, bool force);
void report_resize();
void report_summary(const tally &t);
void log_line(const char *in, const char *out, const char *status, double seconds, long peak_kb,
              const char *msg);
// Closes the log: false (and a message) when any of it could not be written.
bool report_end();
// The name as printed: itself, or quoted with C escapes when it holds a
// control character.
std::string shown(const char *name);

// ---- Framing with the core's steps (orient.cpp) -------------------------------

// Frames `in` into `out` from one read with the core's steps: turned upright
// by its EXIF Orientation with --auto-orient, its metadata kept with
// --keep-metadata.  Without either the bytes are the library's call's.
// Returns 1, or 0 with the reason in *why.
int frame_in_process(const options &o, const char *in, const char *out, std::string *why);

#endif
