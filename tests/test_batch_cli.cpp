// The front end's many-file form: outputs identical to one-file calls,
// failures and the summary, overwrite and collision refusals, the time and
// memory limits, interruption, the progress bar on a terminal, and the
// defects and features of the batch tool (one table or test each).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <libdeflate.h>

#include "support.h"

namespace fs = std::filesystem;

namespace {

struct run_result {
  int status;          // the exit status, or -signal when killed
  std::string output;  // stdout and stderr together
};

// Starts rimora-frame with `args`, its stdout and stderr on a pipe (or on
// the terminal `tty` when given), in a process group of its own; `before`
// runs in the child just before exec (limits, a user, a CPU mask).
pid_t start(const std::vector<std::string> &args, int *out_fd, const char *tty = nullptr,
            const std::function<void()> &before = nullptr) {
  int p[2] = {-1, -1};
  if (!tty && pipe(p) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (before) before();
    if (tty) {
      setsid();  // a process group of its own, with the terminal as its own
      const int t = open(tty, O_RDWR);  // becomes the controlling terminal
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(t, 2);
    } else {
      setpgid(0, 0);
      dup2(p[1], 1);
      dup2(p[1], 2);
    }
    std::vector<char *> argv{const_cast<char *>(RIMORA_FRAME)};
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(RIMORA_FRAME, argv.data());
    _exit(127);
  }
  if (!tty) {
    close(p[1]);
    *out_fd = p[0];
  }
  return pid;
}

// Reads fd to its end (or to EIO, a terminal's end), then reaps pid.
run_result finish(pid_t pid, int fd, long *peak_kb = nullptr) {
  run_result r{-1, ""};
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) r.output.append(buf, size_t(n));
  close(fd);
  int st = 0;
  struct rusage ru = {};
  wait4(pid, &st, 0, &ru);
  if (peak_kb) *peak_kb = ru.ru_maxrss;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? -WTERMSIG(st) : -1;
  return r;
}

run_result frame(const std::vector<std::string> &args, const std::function<void()> &before = nullptr) {
  int fd = -1;
  const pid_t pid = start(args, &fd, nullptr, before);
  return finish(pid, fd);
}

// How many times s occurs in the output.
size_t count(const run_result &r, const std::string &s) {
  size_t n = 0;
  for (size_t at = r.output.find(s); at != std::string::npos; at = r.output.find(s, at + 1)) ++n;
  return n;
}

bool has(const run_result &r, const std::string &s) {
  return r.output.find(s) != std::string::npos;
}

