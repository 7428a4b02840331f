// Proof by difference: the library's guarded decode against an untouched stb
// over small valid files of every format and their mutants (every
// truncation, every bit of the header flipped, and seeded random edits).
// Each input gives the same result, message, size, channels and pixels, or
// one of the departures README lists (guard_compare.cpp holds them as named
// predicates).  Where stb itself misbehaves the input is named with the
// guard that covers it, and stb is not run on it.
//
// A short run here; `scripts/fuzz-guards SECONDS` runs the random edits for
// longer (RIMORA_GUARD_DIFF_SECONDS, RIMORA_GUARD_DIFF_SEED), and writes
// each input that differs to RIMORA_GUARD_DIFF_OUT.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "guard_compare.h"
#include "jpeg_files.h"
#include "slow_files.h"
#include "support.h"

namespace {

using bytes = std::vector<unsigned char>;
using slow_files::operator+;

bytes le16(unsigned v) { return {(unsigned char)v, (unsigned char)(v >> 8)}; }
bytes le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
bytes be16(unsigned v) { return {(unsigned char)(v >> 8), (unsigned char)v}; }
bytes be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }
bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

// ---- Seed files the generated corpus lacks ------------------------------------

// A 3x2 BMP of `bpp` bits with a header of `hsz` bytes and `entries`
// palette entries (fewer than the pixels use, for some).
bytes bmp(unsigned hsz, unsigned bpp, unsigned entries) {
  const unsigned entry = hsz == 12 ? 3 : 4;
  bytes head = hsz == 12 ? le16(3) + le16(2) + le16(1) + le16(bpp)
                         : le32(3) + le32(2) + le16(1) + le16(bpp) + le32(0) + bytes(20, 0);
  head.resize(hsz - 4, 0);
  bytes pal;
  for (unsigned i = 0; i < entries; ++i) {
    const bytes e = {(unsigned char)(40 * i), (unsigned char)(255 - 30 * i), (unsigned char)(7 * i), 0};
    pal = pal + bytes(e.begin(), e.begin() + entry);
  }
  const unsigned row = ((3 * bpp + 31) / 32) * 4;
  bytes rows;
  for (unsigned i = 0; i < 2 * row; ++i) rows.push_back((unsigned char)(0x1B * (i + 1)));
  const uint32_t offset = uint32_t(14 + hsz + pal.size());
  return text("BM") + le32(uint32_t(offset + rows.size())) + le32(0) + le32(offset) + le32(hsz) +
         head + pal + rows;
}

// A w x h PSD of `channels` 8-bit channels, raw or run-length.
bytes psd(unsigned channels, unsigned w, unsigned h, bool runs, unsigned depth = 8) {
  bytes data;
  for (unsigned c = 0; c < channels; ++c) {
    if (runs) {
      for (unsigned y = 0; y < h; ++y) {
        data = data + bytes{(unsigned char)(257 - 2), (unsigned char)(60 * c + y)};  // a run of 2
        data = data + bytes{(unsigned char)(w - 3), 1, 2, 3, 4, 5, 6, 7, 8};  // then literals
        data.resize(data.size() - (8 - (w - 2)));
      }
    } else {
      for (unsigned i = 0; i < w * h; ++i)
        for (unsigned k = 0; k < depth / 8; ++k) data.push_back((unsigned char)(c * 50 + i * 9 + k));
    }
  }
  return text("8BPS") + be16(1) + bytes(6, 0) + be16(channels) + be32(h) + be32(w) + be16(depth) +
         be16(3) + be32(0) + be32(0) + be32(0) + be16(runs ? 1 : 0) +
         (runs ? bytes(size_t(h) * channels * 2, 0) : bytes{}) + data;
}

