// --auto-orient: the eight EXIF orientations of a JPEG and a PNG through
// each effect, against framing the upright pixels; broken or absent Exif
// blocks leave the input as it is.  --keep-metadata: the ICC profile, the
// EXIF data and a PNG's colour chunks read back from each output format.
#include <libdeflate.h>

#include "batch_run.h"
#include "steps.h"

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

// A PNG chunk, whole: length, type, data, CRC.
std::vector<unsigned char> png_chunk(const char *type, const std::vector<unsigned char> &data) {
  const uint32_t n = uint32_t(data.size());
  std::vector<unsigned char> c(8 + data.size());
  for (int i = 0; i < 4; ++i) c[size_t(i)] = (unsigned char)(n >> (24 - 8 * i)), c[size_t(4 + i)] = (unsigned char)type[i];
  std::copy(data.begin(), data.end(), c.begin() + 8);
  const uint32_t crc = libdeflate_crc32(0, c.data() + 4, c.size() - 4);
  for (int sh = 24; sh >= 0; sh -= 8) c.push_back((unsigned char)(crc >> sh));
  return c;
}

// The file with `blocks` inserted at `at`.
void insert_at(const std::string &path, size_t at, const std::vector<unsigned char> &blocks) {
  std::vector<unsigned char> f = file_bytes(path);
  f.insert(f.begin() + long(at), blocks.begin(), blocks.end());
  put_file(path, f);
}

// A made-up profile of n bytes (its contents are only carried, never read).
std::vector<unsigned char> profile(size_t n) {
  std::vector<unsigned char> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = (unsigned char)(i * 7 + i / 251);
  return p;
}

// Where the metadata goes in an output without it: after a PNG's IHDR, after
// a JPEG's SOI and APP0.
size_t metadata_place(const std::vector<unsigned char> &f) {
  if (f[0] == 0x89) return 33;
  return f[3] == 0xE0 ? 4 + (size_t(f[4]) << 8 | f[5]) : 2;
}

struct kept_blocks {
  std::vector<unsigned char> icc, exif;
  int orientation = 0;
};
kept_blocks read_back(const std::string &path) {
  source src;
  kept_blocks k;
  EXPECT_TRUE(read_source(path.c_str(), &src, probe_options{true}).ok()) << path;
  kept_metadata m;
  EXPECT_TRUE(collect_metadata(src.in, &m));
  k.icc.assign(m.icc.data, m.icc.data + m.icc.len);
  k.exif.assign(m.exif.data, m.exif.data + m.exif.len);
  k.orientation = src.probe().orientation;
  return k;
}

// A JPEG with Exif (Orientation 6) and a profile over two APP2 chunks, sent
// in reverse order; a PNG with gAMA, cHRM, iCCP and eXIf.  Each into each
// format, with and without --auto-orient: the profile and the EXIF read back
// (Orientation 1 where the pixels were turned, 6 where not), the image data
// the output without the flag with the blocks at one place, BMP unchanged.
TEST(BatchCli, KeepMetadataCarriesProfileAndExif) {
  const std::string d = dir("batch-metadata");
  image stored;
  make_image(&stored, 5, 3, [](int x, int y) -> rgba { return {uint8_t(50 * x), uint8_t(90 * y), 30, 200}; });
  const std::vector<unsigned char> icc = profile(70000), exif = tiff(6, false);

  const std::string jpg = d + "/in.jpg";
  put_file(jpg, file_bytes(write_fixture("metadata-src.jpg", stored)));
  std::vector<unsigned char> app2;
  for (int seq = 2; seq >= 1; --seq) {
    const size_t at = seq == 1 ? 0 : 65519, n = seq == 1 ? 65519 : icc.size() - 65519;
    const size_t len = n + 16;
    const unsigned char head[18] = {0xFF, 0xE2, (unsigned char)(len >> 8), (unsigned char)len, 'I', 'C', 'C', '_', 'P',
                                    'R', 'O', 'F', 'I', 'L', 'E', 0, (unsigned char)seq, 2};
    app2.insert(app2.end(), head, head + 18);
    app2.insert(app2.end(), icc.begin() + long(at), icc.begin() + long(at + n));
  }
  insert_at(jpg, 2, app2);
  add_exif(jpg, exif);

  const std::string png = d + "/in.png";
  put_file(png, file_bytes(write_fixture("metadata-src.png", stored)));
  std::vector<unsigned char> zicc(icc.size() + 1024);
  libdeflate_compressor *z = libdeflate_alloc_compressor(6);
  zicc.resize(libdeflate_zlib_compress(z, icc.data(), icc.size(), zicc.data(), zicc.size()));
  libdeflate_free_compressor(z);
  std::vector<unsigned char> iccp = {'w', 'i', 'd', 'e', 0, 0};
  iccp.insert(iccp.end(), zicc.begin(), zicc.end());
  const std::vector<unsigned char> gama = png_chunk("gAMA", {0, 0, 0xB1, 0x8F});
  const std::vector<unsigned char> chrm = png_chunk("cHRM", std::vector<unsigned char>(32, 7));
  std::vector<unsigned char> colour = gama;
  colour.insert(colour.end(), chrm.begin(), chrm.end());
  std::vector<unsigned char> blocks = colour, c = png_chunk("iCCP", iccp);
  blocks.insert(blocks.end(), c.begin(), c.end());
  insert_at(png, 33, blocks);
  add_exif(png, exif);

  for (const std::string &in : {jpg, png})
    for (const char *fmt : {"png", "jpg", "bmp"})
      for (bool orient : {false, true}) {
        const std::string what = in + " to " + fmt + (orient ? " turned" : "");
        const std::string out = d + "/out." + fmt, plain = d + "/plain." + fmt;
        std::vector<std::string> args{"solid", in, out, "2", "9", "9", "9"};
        if (orient) args.insert(args.begin(), "--auto-orient");
        std::vector<std::string> without = args;
        without[without.size() - 5] = plain;
        args.insert(args.begin(), "--keep-metadata");
        ASSERT_EQ(frame(args).status, 0) << what;
        ASSERT_EQ(frame(without).status, 0) << what;
        const std::vector<unsigned char> with = file_bytes(out), bare = file_bytes(plain);
        if (!strcmp(fmt, "bmp")) {
          EXPECT_EQ(with, bare) << what;
          continue;
        }
        const size_t at = metadata_place(bare);
        ASSERT_GT(with.size(), bare.size()) << what;
        const size_t added = with.size() - bare.size();
        EXPECT_TRUE(std::equal(bare.begin(), bare.begin() + long(at), with.begin())) << what;
        EXPECT_TRUE(std::equal(bare.begin() + long(at), bare.end(), with.begin() + long(at + added))) << what;
        const kept_blocks k = read_back(out);
        EXPECT_EQ(k.icc, icc) << what;
        EXPECT_EQ(k.exif.size(), exif.size()) << what;
        EXPECT_EQ(k.orientation, orient ? 1 : 6) << what;
        // A PNG's gAMA and cHRM go to a PNG output as they were.
        const bool has_colour = std::search(with.begin(), with.end(), colour.begin(), colour.end()) != with.end();
        EXPECT_EQ(has_colour, in == png && !strcmp(fmt, "png")) << what;
      }
}

