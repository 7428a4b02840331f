// The library's internal interface: messages, the codec boundary, image
// records and canvases, the effects' shared steps and the blur.  Nothing here
// is visible outside the shared object.
#ifndef RIMORA_INTERNAL_H
#define RIMORA_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// ---- Limits: each one stated once, here ------------------------------------

constexpr int kMaxInputSide = 32768;   // widest or tallest image we decode
constexpr int kMaxSidesCanvas = 65536; // per-side border: each canvas side 1..this
constexpr int kMaxShadowSide = 32768;  // drop shadow: each canvas side at most this
constexpr int kErrSize = 512;          // message buffer, NUL included
constexpr int kMaxBlurRadius = 256;    // blur kernel radius cap: at most 513 taps
constexpr int kJpegQuality = 90;       // every JPEG the library writes
// What the writers take (their reasons stand beside the route table in
// image.cpp): header + row bytes * height at most the bound, per route.
constexpr int64_t kPngMaxFiltered = 1431655756;  // PNG: (4w+1)*h
constexpr int64_t kJpegMaxSide = 65535;          // JPEG: each side ...
constexpr int64_t kJpegMaxBytes = 2147483647;    // ... and 3*w*h
constexpr int64_t kBmpMaxBytes = 2147483647;     // BMP: 54 + (3w+pad)*h

// ---- Messages (messages.cpp) ------------------------------------------------

// Formats into the process-wide message buffer, cut at 511 characters.
// Paths always go in as %s arguments, never as the format.
void set_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void clear_err();
// Rewrites the saving detail in the buffer as "failed to write '<out>': <detail>".
void wrap_save_err(const char *out_path);

// ---- Owned buffers ------------------------------------------------------------

// One owner for one malloc/calloc block; freed when the owner goes.
struct owned {
  void *p = nullptr;
  owned() = default;
  explicit owned(void *q) : p(q) {}
  ~owned() { std::free(p); }
  owned(const owned &) = delete;
  owned &operator=(const owned &) = delete;
};

// The image record: 8-bit RGBA rows from the top, no gaps.  It owns its
// pixels and frees them when it goes out of scope.
struct image {
  int width = 0;
  int height = 0;
  int channels = 0;  // the file's own channel count; the buffer is always RGBA
  unsigned char *pixels = nullptr;

  image() = default;
  ~image() { std::free(pixels); }
  image(const image &) = delete;
  image &operator=(const image &) = delete;
  void reset() {
    std::free(pixels);
    pixels = nullptr;
    width = height = channels = 0;
  }
  int64_t bytes() const { return int64_t(width) * height * 4; }
};

// ---- Codec boundary (codec/stb.cpp) ------------------------------------------

struct canvas_plan;
// Decodes a file to RGBA (4 channels).  Returns the pixels (release with
// free) or null; `reason` then gets the decoder's text, never empty.  With a
// plan that refuses the size the file declares (plan_refuses), the decoder
// may not allocate an image of that size: null with a null `reason` and
// that size in w, h.
unsigned char *codec_load(const char *path, int *w, int *h, int *channels,
                          const char **reason, const canvas_plan *plan = nullptr);
// The same for a file already in memory (which the input screens may
// rewrite in place and shorten).  `fast` lets the PNG fast path take it;
// false gives the stb decoder alone, the reference the fast path must equal.
unsigned char *codec_decode(unsigned char *bytes, size_t len, int *w, int *h, int *channels,
                            const char **reason, bool fast, const canvas_plan *plan = nullptr);
// The size a file's header declares, without decoding it (for the fuzzer,
// which skips large images).  1, or 0 when the header is not understood.
int codec_info(const char *path, int *w, int *h);
// The stb encoders below are the reference our own writers must equal.
// Encodes a whole PNG file in memory (release with codec_png_free); null on
// failure, including any allocation failure inside the encoder.
unsigned char *codec_png(const unsigned char *rgba, int w, int h, int *len);
void codec_png_free(unsigned char *png);
// The PNG writer's zlib compressor alone (release with codec_png_free).
unsigned char *codec_zlib(const unsigned char *data, int len, int *out_len, int quality);
// Encode into a growing memory block; return 0 when the encoder refuses.
// JPEG at the given quality (1..100; 0 means 90), the library's being 90.
struct membuf;
int codec_jpg(membuf *out, const unsigned char *rgb, int w, int h, int quality = kJpegQuality);
int codec_bmp(membuf *out, const unsigned char *rgb, int w, int h);

// A growing byte block for the encoders' output callbacks.
struct membuf {
  unsigned char *data = nullptr;
  size_t len = 0;
  size_t cap = 0;
  bool failed = false;  // an append ran out of memory
  ~membuf() { std::free(data); }
  void append(const void *src, size_t n);
};

// ---- Our own codecs (src/codec/) ---------------------------------------------
//
// Each gives exactly the bytes (or pixels, results and messages) of the stb
// code above, which stays compiled in as their reference.

