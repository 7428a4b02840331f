// The differential check behind guard_compare.h.  Each accepted departure is
// a named predicate below, beside the README row it stands for (README,
// "Where the decode departs from stb"); the check accepts those and nothing
// else.  The reference is stb's memory reader (stbi_load_from_memory): the
// library reads each file whole into memory, so a truncated file behaves as
// with that reader, not with stb's file reader (README row "memory reader").
#include "guard_compare.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image.h"
#include "load.h"
#include "memory.h"
#include "messages.h"
#include "output.h"
#include "reference_stb.h"
#include "testing.h"

namespace {

using bytes = std::vector<unsigned char>;

// The library's decode as codec_load runs it on a file read into memory,
// in the reference's record.
using guarded_result = reference_result;
guarded_result guarded(const unsigned char *file, size_t len) {
  bytes copy(file, file + len);
  copy.push_back(0);  // never an empty buffer; not part of the file
  guarded_result r;
  const char *reason = nullptr;
  unsigned char *px = codec_decode(copy.data(), len, &r.w, &r.h, &r.channels, &reason, true);
  r.ok = px != nullptr;
  if (px) r.px.assign(px, px + size_t(r.w) * size_t(r.h) * 4);
  else r.reason = reason ? reason : "(none)";
  mem_free(px);
  return r;
}

bool starts(const unsigned char *f, size_t len, const char *magic, size_t n) {
  return len >= n && std::memcmp(f, magic, n) == 0;
}

// ---- Inputs stb itself mishandles: not run, each named with its guard ------

// README "bad Huffman table": stb would overrun its Huffman tables.  The
// JPEG guard refuses a table exactly where stb builds it.
bool stb_overruns_huffman(const guarded_result &ours) { return !ours.ok && ours.reason == "bad Huffman table"; }
// README "bad RLE data in HDR": stb would loop for ever on zero counts at the
// end of the data.  The HDR walk refuses exactly that.
bool stb_loops_on_hdr_runs(const guarded_result &ours) { return !ours.ok && ours.reason == "bad RLE data in HDR"; }
// README "bad PNM header": stb's header numbers overflow an int.
bool stb_overflows_pnm_header(const guarded_result &ours) { return !ours.ok && ours.reason == "bad PNM header"; }
// README "BMP height -2147483648": stb takes its absolute value as an int
// (undefined).  The BMP height guard refuses it as stb's compiled code does.
bool stb_negates_int_min(const unsigned char *f, size_t len) {
  return len >= 26 && f[0] == 'B' && f[1] == 'M' && f[22] == 0 && f[23] == 0 && f[24] == 0 && f[25] == 0x80;
}
// README "empty PNG data chunks": stb passes memcpy a null pointer for an
// empty IDAT before any data.  The PNG walk drops each empty IDAT stb accepts.
bool stb_copies_from_null(const unsigned char *f, size_t len) {
  if (!starts(f, len, "\x89PNG", 4)) return false;
  static const unsigned char empty_idat[8] = {0, 0, 0, 0, 'I', 'D', 'A', 'T'};
  for (size_t i = 8; i + 8 <= len; ++i)
    if (std::memcmp(f + i, empty_idat, 8) == 0) return true;
  return false;
}
// README "PSD with alpha": stb converts a negative float to unsigned char
// (undefined) where a colour lies below the white matte; a build that traps
// that conversion cannot run it.  The library's copy of the loader makes
// the conversion defined, with the bytes stb's compiled code gives.
bool stb_converts_negative_floats(const unsigned char *f, size_t len) {
  return starts(f, len, "8BPS", 4) && len >= 14 && (f[12] << 8 | f[13]) >= 4;
}
// README "16-bit PNM": stb's 8-bit path for 16-bit PNM reads past its buffer.
// The library decodes it at 16 bits and keeps each sample's first byte;
// compared with stb's 16-bit path reduced the same way.
bool pnm_16_bit(const unsigned char *f, size_t len) {
  return len >= 2 && f[0] == 'P' && (f[1] == '5' || f[1] == '6') && reference_is_16_bit(f, len);
}

// ---- Accepted differences ----------------------------------------------------

// README "12-byte BMP palette": for a 1-, 4- or 8-bit BMP with the 12-byte
// header, stb counts four palette entries fewer than the file holds (reading
// the rest from undefined memory, refusing a count of 0, and for 1-bit files
// starting its pixels late); the library uses every entry the file holds.
bool os2_palette(const unsigned char *f, size_t len) {
  auto at = [&](size_t i) -> unsigned { return i < len ? f[i] : 0; };
  const unsigned hsz = at(14) | at(15) << 8 | at(16) << 16 | at(17) << 24;
  const unsigned bpp = at(24) | at(25) << 8;
  return at(0) == 'B' && at(1) == 'M' && hsz == 12 && bpp < 16;
}
// README "unknown error": stb fails without a failure text (none set, or an
// empty one: "XXXX PNG chunk not known" built from a chunk type whose first
// byte is zero); the library says "unknown error".
bool unknown_error(const guarded_result &ours, const reference_result &stb) {
  return ours.reason == "unknown error" && stb.reason.empty();
}
// README "undefined entries": a pixel stb takes from memory it never wrote
// (palette entries no PLTE or BMP palette defined, an HDR first pixel cut
// short) differs between two runs over differently painted stacks; the
// library gives opaque black there, or for HDR the pixel it repeats.
bool undefined_pixel(const unsigned char *ours, const unsigned char *first_of_ours,
                     const std::vector<bool> &stack_dependent, size_t i, bool hdr) {
  static const unsigned char black[4] = {0, 0, 0, 255};
  if (i >= stack_dependent.size() || !stack_dependent[i]) return false;
  return std::memcmp(ours, black, 4) == 0 || (hdr && std::memcmp(ours, first_of_ours, 4) == 0);
}

// The size the header declares, as the library reads it (codec_info), from
// a file kept in memory.
bool declared_size(const unsigned char *file, size_t len, int *w, int *h) {
  static const int fd = memfd_create("guard-compare-in", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, file, len, 0) != ssize_t(len)) return false;
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return codec_info(path.c_str(), w, h) != 0;
}

