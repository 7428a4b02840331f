// The test hooks declared in testing.h that are not part of a module of
// their own: decoding a buffer or a path through the front door, the
// writers' size check by path, and the reference flattening.
#include "testing.h"

#include <emmintrin.h>

#include <cstring>

#include "codec/flatten.h"
#include "output.h"

unsigned char *codec_decode(const unsigned char *bytes, size_t len, int *w, int *h, int *channels,
                            const char **reason, bool fast_allowed) {
  codec_input in;
  in.file.append(bytes, len);
  decode_result d;
  if (in.file.failed) {
    *reason = kReasonNoMemory;
    return nullptr;
  }
  if (!codec_prepare(&in)) {
    *reason = in.probe.refusal;
    return nullptr;
  }
  codec_decode(in, fast_allowed ? decode_mode::any : decode_mode::reference_only, &d);
  *w = d.width;
  *h = d.height;
  *channels = d.channels;
  *reason = d.reason;
  return d.release();
}

unsigned char *codec_load(const char *path, int *w, int *h, int *channels, const char **reason) {
  codec_input in;
  if (!codec_open(path, &in)) {
    *reason = in.probe.refusal;
    return nullptr;
  }
  decode_result d;
  codec_decode(in, decode_mode::any, &d);
  *w = d.width;
  *h = d.height;
  *channels = d.channels;
  *reason = d.reason;
  return d.release();
}

int codec_info(const char *path, int *w, int *h) {
  codec_input in;
  return codec_open(path, &in) && codec_declared_size(in, w, h);
}

int save_check(const char *path, int64_t w, int64_t h, bool say) {
  return writer_takes(route_for(path), path, w, h, say);
}

void flatten_rgb(unsigned char *rgb, const unsigned char *rgba, int64_t pixels) {
  int64_t i = 0;
  // Four pixels at a time.  Each pixel is stored as 4 bytes 3 bytes after the
  // previous one, the 4th byte overwritten by the next store; so a group needs
  // one pixel after it, which the tail handles.
  for (; i + 4 < pixels; i += 4) {
    __m128i out = flatten4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(rgba + 4 * i)));
    unsigned char *d = rgb + 3 * i;
    for (int k = 0; k < 4; ++k) {
      const uint32_t v = uint32_t(_mm_cvtsi128_si32(out));
      std::memcpy(d + 3 * k, &v, 4);
      out = _mm_srli_si128(out, 4);
    }
  }
  for (; i < pixels; ++i) flatten1(rgb + 3 * i, rgba + 4 * i);
}
