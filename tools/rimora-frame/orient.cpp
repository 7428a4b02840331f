// --auto-orient, in process with the core's steps: the input is opened and
// read once and probed (the probe finds the EXIF Orientation, JPEG APP1
// "Exif" or PNG eXIf, as it parses the header), then framed from that one
// read by the core's frame_source, which turns the decoded pixels upright
// on their way into the effect's canvas.  The bytes are those of framing a
// PNG that holds the upright pixels; an unturned input (no tag, a broken
// one, or 1) gives the library's own output.  --keep-metadata frames
// through the same steps, which put the input's metadata into the output.
#include "frame.h"
#include "steps.h"

// The effect and its numbers as the steps take them.
static effect_spec spec_of(const effect *fx, const int *v) {
  effect_spec e;
  const std::string name = fx->name;
  if (name == "solid" || name == "padding") {
    e.kind = name == "solid" ? EFFECT_SOLID : EFFECT_PADDING;
    e.width = v[0], e.r = v[1], e.g = v[2], e.b = v[3];
  } else if (name == "sides") {
    e.kind = EFFECT_SIDES;
    e.top = v[0], e.right = v[1], e.bottom = v[2], e.left = v[3], e.r = v[4], e.g = v[5], e.b = v[6];
  } else if (name == "rounded") {
    e.kind = EFFECT_ROUNDED;
    e.radius = v[0];
  } else {
    e.kind = EFFECT_SHADOW;
    e.dx = v[0], e.dy = v[1], e.blur = v[2], e.r = v[3], e.g = v[4], e.b = v[5];
  }
  return e;
}

int frame_in_process(const options &o, const char *in, const char *out, std::string *why) {
  const effect_spec spec = spec_of(o.fx, o.v);
  step_result r = check_effect(spec);
  source src;
  if (r.ok()) r = read_source(in, &src, probe_options{true});
  frame_options how;
  how.keep_metadata = o.keep_metadata;
  if (r.ok() && o.auto_orient) how.orientation = src.probe().orientation;
  if (r.ok()) r = frame_source(&src, spec, out, how);
  if (!r.ok()) *why = r.message;
  return r.ok() ? 1 : 0;
}
