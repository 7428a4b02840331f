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

int frame_in_process(const options &o, const char *in, const char *out, std::string *why) {
  const effect_spec e = effect_with(*o.fx, o.v);
  step_result r = check_effect(e);
  source src;
  if (r.ok()) r = read_source(in, &src, probe_options{true});
  frame_options how;
  how.keep_metadata = o.keep_metadata;
  if (r.ok() && o.auto_orient) how.orientation = src.probe().orientation;
  if (r.ok()) r = frame_source(&src, e, out, how);
  if (!r.ok()) *why = r.message;
  return r.ok() ? 1 : 0;
}
