// Valid files that cost the decoder seconds: where the boundary skips work
// the decoder would do for nothing, every result, channel count and message
// must stay those of an untouched stb decoder (reference_stb.h).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "image.h"
#include "load.h"
#include "memory.h"
#include "messages.h"
#include "output.h"
#include "reference_stb.h"
#include "slow_files.h"
#include "testing.h"

namespace {

using namespace slow_files;

// Decodes `file` with the library and with stb, and compares everything.
void same_as_stb(const bytes &file, const std::string &what) {
  SCOPED_TRACE(what);
  const reference_result ref = reference_load(file.data(), file.size());
  bytes copy = file;
  int w = 0, h = 0, c = 0;
  const char *reason = nullptr;
  unsigned char *px = codec_decode(copy.data(), copy.size(), &w, &h, &c, &reason, true);
  ASSERT_EQ(px != nullptr, ref.ok) << (reason ? reason : "") << " / " << ref.reason;
  if (ref.ok) {
    EXPECT_EQ(w, ref.w);
    EXPECT_EQ(h, ref.h);
    EXPECT_EQ(c, ref.channels);
    EXPECT_EQ(0, std::memcmp(px, ref.px.data(), ref.px.size()));
  } else {
    EXPECT_STREQ(reason, ref.reason.empty() ? "unknown error" : ref.reason.c_str());
  }
  mem_free(px);
}

// ---- PIC ----------------------------------------------------------------------

TEST(SlowFiles, PicPacketsThatReadNothingDecodeAsStb) {
  using chain = std::vector<std::pair<int, int>>;
  const struct {
    const char *name;
    chain packets;
    bytes data;  // per row
  } cases[] = {
      {"one empty packet", {{0, 0}}, {}},
      {"ten empty packets", chain(10, {0, 0}), {}},
      {"eleven packets", chain(11, {0, 0}), {}},
      {"masks below the channel bits", {{0, 0x0F}, {0, 0x01}, {0, 0x08}}, {}},
      {"an alpha packet after empty ones", {{0, 0}, {0, 0x10}}, {9}},
      {"a colour packet after empty ones", {{0, 0}, {0, 0xE0}, {0, 0}}, {1, 2, 3}},
      {"a pure run of nothing", {{0, 0}, {1, 0}}, {200}},
      {"a mixed run of nothing", {{2, 0}, {0, 0}}, {0x80, 0, 200}},
      {"a bad type after empty ones", {{0, 0}, {0, 0}, {3, 0}}, {}},
  };
  const unsigned sizes[][2] = {{1, 1}, {3, 2}, {17, 5}, {0, 4}, {4, 0}};
  for (const auto &t : cases)
    for (const auto &sz : sizes) {
      bytes rows;
      for (unsigned y = 0; y < sz[1]; ++y) rows = rows + t.data;
      const std::string what = std::string(t.name) + " " + std::to_string(sz[0]) + "x" +
                               std::to_string(sz[1]);
      same_as_stb(pic(sz[0], sz[1], t.packets, rows + bytes{0}), what);
      same_as_stb(pic(sz[0], sz[1], t.packets, rows), what + ", ends after the data");
      same_as_stb(pic(sz[0], sz[1], t.packets, {}), what + ", no data");
    }
  // Chains the decoder refuses before any row.
  bytes short_packet = pic(5, 5, {{0, 0}}, {0});
  short_packet[short_packet.size() - 4] = 7;  // 7 bits a channel
  same_as_stb(short_packet, "packet of 7 bits");
  bytes open_chain = pic(5, 5, {{0, 0}}, {});
  open_chain[open_chain.size() - 4] = 1;  // chained, but the file ends
  same_as_stb(open_chain, "chain cut short");
  const bytes whole = pic(5, 5, {{0, 0}}, {0});
  same_as_stb(bytes(whole.begin(), whole.begin() + 100), "header cut short");
  same_as_stb(pic_empty_packets(300, 200), "the slow file, small");
}

// ---- Progressive JPEG -----------------------------------------------------------

bytes random_data(std::mt19937 &rng, size_t n) {  // entropy-coded bytes: no 0xFF
  bytes b(n);
  for (unsigned char &c : b) c = (unsigned char)(rng() % 255);
  return b;
}

TEST(SlowFiles, JpegEmptyRefinementScansDecodeAsStb) {
  std::mt19937 rng(5);
  const struct {
    unsigned w, h;
    int ncomp, hv;
  } frames[] = {{1, 1, 1, 0x11}, {7, 9, 1, 0x11}, {33, 17, 1, 0x11},
                {16, 16, 3, 0x22}, {13, 11, 3, 0x21}, {9, 20, 3, 0x11}};
  const bytes all3 = {1, 2, 3};
  for (const auto &fr : frames)
    for (unsigned restart : {0u, 1u, 3u})
      for (int variant = 0; variant < 24; ++variant) {
        const bytes ids = fr.ncomp == 1 ? bytes{1} : all3;
        // A first DC scan with data, then scans of each kind drawn at random.
        std::vector<jpeg_scan> scans = {{ids, 0, 0, 0, 2, random_data(rng, 40)}};
        for (int i = 0; i < 8; ++i) {
          const bytes one = {(unsigned char)(1 + rng() % fr.ncomp)};
          const bytes &comps = rng() % 2 ? ids : one;
          switch (rng() % 9) {
            case 0: case 1: case 2:  // empty DC refinement
              scans.push_back({comps, 0, 0, 1 + int(rng() % 2), int(rng() % 2), {}});
              break;
            case 3:  // DC refinement with data
              scans.push_back({comps, 0, 0, 2, 1, random_data(rng, 1 + rng() % 8)});
              break;
            case 4:  // empty, then fill bytes before the next marker
              scans.push_back({comps, 0, 0, 1, 0, {0xFF, 0xFF}});
              break;
            case 5:  // empty, then a restart marker and data
              scans.push_back({comps, 0, 0, 1, 0, bytes{0xFF, 0xD0} + random_data(rng, 4)});
              break;
            case 6:  // AC first scan, with data or none
              scans.push_back({one, 1, 1 + int(rng() % 63), 0, 0,
                               rng() % 2 ? random_data(rng, 16) : bytes{}});
              break;
            case 7:  // headers the decoder refuses, or merges DC and AC
              scans.push_back({comps, 0, int(rng() % 2), 14 * int(rng() % 2), 0, {}});
              break;
            default:  // a component the frame lacks
              scans.push_back({bytes{9}, 0, 0, 1, 0, {}});
              break;
          }
        }
        bytes f = jpeg_progressive(fr.w, fr.h, fr.ncomp, fr.hv, restart, scans);
        const std::string what = std::to_string(fr.w) + "x" + std::to_string(fr.h) + "/" +
                                 std::to_string(fr.ncomp) + " restart " + std::to_string(restart) +
                                 " variant " + std::to_string(variant);
        same_as_stb(f, what);
        // Cut at a random point, and without the end of image marker.
        same_as_stb(bytes(f.begin(), f.begin() + long(rng() % f.size())), what + ", cut");
        same_as_stb(bytes(f.begin(), f.end() - 2), what + ", no EOI");
      }
  // Tables redefined between an empty scan and the next.
  bytes f = jpeg_empty_refinements(24, 8, 3);
  const bytes dht = jpeg_segment(0xC4, bytes{0x00, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                             0, 1, 2, 3});
  f.insert(f.end() - 2, dht.begin(), dht.end());
  const bytes last = jpeg_sos({{1}, 0, 0, 0, 0, {0x5A, 0x3C, 0x11, 0x00}});
  f.insert(f.end() - 2, last.begin(), last.end());
  same_as_stb(f, "DHT between scans");
  same_as_stb(jpeg_empty_refinements(100, 60, 200), "the slow file, small");
}

}  // namespace
