// The front end never loses a file nor calls a failure a success: links
// and outputs that are inputs, folders it cannot read, reruns over their
// own outputs, the one-file form through a temporary (on a full disk, on a
// stop signal, in a folder that takes no new file), and a log it cannot
// write.
#include "batch_run.h"

namespace {

const std::vector<std::string> kSolid{"solid", "1", "0", "0", "0"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A file, its hard link and its symbolic link are three inputs with three
// outputs; one file under spellings that lead to one output is one job.
TEST(BatchSafety, LinksAreInputsOfTheirOwn) {
  const std::string d = dir("safe-links");
  fs::create_directories(d + "/tree");
  small_image(d + "/tree/a.png", 5, 4);
  fs::create_hard_link(d + "/tree/a.png", d + "/tree/hard.png");
  fs::create_symlink("a.png", d + "/tree/soft.png");
  const std::vector<unsigned char> want = single(kSolid, d + "/tree/a.png", "links.png");
  run_result r = frame(with({"-r"}, with(kSolid, {d + "/tree"})));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has(r, "3 framed, 0 failed")) << r.output;
  for (const char *out : {"a_framed.png", "hard_framed.png", "soft_framed.png"})
    EXPECT_EQ(file_bytes(d + "/tree/" + out), want) << out;
  // Forty names of one file on the command line: forty outputs.
  std::vector<std::string> args = with({"-o", d + "/out"}, kSolid);
  for (int i = 0; i < 40; ++i) {
    const std::string link = d + "/l" + std::to_string(i) + ".png";
    fs::create_hard_link(d + "/tree/a.png", link);
    args.push_back(link);
  }
  args.insert(args.end(), {d + "/tree/a.png", d + "/tree/../tree/a.png"});
  r = frame(args);
  EXPECT_TRUE(has(r, "41 framed, 0 failed")) << r.output;
  EXPECT_EQ(names_in(d + "/out").size(), 41u);
}

// An output that is another input of the run is refused before any work,
// and --dry-run shows it; the input it would have destroyed is kept.
TEST(BatchSafety, AnOutputThatIsAnInputCollides) {
  const std::string d = dir("safe-own");
  small_image(d + "/a.png", 5, 4);
  small_image(d + "/a_framed.png", 6, 4);  // the user's own file
  const std::vector<unsigned char> mine = file_bytes(d + "/a_framed.png");
  const std::string refusal = d + "/a.png: output '" + d + "/a_framed.png' is also an input of this run\n";
  for (const char *mode : {"--dry-run", "-v"}) {
    const run_result r = frame(with({mode}, with(kSolid, {d + "/a.png", d + "/a_framed.png"})));
    EXPECT_EQ(r.status, 1) << mode << r.output;
    EXPECT_TRUE(has(r, refusal)) << mode << r.output;
    EXPECT_EQ(file_bytes(d + "/a_framed.png"), mine) << mode;
  }
  EXPECT_TRUE(fs::exists(d + "/a_framed_framed.png"));  // the other input is framed
}

// -r over a folder it cannot read: a failure, said and logged.
TEST(BatchSafety, AnUnreadableFolderFails) {
  if (!can_run_as_user()) GTEST_SKIP() << "no user nobody";
  const std::string d = dir("safe-closed");
  fs::create_directories(d + "/tree/shut");
  small_image(d + "/tree/a.png", 4, 4);
  small_image(d + "/tree/shut/b.png", 4, 4);
  chmod((d + "/tree").c_str(), 0777);
  chmod((d + "/tree/shut").c_str(), 0);
  const run_result r = frame_as_user(d, with({"-r", "--log", d + "/tree/log.tsv"}, with(kSolid, {d + "/tree"})));
  chmod((d + "/tree/shut").c_str(), 0755);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(has(r, d + "/tree/shut: cannot read the folder: Permission denied\n")) << r.output;
  EXPECT_TRUE(has(r, "1 framed, 1 failed")) << r.output;
  std::ifstream log(d + "/tree/log.tsv");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(d + "/tree/shut\t\tfailed\t"), std::string::npos) << text;
}

