// --auto-orient: the eight EXIF orientations of a JPEG and a PNG through
// each effect, against framing the upright pixels; broken or absent Exif
// blocks leave the input as it is.
#include <libdeflate.h>

#include "batch_run.h"

namespace {

// A TIFF block whose IFD0 holds one Orientation entry.
std::vector<unsigned char> tiff(int orientation, bool big_endian) {
  auto u16 = [&](unsigned v) {
    return big_endian ? std::vector<unsigned char>{(unsigned char)(v >> 8), (unsigned char)v}
                      : std::vector<unsigned char>{(unsigned char)v, (unsigned char)(v >> 8)};
  };
  std::vector<unsigned char> t = big_endian ? std::vector<unsigned char>{'M', 'M'} : std::vector<unsigned char>{'I', 'I'};
  auto add = [&](const std::vector<unsigned char> &b) { t.insert(t.end(), b.begin(), b.end()); };
  add(u16(42));
  add(big_endian ? std::vector<unsigned char>{0, 0, 0, 8} : std::vector<unsigned char>{8, 0, 0, 0});
  add(u16(1));                                  // one entry
  add(u16(0x0112));                             // Orientation
  add(u16(3));                                  // SHORT
  add(big_endian ? std::vector<unsigned char>{0, 0, 0, 1} : std::vector<unsigned char>{1, 0, 0, 0});
  add(u16(unsigned(orientation)));
  add({0, 0, 0, 0, 0, 0});                      // padding, no next IFD
  return t;
}

// The file at `path` with an Exif block: an eXIf chunk after a PNG's IHDR,
// or an APP1 segment after a JPEG's SOI.
void add_exif(const std::string &path, const std::vector<unsigned char> &block) {
  std::vector<unsigned char> f = file_bytes(path), extra;
  size_t at;
  if (f[0] == 0x89) {
    at = 33;
    const uint32_t len = uint32_t(block.size());
    extra = {(unsigned char)(len >> 24), (unsigned char)(len >> 16), (unsigned char)(len >> 8), (unsigned char)len,
             'e', 'X', 'I', 'f'};
    extra.insert(extra.end(), block.begin(), block.end());
    const uint32_t crc = libdeflate_crc32(0, extra.data() + 4, extra.size() - 4);
    for (int s = 24; s >= 0; s -= 8) extra.push_back((unsigned char)(crc >> s));
  } else {
    at = 2;
    const size_t len = block.size() + 8;
    extra = {0xFF, 0xE1, (unsigned char)(len >> 8), (unsigned char)len, 'E', 'x', 'i', 'f', 0, 0};
    extra.insert(extra.end(), block.begin(), block.end());
  }
  f.insert(f.begin() + long(at), extra.begin(), extra.end());
  put_file(path, f);
}

// How each Orientation value shows the stored 3x2 image "abc/def":
// the upright rows, by the stored pixel each place shows.
const char *const upright_rows[9] = {nullptr, "abc/def", "cba/fed", "fed/cba", "def/abc",
                                     "ad/be/cf", "da/eb/fc", "fc/eb/da", "cf/be/ad"};

// The stored file's decoded pixels placed as the orientation shows them.
std::string upright_png(const std::string &stored, int orientation, const std::string &name) {
  image px;
  decode(stored, &px);
  const std::string rows = upright_rows[orientation];
  const int w = int(rows.find('/')), h = int(rows.size() + 1) / (w + 1);
  image up;
  make_image(&up, w, h, [&](int x, int y) {
    const int label = rows[size_t(y * (w + 1) + x)] - 'a';
    return pixel(px, label % 3, label / 3);
  });
  return write_fixture(name, up);
}

TEST(BatchCli, AutoOrientTurnsTheInputUpright) {
  const std::string d = dir("batch-orient");
  image stored;
  const rgba colours[6] = {{250, 0, 0, 255}, {0, 250, 0, 255}, {0, 0, 250, 255},
                           {250, 250, 0, 255}, {0, 250, 250, 255}, {120, 60, 200, 128}};
  make_image(&stored, 3, 2, [&](int x, int y) { return colours[y * 3 + x]; });
  const std::vector<std::vector<std::string>> effects = {
      {"solid", "2", "10", "20", "30"}, {"padding", "1", "0", "0", "0"},
      {"sides", "1", "2", "3", "4", "5", "6", "7"}, {"rounded", "1"}, {"shadow", "2", "1", "1", "0", "0", "0"}};
  std::vector<std::string> files;
  for (int o = 1; o <= 8; ++o)
    for (const char *ext : {".png", ".jpg"}) {
      const std::string f = d + "/o" + std::to_string(o) + "-" + (ext + 1) + ext;
      put_file(f, file_bytes(write_fixture("orient-src" + std::string(ext), stored)));
      add_exif(f, tiff(o, o % 2 == 0));
      files.push_back(f);
    }
  for (auto &e : effects) {
    const std::string out = dir("batch-orient-out");
    std::vector<std::string> args{"--auto-orient", "-o", out, "-f", "png"};
    args.insert(args.end(), e.begin(), e.end());
    args.insert(args.end(), files.begin(), files.end());
    const run_result r = frame(args);
    EXPECT_EQ(r.status, 0) << r.output;
    for (size_t i = 0; i < files.size(); ++i) {
      const int o = int(i / 2) + 1;
      const std::string stem = fs::path(files[i]).stem().string();
      const std::string up = upright_png(files[i], o, "orient-up-" + stem + ".png");
      EXPECT_EQ(file_bytes(out + "/" + stem + ".png"), single(e, up, "orient-" + stem + ".png"))
          << e[0] << " " << files[i];
    }
    EXPECT_FALSE(has_temporary(out));
  }
  // Broken, out of range or absent Exif: the input as it is.
  std::vector<std::vector<unsigned char>> blocks = {
      {'M', 'M', 0, 42, 0, 0, 0, 200}, tiff(9, true), tiff(6, true), {}};
  blocks[2][13] = 4;  // the entry says LONG, not SHORT
  for (size_t i = 0; i < blocks.size(); ++i)
    for (const char *ext : {".png", ".jpg"}) {
      const std::string f = d + "/broken" + std::to_string(i) + ext;
      put_file(f, file_bytes(write_fixture("orient-src" + std::string(ext), stored)));
      if (!blocks[i].empty()) add_exif(f, blocks[i]);
      const std::string out = tmp_path("orient-broken" + std::string(ext) + ".png");
      const run_result r = frame({"--auto-orient", "rounded", f, out, "1"});
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(file_bytes(out), single({"rounded", "1"}, f, "orient-plain.png")) << f;
    }
}

// Every --auto-orient input, turned or not, is opened once (read, probed
// and decoded from the one read), and no side file is made beside the output.
TEST(BatchCli, AutoOrientOpensTheInputOnce) {
  if (system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no strace";
  const std::string d = dir("batch-orient-once");
  image stored;
  make_image(&stored, 5, 3, [](int x, int y) -> rgba { return {uint8_t(40 * x), uint8_t(80 * y), 9, 255}; });
  const std::string turned = d + "/turned.jpg", upright = d + "/upright.jpg", plain = d + "/plain.png";
  put_file(turned, file_bytes(write_fixture("orient-once.jpg", stored)));
  add_exif(turned, tiff(6, false));
  put_file(upright, file_bytes(turned));
  add_exif(upright, tiff(1, true));
  put_file(plain, file_bytes(write_fixture("orient-once.png", stored)));
  for (const std::string &in : {turned, upright, plain}) {
    const std::string trace = d + "/trace", out = dir("batch-orient-once-out");
    // (The leak checker cannot run under strace: it is left out there.)
    const std::string cmd = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f -qq -e "
                            "trace=open,openat,read -o '" + trace + "' '" + frame_program() +
                            "' --auto-orient -o '" + out + "' rounded 1 '" + in + "' 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << in;
    std::ifstream f(trace);
    int opens = 0, reads = 0;
    std::string fd;
    for (std::string line; std::getline(f, line);) {
      const size_t at = line.find("\"" + in + "\"");
      if (at != std::string::npos && line.find("= ", at) != std::string::npos) {
        ++opens;
        fd = line.substr(line.rfind("= ") + 2);
      } else if (!fd.empty() && line.find("read(" + fd + ",") != std::string::npos &&
                 line.find(") = 0") == std::string::npos) {
        ++reads;
      }
    }
    EXPECT_EQ(opens, 1) << in;
    EXPECT_EQ(reads, 1) << in;  // the whole file in one read, then the end
    EXPECT_EQ(names_in(out), std::set<std::string>{fs::path(in).filename().string()});
  }
}

}  // namespace
