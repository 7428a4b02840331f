// The CPU switch, as a user meets it through rimora-frame: RIMORA_CPU names
// the path --version reports; a word that is not a path, or a path this
// machine lacks, gives the best path and one warning line for the whole run
// (its forked workers included); and every path writes the same bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "batch_run.h"
#include "cpu.h"

namespace {

// rimora-frame with RIMORA_CPU set to `word` (unset when null).
run_result frame_with_cpu(const char *word, const std::vector<std::string> &args) {
  return frame(args, [word] {
    if (word) setenv("RIMORA_CPU", word, 1);
    else unsetenv("RIMORA_CPU");
  });
}

const char *const kWarning = "rimora: RIMORA_CPU=";

TEST(CpuSwitch, VersionNamesThePathOrWarnsOnceAndTakesTheBest) {
  const std::string best = cpu_path_name(cpu_best());
  const bool avx2 = cpu_supports(CPU_AVX2);
  struct { const char *word; std::string path; std::string warning; } cases[] = {
      {nullptr, best, ""},
      {"", best, ""},
      {"scalar", "scalar", ""},
      {"sse2", "sse2", ""},
      {"avx2", avx2 ? "avx2" : best, avx2 ? "" : "rimora: RIMORA_CPU=avx2: this CPU lacks it; using " + best},
      {"neon", best, "rimora: RIMORA_CPU=neon is not scalar, sse2 or avx2; using " + best},
      {"AVX2", best, "rimora: RIMORA_CPU=AVX2 is not scalar, sse2 or avx2; using " + best},
      {"sse2 ", best, "rimora: RIMORA_CPU=sse2  is not scalar, sse2 or avx2; using " + best},
  };
  for (auto &k : cases) {
    const std::string label = k.word ? std::string("'") + k.word + "'" : "unset";
    const run_result r = frame_with_cpu(k.word, {"--version"});
    EXPECT_EQ(r.status, 0) << label << "\n" << r.output;
    EXPECT_TRUE(has(r, "(cpu: " + k.path + ")\n")) << label << "\n" << r.output;
    EXPECT_EQ(count(r, kWarning), k.warning.empty() ? 0u : 1u) << label << "\n" << r.output;
    EXPECT_TRUE(k.warning.empty() || has(r, k.warning + "\n")) << label << "\n" << r.output;
  }
}

// A PNG and a JPEG input, through the blur (shadow) to every output format,
// by two workers: each path gives the default run's bytes, and a bad word
// one warning in all.
TEST(CpuSwitch, EveryPathWritesTheDefaultBytes) {
  const std::string in = dir("cpu-switch-in");
  small_image(in + "/a.png", 37, 23);
  small_image(in + "/b.jpg", 29, 31);
  struct { std::string word; bool warns; } cases[] = {
      {"scalar", false}, {"sse2", false}, {"avx2", !cpu_supports(CPU_AVX2)}, {"bogus", true}};
  for (const char *format : {"png", "jpeg", "bmp"}) {
    auto run = [&](const char *word) {
      const std::string out = dir(std::string("cpu-switch-out-") + format);
      const run_result r = frame_with_cpu(word, {"-j", "2", "-o", out, "-f", format, "shadow", "3", "-2",
                                                 "4", "10", "20", "30", in + "/a.png", in + "/b.jpg"});
      EXPECT_EQ(r.status, 0) << (word ? word : "unset") << " " << format << "\n" << r.output;
      std::map<std::string, std::vector<unsigned char>> files;
      for (auto &name : names_in(out)) files[name] = file_bytes(out + "/" + name);
      EXPECT_EQ(files.size(), 2u) << format;
      return std::make_pair(files, r);
    };
    const auto want = run(nullptr).first;
    for (auto &k : cases) {
      const auto got = run(k.word.c_str());
      EXPECT_TRUE(got.first == want) << k.word << " " << format;
      EXPECT_EQ(count(got.second, kWarning), k.warns ? 1u : 0u) << k.word << "\n" << got.second.output;
    }
  }
}

}  // namespace
