// Failing systems and awkward inputs: each gives a clear 0 with a message,
// or a correct 1, and never loses an existing file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "craft.h"
#include "craft_formats.h"
#include "rimora.h"
#include "support.h"

namespace {

using namespace craft;

// A 24-bit BMP header declaring w x h, followed by `data` bytes of pixels.
bytes bmp(int32_t w, int32_t h, size_t data) { return bmp40_header(24, w, h, 0, data) + bytes(data, 0x40); }

// Returns the path so that a case table can create its input inline. The caller picks the
// extension, which need not match the bytes: "empty.png" holds none at all.
std::string fixture(const std::string &name, const bytes &b) {
  const std::string path = tmp_path(name);
  put_file(path, b);
  return path;
}

TEST(Failures, OutputsThatCannotBeWritten) {
  image img;
  f_image(&img, 6, 5);
  const std::string in = write_fixture("fail-in.png", img);
  // A directory with a valid image extension, so what fails is the path itself and not the choice
  // of format.
  const std::string dir = tmp_path("fail-dir.png");
  mkdir(dir.c_str(), 0700);
  const std::string full_jpg = tmp_path("fail-full.jpg");
  // /dev/full opens normally and fails writes with ENOSPC. The link gives the device a .jpg name,
  // and the message must name the link, not its target.
  symlink("/dev/full", full_jpg.c_str());
  struct { std::string out, detail; } cases[] = {
      {"/dev/full", "cannot write '/dev/full': No space left on device"},
      {full_jpg, "cannot write '" + full_jpg + "': No space left on device"},
      {"/nonexistent/dir/o.png", "cannot encode '/nonexistent/dir/o.png' (check the extension)"},
      {dir, "cannot encode '" + dir + "' (check the extension)"},
  };
  for (auto &k : cases) {
    EXPECT_EQ(rimora_padding(in.c_str(), k.out.c_str(), 2, 0, 0, 0), 0) << k.out;
    // The path appears twice: the outer "failed to write" names it, and so does the detail behind
    // it.
    EXPECT_EQ(last_error(), "failed to write '" + k.out + "': " + k.detail);
  }
}

TEST(Failures, UnwritableDirectory) {
  // Root bypasses permission bits, so mode 0500 would stop nothing and the expected failure would
  // not come.
  if (geteuid() == 0) GTEST_SKIP() << "running as root: every directory is writable";
  image img;
  f_image(&img, 6, 5);
  const std::string in = write_fixture("ro-in.png", img);
  const std::string dir = tmp_path("ro");
  // Mode 0500 lets the owner list and enter the directory but not create an entry in it.
  mkdir(dir.c_str(), 0500);
  const std::string out = dir + "/o.png";
  EXPECT_EQ(rimora_solid(in.c_str(), out.c_str(), 1, 0, 0, 0), 0);
  EXPECT_EQ(last_error(), "failed to write '" + out + "': cannot encode '" + out +
                              "' (check the extension)");
}

TEST(Failures, InputsThatCannotBeRead) {
  const std::string dir = tmp_path("in-dir");
  mkdir(dir.c_str(), 0700);
  // The fixture files are written while this table is built. On Linux a directory can be opened
  // for reading and fails only at the read, hence "can't read" there but "can't fopen" for the
  // missing file. The huge BMP declares 65535 x 65535, about 4.29 billion pixels and more than an
  // int holds, with just 16 bytes of data behind it.
  struct { std::string in, reason; } cases[] = {
      {dir, "can't read"},
      {fixture("empty.png", {}), "unknown image type"},
      {fixture("huge.bmp", bmp(65535, 65535, 16)), "too large"},
      {"/nonexistent/in.png", "can't fopen"},
  };
  for (auto &k : cases) {
    EXPECT_EQ(rimora_solid(k.in.c_str(), tmp_path("o.png").c_str(), 1, 0, 0, 0), 0) << k.in;
    EXPECT_EQ(last_error(), "cannot decode '" + k.in + "': " + k.reason);
  }
  // BMP rows are padded to 4 bytes: 32769 * 3 = 98307, plus 1 gives 98308. The pixel data is
  // therefore complete, and the refusal is about size, without the "cannot decode" prefix.
  const std::string wide = fixture("wide.bmp", bmp(32769, 1, 32769 * 3 + 1));
  EXPECT_EQ(rimora_rounded(wide.c_str(), tmp_path("o.png").c_str(), 1), 0);
  EXPECT_EQ(last_error(), "image too large: 32769x1");
}

TEST(Failures, ZeroWidthImages) {
  // The decoder accepts a BMP of width 0: framed, it has width; alone, PNG refuses it.
  const std::string in = fixture("w0.bmp", bmp(0, 3, 0));
  image res;
  const std::string out = tmp_path("w0-out.png");
  ASSERT_EQ(rimora_solid(in.c_str(), out.c_str(), 1, 9, 9, 9), 1) << last_error();
  decode(out, &res);
  // A border of 1 on each side: 0 + 1 + 1 = 2 wide, 3 + 1 + 1 = 5 high.
  EXPECT_EQ(res.width, 2);
  EXPECT_EQ(res.height, 5);
  EXPECT_EQ(rimora_rounded(in.c_str(), out.c_str(), 1), 0);
  EXPECT_EQ(last_error(), "failed to write '" + out + "': cannot encode '" + out +
                              "' (check the extension)");
}

TEST(Failures, TruncatedInputsNeverCrash) {
  image img;
  f_image(&img, 40, 30);
  for (const char *ext : output_extensions()) {
    const auto whole = file_bytes(write_fixture(std::string("trunc-src.") + ext, img));
    // Each cut must lie within the file, or the range built from it would run past the end, so the
    // 40x30 source has to encode to at least 60 bytes in every format. The last cut drops a single
    // byte.
    for (size_t cut : {size_t(1), size_t(8), size_t(30), size_t(60), whole.size() / 2,
                       whole.size() - 1}) {
      const std::string in = fixture(std::string("trunc.") + ext,
                                     bytes(whole.begin(), whole.begin() + long(cut)));
      const std::string out = tmp_path("trunc-out.png");
      // Either result is accepted, since a file short of its tail may still decode. What is fixed
      // is the pairing: success leaves no message, failure leaves a decode message.
      const int ok = rimora_shadow(in.c_str(), out.c_str(), 1, 1, 1, 0, 0, 0);
      if (ok) {
        EXPECT_EQ(last_error(), "") << ext << " cut at " << cut;
      } else {
        // With position 0, rfind can match only at the start, so this is a prefix test. The reason
        // after it is left open.
        EXPECT_EQ(last_error().rfind("cannot decode '" + in + "': ", 0), 0u)
            << ext << " cut at " << cut << ": " << last_error();
      }
    }
  }
}

TEST(Failures, OddPathBytes) {
  image img;
  f_image(&img, 5, 4);
  // The bytes ff and fe never occur in valid UTF-8, and %s%n would be acted on if the path were
  // ever used as a format string. A hex escape runs on through following hex digits, so the
  // character after one matters when editing these names.
  const std::string in = write_fixture("odd-\xff\xfe%s%n.png", img);
  const std::string out = tmp_path("out-\x80%d%%.jpg");
  ASSERT_EQ(rimora_solid(in.c_str(), out.c_str(), 1, 0, 0, 0), 1) << last_error();
  image res;
  decode(out, &res);
  EXPECT_EQ(res.width, 7);
  // c3 opens a two-byte UTF-8 sequence that 28 cannot complete, so the message must carry the path
  // through byte for byte.
  const std::string missing = tmp_path("missing-%s-\xc3\x28.png");
  EXPECT_EQ(rimora_solid(missing.c_str(), out.c_str(), 1, 0, 0, 0), 0);
  EXPECT_EQ(last_error(), "cannot decode '" + missing + "': can't fopen");
}

}  // namespace