// PNG writer: the whole file appended to `out`, identical to the stb writer
// at compression level 8 with the filter chosen per row.  0 only when memory
// runs out (out->failed).
int png_encode(membuf *out, const unsigned char *rgba, int w, int h);
// JPEG writer (3 channels, 4:2:0 at quality 90) from RGBA, each pixel
// flattened onto white on the way in: identical to flattening and then the
// stb writer.  0 when the writer refuses or memory runs out.
int jpeg_encode(membuf *out, const unsigned char *rgba, int w, int h, int quality);
// 24-bit BMP writer from RGBA, flattened the same way.
int bmp_encode(membuf *out, const unsigned char *rgba, int w, int h);
// PNG fast decoder for the common well-formed files.  RGBA pixels (release
// with free) or null: null means "not taken", and the caller then decodes
// the file with stb, which gives the result and the message.  The one
// exception: for zlib data that inflates past what the image needs (which
// stb would hold whole in memory) the fast path works out stb's outcome
// itself, and a failure sets *refused to stb's message.
unsigned char *png_decode(const unsigned char *file, size_t len, int *w, int *h, int *channels,
                          const char **refused = nullptr);

// ---- Images, canvases and saving (image.cpp) ---------------------------------

// How an effect's result canvas follows from its input's size: the input
// plus (grow_w, grow_h), each side limited as `limit` says, written to `out`.
struct canvas_plan {
  enum side_limit { ANY, SIDES, SHADOW };  // SIDES: 1..kMaxSidesCanvas; SHADOW: <= kMaxShadowSide
  const char *out;
  int64_t grow_w, grow_h;
  side_limit limit;
};
// Loads an input.  With a plan, every refusal the input's size decides (the
// input limit, the canvas limit, the writer's limits, in that order) is made
// from the size the file declares, before it is decoded.
int load_image(const char *path, image *img, const canvas_plan *plan = nullptr);
// Whether the plan refuses an input of w x h by its size alone (quietly).
bool plan_refuses(const canvas_plan *plan, int64_t w, int64_t h);
// Canvas of (w + 2m) x (h + 2m), every pixel (r, g, b, 255); null pixels and
// "out of memory for %dx%d canvas" when it cannot be allocated.
void padded_canvas(image *canvas, const image *src, int margin, int r, int g, int b);
// A zeroed w x h RGBA canvas, or null pixels (the caller writes the message).
int alloc_canvas(image *canvas, int w, int h);
// Sets every pixel of the record to (r, g, b, 255).
void fill_opaque(image *img, int r, int g, int b);
// Copies every row of src into dst with its top-left pixel at (x, y).
// No clipping: callers place the source only where it fits.
void copy_into(image *dst, const image *src, int x, int y);
enum { ROUTE_FLAT = 0, ROUTE_PNG = 1 };
int out_kind(const char *path);
// Whether the writers can take a w x h image for this output path; if not,
// writes the saving detail and returns 0.  Sizes are exact (64-bit), so a
// canvas can be refused before it is allocated.
int save_check(const char *path, int64_t w, int64_t h, bool say = true);
// Flattens RGBA onto opaque white into RGB: (c*a + 255*(255-a) + 127) / 255.
void flatten_rgb(unsigned char *rgb, const unsigned char *rgba, int64_t pixels);
int save_image(const char *path, const image *img);

// ---- Effects (effects.cpp) ----------------------------------------------------

// Cuts anti-aliased corners of radius R (at most half of each side) into the
// image's alpha; only the four R x R corner squares are touched.
void round_corners(image *img, int R);

// ---- Blur (blur.cpp) ---------------------------------------------------------

// A rectangle of pixels.
struct rect {
  int x, y, w, h;
};

// Blurs the RGBA layer in place (blur > 0).  0 and "out of memory for blur
// kernel" when its buffers cannot be allocated; the layer is then unchanged.
// Pixels inside `covered` (which the caller overwrites afterwards) may be
// left unblurred; every other pixel gets its blurred value.
int blur_layer(image *layer, int blur, const rect *covered = nullptr);
// The normalised kernel of 2K+1 weights, K = min(blur, 256).
int blur_radius(int blur);
void blur_weights(float *w, int blur);
// The plain scalar form, kept as the reference the fast paths must equal.
int blur_layer_scalar(image *layer, int blur);
// The fast paths available on this machine, by name, for tests and benchmarks.
enum blur_path { BLUR_SCALAR, BLUR_SSE2, BLUR_AVX2 };
bool blur_path_supported(blur_path p);
int blur_layer_with(image *layer, int blur, blur_path p, const rect *covered = nullptr);
// The AVX2 tap kernels (blur_avx2.cpp); each returns where it stopped.
int64_t taps_avx2(const float *const *src, const float *w, int n, int64_t k, int64_t len,
                  float *out);
int64_t vtaps_avx2(const float *const *src, const float *wpad, int n, int64_t k, int64_t len,
                   float *const *out);

#endif
