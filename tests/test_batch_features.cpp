// The many-file form's features: inputs from a list or a walk, resuming
// with --skip-existing, naming patterns, the log, --halt, -q/-v/--progress
// and --dry-run.
#include "batch_run.h"

namespace {

// Reads stdin from `path` in the child.
std::function<void()> stdin_from(const std::string &path) {
  // The path is captured by value because the closure runs after this function has returned, when
  // a reference to the caller's string could dangle.
  return [path] {
    const int fd = open(path.c_str(), O_RDONLY);
    // Descriptor 0 now refers to the opened file, so a child told to read its list from "-" gets
    // the file's contents.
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
  // A newline inside a name would split it in two in a newline-separated list, so this file can
  // only be listed through the NUL-separated form.
  small_image(d + "/odd\nname.png", 3, 3);
  // Newline-separated from standard input, NUL-separated from a file.
  put_file(d + "/list.txt", std::vector<unsigned char>{});
  {
    std::ofstream f(d + "/list.txt");
    // The list ends in an empty line. Status 0 and the exact set of two outputs below require that
    // it counts neither as an input nor as a failure.
    f << d << "/tree/a.png\n" << d << "/tree/sub/b.jpg\n\n";
    std::ofstream z(d + "/list0");
    // The NUL is streamed as a char. A string literal holding it would end at once and write
    // nothing, joining the two names.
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
  // The tree holds four files. notes.txt appears in neither count, so a walk passes over it
  // instead of failing on it.
  EXPECT_TRUE(has(r, "3 framed, 0 failed")) << r.output;
  EXPECT_EQ(names_in(d + "/out3"), (std::set<std::string>{"a.png", "sub"}));
  // The .bmp input becomes a .png through -f, and its bytes must equal those of the same effect
  // run on that one file.
  EXPECT_EQ(file_bytes(d + "/out3/sub/deeper/c.png"),
            single({"rounded", "1"}, d + "/tree/sub/deeper/c.bmp", "c.png"));
  // This walk starts at tree/sub with no -f, so each output keeps its input's extension and gains
  // "_framed" before it.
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
  // The whole output is compared: a run that skips nothing leaves the skipped count out of its
  // summary.
  EXPECT_EQ(r.output, "rimora-frame: 2 framed, 0 failed\n");
  r = frame(args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "rimora-frame: 0 framed, 0 failed, 2 skipped\n");
  // An input newer than its output is framed again.
  const auto later = fs::last_write_time(d + "/out/a.png") + std::chrono::seconds(5);
  // The new time is taken from the output's own timestamp, not the clock, and five seconds clears
  // coarse file system resolution. Only a.png changes, so b.png is the one still skipped.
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
  // %s gives the input's stem, %e the output's extension and %% a plain percent sign. For x.png
  // with -f jpg, "%s-web.%e" gives x-web.jpg, so %e follows the chosen format and not the input's.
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
  // No -f was given for this case: the .bmp written in the pattern alone has to select the BMP
  // encoder, which comparing bytes shows and the name would not.
  EXPECT_EQ(file_bytes(d + "/one/x.bmp"), single({"rounded", "1"}, d + "/one/x.png", "x.bmp"));
}

TEST(BatchCli, LogHasALinePerFile) {
  const std::string d = dir("batch-log");
  small_image(d + "/a.png", 4, 4);
  // One byte is no image, so this input fails. The tab in its name would add a column to the log
  // if it were written raw.
  put_file(d + "/b\tc.png", {'x'});
  const std::string out = d + "/out";
  // One job keeps the rows in argument order, which the fixed row indexes below depend on.
  run_result r = frame({"--log", d + "/log.tsv", "-o", out, "-j", "1", "rounded", "1", d + "/a.png", d + "/b\tc.png"});
  EXPECT_EQ(r.status, 1);
  std::ifstream tsv(d + "/log.tsv");
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(tsv, line);) {
    std::vector<std::string> fields;
    size_t start = 0;
    // Each pass takes the text up to the next tab and moves start past it. The push after the loop
    // takes what is left, even if empty, so "a\tb\t" gives three fields.
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      fields.push_back(line.substr(start, tab - start));
    fields.push_back(line.substr(start));
    rows.push_back(fields);
  }
  // The row and field counts are asserted, not just expected, because indexing a missing entry
  // would be undefined.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"input", "output", "status", "seconds", "peak_kb", "message"}));
  ASSERT_EQ(rows[1].size(), 6u);
  EXPECT_EQ(rows[1][0], d + "/a.png");
  EXPECT_EQ(rows[1][1], out + "/a.png");
  EXPECT_EQ(rows[1][2], "framed");
  EXPECT_GT(std::stol(rows[1][4]), 0);
  ASSERT_EQ(rows[2].size(), 6u);
  // The expected text holds a backslash and a letter t, the escaped form of the tab, here and
  // again in the message.
  EXPECT_EQ(rows[2][0], d + "/b\\tc.png");
  EXPECT_EQ(rows[2][2], "failed");
  EXPECT_EQ(rows[2][5], "cannot decode '" + d + "/b\\tc.png': unknown image type");
  r = frame({"--log", d + "/log.json", "--log-format", "json", "-o", out, "-j", "1", "rounded", "1",
             d + "/b\tc.png"});
  std::ifstream json(d + "/log.json");
  std::string line;
  std::getline(json, line);
  // The seconds vary from run to run, so the line is checked by its fixed start and then its fixed
  // end. rfind with position 0 matches only at the start. The JSON log has no header, so the first
  // line is already a record.
  EXPECT_EQ(line.rfind("{\"input\":\"" + d + "/b\\tc.png\",\"output\":\"\",\"status\":\"failed\",\"seconds\":", 0), 0u) << line;
  EXPECT_NE(line.find(",\"message\":\"cannot decode '" + d + "/b\\tc.png': unknown image type\"}"), std::string::npos) << line;
}

TEST(BatchCli, HaltAtTheFirstFailure) {
  const std::string d = dir("batch-halt");
  put_file(d + "/bad.png", {'x'});
  small_image(d + "/a.png", 4, 4);
  small_image(d + "/b.png", 4, 5);
  // The bad file comes first and there is one job, so the other two are never started: 1 failed
  // and 2 not done.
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
  // The same path is given twice. The repeat is reported and does not frame the file again.
  r = frame({"-v", "-o", d + "/v", "rounded", "1", a, a});
  EXPECT_TRUE(has(r, "rimora-frame: " + a + " -> " + d + "/v/a.png\n")) << r.output;
  EXPECT_TRUE(has(r, "the same file as '" + a + "', framed once")) << r.output;
  r = frame({"--progress", "-o", d + "/p", "rounded", "1", a});
  EXPECT_TRUE(has(r, "rimora-frame: 1/1 ")) << r.output;
  // The captured output must hold no carriage return, so progress does not redraw a line in place
  // here.
  EXPECT_FALSE(has(r, "\r")) << r.output;
  small_image(d + "/a.jpg", 4, 4);
  // With -f png, a.png and a.jpg both map to dry/a.png, and that clash gives status 1. No step
  // here creates b.png, yet its planned output is still listed.
  r = frame({"--dry-run", "-o", d + "/dry", "-f", "png", "rounded", "1", a, d + "/a.jpg", d + "/b.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r, "would also be written for '" + d + "/a.jpg'")) << r.output;
  EXPECT_TRUE(has(r, d + "/b.png -> " + d + "/dry/b.png\n")) << r.output;
  EXPECT_FALSE(fs::exists(d + "/dry"));
}

}  // namespace
