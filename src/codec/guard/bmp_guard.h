// BMP, beside the decoder: the height the decoder cannot negate (its
// palettes are rewritten in codec/rewrite.cpp, which needs no decoder).
// A fragment of codec/stb.cpp, included there alone after stb_image.h: it
// uses the decoder's own readers and checks.
#ifndef RIMORA_CODEC_GUARD_BMP_H
#define RIMORA_CODEC_GUARD_BMP_H

// Fault: stbi__bmp_load takes the absolute value of the height as an int,
// undefined for -2147483648; compiled, it stays negative, reads as 2^31 and
// is refused as "too large".
// Where the decoder fails first: stbi__bmp_parse_header's checks, just before.
// How the guard knows: it runs stbi__bmp_parse_header itself, on a file the
// decoder takes as BMP (the probe has run stbi__bmp_test), and refuses that
// height where the header passes, with the decoder's message.
static bool bmp_height_ok(const unsigned char *f, size_t len) {
  stbi__context s;
  stbi__start_mem(&s, f, int(len));
  stbi__bmp_data info;
  info.all_a = 255;
  return !stbi__bmp_parse_header(&s, &info) || int(s.img_y) != INT_MIN;
}

#endif
