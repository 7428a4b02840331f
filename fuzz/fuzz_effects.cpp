// libFuzzer target: the input bytes become an image file, and every effect
// runs on it with small arguments, to each output format.  Any crash, hang,
// leak or sanitizer report is a finding; so is a result that disagrees with
// the message (1 must leave "", 0 a message).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal.h"
#include "rimora.h"
#include "scratch.h"

// Every sanitizer report is a finding, but the scoped suppressions.
extern "C" const char *__ubsan_default_options() { return RIMORA_UBSAN_OPTIONS; }

static void check(int ok) {
  const char *msg = rimora_last_error();
  if ((ok == 1) != (msg[0] == '\0') || (ok != 0 && ok != 1)) {
    std::fprintf(stderr, "result %d with message '%s'\n", ok, msg);
    std::abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string in = scratch_path("in");
  FILE *f = std::fopen(in.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  // Large images take the same paths as small ones, only slower (a tiny
  // header can declare a 2 GB image): leave them to the unit tests, so the
  // fuzzer spends its time on variety.
  int w = 0, h = 0;
  if (codec_info(in.c_str(), &w, &h) && int64_t(w) * h > (int64_t(1) << 16)) return 0;
  const std::string png = scratch_path("out.png"), jpg = scratch_path("out.jpg"),
                    bmp = scratch_path("out.bmp");
  // Small arguments taken from the input's last bytes (which decoders
  // mostly ignore), so offsets, blurs and radii vary with the file.
  const auto arg = [&](size_t back, int span) {
    return size < back ? 0 : int(data[size - back] % (2 * span + 1)) - span;
  };
  const int dx = arg(1, 6), dy = arg(2, 6), blur = std::abs(arg(3, 5)), radius = std::abs(arg(4, 9));
  const char *i = in.c_str();
  check(rimora_solid(i, png.c_str(), std::abs(dx), 10, 20, 30));
  check(rimora_padding(i, jpg.c_str(), 1, 300, -1, 7));
  check(rimora_sides(i, bmp.c_str(), std::abs(dy), 2, 0, std::abs(dx), 1, 2, 3));
  check(rimora_rounded(i, png.c_str(), radius));
  check(rimora_rounded(i, jpg.c_str(), 1));
  check(rimora_shadow(i, png.c_str(), dx, dy, blur, 0, 0, 0));
  check(rimora_shadow(i, bmp.c_str(), -1, 0, 0, 255, 0, 0));
  return 0;
}
