// Hooks for the tests, the fuzzer and the benchmarks: the stb reference
// encoders our own writers must equal, the reference flattening and blur,
// and decoding a buffer in memory.  Nothing in the library's own call path
// uses these.
#ifndef RIMORA_TESTING_H
#define RIMORA_TESTING_H

#include <cstddef>
#include <cstdint>

#include "blur.h"
#include "codec/codec.h"
#include "cpu.h"
#include "image.h"
#include "rimora_limits.h"

// ---- The stb writers (codec/stb_write.cpp) -------------------------------------

// A whole PNG file in memory (release with codec_png_free); null on failure,
// including any allocation failure inside the encoder.
unsigned char *codec_png(const unsigned char *rgba, int w, int h, int *len);
void codec_png_free(unsigned char *png);
// The PNG writer's zlib compressor alone (release with codec_png_free).
unsigned char *codec_zlib(const unsigned char *data, int len, int *out_len, int quality);
// JPEG at the given quality (1..100; 0 means 90) and 24-bit BMP from RGB,
// into a growing block; 0 when the encoder refuses.
int codec_jpg(membuf *out, const unsigned char *rgb, int w, int h, int quality = kJpegQuality);
int codec_bmp(membuf *out, const unsigned char *rgb, int w, int h);

// ---- Decoding a buffer (codec/front_door.cpp) ---------------

// Decodes `len` bytes as the library decodes a file (fast decoders allowed)
// or with the reference decoder alone.  RGBA pixels (release with mem_free), or
// null with the decoder's reason.
unsigned char *codec_decode(const unsigned char *bytes, size_t len, int *w, int *h, int *channels,
                            const char **reason, bool fast_allowed);
unsigned char *codec_load(const char *path, int *w, int *h, int *channels, const char **reason);
// The size a file's header declares, after the screens; 1, or 0 when the
// header is not understood or a screen refuses the file.
int codec_info(const char *path, int *w, int *h);

// ---- Saving ------------------------------------------------------------------------

// Whether the writers can take w x h for this output path (route_for, then
// writer_takes), writing the message when not and `say`.
int save_check(const char *path, int64_t w, int64_t h, bool say = true);
// The reference flattening of RGBA onto opaque white into RGB:
// (c*a + 255*(255-a) + 127) / 255.
void flatten_rgb(unsigned char *rgb, const unsigned char *rgba, int64_t pixels);

// ---- The blur (blur.cpp) -------------------------------------------------------------

// The plain scalar form, kept as the reference the fast paths must equal.
int blur_layer_scalar(image *layer, int blur);

// ---- Effect steps (effect_step.cpp, blur.cpp), for the benchmarks -----------------

// Cuts anti-aliased corners of radius R (at most half of each side) into the
// image's alpha; only the four R x R corner squares are touched.
void round_corners(image *img, int R);
// The blur through the kernels of one CPU path (the machine must support it).
int blur_layer_with(image *layer, int blur, cpu_path path, const rect *covered = nullptr);

#endif