std::vector<std::pair<std::string, bytes>> crafted_seeds() {
  std::vector<std::pair<std::string, bytes>> seeds;
  for (unsigned hsz : {12u, 40u, 56u, 108u, 124u})
    for (unsigned bpp : {1u, 4u, 8u, 24u})
      seeds.push_back({"bmp-" + std::to_string(hsz) + "-" + std::to_string(bpp),
                       bmp(hsz, bpp, bpp <= 8 ? (bpp == 1 ? 2u : 3u) : 0u)});
  seeds.push_back({"psd-raw-3", psd(3, 4, 2, false)});
  seeds.push_back({"psd-raw-4", psd(4, 4, 2, false)});
  seeds.push_back({"psd-raw-16", psd(3, 2, 2, false, 16)});
  seeds.push_back({"psd-runs-3", psd(3, 6, 2, true)});
  seeds.push_back({"psd-runs-4", psd(4, 6, 2, true)});
  using slow_files::pic;
  seeds.push_back({"pic-pure-runs", pic(5, 2, {{1, 0xF0}}, bytes{3, 1, 2, 3, 4, 2, 5, 6, 7, 8} + bytes{5, 9, 9, 9, 9})});
  seeds.push_back({"pic-mixed-runs", pic(5, 2, {{2, 0xE0}, {0, 0x10}},
                                         bytes{0x81, 1, 2, 3, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12} + bytes(5, 200) +
                                             bytes{0x80, 0, 5, 9, 8, 7} + bytes(5, 100))});
  seeds.push_back({"jpeg-progressive", slow_files::jpeg_progressive(
                                           9, 7, 3, 0x21, 2,
                                           {{{1, 2, 3}, 0, 0, 0, 1, {0x5A, 0x13, 0x77, 0x21, 0x00}},
                                            {{1}, 1, 5, 0, 0, {0xA5, 0x31, 0x4C}},
                                            {{1, 2, 3}, 0, 0, 1, 0, {0x96}},
                                            {{2}, 1, 63, 0, 0, {0x3C, 0x11}}})});
  {  // baseline JPEG: one scan per component, restarts, an Adobe tag
    jpeg_files::layout s;
    s.w = 19, s.h = 13, s.separate = true, s.restart = 2, s.jfif = false, s.adobe = 0;
    bytes px(size_t(s.w) * s.h * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = (unsigned char)(i * 7 % 251);
    seeds.push_back({"jpeg-separate-scans", jpeg_files::encode(s, px.data())});
  }
  const std::string head = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 8\n";
  bytes runs;
  for (int y = 0; y < 2; ++y) {
    runs = runs + bytes{2, 2, 0, 8};
    for (int c = 0; c < 4; ++c) runs = runs + bytes{0x83, (unsigned char)(100 + c), 0, 5, 0x00, 0x84, 129};
  }
  seeds.push_back({"hdr-runs-zero-counts", text(head) + runs});
  const bytes sig = {137, 80, 78, 71, 13, 10, 26, 10};
  auto chunk = [](const char *type, const bytes &d) {
    return be32(uint32_t(d.size())) + bytes(type, type + 4) + d + bytes{0, 0, 0, 0};
  };
  const bytes idat = {0x78, 0x01, 0x01, 5, 0, 0xFA, 0xFF, 0, 0, 1, 5, 3, 0, 0x1A, 0, 0x0A};
  const bytes ihdr = be32(4) + be32(1) + bytes{8, 3, 0, 0, 0};
  seeds.push_back({"png-two-plte", sig + chunk("IHDR", ihdr) + chunk("PLTE", bytes(12, 77)) +
                                       chunk("tRNS", {1, 2}) + chunk("PLTE", {9, 8, 7, 6, 5, 4}) +
                                       chunk("IDAT", idat) + chunk("IEND", {})});
  seeds.push_back({"pnm-comment", text("P6\n# a comment\n2 1\n255\n") + bytes{1, 2, 3, 4, 5, 6}});
  return seeds;
}

// The generated seed corpus (every format) and the files above.
std::vector<std::pair<std::string, bytes>> seeds() {
  std::vector<std::pair<std::string, bytes>> all = crafted_seeds();
  const std::string dir = tmp_path("guard-diff-corpus");
  EXPECT_EQ(std::system(("mkdir -p '" + dir + "' && '" RIMORA_MAKE_CORPUS "' '" + dir + "'").c_str()), 0);
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') all.push_back({e->d_name, file_bytes(dir + "/" + e->d_name)});
    closedir(d);
  }
  return all;
}

