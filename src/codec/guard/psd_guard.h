// PSD, beside the decoder: its header read once, as stbi__psd_load reads and
// checks it; the walk that proves run-length data would fail before the
// image is allocated; and the loader for files with alpha.
// A fragment of codec/stb.cpp, included there alone after stb_image.h: it
// uses the decoder's own readers and checks.
#ifndef RIMORA_CODEC_GUARD_PSD_H
#define RIMORA_CODEC_GUARD_PSD_H

// Not a fault but a cost, as for PIC: in run-length data a run longer than
// the pixels left fails the decode ("corrupt"), after the whole image is
// allocated.
// Where the decoder fails first: its header checks (signature, version,
// channels, size, depth, colour mode, compression, size product), before
// the allocation; then each channel's runs.
// How the guard knows: psd_read_head reads the header as stbi__psd_load does,
// with its checks in its order; psd_walk leaves a header it refuses to it,
// and then reads the runs of the channels the decoder reads.  Past the end
// of the file the decoder reads zeros, one-byte literals that never fail, so
// the walk ends there.

namespace {
struct psd_head {
  const char *refused = nullptr;  // the decoder's reason to refuse the header
  int channels = 0, h = 0, w = 0, depth = 0, compression = 0;
};
}  // namespace

static psd_head psd_read_head(stbi__context *s) {
  psd_head p;
  auto refuse = [&p](const char *why) {
    p.refused = why;
    return p;
  };
  if (stbi__get32be(s) != 0x38425053) return refuse("not PSD");
  if (stbi__get16be(s) != 1) return refuse("wrong version");
  stbi__skip(s, 6);
  p.channels = stbi__get16be(s);
  if (p.channels < 0 || p.channels > 16) return refuse("wrong channel count");
  p.h = stbi__get32be(s);
  p.w = stbi__get32be(s);
  if (p.h > STBI_MAX_DIMENSIONS || p.w > STBI_MAX_DIMENSIONS) return refuse("too large");
  p.depth = stbi__get16be(s);
  if (p.depth != 8 && p.depth != 16) return refuse("unsupported bit depth");
  if (stbi__get16be(s) != 3) return refuse("wrong color format");
  stbi__skip(s, stbi__get32be(s));  // mode data
  stbi__skip(s, stbi__get32be(s));  // image resources
  stbi__skip(s, stbi__get32be(s));  // reserved data
  p.compression = stbi__get16be(s);
  if (p.compression > 1) return refuse("bad compression");
  if (!stbi__mad3sizes_valid(4, p.w, p.h, 0)) return refuse("too large");
  return p;
}

// On a file the decoder takes as PSD (the probe has run stbi__psd_test).
static const char *psd_walk(const unsigned char *f, size_t len) {
  stbi__context c;
  stbi__context *s = &c;
  stbi__start_mem(s, f, int(len));
  const psd_head head = psd_read_head(s);
  if (head.refused || head.compression != 1) return nullptr;
  stbi__skip(s, head.h * head.channels * 2);
  const int pixels = head.w * head.h;
  for (int c = 0; c < 4 && c < head.channels; ++c) {
    for (int done = 0; done < pixels;) {
      if (stbi__at_eof(s)) return nullptr;
      int len = stbi__get8(s);
      if (len == 128) continue;
      if (len < 128) {
        if (len + 1 > pixels - done) return "corrupt";
        stbi__skip(s, len + 1);
        done += len + 1;
      } else {
        len = 257 - len;
        if (len > pixels - done) return "corrupt";
        stbi__get8(s);
        done += len;
      }
    }
  }
  return nullptr;
}

// ---- PSD with alpha ---------------------------------------------------------
//
// The decoder's white-matte removal converts a negative float to unsigned
// char (undefined) where a colour is below 255 * (1 - alpha).  This is
// stbi__psd_load for 8-bit RGBA output, with that conversion made defined:
// through int, then to 8 bits, the bytes the decoder's compiled conversion
// (cvttss2si, then the low byte) gives on this platform.  Used for files of
// four or more channels; every other PSD goes to the decoder.
static bool psd_has_alpha(const unsigned char *f, size_t len) {
  return len >= 14 && std::memcmp(f, "8BPS", 4) == 0 && (f[12] << 8 | f[13]) >= 4;
}

static unsigned char unmatte(unsigned char c, float ra, float inv_a) {
  const float v = c * ra + inv_a;  // in (-65026, 256): within int
  return (unsigned char)(unsigned)(int)v;
}

static unsigned char *psd_load_rgba(stbi__context *s, int *x, int *y, int *comp) {
  const psd_head head = psd_read_head(s);
  if (head.refused) return stbi__errpuc(head.refused, "Corrupt PSD image");
  const int w = head.w, h = head.h;
  stbi_uc *out = static_cast<stbi_uc *>(stbi__malloc(4 * w * h));
  if (!out) return stbi__errpuc("outofmem", "Out of memory");
  const int pixelCount = w * h;
  if (head.compression) {
    stbi__skip(s, h * head.channels * 2);
    for (int channel = 0; channel < 4; ++channel)
      if (!stbi__psd_decode_rle(s, out + channel, pixelCount)) {
        STBI_FREE(out);
        return stbi__errpuc("corrupt", "bad RLE data");
      }
  } else {
    for (int channel = 0; channel < 4; ++channel) {
      stbi_uc *p = out + channel;
      if (head.depth == 16) {
        for (int i = 0; i < pixelCount; ++i, p += 4) *p = (stbi_uc)(stbi__get16be(s) >> 8);
      } else {
        for (int i = 0; i < pixelCount; ++i, p += 4) *p = stbi__get8(s);
      }
    }
  }
  for (int i = 0; i < pixelCount; ++i) {  // the white-matte removal
    unsigned char *pixel = out + 4 * int64_t(i);
    if (pixel[3] != 0 && pixel[3] != 255) {
      const float a = pixel[3] / 255.0f;
      const float ra = 1.0f / a;
      const float inv_a = 255.0f * (1 - ra);
      pixel[0] = unmatte(pixel[0], ra, inv_a);
      pixel[1] = unmatte(pixel[1], ra, inv_a);
      pixel[2] = unmatte(pixel[2], ra, inv_a);
    }
  }
  *comp = 4;
  *x = w;
  *y = h;
  return out;
}

#endif
