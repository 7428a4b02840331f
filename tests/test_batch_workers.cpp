// The long-lived workers: forked once for many files; a worker that is
// killed (for the time limit, or from outside) fails its running file and
// its queued one goes to a replacement; a file that ran out of memory is
// tried once more in a fresh worker; the log's peak memory is each file's.
#include <sstream>

#include "batch_run.h"

namespace {

// Runs rimora-frame with args to its end, noting every worker seen.
run_result run_watching(const std::vector<std::string> &args, std::set<pid_t> *seen,
                        const std::function<void(pid_t)> &meanwhile = nullptr) {
  int fd = -1;
  const pid_t pid = start(args, &fd);
  std::thread reader([&] {
    while (kill(pid, 0) == 0) {  // until it is reaped
      const std::vector<pid_t> w = workers_of(pid);
      seen->insert(w.begin(), w.end());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  if (meanwhile) meanwhile(pid);
  const run_result r = finish(pid, fd);
  reader.join();
  return r;
}

std::vector<std::vector<std::string>> log_rows(const std::string &path) {
  std::ifstream f(path);
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(f, line);) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

TEST(BatchWorkers, ForkedOnceForManyFiles) {
  const std::string d = dir("workers-once");
  std::vector<std::string> args{"-j", "2", "-o", d + "/out", "rounded", "1"};
  for (int i = 0; i < 300; ++i) {
    small_image(d + "/f" + std::to_string(i) + ".png", 4 + i % 5, 4);
    args.push_back(d + "/f" + std::to_string(i) + ".png");
  }
  std::set<pid_t> seen;
  const run_result r = run_watching(args, &seen);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(has(r, "300 framed, 0 failed")) << r.output;
  size_t most = 2;
#ifdef RIMORA_UBSAN_OPTIONS
  most += 1;  // the leak checker's tracer, started as the parent exits
#endif
  EXPECT_LE(seen.size(), most);
  EXPECT_FALSE(has_temporary(d + "/out"));
}

// A worker killed for -t or from outside: its running file fails, the file
// queued behind it is framed by a replacement.
TEST(BatchWorkers, AKilledWorkersQueuedFileGoesToAnother) {
  const std::string d = dir("workers-killed");
  small_image(d + "/ok.png", 6, 6);
  const std::string slow = slow_jpeg("workers-slow.jpg");
  for (bool outside : {false, true}) {
    const std::string out = dir("workers-killed-out");
    std::vector<std::string> args{"-j", "1", "-o", out, "solid", "1", "0", "0", "0", slow, d + "/ok.png"};
    if (!outside) args.insert(args.begin(), {"-t", "1"});
    std::set<pid_t> seen;
    const run_result r = run_watching(args, &seen, [&](pid_t pid) {
      if (!outside) return;
      std::vector<pid_t> w;
      EXPECT_TRUE(wait_for([&] { return !(w = workers_of(pid)).empty() && has_temporary(out); }));
      for (pid_t p : w) kill(p, SIGKILL);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r, outside ? slow + ": the worker was killed by signal 9 (Killed)\n"
                               : slow + ": time limit of 1 s exceeded\n")) << r.output;
    EXPECT_TRUE(has(r, "1 framed, 1 failed")) << r.output;
    EXPECT_EQ(names_in(out), std::set<std::string>{"ok.png"}) << "framed by a replacement";
  }
}

// Out of memory: each file tried once more, in a fresh worker, then failed
// once.
TEST(BatchWorkers, OutOfMemoryIsTriedOnceMoreInAFreshWorker) {
#ifdef RIMORA_UBSAN_OPTIONS
  GTEST_SKIP() << "a sanitizer's shadow memory is beyond any address space limit";
#endif
  const std::string d = dir("workers-oom");
  small_image(d + "/a.png", 6, 6);
  small_image(d + "/b.png", 5, 6);
  // A blur of 4000 on a 6x6 image needs a canvas of about 1.5 GB.
  const run_result r = frame({"-v", "-j", "1", "-m", "64", "--log", d + "/log.tsv", "-o", d + "/out", "shadow",
                              "0", "0", "4000", "0", "0", "0", d + "/a.png", d + "/b.png"});
  EXPECT_EQ(r.status, 1);
  for (const char *f : {"/a.png", "/b.png"}) {
    EXPECT_EQ(count(r, d + f + ": out of memory; tried once more in a fresh worker\n"), 1u) << r.output;
    EXPECT_EQ(count(r, d + f + ": memory limit of 64 MB exceeded ("), 1u) << r.output;
  }
  EXPECT_TRUE(has(r, "0 framed, 2 failed")) << r.output;
  EXPECT_EQ(log_rows(d + "/log.tsv").size(), 3u);
}

// The log's peak memory is each file's own, not the worker's whole life
// (though it counts what the library keeps resident from the file before:
// up to 64 MB of spare blocks).
TEST(BatchWorkers, PeakMemoryIsEachFiles) {
#ifdef RIMORA_UBSAN_OPTIONS
  GTEST_SKIP() << "the sanitizer's quarantine keeps every freed block";
#endif
  const std::string d = dir("workers-peak");
  const std::string big = gradient_image("workers-big.png", 3000);
  small_image(d + "/small.png", 4, 4);
  const run_result r = frame({"-j", "1", "--log", d + "/log.tsv", "-o", d + "/out", "shadow", "0", "0", "8", "0",
                              "0", "0", big, d + "/small.png"});
  EXPECT_EQ(r.status, 0) << r.output;
  const auto rows = log_rows(d + "/log.tsv");
  ASSERT_EQ(rows.size(), 3u);
  const long big_kb = std::stol(rows[1][4]), small_kb = std::stol(rows[2][4]);
  EXPECT_GT(big_kb, 2 * 4 * 3000 * 3000 / 1024);  // the decoded image and the canvas at least
  EXPECT_LT(small_kb, big_kb * 3 / 4) << rows[2][0];
}

}  // namespace