// ---- Mutants -------------------------------------------------------------------

// One to three random edits (a bit flipped, a byte set to a random or an
// edge value, a byte inserted or removed), half the time then cut.
bytes mutant(const bytes &seed, std::mt19937 &rng) {
  bytes m = seed;
  for (int n = 1 + int(rng() % 3); n > 0 && !m.empty(); --n) {
    const size_t at = rng() % m.size();
    static const unsigned char edge[] = {0, 1, 0x7F, 0x80, 0xFE, 0xFF};
    switch (rng() % 5) {
      case 0: m[at] ^= (unsigned char)(1 << (rng() % 8)); break;
      case 1: m[at] = (unsigned char)rng(); break;
      case 2: m[at] = edge[rng() % 6]; break;
      case 3: m.insert(m.begin() + long(at), (unsigned char)rng()); break;
      default: m.erase(m.begin() + long(at)); break;
    }
  }
  if (rng() % 2 && !m.empty()) m.resize(rng() % m.size());
  return m;
}

// One structural edit of a JPEG at a random segment boundary: an Adobe or
// JFIF tag put in, a restart interval or a DNL segment put in, a segment
// (the frame header among them) repeated, moved or dropped.  Empty when
// the file has no segments to edit.
bytes jpeg_edit(const bytes &f, std::mt19937 &rng) {
  const std::vector<size_t> at = jpeg_files::segments(f);
  if (at.size() < 2) return {};
  auto seg = [&](size_t k) {  // segment k's bytes (the last one: to the end of the file)
    return bytes(f.begin() + long(at[k]), k + 1 < at.size() ? f.begin() + long(at[k + 1]) : f.end());
  };
  auto insert = [&](bytes g, size_t k, const bytes &what) {  // before segment k of f
    g.insert(g.begin() + long(at[k]), what.begin(), what.end());
    return g;
  };
  const size_t where = 1 + rng() % (at.size() - 1);  // after the first segment at the soonest
  const size_t k = rng() % at.size();
  size_t sof = 0;
  for (size_t j = 0; j < at.size(); ++j)
    if (f[at[j] + 1] >= 0xC0 && f[at[j] + 1] <= 0xC2) sof = j;
  switch (rng() % 7) {
    case 0: return insert(f, where, jpeg_files::adobe_tag(int(rng() % 3)));
    case 1: return insert(f, where, jpeg_files::jfif_tag());
    case 2: {
      static const unsigned intervals[] = {0, 1, 2, 3, 7, 0xFFFF};
      return insert(f, where, bytes{0xFF, 0xDD, 0, 4} + be16(intervals[rng() % 6]));
    }
    case 3: {
      const unsigned h = sof ? (unsigned(f[at[sof] + 5]) << 8 | f[at[sof] + 6]) : 1;
      static const int offsets[] = {0, 0, 1, -1};
      return insert(f, where, bytes{0xFF, 0xDC, 0, 4} + be16(unsigned(int(h) + offsets[rng() % 4])));
    }
    case 4: return insert(f, where, seg(sof ? sof : k));
    case 5: {  // moved
      if (f[at[k] + 1] == 0xD9) return {};
      bytes g = insert(f, where, seg(k));
      const size_t from = at[k] + (where <= k ? seg(k).size() : 0);
      g.erase(g.begin() + long(from), g.begin() + long(from + seg(k).size()));
      return g;
    }
    default: {  // dropped
      bytes g = f;
      g.erase(g.begin() + long(at[k]), g.begin() + long(at[k] + seg(k).size()));
      return g;
    }
  }
}

