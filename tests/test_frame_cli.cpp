// The command-line front end: usage, version, bad numbers, the library's
// message on failure, and exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support.h"

namespace {

struct run_result {
  int status;
  std::string output;  // stdout and stderr together
};

run_result frame(const std::string &args) {
  FILE *p = popen(("'" RIMORA_FRAME "' " + args + " 2>&1").c_str(), "r");
  run_result r{-1, ""};
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(FrameCli, UsageVersionAndErrors) {
  image img;
  f_image(&img, 4, 3);
  const std::string in = write_fixture("cli-in.png", img);
  const std::string out = tmp_path("cli-out.png");
  struct { std::string args; int status; std::string says; } cases[] = {
      {"--help", 0, "usage: rimora-frame EFFECT IN OUT ARGS..."},
      {"-h", 0, "shadow  IN OUT DX DY BLUR R G B"},
      {"--version", 0, "rimora-frame 1."},
      {"", 1, "usage:"},
      {"frame a b", 1, "rimora-frame: unknown effect 'frame'"},
      {"solid a b 1 2", 1, "rimora-frame: solid takes 4 numbers"},
      {"solid a b 1x 2 3 4", 1, "rimora-frame: not a whole number in int range: '1x'"},
      {"solid a b 99999999999 2 3 4", 1, "not a whole number in int range: '99999999999'"},
      {"solid /nonexistent/a.png b.png 1 2 3 4", 1,
       "rimora-frame: cannot decode '/nonexistent/a.png': can't fopen"},
      {"rounded '" + in + "' '" + out + "' -2", 1, "rimora-frame: radius must be >= 0 (got -2)"},
      {"shadow '" + in + "' '" + out + "' 2 2 1 0 0 0", 0, ""},
  };
  for (auto &k : cases) {
    const run_result r = frame(k.args);
    EXPECT_EQ(r.status, k.status) << k.args << "\n" << r.output;
    EXPECT_NE(r.output.find(k.says), std::string::npos) << k.args << "\n" << r.output;
  }
  image res;
  decode(out, &res);
  EXPECT_EQ(res.width, 8);
}

}  // namespace