// A fresh directory in the scratch area.
std::string dir(const std::string &name) {
  const std::string d = tmp_path(name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

std::set<std::string> names_in(const std::string &d) {
  std::set<std::string> names;
  for (auto &e : fs::directory_iterator(d)) names.insert(e.path().filename().string());
  return names;
}

// Writes a small distinct image as `path` (format by extension).
void small_image(const std::string &path, int w, int h) {
  image img;
  f_image(&img, w, h);
  put_file(path, file_bytes(write_fixture("batch-fixture" + fs::path(path).extension().string(), img)));
}

// What one-file calls give: the reference for every batch output.
std::vector<unsigned char> single(const std::vector<std::string> &effect_args, const std::string &in,
                                  const std::string &out_name) {
  const std::string out = tmp_path("batch-single-" + out_name);
  std::vector<std::string> args{effect_args[0], in, out};
  args.insert(args.end(), effect_args.begin() + 1, effect_args.end());
  const run_result r = frame(args);
  EXPECT_EQ(r.status, 0) << r.output;
  return file_bytes(out);
}

TEST(BatchCli, OutputsMatchSingleCallsFailuresAreReportedAndTheRunGoesOn) {
  const std::string in = dir("batch-in");
  small_image(in + "/a.png", 9, 7);
  small_image(in + "/b.jpg", 12, 5);
  small_image(in + "/c.bmp", 6, 10);
  put_file(in + "/broken.png", {'j', 'u', 'n', 'k'});
  const std::vector<std::string> effect{"shadow", "2", "-3", "2", "10", "20", "30"};
  const std::vector<std::string> good{"a.png", "b.jpg", "c.bmp"};
  struct {
    std::vector<std::string> options;
    std::vector<std::string> outputs;  // for a, b, c
  } cases[] = {
      {{"-j", "3", "-f", "png"}, {"a.png", "b.png", "c.png"}},
      {{"--jobs=1", "--format", "JPG"}, {"a.jpg", "b.jpg", "c.jpg"}},
      {{}, {"a.png", "b.jpg", "c.bmp"}},  // each keeps its input's format
  };
  for (auto &k : cases) {
    const std::string out = dir("batch-out");
    std::vector<std::string> args = k.options;
    args.insert(args.end(), {"-o", out + "/"});
    args.insert(args.end(), effect.begin(), effect.end());
    for (auto &g : good) args.push_back(in + "/" + g);
    args.insert(args.end(), {in + "/broken.png", in + "/missing.png"});
    const run_result r = frame(args);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r, "rimora-frame: " + in + "/broken.png: cannot decode '" + in +
                           "/broken.png': unknown image type")) << r.output;
    EXPECT_TRUE(has(r, "rimora-frame: " + in + "/missing.png: cannot decode '" + in +
                           "/missing.png': can't fopen")) << r.output;
    EXPECT_TRUE(has(r, "rimora-frame: 3 framed, 2 failed\n")) << r.output;
    EXPECT_FALSE(has(r, "\r")) << "a progress bar off a terminal";
    EXPECT_EQ(names_in(out), std::set<std::string>(k.outputs.begin(), k.outputs.end()));
    for (size_t i = 0; i < good.size(); ++i)
      EXPECT_EQ(file_bytes(out + "/" + k.outputs[i]), single(effect, in + "/" + good[i], k.outputs[i]))
          << k.outputs[i];
  }
  // All good: exit 0, outputs beside their inputs, named NAME_framed, when
  // there is no -o (with neither -o nor -f every file once failed "would
  // replace the input").
  const std::string here = dir("batch-here");
  small_image(here + "/p.png", 5, 5);
  run_result r = frame({"-f", "jpeg", "rounded", "2", here + "/p.png"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "rimora-frame: 1 framed, 0 failed\n");
  EXPECT_EQ(file_bytes(here + "/p_framed.jpeg"), single({"rounded", "2"}, here + "/p.png", "p.jpeg"));
  r = frame({"rounded", "2", here + "/p.png"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(file_bytes(here + "/p_framed.png"), single({"rounded", "2"}, here + "/p.png", "p.png"));
}

TEST(BatchCli, NeverReplacesAnInputUnlessAskedNorWritesAnOutputTwice) {
  const std::string d = dir("batch-clash");
  fs::create_directories(d + "/sub");
  small_image(d + "/a.png", 4, 4);
  small_image(d + "/a.jpg", 5, 4);
  small_image(d + "/b.png", 6, 4);
  small_image(d + "/sub/b.png", 7, 4);
  const std::string a = d + "/a.png", ajpg = d + "/a.jpg", b = d + "/b.png";
  std::vector<std::vector<unsigned char>> before;
  for (auto &p : {a, ajpg, b}) before.push_back(file_bytes(p));

  // Beside the inputs: a.png and a.jpg both make a.png (and a.png is an
  // input), b.png makes itself.
  run_result r = frame({"--name", "%s.%e", "-f", "png", "solid", "1", "0", "0", "0", a, ajpg, b});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r, a + ": output '" + a + "' would also be written for '" + ajpg + "'")) << r.output;
  EXPECT_TRUE(has(r, ajpg + ": output '" + a + "' would also be written for '" + a + "'")) << r.output;
  EXPECT_TRUE(has(r, b + ": output '" + b + "' would replace the input (--overwrite allows it)"))
      << r.output;
  EXPECT_TRUE(has(r, "0 framed, 3 failed")) << r.output;
  // Two directories into one collide; the same file given twice through
  // different spellings is framed once.
  const std::string out = dir("batch-clash-out");
  r = frame({"-o", out, "solid", "1", "0", "0", "0", b, d + "/sub/b.png", a, d + "/sub/../a.png", a});
  EXPECT_TRUE(has(r, "1 framed, 2 failed")) << r.output;
  EXPECT_EQ(names_in(out), std::set<std::string>{"a.png"});
  std::vector<std::vector<unsigned char>> after;
  for (auto &p : {a, ajpg, b}) after.push_back(file_bytes(p));
  EXPECT_EQ(after, before);
  // --overwrite lets an output replace its input, but never lifts a collision.
  r = frame({"--overwrite", "-f", "png", "solid", "1", "0", "0", "0", a, ajpg});
  EXPECT_TRUE(has(r, "0 framed, 2 failed")) << r.output;
  EXPECT_EQ(file_bytes(a), before[0]);
  const std::vector<unsigned char> want = single({"solid", "1", "0", "0", "0"}, b, "b.png");
  r = frame({"--overwrite", "solid", "1", "0", "0", "0", b});
  EXPECT_EQ(r.output, "rimora-frame: 1 framed, 0 failed\n");
  EXPECT_EQ(file_bytes(b), want);
}


// A flat image large enough that a wide blur takes a while: the slow file.
std::string slow_image(const std::string &name, int side) {
  image img;
  make_image(&img, side, side, [](int x, int y) -> rgba { return {uint8_t(x), uint8_t(y), 90, 255}; });
  return write_fixture(name, img);
}

// Waits until `ready` holds, for at most five seconds.
bool wait_for(const std::function<bool()> &ready) {
  for (int i = 0; i < 5000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool has_temporary(const std::string &d) {
  for (auto &n : names_in(d))
    if (n.rfind(".rimora-frame-", 0) == 0) return true;
  return false;
}

// The workers of a running rimora-frame.
std::vector<pid_t> workers_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> v;
  for (pid_t w; f >> w;) v.push_back(w);
  return v;
}

TEST(BatchCli, TimeAndMemoryLimitsFailTheFileAndTheRunGoesOn) {
  const std::string d = dir("batch-limits");
  small_image(d + "/ok.png", 6, 6);
  // Seconds of blur, after the small file (under a second, sanitized too).
  const std::string slow = slow_image("batch-slow.png", 6000);
  const std::string out = dir("batch-limits-out");
  run_result r = frame({"-j", "1", "-t", "3", "-o", out, "shadow", "0", "0", "256", "0", "0", "0",
                        d + "/ok.png", slow});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r, slow + ": time limit of 3 s exceeded\n")) << r.output;
  EXPECT_TRUE(has(r, "1 framed, 1 failed")) << r.output;
  EXPECT_EQ(names_in(out), std::set<std::string>{"ok.png"});

#ifdef RIMORA_UBSAN_OPTIONS
  return;  // a sanitizer's shadow memory is beyond any address space limit
#endif
  // A 6x6 image with a blur of 4000 needs a canvas of about 1.5 GB.
  r = frame({"--memory-limit", "64", "-o", out, "-f", "bmp", "shadow", "0", "0", "4000", "0",
             "0", "0", d + "/ok.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r, d + "/ok.png: memory limit of 64 MB exceeded (")) << r.output;
  EXPECT_TRUE(has(r, "0 framed, 1 failed")) << r.output;
  EXPECT_EQ(names_in(out), std::set<std::string>{"ok.png"});
}

TEST(BatchCli, InterruptStopsTheWorkersAndLeavesNoPartialFile) {
  const std::string d = dir("batch-stop");
  small_image(d + "/first.png", 6, 6);
  const std::string slow = slow_image("batch-stuck.png", 4000);
  const std::string out = dir("batch-stop-out");
  int fd = -1;
  const pid_t pid = start({"-j", "2", "-o", out, "shadow", "0", "0", "256", "0", "0", "0",
                           d + "/first.png", slow}, &fd);
  ASSERT_GT(pid, 0);
  // Waits for the first output and the slow worker's temporary file.
  EXPECT_TRUE(wait_for([&] {
    const std::set<std::string> names = names_in(out);
    return names.count("first.png") && names.size() == 2;
  }));
  kill(-pid, SIGINT);  // as Ctrl-C does: the whole process group
  const run_result r = finish(pid, fd);
  EXPECT_EQ(r.status, -SIGINT) << r.output;
  EXPECT_TRUE(has(r, "interrupted: 1 framed, 0 failed, 1 not done")) << r.output;
  EXPECT_EQ(names_in(out), std::set<std::string>{"first.png"});
  EXPECT_EQ(file_bytes(out + "/first.png"),
            single({"shadow", "0", "0", "256", "0", "0", "0"}, d + "/first.png", "first.png"));
}

TEST(BatchCli, ProgressBarOnATerminal) {
  const std::string d = dir("batch-tty");
  small_image(d + "/a.png", 5, 5);
  small_image(d + "/b.png", 6, 5);
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string tty = ptsname(master);
  const pid_t pid = start({"-o", d + "/out", "rounded", "1", d + "/a.png", d + "/b.png"}, nullptr,
                          tty.c_str());
  const run_result r = finish(pid, master);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has(r, "\r2/2 [==============================]")) << r.output;
  EXPECT_TRUE(has(r, " files/s, ")) << r.output;
  EXPECT_TRUE(has(r, "\r\033[Krimora-frame: 2 framed, 0 failed")) << r.output;
}

// Usage errors exit 2, each said once, by "rimora-frame:", before any work.
TEST(BatchCli, UsageErrorsAndHelp) {
  const std::string d = dir("batch-usage");
  small_image(d + "/x.png", 4, 4);
  const std::string x = d + "/x.png";
  struct { std::vector<std::string> args; std::string says; } cases[] = {
      {{"-f", "gif", "rounded", "1", x}, "rimora-frame: unknown format 'gif' (png, jpg, jpeg or bmp)\n"},
      {{"-j", "0", "rounded", "1", x}, "rimora-frame: -j takes a whole number from 1 to 1024, not '0'\n"},
      {{"-j", "-1", "rounded", "1", x}, "rimora-frame: -j takes a whole number from 1 to 1024, not '-1'\n"},
      {{"-j", " 2", "rounded", "1", x}, "rimora-frame: -j takes a whole number from 1 to 1024, not ' 2'\n"},
      {{"-j", "1025", "rounded", "1", x}, "-j takes a whole number from 1 to 1024"},
      {{"-t", "-1", "rounded", "1", x}, "rimora-frame: -t takes a whole number of seconds from 0 to 1000000"},
      {{"-m", "x", "rounded", "1", x}, "rimora-frame: -m takes a whole number of megabytes from 0 to 1073741824"},
      {{"--bogus", "rounded", "1", x}, "rimora-frame: unknown option '--bogus'\nrimora-frame: see rimora-frame --help\n"},
      {{"-j", "2", "-Z", "rounded", "1", x}, "rimora-frame: unknown option '-Z'\n"},
      {{"-j", "2", "rounded", "1"}, "rimora-frame: rounded takes 1 number (RADIUS) and then the files\n"},
      {{"-j", "2", "frame", "1", x}, "rimora-frame: unknown effect 'frame'\n"},
      {{"-j", "2", "rounded", "1x", x}, "rimora-frame: not a whole number in int range: '1x'\n"},
      // An extra number is not a file named "0".
      {{"solid", "5", "0", "0", "0", "0", x}, "rimora-frame: solid takes 4 numbers (WIDTH R G B), not more\n"},
      {{"solid", "5", "0", "300", "0", x}, "rimora-frame: colours are 0..255, not 300\n"},
      {{"sides", "1", "1", "1", "1", "0", "0", "256", x}, "rimora-frame: colours are 0..255, not 256\n"},
      {{"-o", "", "solid", "5", "0", "0", "0", x}, "rimora-frame: -o takes a folder name, not an empty one\n"},
      {{"--name", "a/%s.%e", "rounded", "1", x}, "--name makes names in the output folder: no '/'"},
      {{"--name", "%s.%x", "rounded", "1", x}, "--name takes %s, %e and %% only"},
      {{"--log-format", "xml", "rounded", "1", x}, "--log-format is tsv or json, not 'xml'"},
      {{"-0", "rounded", "1", x}, "-0 applies to --files-from"},
      {{"--files-from", d + "/none.txt", "rounded", "1"}, "cannot read --files-from"},
      // A bad number is said once, not once per file, and nothing is written.
      {{"-o", d + "/never", "solid", "-1", "0", "0", "0", x, x + "2", x + "3"},
       "rimora-frame: border width must be >= 0 (got -1)\nrimora-frame: see rimora-frame --help\n"},
  };
  for (auto &k : cases) {
    const run_result r = frame(k.args);
    EXPECT_EQ(r.status, 2) << k.args[0] << "\n" << r.output;
    EXPECT_TRUE(has(r, k.says)) << k.args[0] << "\n" << r.output;
    EXPECT_EQ(count(r, "rimora-frame: "), 2u) << "one problem, one line: " << r.output;
    EXPECT_FALSE(has(r, RIMORA_FRAME ":")) << "prefixed with the program's path: " << r.output;
  }
  EXPECT_FALSE(fs::exists(d + "/never"));
  const run_result help = frame({"-j", "2", "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char *says : {"--output-dir", "--format", "--jobs", "--overwrite", "--time-limit",
                           "--memory-limit", "--files-from", "--null", "--recursive", "--skip-existing",
                           "--name", "--suffix", "--log", "--log-format", "--halt", "--quiet", "--verbose",
                           "--progress", "--dry-run", "--auto-orient", "1..1024", "0..1000000",
                           "0..1073741824", "GIF, PSD", "Colours are 0..255",
                           "Exit status: 0 all framed (or skipped), 1 some failed, 2 usage error"})
    EXPECT_TRUE(has(help, says)) << says;
}

// Options are taken anywhere before "--", as GNU tools take them.
TEST(BatchCli, OptionsAfterTheFiles) {
  const std::string d = dir("batch-late");
  small_image(d + "/a.png", 5, 4);
  const std::string out = d + "/out";
  run_result r = frame({"-f", "jpg", "solid", "5", "0", "0", "0", d + "/a.png", "-o", out});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(names_in(out), std::set<std::string>{"a.jpg"});
  EXPECT_EQ(file_bytes(out + "/a.jpg"), single({"solid", "5", "0", "0", "0"}, d + "/a.png", "a.jpg"));
  // After "--" everything is a file, even a name like an option.
  small_image(d + "/-o", 3, 3);
  r = frame({"-o", out, "--", "rounded", "1", d + "/-o"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(fs::exists(out + "/-o.png"));
}

// Inputs that are not regular files fail at once (a FIFO once blocked for
// ever); a name with a newline stays on one line, quoted.
TEST(BatchCli, OnlyRegularFilesAndQuotedNames) {
  const std::string d = dir("batch-kinds");
  ASSERT_EQ(mkfifo((d + "/fifo.png").c_str(), 0600), 0);
  fs::create_directories(d + "/folder.png");
  put_file(d + "/new\nline.png", {'j', 'u', 'n', 'k'});
  const run_result r = frame({"-o", d + "/out", "rounded", "1", d + "/fifo.png", d + "/folder.png",
                              "/dev/null", d + "/new\nline.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r, d + "/fifo.png: not a regular file (a FIFO)\n")) << r.output;
  EXPECT_TRUE(has(r, d + "/folder.png: not a regular file (a folder; -r walks folders)\n")) << r.output;
  EXPECT_TRUE(has(r, "/dev/null: not a regular file (a device)\n")) << r.output;
  EXPECT_TRUE(has(r, "rimora-frame: '" + d + "/new\\nline.png': cannot decode '" + d +
                         "/new\\nline.png': unknown image type\n")) << r.output;
  EXPECT_TRUE(has(r, "0 framed, 4 failed")) << r.output;
}

// The failure names the output wherever the library named the temporary
// (a full disk, here a file size limit), and no temporary is left.
TEST(BatchCli, MessagesNameTheOutputNotTheTemporary) {
  const std::string d = dir("batch-full");
  const std::string in = slow_image("batch-full.png", 300);
  const std::string out = d + "/out";
  const run_result r = frame({"-o", out, "-f", "bmp", "solid", "1", "0", "0", "0", in}, [] {
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit small = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &small);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r, "failed to write '" + out + "/batch-full.bmp': cannot write '" + out +
                         "/batch-full.bmp': File too large\n")) << r.output;
  EXPECT_FALSE(has(r, ".rimora-frame-")) << r.output;
  EXPECT_TRUE(names_in(out).empty());
}

// Out of descriptors, workers wait for a free slot and every file is framed;
// no temporary is left.  (A descriptor limit, not a process limit: the
// tests may run as root, for whom RLIMIT_NPROC is not enforced.)
TEST(BatchCli, WorkersThatCannotStartWaitForASlot) {
  const std::string d = dir("batch-fds");
  std::vector<std::string> args{"-j", "64", "-o", d + "/out", "rounded", "1"};
  for (int i = 0; i < 40; ++i) {
    small_image(d + "/f" + std::to_string(i) + ".png", 3 + i % 5, 4);
    args.push_back(d + "/f" + std::to_string(i) + ".png");
  }
  const run_result r = frame(args, [] {
    const struct rlimit few = {16, 16};
    setrlimit(RLIMIT_NOFILE, &few);
  });
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has(r, "40 framed, 0 failed")) << r.output;
  EXPECT_EQ(names_in(d + "/out").size(), 40u);
  EXPECT_FALSE(has_temporary(d + "/out"));
}

// A run killed outright leaves its temporaries; the next run into the same
// folder removes those of processes that are gone, and no other.
TEST(BatchCli, StaleTemporariesAreRemoved) {
  const std::string d = dir("batch-stale");
  small_image(d + "/a.png", 4, 4);
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string out = dir("batch-stale-out");
  const std::string stale = out + "/.rimora-frame-" + std::to_string(gone) + "-3-0.png";
  const std::string live = out + "/.rimora-frame-" + std::to_string(getpid()) + "-3-0.png";
  put_file(stale, {});
  put_file(live, {});
  const run_result r = frame({"-o", out, "rounded", "1", d + "/a.png"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
  // kill -9 of the parent: its workers die with it, and the next run sweeps.
  const std::string slow = slow_image("batch-stale-slow.png", 4000);
  int fd = -1;
  const pid_t pid = start({"-o", out, "shadow", "0", "0", "256", "0", "0", "0", slow}, &fd);
  EXPECT_TRUE(wait_for([&] { return names_in(out).size() == 3; }));
  kill(pid, SIGKILL);
  finish(pid, fd);
  EXPECT_TRUE(wait_for([&] { return workers_of(pid).empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  frame({"-o", out, "rounded", "1", d + "/a.png"});
  fs::remove(live);
  EXPECT_FALSE(has_temporary(out));
}

// The parent keeps a small record per file: 16,000 inputs cost it little
// more than 200 (once it held 2 KB each, 32 MB here).
TEST(BatchCli, ParentMemoryStaysSmall) {
#ifdef RIMORA_UBSAN_OPTIONS
  GTEST_SKIP() << "the sanitizer's quarantine keeps every freed block";
#endif
  const std::string out = dir("batch-many-out");
  auto peak = [&](int pairs) {
    std::vector<std::string> args{"-q", "-o", out, "rounded", "1"};
    for (int i = 0; i < pairs; ++i)  // missing inputs whose outputs collide: no worker runs
      for (const char *side : {"/left/", "/right/"})
        args.push_back(out + side + "a-rather-long-input-name-" + std::to_string(i) + ".png");
    int fd = -1;
    const pid_t pid = start(args, &fd);
    long kb = 0;
    const run_result r = finish(pid, fd, &kb);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count(r, "would also be written"), size_t(2 * pairs));
    return kb;
  };
  const long few = peak(100), many = peak(8000);
  EXPECT_LT(many - few, 8 * 1024) << few << " kB for 200 files, " << many << " kB for 16000";
}

// Without -j the workers are the CPUs this process may run on.
TEST(BatchCli, DefaultJobsFollowTheCpuMask) {
  const std::string d = dir("batch-cpus");
  std::vector<std::string> args{"-v", "-o", d + "/out", "rounded", "1"};
  for (int i = 0; i < 3; ++i) {
    small_image(d + "/c" + std::to_string(i) + ".png", 4, 4);
    args.push_back(d + "/c" + std::to_string(i) + ".png");
  }
  const run_result r = frame(args, [] {
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    sched_setaffinity(0, sizeof set, &set);
  });
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has(r, "3 files to frame, 1 at a time")) << r.output;
}

// Time spent stopped (Ctrl-Z) does not count against -t.
TEST(BatchCli, StoppedTimeIsNotCounted) {
  const std::string d = dir("batch-tstp");
  const std::string in = slow_image("batch-tstp.png", 2000);
  int fd = -1;
  const pid_t pid = start({"-t", "3", "-o", d, "shadow", "0", "0", "150", "0", "0", "0", in}, &fd);
  EXPECT_TRUE(wait_for([&] { return has_temporary(d) && !workers_of(pid).empty(); }));
  kill(-pid, SIGSTOP);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  kill(-pid, SIGCONT);
  const run_result r = finish(pid, fd);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has(r, "1 framed, 0 failed")) << r.output;
}

// -m names the limit only when the worker ran out of it: a worker that dies
// of something else says so.
TEST(BatchCli, MemoryLimitBlamedOnlyWhenReached) {
  const std::string d = dir("batch-blame");
  const std::string slow = slow_image("batch-blame.png", 4000);
  int fd = -1;
  const pid_t pid = start({"-m", "1073741824", "-o", d, "shadow", "0", "0", "256", "0", "0", "0", slow}, &fd);
  std::vector<pid_t> w;
  EXPECT_TRUE(wait_for([&] { return !(w = workers_of(pid)).empty(); }));
  for (pid_t p : w) kill(p, SIGKILL);
  const run_result r = finish(pid, fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r, slow + ": the worker was killed by signal 9 (Killed)\n")) << r.output;
  EXPECT_FALSE(has(r, "memory limit")) << r.output;
}

// A read-only output folder is said once, not once per file.
TEST(BatchCli, OutputFolderCheckedOnce) {
  if (access("/sys", F_OK) != 0) GTEST_SKIP() << "no /sys to refuse new files";
  const std::string d = dir("batch-ro");
  std::vector<std::string> args{"-o", "/sys", "rounded", "1"};
  for (int i = 0; i < 3; ++i) {
    small_image(d + "/r" + std::to_string(i) + ".png", 4, 4);
    args.push_back(d + "/r" + std::to_string(i) + ".png");
  }
  const run_result r = frame(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(count(r, "/sys"), 1u) << r.output;
  EXPECT_TRUE(has(r, "rimora-frame: cannot make files in '/sys/': Permission denied\n")) << r.output;
  EXPECT_TRUE(has(r, "0 framed, 3 failed")) << r.output;
}

// --overwrite: a replaced file keeps its mode, and a file the user may write
// in a folder they may not is replaced as the one-file form replaces it.
TEST(BatchCli, OverwriteKeepsTheModeAndWorksInAClosedFolder) {
  const std::string d = dir("batch-mode");
  small_image(d + "/a.png", 5, 5);
  const std::vector<unsigned char> want = single({"rounded", "1"}, d + "/a.png", "mode.png");
  chmod((d + "/a.png").c_str(), 0600);
  run_result r = frame({"--overwrite", "rounded", "1", d + "/a.png"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(file_bytes(d + "/a.png"), want);
  struct stat st;
  ASSERT_EQ(stat((d + "/a.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A folder the user cannot write, holding a file they can: as root the
  // run is made as nobody.
  const passwd *nobody = getpwnam("nobody");
  if (getuid() == 0 && !nobody) GTEST_SKIP() << "no user nobody";
  const std::string closed = d + "/closed";
  fs::create_directories(closed);
  small_image(closed + "/b.png", 6, 5);
  const std::vector<unsigned char> want_b = single({"rounded", "1"}, closed + "/b.png", "mode-b.png");
  chmod((closed + "/b.png").c_str(), 0666);
  chmod(closed.c_str(), 0555);
  for (std::string p = closed; p.size() > 1; p = fs::path(p).parent_path().string())
    if (getuid() == 0) chmod(p.c_str(), (fs::status(p).permissions() & fs::perms::all) == fs::perms::owner_all ? 0711 : 0755);
  const uid_t uid = nobody ? nobody->pw_uid : 0;
  const gid_t gid = nobody ? nobody->pw_gid : 0;
  r = frame({"--overwrite", "rounded", "1", closed + "/b.png"}, [&] {
    if (getuid() == 0 && nobody) {
      setgid(gid);
      setuid(uid);
    }
  });
  chmod(closed.c_str(), 0755);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(file_bytes(closed + "/b.png"), want_b);
}

// The progress bar fits a narrow terminal: no drawn line is wider than it,
// and failures print on lines of their own above it.
TEST(BatchCli, ProgressBarFitsANarrowTerminal) {
  const std::string d = dir("batch-narrow");
  std::vector<std::string> args{"-o", d + "/out", "-j", "1", "rounded", "1"};
  for (int i = 0; i < 6; ++i) {
    small_image(d + "/n" + std::to_string(i) + ".png", 4, 4);
    args.push_back(d + "/n" + std::to_string(i) + ".png");
  }
  put_file(d + "/bad.png", {'x'});
  args.push_back(d + "/bad.png");
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const struct winsize ws = {10, 50, 0, 0};
  ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
  const std::string tty = ptsname(master);
  const pid_t pid = start(args, nullptr, tty.c_str());
  const run_result r = finish(pid, master);
  EXPECT_EQ(r.status, 1) << r.output;
  // Each redraw begins with '\r'; what follows up to the next '\r' or
  // newline is one drawn line, its escape sequences aside.
  std::string line;
  for (char c : r.output + "\r") {
    if (c == '\r' || c == '\n') {
      const size_t esc = line.find("\033[K");
      const std::string text = esc == std::string::npos ? line : line.substr(0, esc) + line.substr(esc + 3);
      if (text.rfind("rimora-frame: ", 0) != 0) {
        EXPECT_LT(text.size(), 50u) << text;
      }
      line.clear();
    } else {
      line += c;
    }
  }
  EXPECT_TRUE(has(r, "\r\033[Krimora-frame: " + d + "/bad.png: cannot decode")) << r.output;
  EXPECT_TRUE(has(r, "6 framed, 1 failed")) << r.output;
}


// ---- What users of a batch tool expect ----------------------------------

// Reads stdin from `path` in the child.
std::function<void()> stdin_from(const std::string &path) {
  return [path] {
    const int fd = open(path.c_str(), O_RDONLY);
    dup2(fd, 0);
  };
}

TEST(BatchCli, InputsFromAListOrAWalk) {
  const std::string d = dir("batch-list");
  fs::create_directories(d + "/tree/sub/deeper");
  small_image(d + "/tree/a.png", 4, 4);
  small_image(d + "/tree/sub/b.jpg", 5, 4);
  small_image(d + "/tree/sub/deeper/c.bmp", 6, 4);
  put_file(d + "/tree/notes.txt", {'h', 'i'});  // not a format the decoder reads
  small_image(d + "/odd\nname.png", 3, 3);
  // Newline-separated from standard input, NUL-separated from a file.
  put_file(d + "/list.txt", std::vector<unsigned char>{});
  {
    std::ofstream f(d + "/list.txt");
    f << d << "/tree/a.png\n" << d << "/tree/sub/b.jpg\n\n";
    std::ofstream z(d + "/list0");
    z << d << "/odd\nname.png" << '\0' << d << "/tree/a.png" << '\0';
  }
  run_result r = frame({"--files-from", "-", "-o", d + "/out1", "rounded", "1"}, stdin_from(d + "/list.txt"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(names_in(d + "/out1"), (std::set<std::string>{"a.png", "b.jpg"}));
  r = frame({"--files-from", d + "/list0", "-0", "-o", d + "/out2", "rounded", "1"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(names_in(d + "/out2"), (std::set<std::string>{"a.png", "odd\nname.png"}));
  // -r mirrors the tree under -o; without -o the outputs sit beside the inputs.
  r = frame({"-r", "-o", d + "/out3", "-f", "png", "rounded", "1", d + "/tree"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has(r, "3 framed, 0 failed")) << r.output;
  EXPECT_EQ(names_in(d + "/out3"), (std::set<std::string>{"a.png", "sub"}));
  EXPECT_EQ(file_bytes(d + "/out3/sub/deeper/c.png"),
            single({"rounded", "1"}, d + "/tree/sub/deeper/c.bmp", "c.png"));
  r = frame({"-r", "rounded", "1", d + "/tree/sub"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(fs::exists(d + "/tree/sub/b_framed.jpg"));
  EXPECT_TRUE(fs::exists(d + "/tree/sub/deeper/c_framed.bmp"));
}

TEST(BatchCli, SkipExistingResumesARun) {
  const std::string d = dir("batch-skip");
  small_image(d + "/a.png", 4, 4);
  small_image(d + "/b.png", 5, 4);
  const std::vector<std::string> args{"--skip-existing", "-o", d + "/out", "rounded", "1", d + "/a.png",
                                      d + "/b.png"};
  run_result r = frame(args);
  EXPECT_EQ(r.output, "rimora-frame: 2 framed, 0 failed\n");
  r = frame(args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "rimora-frame: 0 framed, 0 failed, 2 skipped\n");
  // An input newer than its output is framed again.
  const auto later = fs::last_write_time(d + "/out/a.png") + std::chrono::seconds(5);
  fs::last_write_time(d + "/a.png", later);
  r = frame(args);
  EXPECT_EQ(r.output, "rimora-frame: 1 framed, 0 failed, 1 skipped\n");
}

TEST(BatchCli, NamePatternsAndSuffixes) {
  const std::string d = dir("batch-names");
  fs::create_directories(d + "/one");
  fs::create_directories(d + "/two");
  small_image(d + "/one/x.png", 4, 4);
  small_image(d + "/two/x.png", 5, 4);
  struct { std::vector<std::string> options; std::string name; } cases[] = {
      {{"--name", "%s-web.%e", "-f", "jpg"}, "x-web.jpg"},
      {{"--name", "100%%-%s.%e"}, "100%-x.png"},
      {{"--suffix", "_border"}, "x_border.png"},
      {{"--name", "%s.bmp"}, "x.bmp"},
  };
  for (auto &k : cases) {
    std::vector<std::string> args = k.options;
    args.insert(args.end(), {"rounded", "1", d + "/one/x.png"});
    const run_result r = frame(args);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(fs::exists(d + "/one/" + k.name)) << k.name;
  }
  EXPECT_EQ(file_bytes(d + "/one/x.bmp"), single({"rounded", "1"}, d + "/one/x.png", "x.bmp"));
}

TEST(BatchCli, LogHasALinePerFile) {
  const std::string d = dir("batch-log");
  small_image(d + "/a.png", 4, 4);
  put_file(d + "/b\tc.png", {'x'});
  const std::string out = d + "/out";
  run_result r = frame({"--log", d + "/log.tsv", "-o", out, "-j", "1", "rounded", "1", d + "/a.png", d + "/b\tc.png"});
  EXPECT_EQ(r.status, 1);
  std::ifstream tsv(d + "/log.tsv");
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(tsv, line);) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      fields.push_back(line.substr(start, tab - start));
    fields.push_back(line.substr(start));
    rows.push_back(fields);
  }
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"input", "output", "status", "seconds", "peak_kb", "message"}));
  ASSERT_EQ(rows[1].size(), 6u);
  EXPECT_EQ(rows[1][0], d + "/a.png");
  EXPECT_EQ(rows[1][1], out + "/a.png");
  EXPECT_EQ(rows[1][2], "framed");
  EXPECT_GT(std::stol(rows[1][4]), 0);
  ASSERT_EQ(rows[2].size(), 6u);
  EXPECT_EQ(rows[2][0], d + "/b\\tc.png");
  EXPECT_EQ(rows[2][2], "failed");
  EXPECT_EQ(rows[2][5], "cannot decode '" + d + "/b\\tc.png': unknown image type");
  r = frame({"--log", d + "/log.json", "--log-format", "json", "-o", out, "-j", "1", "rounded", "1",
             d + "/b\tc.png"});
  std::ifstream json(d + "/log.json");
  std::string line;
  std::getline(json, line);
  EXPECT_EQ(line.rfind("{\"input\":\"" + d + "/b\\tc.png\",\"output\":\"\",\"status\":\"failed\",\"seconds\":", 0), 0u) << line;
  EXPECT_NE(line.find(",\"message\":\"cannot decode '" + d + "/b\\tc.png': unknown image type\"}"), std::string::npos) << line;
}

TEST(BatchCli, HaltAtTheFirstFailure) {
  const std::string d = dir("batch-halt");
  put_file(d + "/bad.png", {'x'});
  small_image(d + "/a.png", 4, 4);
  small_image(d + "/b.png", 4, 5);
  const run_result r = frame({"--halt", "-j", "1", "-o", d + "/out", "rounded", "1", d + "/bad.png",
                              d + "/a.png", d + "/b.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r, "halted at the first failure: 0 framed, 1 failed, 2 not done")) << r.output;
  EXPECT_TRUE(names_in(d + "/out").empty());
}

TEST(BatchCli, QuietVerboseProgressAndDryRun) {
  const std::string d = dir("batch-talk");
  small_image(d + "/a.png", 4, 4);
  const std::string a = d + "/a.png";
  run_result r = frame({"-q", "-o", d + "/q", "rounded", "1", a});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");
  r = frame({"-v", "-o", d + "/v", "rounded", "1", a, a});
  EXPECT_TRUE(has(r, "rimora-frame: " + a + " -> " + d + "/v/a.png\n")) << r.output;
  EXPECT_TRUE(has(r, "the same file as '" + a + "', framed once")) << r.output;
  r = frame({"--progress", "-o", d + "/p", "rounded", "1", a});
  EXPECT_TRUE(has(r, "rimora-frame: 1/1 ")) << r.output;
  EXPECT_FALSE(has(r, "\r")) << r.output;
  small_image(d + "/a.jpg", 4, 4);
  r = frame({"--dry-run", "-o", d + "/dry", "-f", "png", "rounded", "1", a, d + "/a.jpg", d + "/b.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r, "would also be written for '" + d + "/a.jpg'")) << r.output;
  EXPECT_TRUE(has(r, d + "/b.png -> " + d + "/dry/b.png\n")) << r.output;
  EXPECT_FALSE(fs::exists(d + "/dry"));
}

// ---- --auto-orient ---------------------------------------------------------

// A TIFF block whose IFD0 holds one Orientation entry.
std::vector<unsigned char> tiff(int orientation, bool big_endian) {
  auto u16 = [&](unsigned v) {
    return big_endian ? std::vector<unsigned char>{(unsigned char)(v >> 8), (unsigned char)v}
                      : std::vector<unsigned char>{(unsigned char)v, (unsigned char)(v >> 8)};
  };
  std::vector<unsigned char> t = big_endian ? std::vector<unsigned char>{'M', 'M'} : std::vector<unsigned char>{'I', 'I'};
  auto add = [&](const std::vector<unsigned char> &b) { t.insert(t.end(), b.begin(), b.end()); };
  add(u16(42));
  add(big_endian ? std::vector<unsigned char>{0, 0, 0, 8} : std::vector<unsigned char>{8, 0, 0, 0});
  add(u16(1));                                  // one entry
  add(u16(0x0112));                             // Orientation
  add(u16(3));                                  // SHORT
  add(big_endian ? std::vector<unsigned char>{0, 0, 0, 1} : std::vector<unsigned char>{1, 0, 0, 0});
  add(u16(unsigned(orientation)));
  add({0, 0, 0, 0, 0, 0});                      // padding, no next IFD
  return t;
}

// The file at `path` with an Exif block: an eXIf chunk after a PNG's IHDR,
// or an APP1 segment after a JPEG's SOI.
void add_exif(const std::string &path, const std::vector<unsigned char> &block) {
  std::vector<unsigned char> f = file_bytes(path), extra;
  size_t at;
  if (f[0] == 0x89) {
    at = 33;
    const uint32_t len = uint32_t(block.size());
    extra = {(unsigned char)(len >> 24), (unsigned char)(len >> 16), (unsigned char)(len >> 8), (unsigned char)len,
             'e', 'X', 'I', 'f'};
    extra.insert(extra.end(), block.begin(), block.end());
    const uint32_t crc = libdeflate_crc32(0, extra.data() + 4, extra.size() - 4);
    for (int s = 24; s >= 0; s -= 8) extra.push_back((unsigned char)(crc >> s));
  } else {
    at = 2;
    const size_t len = block.size() + 8;
    extra = {0xFF, 0xE1, (unsigned char)(len >> 8), (unsigned char)len, 'E', 'x', 'i', 'f', 0, 0};
    extra.insert(extra.end(), block.begin(), block.end());
  }
  f.insert(f.begin() + long(at), extra.begin(), extra.end());
  put_file(path, f);
}

// How each Orientation value shows the stored 3x2 image "abc/def":
// the upright rows, by the stored pixel each place shows.
const char *const upright_rows[9] = {nullptr, "abc/def", "cba/fed", "fed/cba", "def/abc",
                                     "ad/be/cf", "da/eb/fc", "fc/eb/da", "cf/be/ad"};

// The stored file's decoded pixels placed as the orientation shows them.
std::string upright_png(const std::string &stored, int orientation, const std::string &name) {
  image px;
  decode(stored, &px);
  const std::string rows = upright_rows[orientation];
  const int w = int(rows.find('/')), h = int(rows.size() + 1) / (w + 1);
  image up;
  make_image(&up, w, h, [&](int x, int y) {
    const int label = rows[size_t(y * (w + 1) + x)] - 'a';
    return pixel(px, label % 3, label / 3);
  });
  return write_fixture(name, up);
}

TEST(BatchCli, AutoOrientTurnsTheInputUpright) {
  const std::string d = dir("batch-orient");
  image stored;
  const rgba colours[6] = {{250, 0, 0, 255}, {0, 250, 0, 255}, {0, 0, 250, 255},
                           {250, 250, 0, 255}, {0, 250, 250, 255}, {120, 60, 200, 128}};
  make_image(&stored, 3, 2, [&](int x, int y) { return colours[y * 3 + x]; });
  const std::vector<std::vector<std::string>> effects = {
      {"solid", "2", "10", "20", "30"}, {"padding", "1", "0", "0", "0"},
      {"sides", "1", "2", "3", "4", "5", "6", "7"}, {"rounded", "1"}, {"shadow", "2", "1", "1", "0", "0", "0"}};
  std::vector<std::string> files;
  for (int o = 1; o <= 8; ++o)
    for (const char *ext : {".png", ".jpg"}) {
      const std::string f = d + "/o" + std::to_string(o) + "-" + (ext + 1) + ext;
      put_file(f, file_bytes(write_fixture("orient-src" + std::string(ext), stored)));
      add_exif(f, tiff(o, o % 2 == 0));
      files.push_back(f);
    }
  for (auto &e : effects) {
    const std::string out = dir("batch-orient-out");
    std::vector<std::string> args{"--auto-orient", "-o", out, "-f", "png"};
    args.insert(args.end(), e.begin(), e.end());
    args.insert(args.end(), files.begin(), files.end());
    const run_result r = frame(args);
    EXPECT_EQ(r.status, 0) << r.output;
    for (size_t i = 0; i < files.size(); ++i) {
      const int o = int(i / 2) + 1;
      const std::string stem = fs::path(files[i]).stem().string();
      const std::string up = upright_png(files[i], o, "orient-up-" + stem + ".png");
      EXPECT_EQ(file_bytes(out + "/" + stem + ".png"), single(e, up, "orient-" + stem + ".png"))
          << e[0] << " " << files[i];
    }
    EXPECT_FALSE(has_temporary(out));
  }
  // Broken, out of range or absent Exif: the input as it is.
  std::vector<std::vector<unsigned char>> blocks = {
      {'M', 'M', 0, 42, 0, 0, 0, 200}, tiff(9, true), tiff(6, true), {}};
  blocks[2][13] = 4;  // the entry says LONG, not SHORT
  for (size_t i = 0; i < blocks.size(); ++i)
    for (const char *ext : {".png", ".jpg"}) {
      const std::string f = d + "/broken" + std::to_string(i) + ext;
      put_file(f, file_bytes(write_fixture("orient-src" + std::string(ext), stored)));
      if (!blocks[i].empty()) add_exif(f, blocks[i]);
      const std::string out = tmp_path("orient-broken" + std::string(ext) + ".png");
      const run_result r = frame({"--auto-orient", "rounded", f, out, "1"});
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(file_bytes(out), single({"rounded", "1"}, f, "orient-plain.png")) << f;
    }
}

}  // namespace