struct tally {
  size_t inputs = 0, same = 0;
  std::map<std::string, size_t> departures, not_run;
  std::map<std::string, std::string> first_not_run;  // an input stb was not run on, by guard
  int differences = 0;
};

void check(const bytes &input, const std::string &what, tally *t) {
  ++t->inputs;
  const guard_verdict v = compare_with_stb(input.data(), input.size(), false);
  switch (v.what) {
    case guard_verdict::SAME: ++t->same; return;
    case guard_verdict::DEPARTURE: ++t->departures[v.rule]; return;
    case guard_verdict::NOT_RUN:
      if (t->not_run[v.rule]++ == 0) t->first_not_run[v.rule] = what;
      return;
    case guard_verdict::DIFFERENT: break;
  }
  if (++t->differences > 20) return;
  ADD_FAILURE() << what << ": " << v.rule;
  if (const char *dir = std::getenv("RIMORA_GUARD_DIFF_OUT")) {
    const std::string path = std::string(dir) + "/guard-diff-" + std::to_string(t->differences) + ".bin";
    put_file(path, input);
    std::printf("written to %s\n", path.c_str());
  }
}

void report(const tally &t) {
  std::printf("%zu inputs: %zu the same as stb", t.inputs, t.same);
  for (const auto &d : t.departures) std::printf(", %zu %s", d.second, d.first.c_str());
  for (const auto &d : t.not_run) std::printf(", %zu not run (%s)", d.second, d.first.c_str());
  std::printf("\n");
  for (const auto &d : t.first_not_run)
    if (d.first != "large")
      std::printf("  stb not run on \"%s\" and the like: covered by the %s\n", d.second.c_str(), d.first.c_str());
}

unsigned long env_number(const char *name, unsigned long otherwise) {
  const char *v = std::getenv(name);
  return v && *v ? std::strtoul(v, nullptr, 10) : otherwise;
}

TEST(GuardDiff, MutantsOfEveryFormatDecodeAsStb) {
  const auto files = seeds();
  ASSERT_GE(files.size(), size_t(50));
  tally t;
  for (const auto &[name, f] : files) {
    check(f, name, &t);
    for (size_t n = 0; n < f.size(); ++n) check(bytes(f.begin(), f.begin() + long(n)), name + " cut at " + std::to_string(n), &t);
    for (size_t at = 0; at < f.size() && at < 48; ++at)
      for (int bit = 0; bit < 8; ++bit) {
        bytes m = f;
        m[at] ^= (unsigned char)(1 << bit);
        check(m, name + " bit " + std::to_string(bit) + " of byte " + std::to_string(at), &t);
      }
  }
  // Seeded random edits: a fixed number here, or for a time.
  const unsigned long seed = env_number("RIMORA_GUARD_DIFF_SEED", 1);
  const unsigned long seconds = env_number("RIMORA_GUARD_DIFF_SECONDS", 0);
  std::mt19937 rng{unsigned(seed)};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (unsigned long round = 0; seconds ? std::chrono::steady_clock::now() < until : round < 600; ++round)
    for (const auto &[name, f] : files) {
      const std::string what = " (seed " + std::to_string(seed) + ", round " + std::to_string(round) + ")";
      check(mutant(f, rng), name + " mutant" + what, &t);
      if (f.size() > 2 && f[0] == 0xFF && f[1] == 0xD8) {  // and JPEG structure, once or twice edited
        bytes e = jpeg_edit(f, rng);
        if (rng() % 2 && !e.empty()) e = jpeg_edit(e, rng);
        if (!e.empty()) check(rng() % 4 ? e : mutant(e, rng), name + " structural edit" + what, &t);
      }
    }
  report(t);
  RecordProperty("inputs", int(t.inputs));
}

}  // namespace
