// Running rimora-frame from the tests: start it (on a pipe or a terminal,
// with limits set in the child), read what it says, and the fixtures the
// front-end tests share (images, the slow file, scratch folders).
#ifndef RIMORA_TEST_BATCH_RUN_H
#define RIMORA_TEST_BATCH_RUN_H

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

#include "slow_files.h"
#include "support.h"

namespace fs = std::filesystem;

struct run_result {
  int status;          // the exit status, or -signal when killed
  std::string output;  // stdout and stderr together
};

// The program the runs start: the built front end, or a copy a test puts
// where another user can reach it.
inline std::string &frame_program() {
  static std::string path = RIMORA_FRAME;
  return path;
}

// Starts rimora-frame with `args`, its stdout and stderr on a pipe (or on
// the terminal `tty` when given), in a process group of its own; `before`
// runs in the child just before exec (limits, a user, a CPU mask).
inline pid_t start(const std::vector<std::string> &args, int *out_fd, const char *tty = nullptr,
            const std::function<void()> &before = nullptr) {
  int p[2] = {-1, -1};
  if (!tty && pipe(p) != 0) return -1;
  const std::string program = frame_program();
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
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  if (!tty) {
    close(p[1]);
    *out_fd = p[0];
  }
  return pid;
}

// Reads fd to its end (or to EIO, a terminal's end), then reaps pid.
inline run_result finish(pid_t pid, int fd, long *peak_kb = nullptr) {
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

inline run_result frame(const std::vector<std::string> &args, const std::function<void()> &before = nullptr) {
  int fd = -1;
  const pid_t pid = start(args, &fd, nullptr, before);
  return finish(pid, fd);
}

// How many times s occurs in the output.
inline size_t count(const run_result &r, const std::string &s) {
  size_t n = 0;
  for (size_t at = r.output.find(s); at != std::string::npos; at = r.output.find(s, at + 1)) ++n;
  return n;
}

inline bool has(const run_result &r, const std::string &s) {
  return r.output.find(s) != std::string::npos;
}

// A fresh directory in the scratch area.
inline std::string dir(const std::string &name) {
  const std::string d = tmp_path(name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

inline std::set<std::string> names_in(const std::string &d) {
  std::set<std::string> names;
  for (auto &e : fs::directory_iterator(d)) names.insert(e.path().filename().string());
  return names;
}

// Writes a small distinct image as `path` (format by extension).
inline void small_image(const std::string &path, int w, int h) {
  image img;
  f_image(&img, w, h);
  put_file(path, file_bytes(write_fixture("batch-fixture" + fs::path(path).extension().string(), img)));
}

// What one-file calls give: the reference for every batch output.
inline std::vector<unsigned char> single(const std::vector<std::string> &effect_args, const std::string &in,
                                  const std::string &out_name) {
  const std::string out = tmp_path("batch-single-" + out_name);
  std::vector<std::string> args{effect_args[0], in, out};
  args.insert(args.end(), effect_args.begin() + 1, effect_args.end());
  const run_result r = frame(args);
  EXPECT_EQ(r.status, 0) << r.output;
  return file_bytes(out);
}

// A gradient image of side x side: sizeable files, and blurs that take a while.
inline std::string gradient_image(const std::string &name, int side) {
  image img;
  make_image(&img, side, side, [](int x, int y) -> rgba { return {uint8_t(x), uint8_t(y), 90, 255}; });
  return write_fixture(name, img);
}

// A file that takes seconds to decode, in little memory, whatever the
// build: a 2048x2048 progressive JPEG of 20,000 empty AC scans (each a pass
// over every block).
inline std::string slow_jpeg(const std::string &name) {
  std::vector<slow_files::jpeg_scan> scans = {{{1}, 0, 0, 0, 0, {}}};
  for (int i = 0; i < 20000; ++i) scans.push_back({{1}, 1, 63, 0, 0, {}});
  const std::string path = tmp_path(name);
  put_file(path, slow_files::jpeg_progressive(2048, 2048, 1, 0x11, 0, scans));
  return path;
}

// Waits until `ready` holds, for at most five seconds.
inline bool wait_for(const std::function<bool()> &ready) {
  for (int i = 0; i < 5000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

inline bool has_temporary(const std::string &d) {
  for (auto &n : names_in(d))
    if (n.rfind(".rimora-frame-", 0) == 0) return true;
  return false;
}

// Whether the tests can run the program as a user bound by file modes:
// they are one, or they are root and there is a user nobody.
inline bool can_run_as_user() { return getuid() != 0 || getpwnam("nobody"); }

// Runs rimora-frame as a user bound by file modes: as root, as nobody,
// from a copy of the program in `d` (the build tree may lie where only root
// can enter), every folder above `d` passable (`d` itself as the test made
// it), and $TMPDIR a folder in `d` that user may write.  `before` runs in the child first.
inline run_result frame_as_user(const std::string &d, const std::vector<std::string> &args,
                                const std::function<void()> &before = nullptr) {
  const passwd *nobody = getuid() == 0 ? getpwnam("nobody") : nullptr;
  const uid_t uid = nobody ? nobody->pw_uid : getuid();
  const gid_t gid = nobody ? nobody->pw_gid : getgid();
  for (std::string p = fs::path(d).parent_path().string(); p.size() > 1; p = fs::path(p).parent_path().string())
    if (nobody) chmod(p.c_str(), (fs::status(p).permissions() & fs::perms::all) == fs::perms::owner_all ? 0711 : 0755);
  const std::string scratch = d + "/user-tmp";
  fs::create_directories(scratch);
  chmod(scratch.c_str(), 01777);
  const std::string built = frame_program(), copy = d + "/rimora-frame";
  fs::copy_file(built, copy, fs::copy_options::overwrite_existing);
  frame_program() = copy;
  const run_result r = frame(args, [&] {
    if (before) before();
    setenv("TMPDIR", scratch.c_str(), 1);
    if (nobody && (setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
  });
  frame_program() = built;
  return r;
}

// The workers of a running rimora-frame.
inline std::vector<pid_t> workers_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> v;
  for (pid_t w; f >> w;) v.push_back(w);
  return v;
}

#endif