// A rerun of -r walks neither the first run's outputs (beside their
// sources, or in an -o folder inside the tree) nor a killed run's
// temporaries; a file that only looks like an output is still an input.
TEST(BatchSafety, RerunsDoNotFrameTheirOwnOutputs) {
  const std::string d = dir("safe-rerun");
  fs::create_directories(d + "/sub");
  small_image(d + "/a.png", 4, 4);
  small_image(d + "/sub/b.jpg", 5, 4);
  small_image(d + "/lone_framed.png", 6, 4);  // no lone.png beside it
  put_file(d + "/.rimora-frame-00000000-1-99-0-0.png", {'x'});
  for (int run = 0; run < 2; ++run) {
    const run_result r = frame(with({"-r"}, with(kSolid, {d})));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r, "3 framed, 0 failed")) << run << r.output;
  }
  EXPECT_FALSE(fs::exists(d + "/a_framed_framed.png"));
  EXPECT_TRUE(fs::exists(d + "/lone_framed_framed.png"));
  const std::string e = dir("safe-rerun-o");
  small_image(e + "/a.png", 4, 4);
  for (int run = 0; run < 2; ++run) {
    const run_result r = frame(with({"-r", "-o", e + "/out"}, with(kSolid, {e})));
    EXPECT_TRUE(has(r, "1 framed, 0 failed")) << run << r.output;
  }
  EXPECT_EQ(names_in(e + "/out"), std::set<std::string>{"a.png"});
}

// A log that cannot be written is a failed run.
TEST(BatchSafety, ALogThatCannotBeWrittenFails) {
  const std::string d = dir("safe-log");
  small_image(d + "/a.png", 4, 4);
  for (const char *format : {"tsv", "json"}) {
    const run_result r = frame(with({"--log", "/dev/full", "--log-format", format, "-o", d + "/out"},
                                    with(kSolid, {d + "/a.png"})));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r, "cannot write the log '/dev/full': No space left on device\n")) << r.output;
  }
}