// A profile that cannot be read whole is left out, the EXIF still kept, and
// the file framed: zlib that is not zlib or is cut short, a JPEG profile
// with a chunk missing or repeated.
TEST(BatchCli, KeepMetadataLeavesOutABrokenProfile) {
  const std::string d = dir("batch-metadata-broken");
  image stored;
  make_image(&stored, 4, 4, [](int x, int y) -> rgba { return {uint8_t(60 * x), uint8_t(60 * y), 0, 255}; });
  const std::vector<unsigned char> exif = tiff(3, true), icc = profile(3000);
  std::vector<unsigned char> zicc(icc.size() + 1024);
  libdeflate_compressor *z = libdeflate_alloc_compressor(6);
  zicc.resize(libdeflate_zlib_compress(z, icc.data(), icc.size(), zicc.data(), zicc.size()));
  libdeflate_free_compressor(z);
  const auto iccp = [](const std::vector<unsigned char> &zlib) {
    std::vector<unsigned char> data(3 + zlib.size());  // name "p", its NUL, method 0
    data[0] = 'p';
    std::copy(zlib.begin(), zlib.end(), data.begin() + 3);
    return png_chunk("iCCP", data);
  };
  const auto app2 = [&](int seq, int count) {
    const size_t len = icc.size() + 16;
    const unsigned char head[18] = {0xFF, 0xE2, (unsigned char)(len >> 8), (unsigned char)len, 'I', 'C', 'C', '_', 'P',
                                    'R', 'O', 'F', 'I', 'L', 'E', 0, (unsigned char)seq, (unsigned char)count};
    std::vector<unsigned char> seg(head, head + 18);
    seg.resize(18 + icc.size());
    std::copy(icc.begin(), icc.end(), seg.begin() + 18);
    return seg;
  };
  std::vector<unsigned char> twice = app2(1, 2), second = app2(1, 2);
  twice.insert(twice.end(), second.begin(), second.end());
  struct broken_case {
    const char *name, *ext;
    std::vector<unsigned char> blocks;
  };
  const broken_case cases[] = {
      {"not-zlib", ".png", iccp(std::vector<unsigned char>(40, 0x5A))},
      {"cut-zlib", ".png", iccp(std::vector<unsigned char>(zicc.begin(), zicc.begin() + long(zicc.size() / 2)))},
      {"chunk-missing", ".jpg", app2(1, 2)},
      {"chunk-repeated", ".jpg", twice},
  };
  for (const broken_case &c : cases) {
    const std::string in = d + "/" + c.name + c.ext, out = d + "/" + c.name + "-out.png";
    put_file(in, file_bytes(write_fixture(std::string("metadata-broken") + c.ext, stored)));
    insert_at(in, c.ext == std::string(".png") ? 33 : 2, c.blocks);
    add_exif(in, exif);
    const run_result r = frame({"--keep-metadata", "padding", in, out, "1", "0", "0", "0"});
    ASSERT_EQ(r.status, 0) << c.name << r.output;
    const kept_blocks k = read_back(out);
    EXPECT_TRUE(k.icc.empty()) << c.name;
    EXPECT_EQ(k.exif, exif) << c.name;
  }
}

}  // namespace
