// The shared object exports the eight functions and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// Lists the library's dynamic symbols with nm and takes the text after the last space of each line
// as the name. Comparing whole sets fails on an extra export as well as on a lost one.
TEST(Exports, ExactlyTheEightFunctions) {
  FILE *p = popen("nm -D --defined-only '" RIMORA_SO "'", "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    const size_t sp = s.find_last_of(' ');
    std::string name = s.substr(sp + 1);
    while (!name.empty() && (name.back() == '\n')) name.pop_back();
    names.insert(name);
  }
  // A non-zero status means nm itself failed, which would otherwise look like missing exports.
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(names, (std::set<std::string>{"rimora_init", "rimora_cleanup", "rimora_last_error",
                                          "rimora_solid", "rimora_padding", "rimora_sides",
                                          "rimora_rounded", "rimora_shadow"}));
}

}  // namespace
