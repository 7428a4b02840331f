// The front end's many-file form: outputs identical to one-file calls,
// failures and the summary, overwrite and collision refusals, the time and
// memory limits, interruption, and the progress bar on a terminal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace fs = std::filesystem;

namespace {

struct run_result {
  int status;          // the exit status, or -signal when killed
  std::string output;  // stdout and stderr together
};

// Starts rimora-frame with `args`, its stdout and stderr on a pipe (or on
// the terminal `tty` when given), in a process group of its own.
pid_t start(const std::vector<std::string> &args, int *out_fd, const char *tty = nullptr) {
  int p[2] = {-1, -1};
  if (!tty && pipe(p) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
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
run_result finish(pid_t pid, int fd) {
  run_result r{-1, ""};
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) r.output.append(buf, size_t(n));
  close(fd);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? -WTERMSIG(st) : -1;
  return r;
}

run_result frame(const std::vector<std::string> &args) {
  int fd = -1;
  const pid_t pid = start(args, &fd);
  return finish(pid, fd);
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
  // All good: exit 0, outputs beside their inputs when there is no -o.
  const std::string here = dir("batch-here");
  small_image(here + "/p.png", 5, 5);
  const run_result r = frame({"-f", "jpeg", "rounded", "2", here + "/p.png"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "rimora-frame: 1 framed, 0 failed\n");
  EXPECT_EQ(file_bytes(here + "/p.jpeg"), single({"rounded", "2"}, here + "/p.png", "p.jpeg"));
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
  run_result r = frame({"-f", "png", "solid", "1", "0", "0", "0", a, ajpg, b});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r, a + ": output '" + a + "' would also be written for '" + ajpg + "'")) << r.output;
  EXPECT_TRUE(has(r, ajpg + ": output '" + a + "' would also be written for '" + a + "'")) << r.output;
  EXPECT_TRUE(has(r, b + ": output '" + b + "' would replace the input (--overwrite allows it)"))
      << r.output;
  EXPECT_TRUE(has(r, "0 framed, 3 failed")) << r.output;
  // Two directories into one, and the same file given twice through
  // different spellings, collide too.
  const std::string out = dir("batch-clash-out");
  r = frame({"-o", out, "solid", "1", "0", "0", "0", b, d + "/sub/b.png", a, d + "/sub/../a.png"});
  EXPECT_TRUE(has(r, "0 framed, 4 failed")) << r.output;
  EXPECT_TRUE(names_in(out).empty());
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

TEST(BatchCli, TimeAndMemoryLimitsFailTheFileAndTheRunGoesOn) {
  const std::string d = dir("batch-limits");
  small_image(d + "/ok.png", 6, 6);
  // Opening a FIFO with no writer never returns: a file that takes forever.
  ASSERT_EQ(mkfifo((d + "/slow.png").c_str(), 0600), 0);
  const std::string out = dir("batch-limits-out");
  run_result r = frame({"-j", "2", "-t", "1", "-o", out, "solid", "1", "0", "0", "0",
                        d + "/slow.png", d + "/ok.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r, d + "/slow.png: time limit of 1 s exceeded\n")) << r.output;
  EXPECT_TRUE(has(r, "1 framed, 1 failed")) << r.output;
  EXPECT_EQ(names_in(out), std::set<std::string>{"ok.png"});

  // A 6x6 image with a blur of 4000 needs a canvas of about 1.5 GB.
  r = frame({"--memory-limit", "64", "-o", out, "-f", "bmp", "shadow", "0", "0", "4000", "0",
             "0", "0", d + "/ok.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r, d + "/ok.png: memory limit of 64 MB exceeded")) << r.output;
  EXPECT_TRUE(has(r, "0 framed, 1 failed")) << r.output;
  EXPECT_EQ(names_in(out), std::set<std::string>{"ok.png"});
}

TEST(BatchCli, InterruptStopsTheWorkersAndLeavesNoPartialFile) {
  const std::string d = dir("batch-stop");
  small_image(d + "/first.png", 6, 6);
  ASSERT_EQ(mkfifo((d + "/stuck.png").c_str(), 0600), 0);
  const std::string out = dir("batch-stop-out");
  int fd = -1;
  const pid_t pid = start({"-j", "2", "-o", out, "solid", "1", "0", "0", "0", d + "/first.png",
                           d + "/stuck.png"}, &fd);
  ASSERT_GT(pid, 0);
  // Waits for the first output and the stuck worker's temporary file.
  bool mid_run = false;
  for (int i = 0; i < 500 && !mid_run; ++i) {
    const std::set<std::string> names = names_in(out);
    mid_run = names.count("first.png") && names.size() == 2;
    if (!mid_run) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(mid_run);
  kill(-pid, SIGINT);  // as Ctrl-C does: the whole process group
  const run_result r = finish(pid, fd);
  EXPECT_EQ(r.status, -SIGINT) << r.output;
  EXPECT_TRUE(has(r, "interrupted: 1 framed, 0 failed, 1 not done")) << r.output;
  EXPECT_EQ(names_in(out), std::set<std::string>{"first.png"});
  EXPECT_EQ(file_bytes(out + "/first.png"), single({"solid", "1", "0", "0", "0"}, d + "/first.png", "first.png"));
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

TEST(BatchCli, OptionErrorsAndHelp) {
  struct { std::vector<std::string> args; int status; std::string says; } cases[] = {
      {{"-f", "gif", "rounded", "1", "x.png"}, 1, "unknown format 'gif' (png, jpg, jpeg or bmp)"},
      {{"-j", "0", "rounded", "1", "x.png"}, 1, "-j takes at least 1"},
      {{"-t", "-1", "rounded", "1", "x.png"}, 1, "--time-limit takes a whole number from 0"},
      {{"--bogus", "rounded", "1", "x.png"}, 1, "see rimora-frame --help"},
      {{"-j", "2", "rounded", "1"}, 1, "rounded takes 1 numbers and then one or more files"},
      {{"-j", "2", "frame", "1", "x.png"}, 1, "unknown effect 'frame'"},
      {{"-j", "2", "rounded", "1x", "x.png"}, 1, "not a whole number in int range: '1x'"},
      {{"-j", "2", "--help"}, 0, "usage: rimora-frame EFFECT IN OUT ARGS..."},
  };
  for (auto &k : cases) {
    const run_result r = frame(k.args);
    EXPECT_EQ(r.status, k.status) << k.args[0] << "\n" << r.output;
    EXPECT_TRUE(has(r, k.says)) << k.args[0] << "\n" << r.output;
  }
  const run_result help = frame({"--help"});
  for (const char *option : {"--output-dir", "--format", "--jobs", "--overwrite", "--time-limit",
                             "--memory-limit"})
    EXPECT_TRUE(has(help, option)) << option;
}

}  // namespace
