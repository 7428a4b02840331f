// The command-line front end: usage, version, bad numbers, the library's
// message on failure, and exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "support.h"

namespace {

// The status is the exit code, or -1 when the command could not be started or did not exit
// normally.
struct run_result {
  int status;
  std::string output;  // stdout and stderr together
};

// Runs the tool through the shell with args pasted in unquoted, so callers quote their own paths
// and can add redirections. With >'file' in args, the output returned holds only what went to
// stderr.
run_result frame(const std::string &args) {
  // stderr joins stdout first, so an argument may still send stdout elsewhere.
  FILE *p = popen(("'" RIMORA_FRAME "' 2>&1 " + args).c_str(), "r");
  run_result r{-1, ""};
  if (!p) return r;
  char buf[4096];
  // Output is read to its end before pclose; otherwise a child with much to say could block on a
  // full pipe or die of SIGPIPE.
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  // pclose returns a wait status, not an exit code: on Linux exit 2 arrives as 512, which
  // WEXITSTATUS turns back into 2.
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(FrameCli, UsageVersionAndErrors) {
  image img;
  f_image(&img, 4, 3);
  const std::string in = write_fixture("cli-in.png", img);
  const std::string out = tmp_path("cli-out.png");
  // Status 2 marks a bad command line or number, 1 a file that cannot be decoded. The files a and
  // b need not exist: those rows expect 2, so arguments must be checked before any input is
  // opened. The inner quotes in ' 1' keep its leading space, which strtol alone would skip. Order
  // matters at the end: the last row writes the file decoded below.
  struct { std::string args; int status; std::string says; } cases[] = {
      {"--help", 0, "usage: rimora-frame [-f FMT] [--auto-orient] [--keep-metadata] [--overwrite]\n"
                    "                    EFFECT IN OUT NUMBERS..."},
      {"-h", 0, "shadow  DX DY BLUR R G B"},
      {"--version", 0, "rimora-frame 1."},
      {"", 2, "usage:"},
      {"frame a b", 2, "rimora-frame: unknown effect 'frame'"},
      {"solid a b 1 2", 2, "rimora-frame: solid takes 4 numbers (WIDTH R G B) after IN and OUT"},
      {"rounded a b", 2, "rimora-frame: rounded takes 1 number (RADIUS) after IN and OUT"},
      {"solid a b 1x 2 3 4", 2, "rimora-frame: not a whole number in int range: '1x'"},
      {"solid a b 99999999999 2 3 4", 2, "not a whole number in int range: '99999999999'"},
      {"solid a b ' 1' 2 3 4", 2, "not a whole number in int range: ' 1'"},
      {"solid a b 1 256 0 0", 2, "rimora-frame: colours are 0..255, not 256"},
      {"shadow a b 1 1 1 0 -1 0", 2, "rimora-frame: colours are 0..255, not -1"},
      {"--bogus solid a b 1 2 3 4", 2, "rimora-frame: unknown option '--bogus'\n"},
      {"-f png solid a.png b.png 1 2 3 4", 2, "-f is the format written to '-'"},
      {"solid /nonexistent/a.png b.png 1 2 3 4", 1,
       "rimora-frame: cannot decode '/nonexistent/a.png': can't fopen"},
      {"rounded '" + in + "' '" + out + "' -2", 2, "rimora-frame: radius must be >= 0 (got -2)"},
      {"shadow '" + in + "' '" + out + "' 2 2 1 0 0 0", 0, ""},
  };
  for (auto &k : cases) {
    const run_result r = frame(k.args);
    EXPECT_EQ(r.status, k.status) << k.args << "\n" << r.output;
    // The text may appear anywhere in the output. An empty one always matches, so the last row
    // rests on its status alone.
    EXPECT_NE(r.output.find(k.says), std::string::npos) << k.args << "\n" << r.output;
  }
  image res;
  decode(out, &res);
  EXPECT_EQ(res.width, 8);
}

// '-' reads standard input and writes standard output, -f choosing the
// format written: the same bytes as files give.
TEST(FrameCli, StandardStreams) {
  image img;
  f_image(&img, 6, 5);
  const std::string in = write_fixture("cli-stream-in.png", img);
  for (const char *format : output_extensions()) {
    const std::string want = tmp_path(std::string("cli-stream-want.") + format);
    // The reference is written through named files first; the streamed run below repeats the same
    // effect and numbers.
    ASSERT_EQ(frame("solid '" + in + "' '" + want + "' 2 1 2 3").status, 0);
    const std::string got = tmp_path(std::string("cli-stream-got.") + format);
    // The image goes to the redirected file, so r.output can hold only error text and is fit to
    // print on failure.
    const run_result r = frame(std::string("-f ") + format + " solid - - 2 1 2 3 <'" + in + "' >'" + got + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(file_bytes(got), file_bytes(want)) << format;
  }
  // The name has no extension, so nothing in it could suggest a format.
  const std::string got = tmp_path("cli-stream-default");
  EXPECT_EQ(frame("rounded - - 1 <'" + in + "' >'" + got + "'").status, 0);
  const std::vector<unsigned char> png = file_bytes(got);
  // Stops the test before png[1] is read from a file too short to hold the 8-byte PNG signature,
  // whose second byte is 'P'.
  ASSERT_GE(png.size(), 8u);
  EXPECT_EQ(png[1], 'P');  // PNG unless -f says otherwise
  // An empty input is a decoding failure, status 1, not a usage error.
  EXPECT_EQ(frame("rounded - - 1 </dev/null >/dev/null").status, 1);
}

// The manual page names every option --help lists.
TEST(FrameCli, ManualPageNamesEveryOption) {
  const std::vector<unsigned char> page = file_bytes(RIMORA_TESTS_DIR "/../tools/rimora-frame/rimora-frame.1");
  std::string roff(page.begin(), page.end());
  const run_result help = frame("--help");
  size_t options = 0;
  // The search resumes two characters past each match, so an option that the help repeats is
  // checked and counted each time.
  for (size_t at = help.output.find("--"); at != std::string::npos; at = help.output.find("--", at + 2)) {
    size_t end = at + 2;
    while (end < help.output.size() && (isalnum((unsigned char)help.output[end]) || help.output[end] == '-')) ++end;
    // Dashes with no name after them are not an option.
    if (end == at + 2) continue;
    std::string escaped;  // as roff writes it: every '-' as "\-"
    // For example, --auto-orient becomes \-\-auto\-orient.
    for (size_t i = at; i < end; ++i) escaped += help.output[i] == '-' ? std::string("\\-") : std::string(1, help.output[i]);
    EXPECT_NE(roff.find(escaped), std::string::npos) << help.output.substr(at, end - at);
    ++options;
  }
  // Keeps the test from passing with nothing checked, as it would if the help came back empty.
  EXPECT_GT(options, 20u);
}

}  // namespace
