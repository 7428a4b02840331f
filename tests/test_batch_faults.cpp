// The front end's smaller faults once found in use, a row or a test each:
// what --dry-run counts and refuses, empty lists, -f against --name, the
// messages (rename, unreadable inputs, counts), --halt before any work,
// the JSON log's bytes, a stop signal's log, owners kept by --overwrite, the
// default -j under a cgroup quota, and which memory limit is blamed.
#include <sstream>

#include "batch_run.h"

namespace {

std::function<void()> stdin_from(const std::string &path) {
  return [path] {
    const int fd = open(path.c_str(), O_RDONLY);
    dup2(fd, 0);
  };
}

std::string read_text(const std::string &path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(BatchFaults, SaysWhatHappened) {
  const std::string d = dir("faults");
  small_image(d + "/a.png", 4, 4);
  fs::create_directories(d + "/empty");
  fs::create_directories(d + "/clash/a_framed.png");  // a folder where the output goes
  small_image(d + "/clash/a.png", 4, 4);
  ASSERT_EQ(mkfifo((d + "/fifo.png").c_str(), 0600), 0);
  const std::string a = d + "/a.png";
  ASSERT_EQ(frame({"-o", d + "/done", "rounded", "1", a}).status, 0);
  struct {
    std::vector<std::string> args;
    int status;
    std::string says;
    std::string stdin_path = "/dev/null";
  } cases[] = {
      // --dry-run: a skipped file is not one to frame; a folder the real
      // run refuses is refused.
      {{"--dry-run", "--skip-existing", "-o", d + "/done", "rounded", "1", a}, 0,
       "dry run: 0 to frame, 1 skipped, 0 refused\n"},
      {{"--dry-run", "-o", "/sys/new", "rounded", "1", a}, 1, "cannot make files in '/sys/new/'"},
      // Nothing to do is no error, as xargs -r takes it.
      {{"--files-from", "-", "rounded", "1"}, 0, "rimora-frame: 0 framed, 0 failed\n"},
      {{"-r", "rounded", "1", d + "/empty"}, 0, "rimora-frame: 0 framed, 0 failed\n"},
      // The name's extension picks the format: -f may not say otherwise.
      {{"-f", "jpg", "--name", "web-%s", "rounded", "1", a}, 2, "-f jpg and --name 'web-%s' disagree"},
      {{"-f", "png", "--name", "%s.jpg", "rounded", "1", a}, 2, "-f png and --name '%s.jpg' disagree"},
      {{"-f", "jpeg", "--name", "%s.JPG", "-o", d + "/jpeg", "rounded", "1", a}, 0, "1 framed"},
      // Messages name the output and give the system's reason.
      {{"rounded", "1", d + "/clash/a.png"}, 1,
       ": cannot put '" + d + "/clash/a_framed.png' in place (rename): Is a directory\n"},
      {{"rounded", "1", d + "/none.png"}, 1, "can't fopen (No such file or directory)\n"},
      {{"-v", "-o", d + "/one", "rounded", "1", a}, 0, "rimora-frame: 1 file to frame, 1 at a time\n"},
      // --halt after a failure found before any work: the rest are not done.
      {{"--halt", "-o", d + "/halt", "rounded", "1", d + "/fifo.png", a}, 1,
       "halted at the first failure: 0 framed, 1 failed, 1 not done\n"},
  };
  for (auto &k : cases) {
    const run_result r = frame(k.args, stdin_from(k.stdin_path));
    EXPECT_EQ(r.status, k.status) << k.args[0] << " " << k.args[1] << "\n" << r.output;
    EXPECT_TRUE(has(r, k.says)) << k.args[0] << " " << k.args[1] << "\n" << r.output;
    EXPECT_FALSE(has(r, ".rimora-frame-")) << r.output;
  }
}

// An input the user may not read says so.
TEST(BatchFaults, AnUnreadableInputSaysWhy) {
  if (!can_run_as_user()) GTEST_SKIP() << "no user nobody";
  const std::string d = dir("faults-unreadable");
  small_image(d + "/shut.png", 4, 4);
  chmod((d + "/shut.png").c_str(), 0);
  chmod(d.c_str(), 0777);
  const run_result r = frame_as_user(d, {"rounded", "1", d + "/shut.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r, "can't fopen (Permission denied)\n")) << r.output;
}

// The JSON log gives back every byte of a name: well-formed UTF-8 as it
// is, any other byte b as \udcXX.
TEST(BatchFaults, JsonLogEscapesBytesThatAreNotUtf8) {
  const std::string d = dir("faults-json");
  struct { std::string name, logged; } cases[] = {
      {"caf\xc3\xa9.png", "caf\xc3\xa9.png"},
      {"b\xff.png", "b\\udcff.png"},
      {"s\xed\xa0\x80.png", "s\\udced\\udca0\\udc80.png"},  // a surrogate's encoding
      {"o\xc0\xaf.png", "o\\udcc0\\udcaf.png"},             // an overlong '/'
      {"f\xf5\x80\x80\x80.png", "f\\udcf5\\udc80\\udc80\\udc80.png"},
  };
  for (auto &k : cases) {
    put_file(d + "/" + k.name, {'x'});
    frame({"--log", d + "/log.json", "--log-format", "json", "rounded", "1", d + "/" + k.name});
    EXPECT_NE(read_text(d + "/log.json").find("{\"input\":\"" + d + "/" + k.logged + "\""), std::string::npos)
        << k.logged << "\n" << read_text(d + "/log.json");
  }
}

// Stopped by Ctrl-C at any moment, the log says framed for exactly the
// outputs in place.
TEST(BatchFaults, AnInterruptedLogMatchesTheOutputs) {
  const std::string d = dir("faults-stop");
  std::vector<std::string> args{"-j", "4", "-q", "--log", d + "/log.tsv", "-o", d + "/out", "rounded", "1"};
  for (int i = 0; i < 300; ++i) {
    small_image(d + "/f" + std::to_string(i) + ".png", 4 + i % 7, 4);
    args.push_back(d + "/f" + std::to_string(i) + ".png");
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::remove_all(d + "/out");
    int fd = -1;
    const pid_t pid = start(args, &fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 20 * attempt));
    kill(-pid, SIGINT);
    finish(pid, fd);
    std::set<std::string> logged;
    std::istringstream log(read_text(d + "/log.tsv"));
    for (std::string line; std::getline(log, line);)
      if (line.find("\tframed\t") != std::string::npos)
        logged.insert(fs::path(line.substr(line.find('\t') + 1, line.find("\tframed") - line.find('\t') - 1))
                          .filename().string());
    std::set<std::string> made = fs::exists(d + "/out") ? names_in(d + "/out") : std::set<std::string>{};
    EXPECT_EQ(logged, made) << attempt;
  }
}

// --overwrite run as root on another user's file keeps its owner and group.
TEST(BatchFaults, OverwriteKeepsTheOwner) {
  const passwd *nobody = getpwnam("nobody");
  if (getuid() != 0 || !nobody) GTEST_SKIP() << "needs root and a user nobody";
  const std::string d = dir("faults-owner");
  small_image(d + "/a.png", 4, 4);
  ASSERT_EQ(chown((d + "/a.png").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--overwrite", "rounded", "1", d + "/a.png"},
        std::vector<std::string>{"--overwrite", "rounded", d + "/a.png", d + "/a.png", "1"}}) {
    const run_result r = frame(args);
    EXPECT_EQ(r.status, 0) << r.output;
    struct stat st;
    ASSERT_EQ(stat((d + "/a.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_EQ(st.st_gid, nobody->pw_gid);
  }
}

// In a child cgroup with a quota of one CPU, the default -j is 1.
TEST(BatchFaults, DefaultJobsFollowTheCgroupQuota) {
  std::ifstream cg("/proc/self/cgroup");
  std::string base, line;
  bool v2 = false;
  while (std::getline(cg, line)) {
    const std::string ctl = line.substr(line.find(':') + 1, line.rfind(':') - line.find(':') - 1);
    const std::string path = line.substr(line.rfind(':') + 1);
    if (("," + ctl + ",").find(",cpu,") != std::string::npos && fs::exists("/sys/fs/cgroup/cpu" + path))
      base = "/sys/fs/cgroup/cpu" + path;
    else if (ctl.empty() && base.empty() && fs::exists("/sys/fs/cgroup" + path + "/cpu.max"))
      base = "/sys/fs/cgroup" + path, v2 = true;
  }
  const std::string child = base + "/rimora-frame-test-" + std::to_string(getpid());
  std::error_code ec;
  if (base.empty() || !fs::create_directory(child, ec)) GTEST_SKIP() << "no cgroup to make";
  const bool quota = v2 ? (std::ofstream(child + "/cpu.max") << "100000 100000").good()
                        : (std::ofstream(child + "/cpu.cfs_period_us") << "100000").good() &&
                              (std::ofstream(child + "/cpu.cfs_quota_us") << "100000").good();
  const std::string d = dir("faults-cgroup");
  small_image(d + "/a.png", 4, 4);
  small_image(d + "/b.png", 5, 4);
  const run_result r = frame({"-v", "-o", d + "/out", "rounded", "1", d + "/a.png", d + "/b.png"}, [&] {
    std::ofstream(child + (v2 ? "/cgroup.procs" : "/tasks")) << getpid();
  });
  rmdir(child.c_str());
  if (!quota) GTEST_SKIP() << "no quota to set";
  EXPECT_TRUE(has(r, "2 files to frame, 1 at a time")) << r.output;
}

// -m blames itself only when it was the limit that ran out: an inherited
// `ulimit -v` below it is named instead.
TEST(BatchFaults, InheritedAddressSpaceLimitIsBlamed) {
#ifdef RIMORA_UBSAN_OPTIONS
  GTEST_SKIP() << "a sanitizer's shadow memory is beyond any address space limit";
#endif
  const std::string d = dir("faults-ulimit");
  small_image(d + "/a.png", 6, 6);
  const run_result r = frame({"-m", "4096", "-o", d + "/out", "shadow", "0", "0", "4000", "0", "0", "0",
                              d + "/a.png"}, [] {
    const struct rlimit low = {256UL << 20, 256UL << 20};
    setrlimit(RLIMIT_AS, &low);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r, "inherited address space limit of 256 MB (ulimit -v) exceeded (")) << r.output;
  EXPECT_FALSE(has(r, "memory limit of 4096 MB")) << r.output;
}

}  // namespace
