// The JPEG decode tests' comparison with an untouched stb decoder: for a
// file, the same success or failure, message, size, channel count and
// pixels through the library's decode (fast decoder and stb alone) and
// through each CPU path of the fast decoder alone, into its own buffer and
// placed in a canvas with margins.
#ifndef RIMORA_TEST_JPEG_EXPECT_H
#define RIMORA_TEST_JPEG_EXPECT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/jpeg/decode.h"
#include "cpu_paths.h"
#include "margin_canvas.h"
#include "memory.h"
#include "reference_stb.h"
#include "testing.h"

namespace jpeg_expect {

using bytes = std::vector<unsigned char>;

struct decoded {
  bool ok = false;
  std::string reason;
  int w = 0, h = 0, channels = 0;
  bytes px;
};

inline decoded reference(const bytes &file) {
  const reference_result r = reference_load(file.data(), file.size());
  decoded d;
  d.ok = r.ok;
  d.w = r.w;
  d.h = r.h;
  d.channels = r.channels;
  d.px = r.px;
  d.reason = r.ok ? "" : r.reason.empty() ? "unknown error" : r.reason;
  return d;
}

inline decoded library(const bytes &file, bool fast) {
  bytes copy = file;  // the screens may rewrite the buffer
  copy.push_back(0);
  decoded d;
  const char *reason = nullptr;
  unsigned char *p = codec_decode(copy.data(), file.size(), &d.w, &d.h, &d.channels, &reason, fast);
  d.ok = p != nullptr;
  if (p)
    d.px.assign(p, p + size_t(d.w) * d.h * 4);
  else
    d.reason = reason ? reason : "(null)";
  mem_free(p);
  return d;
}

// The fast decoder writing into a canvas with margins: the image's place
// holds the reference's pixels and no margin byte changes.
inline void expect_placed(const bytes &file, const decoded &ref) {
  margin_canvas c;
  const decode_target target = c.target();
  int w = 0, h = 0, ch = 0;
  bool placed = false;
  if (!jpeg_decode(file.data(), file.size(), &w, &h, &ch, &target, &placed)) return;
  ASSERT_TRUE(placed);
  ASSERT_TRUE(ref.ok);
  EXPECT_TRUE(c.px == c.expected(ref.px, ref.w, ref.h)) << "placed rows differ";
}

// The library's decode with the fast decoder against its decode with stb
// alone (behind the same input screens), and every path of the fast
// decoder alone against the untouched stb.  Returns how many paths took
// the file.
inline int expect_same(const bytes &file, const std::string &what) {
  SCOPED_TRACE(what);
  const decoded ref = reference(file), lib = library(file, true), alone = library(file, false);
  EXPECT_EQ(lib.ok, alone.ok) << "stb: " << alone.reason << ", library: " << lib.reason;
  if (alone.ok && lib.ok) {
    EXPECT_EQ(lib.w, alone.w);
    EXPECT_EQ(lib.h, alone.h);
    EXPECT_EQ(lib.channels, alone.channels);
    EXPECT_TRUE(lib.px == alone.px) << "pixels differ";
  } else if (!alone.ok && !lib.ok) {
    EXPECT_EQ(lib.reason, alone.reason);
  }
  EXPECT_EQ(alone.ok, ref.ok) << "the screens changed the outcome: " << alone.reason;
  int taken = 0;
  for (cpu_path p : paths_here()) {
    int w = 0, h = 0, c = 0;
    unsigned char *px = jpeg_decode_with(file.data(), file.size(), &w, &h, &c, p);
    if (!px) continue;
    ++taken;
    EXPECT_TRUE(ref.ok) << cpu_path_name(p) << " decoded a file stb refuses: " << ref.reason;
    if (ref.ok) {
      EXPECT_EQ(w, ref.w) << cpu_path_name(p);
      EXPECT_EQ(h, ref.h) << cpu_path_name(p);
      EXPECT_EQ(c, ref.channels) << cpu_path_name(p);
      size_t first = 0;
      const size_t n = size_t(ref.w) * ref.h * 4;
      while (first < n && px[first] == ref.px[first]) ++first;
      EXPECT_EQ(first, n) << cpu_path_name(p) << ": first differing byte at pixel " << first / 4 << " ("
                          << (first / 4) % std::max(ref.w, 1) << ", "
                          << (first / 4) / std::max(ref.w, 1) << ")";
    }
    mem_free(px);
  }
  if (taken) expect_placed(file, ref);
  return taken;
}

inline void expect_taken(const bytes &file, const std::string &what) {
  const int supported = int(paths_here().size());
  EXPECT_EQ(expect_same(file, what), supported) << what << ": not taken by the fast decoder";
}
}  // namespace jpeg_expect

#endif
