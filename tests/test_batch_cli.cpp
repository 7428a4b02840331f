// The front end's many-file form: outputs identical to one-file calls,
// failures and the summary, overwrite and collision refusals, the time and
// memory limits, interruption, the progress bar on a terminal, and the
// faults once found in use (a test or a table row each).
#include "batch_run.h"

namespace {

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


TEST(BatchCli, TimeAndMemoryLimitsFailTheFileAndTheRunGoesOn) {
  const std::string d = dir("batch-limits");
  small_image(d + "/ok.png", 6, 6);
  const std::string slow = slow_jpeg("batch-slow.jpg");
  const std::string out = dir("batch-limits-out");
  run_result r = frame({"-j", "2", "-t", "1", "-o", out, "-f", "png", "solid", "1", "0", "0", "0", slow,
                        d + "/ok.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r, slow + ": time limit of 1 s exceeded\n")) << r.output;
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
  const std::string slow = slow_jpeg("batch-stuck.jpg");
  const std::string out = dir("batch-stop-out");
  int fd = -1;
  const pid_t pid = start({"-j", "2", "-o", out, "-f", "png", "solid", "1", "0", "0", "0",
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
  // -t only bounds the wait of a front end that would open the FIFO.
  const run_result r = frame({"-t", "10", "-o", d + "/out", "rounded", "1", d + "/fifo.png", d + "/folder.png",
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
  const std::string in = gradient_image("batch-full.png", 300);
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
// folder removes those of processes that are gone, and no other: not a
// live one's, nor those made on another host or in another PID namespace
// (a container sharing the folder), whose process numbers are not ours.
TEST(BatchCli, StaleTemporariesAreRemoved) {
  const std::string d = dir("batch-stale");
  small_image(d + "/a.png", 4, 4);
  const std::string out = dir("batch-stale-out");
  // kill -9 of the parent: its workers die with it, and the next run sweeps.
  const std::string slow = slow_jpeg("batch-stale-slow.jpg");
  int fd = -1;
  const pid_t pid = start({"-o", out, "solid", "1", "0", "0", "0", slow}, &fd);
  std::string left;  // the slow file's temporary (not the folder's probe)
  EXPECT_TRUE(wait_for([&] {
    for (auto &n : names_in(out))
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".jpg") == 0) left = n;
    return !left.empty();
  }));
  kill(pid, SIGKILL);
  finish(pid, fd);
  EXPECT_TRUE(wait_for([&] { return workers_of(pid).empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The name up to the process number says who made it.
  const std::string me = "-" + std::to_string(pid) + "-";
  ASSERT_NE(left.find(me), std::string::npos) << left;
  const std::string owner = left.substr(0, left.find(me) + 1);
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string g = std::to_string(gone);
  const std::string stale = out + "/" + owner + g + "-3-0.png";
  const std::string live = out + "/" + owner + std::to_string(getpid()) + "-3-0.png";
  // ".rimora-frame-HOST-NS-": the same process number made on another host
  // and in another PID namespace.
  const size_t host_end = owner.find('-', 14);
  const std::string host = owner.substr(14, host_end - 14), ns = owner.substr(host_end + 1);
  const std::string other_host = std::string(".rimora-frame-") + (host == "12345678" ? "12345679" : "12345678") +
                                 "-" + ns + g + "-3-0.png";
  const std::string other_ns = owner.substr(0, host_end + 1) + "1-" + g + "-3-0.png";
  for (auto &p : {stale, live, out + "/" + other_host, out + "/" + other_ns}) put_file(p, {});
  const run_result r = frame({"-o", out, "rounded", "1", d + "/a.png"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(names_in(out), (std::set<std::string>{"a.png", fs::path(live).filename().string(), other_host,
                                                  other_ns}));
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
  const std::string in = gradient_image("batch-tstp.png", 2000);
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
  const std::string slow = slow_jpeg("batch-blame.jpg");
  int fd = -1;
  const pid_t pid = start({"-m", "1073741824", "-o", d, "solid", "1", "0", "0", "0", slow}, &fd);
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

  // A folder the user cannot write, holding a file they can.
  if (!can_run_as_user()) GTEST_SKIP() << "no user nobody";
  const std::string closed = d + "/closed";
  fs::create_directories(closed);
  small_image(closed + "/b.png", 6, 5);
  const std::vector<unsigned char> want_b = single({"rounded", "1"}, closed + "/b.png", "mode-b.png");
  chmod((closed + "/b.png").c_str(), 0666);
  chmod(closed.c_str(), 0555);
  r = frame_as_user(d, {"--overwrite", "rounded", "1", closed + "/b.png"});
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


}  // namespace
