// The core as a small set of steps, for the library's own exports, the
// front end and the Python extension (internal: nothing here is exported
// from librimora.so).  A call runs
//
//   probe -> plan -> decode -> effect -> encode -> save
//
// and each step is a function below.  Every step reports failure as a
// value: a code and the message text.  The text is the calling thread's
// message (messages.h's thread_message()), valid until that thread's next
// failing step; an export publishes it to the process-wide buffer that
// rimora_last_error() reads as it returns.
//
// The steps keep no shared mutable state (the allocator's is locked), so
// several threads may run them at once, each on its own records.
#ifndef RIMORA_STEPS_H
#define RIMORA_STEPS_H

#include <cstddef>
#include <cstdint>

#include "codec/codec.h"
#include "image.h"
#include "load.h"
#include "membuf.h"
#include "output.h"
#include "size_policy.h"

// ---- Outcomes -----------------------------------------------------------------

enum step_code {
  STEP_OK = 0,
  STEP_ARGUMENT,  // a negative number
  STEP_DECODE,    // the input cannot be read or decoded ("cannot decode ...")
  STEP_SIZE,      // a size rule refused the input or the result
  STEP_MEMORY,    // a canvas, layer or kernel could not be allocated
  STEP_ENCODE,    // the writer refused or ran out of memory ("failed to write ...")
  STEP_WRITE,     // the bytes could not be written to the path ("failed to write ...")
};

struct step_result {
  step_code code = STEP_OK;
  const char *message = "";  // the calling thread's message; "" on success
  bool ok() const { return code == STEP_OK; }
};
// A failure with the calling thread's current message.
step_result step_failed(step_code code);

// ---- Probe ---------------------------------------------------------------------

// The probe record (codec/codec.h's input_probe): the format, the declared
// size and channels, the guard's verdict, and where asked for the EXIF
// orientation and where the EXIF and ICC blocks lie.
using probe_record = input_probe;

struct probe_options {
  bool metadata = false;  // also find the EXIF and ICC blocks and the orientation
};

// An input ready for the decoder: its bytes (as read, and rewritten where a
// guard rewrites them) with its probe record, and the name its messages
// give it (the path, not copied: it must outlive the source).  It owns its
// bytes.
struct source {
  codec_input in;
  const char *name = "";
  const probe_record &probe() const { return in.probe; }
};

// Reads the file at `path` (opened once, read once) and probes it: one
// parse of its header, and only its format's guards.  Fails with "cannot
// decode '<path>': <reason>" when it cannot be read or a guard refuses it
// (STEP_DECODE; the reason is also probe().refusal).
step_result read_source(const char *path, source *src, probe_options opt = {});
// Copies `len` bytes held in memory and probes them; `name` stands for the
// path in messages.
step_result probe_bytes(const unsigned char *bytes, size_t len, const char *name, source *src,
                        probe_options opt = {});

// ---- Plan ----------------------------------------------------------------------

// An effect and its numbers.  Each kind reads only its own fields.
enum effect_kind { EFFECT_SOLID, EFFECT_PADDING, EFFECT_SIDES, EFFECT_ROUNDED, EFFECT_SHADOW };
struct effect_spec {
  effect_kind kind = EFFECT_SOLID;
  int width = 0;                               // solid: border width; padding: padding
  int top = 0, right = 0, bottom = 0, left = 0;  // sides
  int radius = 0;                              // rounded
  int dx = 0, dy = 0, blur = 0;                // shadow: offset and blur radius
  int r = 0, g = 0, b = 0;                     // solid, padding, sides: frame colour;
                                               // shadow: shadow colour
};

// The five effects as callers name them: the one table that the exports,
// the front end and the Python extension read, in effect_kind order.
// `numbers` counts the C ints after the two paths, in the exports' order;
// `first_colour` is the index of R among them (-1: none); `args` names them.
struct effect_entry {
  const char *name;
  effect_kind kind;
  int numbers;
  int first_colour;
  const char *args;
};
constexpr effect_entry kEffects[] = {
    {"solid", EFFECT_SOLID, 4, 1, "WIDTH R G B"},
    {"padding", EFFECT_PADDING, 4, 1, "PADDING R G B"},
    {"sides", EFFECT_SIDES, 7, 4, "TOP RIGHT BOTTOM LEFT R G B"},
    {"rounded", EFFECT_ROUNDED, 1, -1, "RADIUS"},
    {"shadow", EFFECT_SHADOW, 6, 3, "DX DY BLUR R G B"},
};
// The entry of that name, or null.
const effect_entry *effect_named(const char *name);
// The effect with its numbers as the export takes them (entry.numbers ints).
effect_spec effect_with(const effect_entry &entry, const int *numbers);

