// Loading an input.  The file is read and screened once; the size its header
// declares is put to the size policy; a refused size is decoded with small
// blocks only, so that the decoder's own header checks still speak first
// (its reason stays) and it stops, costing nothing, at its first large
// block; the decoded size is put to the policy again.
#include "load.h"

#include "codec/codec.h"
#include "messages.h"

int load_image(const char *path, image *img, const result_plan *plan) {
  img->reset();
  codec_input in;
  if (!codec_open(path, &in)) {
    fail(MSG_CANNOT_DECODE, path, in.refusal);
    return 0;
  }
  int dw = 0, dh = 0;
  const size_rule declared =
      codec_declared_size(in, &dw, &dh) ? size_decide(plan, dw, dh) : SIZE_OK;
  decode_result d;
  codec_decode(in, declared == SIZE_OK ? decode_mode::any : decode_mode::size_refused, &d);
  if (d.stopped_by_size) {
    size_report(declared, plan, path, dw, dh);
    return 0;
  }
  if (!d.pixels) {
    fail(MSG_CANNOT_DECODE, path, d.reason);
    return 0;
  }
  const size_rule decoded = size_decide(plan, d.width, d.height);
  if (decoded != SIZE_OK) {
    size_report(decoded, plan, path, d.width, d.height);
    return 0;
  }
  img->width = d.width;
  img->height = d.height;
  img->channels = d.channels;
  img->pixels = d.release();
  return 1;
}
