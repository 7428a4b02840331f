// The message contract: what every call leaves in the message buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "messages.h"
#include "rimora.h"
#include "support.h"

namespace {

// Runs the rimora_ calls on arguments chosen to fail or succeed, and compares the text they leave
// behind exactly, character for character. Calls that fail on a negative number sit in a table
// with their expected text, and two tests walk it, once with null paths and once with paths that
// do not exist. The later tests make their own calls. Where a test expects an empty buffer, a
// failing call has filled it beforehand, since the message outlives the call that set it.
struct call {
  const char *name;
  std::function<int(const char *, const char *)> run;  // with a negative number
  const char *negative_message;
};

// The two sides rows put the negative width first and last, and the expected text lists all four
// widths, not just the bad one.
const call kNegative[] = {
    {"solid", [](const char *i, const char *o) { return rimora_solid(i, o, -1, 0, 0, 0); },
     "border width must be >= 0 (got -1)"},
    {"padding", [](const char *i, const char *o) { return rimora_padding(i, o, -7, 0, 0, 0); },
     "padding must be >= 0 (got -7)"},
    {"sides",
     [](const char *i, const char *o) { return rimora_sides(i, o, -1, 0, 0, 0, 0, 0, 0); },
     "side widths must all be >= 0 (got -1,0,0,0)"},
    {"sides2",
     [](const char *i, const char *o) { return rimora_sides(i, o, 1, 2, 3, -4, 0, 0, 0); },
     "side widths must all be >= 0 (got 1,2,3,-4)"},
    {"rounded", [](const char *i, const char *o) { return rimora_rounded(i, o, -3); },
     "radius must be >= 0 (got -3)"},
    {"shadow", [](const char *i, const char *o) { return rimora_shadow(i, o, 0, 0, -2, 0, 0, 0); },
     "blur must be >= 0 (got -2)"},
};

TEST(Messages, NullPathComesBeforeEveryOtherTest) {
  for (const call &c : kNegative) {
    // The casts give the three pairs one type, pair of const char pointers; with a bare nullptr
    // the braced list would have no common element type and the loop would not compile.
    for (auto paths : {std::make_pair((const char *)nullptr, "o.png"),
                       std::make_pair("i.png", (const char *)nullptr),
                       std::make_pair((const char *)nullptr, (const char *)nullptr)}) {
      // Each row also passes a negative number, so getting the NULL text shows which test ran
      // first.
      EXPECT_EQ(c.run(paths.first, paths.second), 0) << c.name;
      EXPECT_EQ(last_error(), "NULL input or output path") << c.name;
    }
  }
}

TEST(Messages, NegativeNumberIsReportedWithoutOpeningTheInput) {
  for (const call &c : kNegative) {
    // Had the input been opened first, the text would be a "cannot decode" message instead.
    EXPECT_EQ(c.run("/nonexistent/input.png", "/nonexistent/out.png"), 0) << c.name;
    EXPECT_EQ(last_error(), c.negative_message) << c.name;
  }
}

TEST(Messages, InitAndCleanupEmptyTheBufferAndTheMessageStays) {
  EXPECT_EQ(rimora_solid("/nonexistent/a.png", "b.png", 1, 0, 0, 0), 0);
  const std::string msg = last_error();
  EXPECT_EQ(msg, "cannot decode '/nonexistent/a.png': can't fopen");
  EXPECT_EQ(last_error(), msg);  // reading changes nothing
  EXPECT_EQ(rimora_last_error(), rimora_last_error());
  EXPECT_EQ(rimora_init(), 1);
  EXPECT_EQ(last_error(), "");
  EXPECT_EQ(rimora_init(), 1);

  // Fills the buffer again, because init has just emptied it and the check after cleanup would
  // pass without cleanup doing anything.
  EXPECT_EQ(rimora_rounded("/nonexistent/a.png", "b.png", 1), 0);
  EXPECT_NE(last_error(), "");
  rimora_cleanup();
  EXPECT_EQ(last_error(), "");
  rimora_cleanup();
  EXPECT_EQ(last_error(), "");
}

TEST(Messages, SuccessLeavesEmptyMessage) {
  image img;
  f_image(&img, 8, 6);
  const std::string in = write_fixture("msg-in.png", img);
  const std::string out = tmp_path("msg-out.png");
  // Leaves a message behind, so the empty text below must come from the successful call.
  EXPECT_EQ(rimora_solid("/nonexistent/a.png", out.c_str(), 1, 0, 0, 0), 0);
  EXPECT_EQ(rimora_solid(in.c_str(), out.c_str(), 1, 0, 0, 0), 1);
  EXPECT_EQ(last_error(), "");
}

TEST(Messages, FailedSaveIsWrappedWholeAndLongMessagesAreCutAt511) {
  image img;
  f_image(&img, 4, 4);
  const std::string in = write_fixture("msg-cut.png", img);

  const std::string out = "/nonexistent/dir/out.png";
  EXPECT_EQ(rimora_solid(in.c_str(), out.c_str(), 1, 0, 0, 0), 0);
  EXPECT_EQ(last_error(), "failed to write '" + out + "': cannot encode '" + out +
                              "' (check the extension)");

  // 13 characters of directory, 583 letters and 4 of extension make 600.
  const std::string long_out = "/nonexistent/" + std::string(583, 'a') + ".png";
  ASSERT_EQ(long_out.size(), 600u);
  EXPECT_EQ(rimora_padding(in.c_str(), long_out.c_str(), 1, 0, 0, 0), 0);
  const std::string full = "failed to write '" + long_out + "': cannot encode '" + long_out +
                           "' (check the extension)";
  // The opening words and quote take 17 characters, so the cut falls 494 characters into the first
  // copy of the path.
  EXPECT_EQ(last_error(), full.substr(0, 511));
}

TEST(Messages, PathIsNeverAFormat) {
  // Read as a format, this would consume arguments nobody passed and shrink %% to one percent
  // sign.
  const std::string in = "/nonexistent/%s%n%d%%.png";
  EXPECT_EQ(rimora_solid(in.c_str(), "o.png", 1, 0, 0, 0), 0);
  EXPECT_EQ(last_error(), "cannot decode '" + in + "': can't fopen");
}

TEST(Messages, EachThreadKeepsItsOwnMessageUntilAnExportPublishesIt) {
  EXPECT_EQ(rimora_solid("/nonexistent/before.png", "o.png", 1, 0, 0, 0), 0);
  const std::string published = last_error();
  constexpr int kThreads = 8;
  // Counts the threads that have failed and serves as their barrier.
  std::atomic<int> failed{0};
  // Each thread writes only its own slot, and the slots are read after the joins, so they need no
  // lock.
  std::string got[kThreads];
  int ids[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::string path = "/nonexistent/" + std::to_string(t) + (t % 2 ? ".jpg" : ".png");
      if (t % 2) {  // a saving message
        // Odd threads only, so the widths start at 65537, for thread 1.
        writer_takes(route_for(path.c_str()), path.c_str(), 65536 + t, 1, true);
      } else {
        image img;
        load_image(path.c_str(), &img);
      }
      // Every thread has failed before any reads its message back.
      for (++failed; failed < kThreads;) std::this_thread::yield();
      // Copied into a string before clear_err empties the thread's text.
      got[t] = thread_message();
      ids[t] = thread_message_id();
      clear_err();
      EXPECT_EQ(thread_message_id(), -1);
      EXPECT_STREQ(thread_message(), "");
    });
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    const std::string path = "/nonexistent/" + std::to_string(t) + (t % 2 ? ".jpg" : ".png");
    if (t % 2) {
      EXPECT_EQ(got[t], "failed to write '" + path + "': image too large for JPEG: " +
                            std::to_string(65536 + t) + "x1");
      EXPECT_EQ(ids[t], int(msg_id::TOO_LARGE_FOR));
    } else {
      EXPECT_EQ(got[t], "cannot decode '" + path + "': can't fopen");
      EXPECT_EQ(ids[t], int(msg_id::CANNOT_DECODE));
    }
  }
  // The threads called the inner functions directly, so the text from the first rimora_solid call
  // must still be there.
  EXPECT_EQ(last_error(), published) << "only an export publishes";
}

}  // namespace
