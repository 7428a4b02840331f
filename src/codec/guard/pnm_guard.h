// PNM, beside the decoder: the header screen for numbers beyond an int, and
// the 16-bit decode reduced to 8 bits.
// A fragment of codec/stb.cpp, included there alone after stb_image.h: it
// uses the decoder's own readers and checks.
#ifndef RIMORA_CODEC_GUARD_PNM_H
#define RIMORA_CODEC_GUARD_PNM_H

// Faults: stbi__pnm_getinteger reads the header's numbers into an int
// without an overflow check; and a 16-bit file decoded to 8 bits is read
// past the decoder's buffer.
// Where the decoder fails first: stbi__pnm_info reads the three numbers one
// after another with no check between them, then refuses a maximum over
// 65535.
// How the guard knows: on a file that starts "P5" or "P6" (pnm_magic: no
// earlier format's test takes it), pnm_header_ok reads the header with the decoder's own
// whitespace and digit readers, in its order, and refuses a number beyond
// INT_MAX ("bad PNM header"); it says whether the samples are 16 bits, which
// pnm16_load then decodes by the decoder's 16-bit path.
static bool pnm_magic(const unsigned char *f, size_t len) {
  return len >= 2 && f[0] == 'P' && (f[1] == '5' || f[1] == '6');
}

// The header of a file that starts as pnm_magic says.
static bool pnm_header_ok(const unsigned char *f, size_t len, bool *wide) {
  *wide = false;
  stbi__context c0;
  stbi__context *s = &c0;
  stbi__start_mem(s, f, int(len));
  stbi__skip(s, 2);
  char c = (char)stbi__get8(s);
  int64_t v[3] = {0, 0, 0};
  for (int64_t &n : v) {
    stbi__pnm_skip_whitespace(s, &c);
    while (!stbi__at_eof(s) && stbi__pnm_isdigit(c)) {
      n = n * 10 + (c - '0');
      if (n > INT_MAX) return false;
      c = (char)stbi__get8(s);
    }
  }
  *wide = v[2] > 255 && v[2] <= 65535;
  return true;
}

// PNM with 16-bit samples: decoding to 4 channels reads past the decoder's
// buffer.  Decoded instead at 16 bits in the file's channels (a path without
// that fault) and reduced here to RGBA, each sample keeping its high byte:
// the first of its two bytes in the file, which the decoder copies unswapped.
static unsigned char *pnm16_load(const unsigned char *file, int len, int *w, int *h,
                                 int *channels) {
  unsigned char *wide = reinterpret_cast<unsigned char *>(
      stbi_load_16_from_memory(file, len, w, h, channels, 0));
  if (!wide) return nullptr;
  const int64_t pixels = int64_t(*w) * *h, n = *channels;
  unsigned char *px = static_cast<unsigned char *>(mem_alloc(size_t(pixels) * 4));
  if (px) {
    for (int64_t i = 0; i < pixels; ++i) {
      const unsigned char *src = wide + i * n * 2;
      px[4 * i + 0] = src[0];
      px[4 * i + 1] = n == 3 ? src[2] : src[0];
      px[4 * i + 2] = n == 3 ? src[4] : src[0];
      px[4 * i + 3] = 255;
    }
  } else {
    stbi__err("outofmem", "Out of memory");
  }
  mem_free(wide);
  return px;
}

#endif