guard_verdict verdict(int what, const char *rule) {
  guard_verdict v;
  v.what = decltype(v.what)(what);
  v.rule = rule;
  return v;
}

}  // namespace

guard_verdict compare_with_stb(const unsigned char *file, size_t len, bool float_casts_checked) {
  // Large declared images take the paths small ones take, only slower.
  int w = 0, h = 0;
  if (declared_size(file, len, &w, &h) && int64_t(w) * h > (int64_t(1) << 16))
    return verdict(guard_verdict::NOT_RUN, "large");
  const guarded_result ours = guarded(file, len);
  if (stb_overruns_huffman(ours)) return verdict(guard_verdict::NOT_RUN, "jpeg huffman guard");
  if (stb_loops_on_hdr_runs(ours)) return verdict(guard_verdict::NOT_RUN, "hdr run guard");
  if (stb_overflows_pnm_header(ours)) return verdict(guard_verdict::NOT_RUN, "pnm header guard");
  if (stb_copies_from_null(file, len)) return verdict(guard_verdict::NOT_RUN, "png empty idat guard");
  if (stb_negates_int_min(file, len)) return verdict(guard_verdict::NOT_RUN, "bmp height guard");
  if (float_casts_checked && stb_converts_negative_floats(file, len))
    return verdict(guard_verdict::NOT_RUN, "psd alpha loader");
  const bool wide = pnm_16_bit(file, len);
  const reference_result a = wide ? reference_load_16_first_byte(file, len) : reference_load(file, len);
  if (os2_palette(file, len)) return verdict(guard_verdict::DEPARTURE, "12-byte BMP palette");
  const char *rule = wide ? "16-bit PNM" : nullptr;
  if (ours.ok != a.ok)
    return verdict(guard_verdict::DIFFERENT, ours.ok ? "stb fails, the library decodes"
                                                      : "the library fails, stb decodes");
  if (!ours.ok) {
    if (ours.reason == a.reason) return verdict(rule ? guard_verdict::DEPARTURE : guard_verdict::SAME, rule ? rule : "");
    if (unknown_error(ours, a)) return verdict(guard_verdict::DEPARTURE, "unknown error");
    return verdict(guard_verdict::DIFFERENT, "message");
  }
  if (ours.w != a.w || ours.h != a.h || ours.channels != a.channels)
    return verdict(guard_verdict::DIFFERENT, "size or channels");
  if (ours.px == a.px) return verdict(rule ? guard_verdict::DEPARTURE : guard_verdict::SAME, rule ? rule : "");
  const bool hdr = starts(file, len, "#?", 2);
  const std::vector<bool> stack_dependent = reference_stack_dependent(file, len);
  for (size_t i = 0; i < ours.px.size(); i += 4) {
    if (std::memcmp(&ours.px[i], &a.px[i], 4) == 0) continue;
    if (!undefined_pixel(&ours.px[i], &ours.px[0], stack_dependent, i / 4, hdr)) {
      char at[160];
      std::snprintf(at, sizeof at, "pixel %zu: ours %d,%d,%d,%d, stb %d,%d,%d,%d%s", i / 4, ours.px[i],
                    ours.px[i + 1], ours.px[i + 2], ours.px[i + 3], a.px[i], a.px[i + 1], a.px[i + 2],
                    a.px[i + 3], stack_dependent.empty() ? "" : " (some pixels read the stack)");
      return verdict(guard_verdict::DIFFERENT, at);
    }
    rule = "undefined entries";
  }
  return verdict(rule ? guard_verdict::DEPARTURE : guard_verdict::SAME, rule ? rule : "");
}
