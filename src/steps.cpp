// The steps that are not a module of their own: the outcome of a failed
// step, reading and probing a source, encoding by route, saving the bytes.
// The decode step is load.cpp's, the effect step effect_step.cpp's.
#include "steps.h"

#include "messages.h"
#include "save.h"

step_result step_failed(step_code code) {
  step_result r;
  r.code = code;
  r.message = thread_message();
  return r;
}

namespace {

step_result probed(source *src, bool ok, probe_options opt) {
  if (!ok) {
    fail(MSG_CANNOT_DECODE, src->name, src->in.probe.refusal);
    return step_failed(STEP_DECODE);
  }
  if (opt.metadata) codec_metadata(&src->in);
  return step_result();
}

}  // namespace

step_result read_source(const char *path, source *src, probe_options opt) {
  src->name = path;
  return probed(src, codec_open(path, &src->in), opt);
}

step_result probe_bytes(const unsigned char *bytes, size_t len, const char *name, source *src,
                        probe_options opt) {
  src->name = name;
  src->in.file.append(bytes, len);
  if (src->in.file.failed) {
    src->in.probe.refusal = kReasonNoMemory;
    return probed(src, false, opt);
  }
  return probed(src, codec_prepare(&src->in), opt);
}

step_result encode_image(const image &img, const route &r, const char *name, membuf *out) {
  if (!writer_takes(r, name, img.width, img.height, true)) return step_failed(STEP_ENCODE);
  return encode_with(r, name, &img, out) ? step_result() : step_failed(STEP_ENCODE);
}

step_result encode_planned(const image &img, const result_plan &plan, membuf *out) {
  return encode_with(*plan.out_route, plan.out, &img, out) ? step_result()
                                                           : step_failed(STEP_ENCODE);
}

step_result save_bytes(const char *path, const unsigned char *data, size_t len) {
  return save_file(path, data, len) ? step_result() : step_failed(STEP_WRITE);
}