// Checks the effect's numbers ("border width must be >= 0 (got -1)", ...):
// STEP_ARGUMENT.
step_result check_effect(const effect_spec &e);
// How the effect's result grows from its input, and its canvas limit, for
// an output written through `r` under the name `out` (a null route leaves
// the writer out of the plan: for a result kept in memory).
result_plan plan_effect(const effect_spec &e, const char *out, const route *r);

// Whether the effect is a frame (solid, padding, sides), and its margins
// (into *m unless m is null).
bool effect_frames(const effect_spec &e, frame_margins *m);

// ---- Decode --------------------------------------------------------------------

// Decodes a probed source to an RGBA image, deciding every size rule of
// `plan` (null: the input rules alone) once, from the declared size before
// any large allocation (again only where the decoded size differs).
// STEP_DECODE or STEP_SIZE, the message naming src.name.
step_result decode_image(const source &src, const result_plan *plan, image *img);
// Decodes into a canvas with margins: plan.grow_w x plan.grow_h more than the
// image, the image at (m.left, m.top), every other pixel (m.r, m.g, m.b, 255).
// Our own decoders write the rows straight into the canvas.  STEP_MEMORY
// ("out of memory for WxH canvas") when the canvas cannot be allocated.
step_result decode_framed(const source &src, const result_plan &plan, const frame_margins &m,
                          image *canvas);

// ---- Effect --------------------------------------------------------------------

// Applies the effect to the image in memory: *img becomes the result (a new
// canvas for the frames and the shadow; the same pixels for rounded).  The
// numbers are checked (check_effect) and the canvas limits of the plan
// applied; the writer's limits are the encoder's.  The bytes are those the
// exports write for the same input.
step_result apply_effect(const effect_spec &e, image *img);
// The same for an effect already checked and an image whose size its plan
// has decided (the decode step's plan): nothing is decided again.
step_result apply_planned(const effect_spec &e, const result_plan &plan, image *img);
// Decides the size rules of a plan without a writer (plan_effect's null
// route) for a w x h image kept in memory, as apply_effect does before it
// applies the effect: STEP_SIZE, or STEP_MEMORY for a canvas no buffer can
// count.
step_result decide_in_memory(const result_plan &plan, int64_t w, int64_t h);
// Cuts anti-aliased corners of radius R (at most half of each side) into
// the image's alpha; only the four R x R corner squares are touched.
void round_corners(image *img, int R);

// ---- Encode --------------------------------------------------------------------

// The writer comes from route_for(path) or route_named("png"|"jpg"|"jpeg"|
// "bmp") (output.h); route_named gives null for any other name.
// Encodes the image with the route's writer into `out` (appended), the
// writer's size limits first; messages name `name` as the output.
// STEP_ENCODE.
step_result encode_image(const image &img, const route &r, const char *name, membuf *out);
// The same for an image whose size the plan's writer has already taken.
step_result encode_planned(const image &img, const result_plan &plan, membuf *out);

// ---- Save ----------------------------------------------------------------------

// Writes the bytes to `path` through save.h's save_file, the one writer of
// output files: a temporary beside the output renamed over it, every write
// and the close checked, the old file whole on failure.  STEP_WRITE.
step_result save_bytes(const char *path, const unsigned char *data, size_t len);

// ---- The whole call -------------------------------------------------------------

struct frame_options {
  int orientation = 0;  // 2..8: the EXIF orientation the pixels are turned upright by
                        // before the effect (anything else: as stored)
  bool keep_metadata = false;  // carry the ICC profile, the EXIF data (Orientation set to 1
                               // where turned) and a PNG's gAMA, cHRM and sRGB into the
                               // output (codec.h's insert_metadata); the source must have
                               // been probed with probe_options::metadata
  // A limit of the caller's own on the input's size (a service's pixel or
  // memory budget): allows(ctx, plan, w, h) is asked with the declared size
  // before the decode, or with the decoded size before the effect where the
  // header declares none, and writes its refusal as the message
  // (MSG_CALLER_LIMIT).  Null: none.
  bool (*allows)(const void *ctx, const result_plan &plan, int64_t w, int64_t h) = nullptr;
  const void *allows_ctx = nullptr;
  // Where set, the output's bytes are appended here, written by `out_route`
  // (null: out's extension picks it), and nothing is saved: `out` then only
  // names the output in messages.
  membuf *encoded = nullptr;
  const route *out_route = nullptr;
};
// Frames a read and probed source into `out`: the plan, the decode
// (straight into the canvas for the frames, turned upright where asked),
// the effect, the encode in memory and the save, for an effect already
// checked.  The source's bytes are released once decoded.  The bytes of a
// turned input are those of framing an input that stores the upright pixels.
// A refusal by opt.allows is STEP_SIZE.
step_result frame_source(source *src, const effect_spec &e, const char *out,
                         const frame_options &opt = {});

#endif