// The one-file form: OUT = IN only with --overwrite; a failed write (a
// full disk, here a file size limit) keeps the previous OUT whole, and no
// temporary is left beside it.
TEST(BatchSafety, OneFileFormNeverCutsItsOutput) {
  const std::string d = dir("safe-one");
  const std::string in = d + "/in.png", out = d + "/out.bmp";
  fs::copy_file(gradient_image("safe-one.png", 64), in);  // framed, more than the size limit
  const std::vector<unsigned char> original = file_bytes(in);
  run_result r = frame({"solid", in, in, "4", "0", "0", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "rimora-frame: output '" + in + "' would replace the input (--overwrite allows it)\n");
  EXPECT_EQ(file_bytes(in), original);
  small_image(out, 3, 3);
  const std::vector<unsigned char> previous = file_bytes(out);
  auto full = [] {
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit small = {1024, 1024};
    setrlimit(RLIMIT_FSIZE, &small);
  };
  r = frame({"solid", in, out, "40", "0", "0", "0"}, full);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "rimora-frame: failed to write '" + out + "': cannot write '" + out + "': File too large\n");
  EXPECT_EQ(file_bytes(out), previous);
  r = frame({"--overwrite", "solid", in, in, "40", "0", "0", "0"}, full);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(file_bytes(in), original);
  EXPECT_EQ(names_in(d), (std::set<std::string>{"in.png", "out.bmp"}));
  const std::vector<unsigned char> want = single({"solid", "4", "0", "0", "0"}, in, "one.png");
  r = frame({"--overwrite", "solid", in, in, "4", "0", "0", "0"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(file_bytes(in), want);
}

// Stopped by a signal, the one-file form leaves neither its output nor a
// temporary: beside a named OUT, or in $TMPDIR for the '-' streams.
TEST(BatchSafety, OneFileFormRemovesItsTemporariesWhenStopped) {
  const std::string slow = slow_jpeg("safe-one-slow.jpg");
  const size_t slow_size = file_bytes(slow).size();
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    for (bool streams : {false, true}) {
      const std::string d = dir("safe-one-stop"), scratch = dir("safe-one-stop-tmp");
      const std::vector<std::string> args =
          streams ? std::vector<std::string>{"solid", "-", "-", "1", "0", "0", "0"}
                  : std::vector<std::string>{"solid", slow, d + "/out.png", "1", "0", "0", "0"};
      int fd = -1;
      const pid_t pid = start(args, &fd, nullptr, [&] {
        setenv("TMPDIR", scratch.c_str(), 1);
        const int in = open(slow.c_str(), O_RDONLY);
        dup2(in, 0);
      });
      // Running: its temporary made, and the whole input read.
      EXPECT_TRUE(wait_for([&] {
        if (!streams) return has_temporary(d);
        for (auto &n : names_in(scratch))
          if (fs::file_size(scratch + "/" + n) == slow_size) return names_in(scratch).size() == 2;
        return false;
      })) << sig;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      kill(pid, sig);
      const run_result r = finish(pid, fd);
      EXPECT_EQ(r.status, -sig) << r.output;
      EXPECT_TRUE(names_in(d).empty()) << sig << streams;
      EXPECT_TRUE(names_in(scratch).empty()) << sig << streams;
    }
}

// Writing to a pipe whose reader is gone (`| head`): the temporaries go
// too, whether SIGPIPE ends the process or, ignored by the caller, the
// write fails with EPIPE.
TEST(BatchSafety, OneFileFormToAClosedPipe) {
  const std::string in = gradient_image("safe-pipe.png", 200);
  for (bool ignored : {false, true}) {
    const std::string scratch = dir("safe-pipe-tmp");
    const pid_t pid = fork();
    if (pid == 0) {
      int p[2];
      if (pipe(p) != 0) _exit(127);
      close(p[0]);
      dup2(p[1], 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      if (ignored) signal(SIGPIPE, SIG_IGN);
      setenv("TMPDIR", scratch.c_str(), 1);
      const std::string program = frame_program();
      execl(program.c_str(), program.c_str(), "rounded", in.c_str(), "-", "1", nullptr);
      _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (ignored) EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    else EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGPIPE) << st;
    EXPECT_TRUE(names_in(scratch).empty()) << ignored;
  }
}

// A file the user may write in a folder they may not is replaced in place;
// when that write fails, the previous file is kept whole.
TEST(BatchSafety, InPlaceReplacementKeepsThePreviousOutputOnFailure) {
  if (!can_run_as_user()) GTEST_SKIP() << "no user nobody";
  const std::string d = dir("safe-inplace");
  fs::create_directories(d + "/closed");
  const std::string in = d + "/in.png", out = d + "/closed/out.png";
  fs::copy_file(gradient_image("safe-inplace.png", 64), in);  // framed, more than the size limit
  small_image(out, 3, 3);
  chmod(out.c_str(), 0666);
  chmod((d + "/closed").c_str(), 0555);
  const std::vector<unsigned char> previous = file_bytes(out);
  run_result r = frame_as_user(d, {"solid", in, out, "40", "0", "0", "0"}, [] {
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit small = {1024, 1024};
    setrlimit(RLIMIT_FSIZE, &small);
  });
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(file_bytes(out), previous);
  r = frame_as_user(d, {"solid", in, out, "4", "0", "0", "0"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(file_bytes(out), single({"solid", "4", "0", "0", "0"}, in, "inplace.png"));
  EXPECT_TRUE(names_in(d + "/user-tmp").empty());
  chmod((d + "/closed").c_str(), 0755);
}

}  // namespace
