// The size policy.  An input is refused, in this order, when:
//   1. a side is over kMaxInputSide ("image too large: WxH");
//   2. the decoder could not hold its 4-channel output, 4wh bytes over
//      kDecoderMaxBytes ("cannot decode 'IN': outofmem"; the loader lets the
//      decoder's header speak first where its header refuses the size);
//   3. the effect's canvas is outside its limit;
//   4. the output writer cannot take the canvas.
// The loader applies it to the size the file declares, before decoding, and
// again to the decoded size.
#include "size_policy.h"

#include "messages.h"
#include "rimora_limits.h"

namespace {

// A canvas size printed as the signed 32-bit value it wraps to.
long long wrap32(int64_t v) { return (long long)int32_t(uint32_t(v)); }

bool canvas_refused(const result_plan &p, int64_t cw, int64_t ch) {
  switch (p.canvas) {
    case result_plan::CANVAS_1_TO_64K:
      return cw < 1 || cw > kMaxSidesCanvas || ch < 1 || ch > kMaxSidesCanvas;
    case result_plan::CANVAS_AT_MOST_32K:
      return cw > kMaxShadowSide || ch > kMaxShadowSide;
    case result_plan::CANVAS_ANY:
      break;
  }
  return false;
}

}  // namespace

size_rule size_decide(const result_plan *plan, int64_t w, int64_t h) {
  if (w > kMaxInputSide || h > kMaxInputSide) return SIZE_INPUT;
  if (w > 0 && h > 0 && 4 * w > kDecoderMaxBytes / h) return SIZE_DECODER;
  if (!plan) return SIZE_OK;
  const int64_t cw = w + plan->grow_w, ch = h + plan->grow_h;
  if (canvas_refused(*plan, cw, ch)) return SIZE_CANVAS;
  if (!writer_takes(*plan->out_route, plan->out, cw, ch, false)) return SIZE_WRITER;
  return SIZE_OK;
}

void size_report(size_rule rule, const result_plan *plan, const char *in, int64_t w, int64_t h) {
  const int64_t cw = plan ? w + plan->grow_w : w, ch = plan ? h + plan->grow_h : h;
  switch (rule) {
    case SIZE_INPUT:
      fail(MSG_INPUT_TOO_LARGE, (long long)w, (long long)h);
      break;
    case SIZE_DECODER:
      fail(MSG_CANNOT_DECODE, in, kReasonNoMemory);
      break;
    case SIZE_CANVAS:
      fail(plan->canvas == result_plan::CANVAS_1_TO_64K ? msg_id::SIDES_CANVAS
                                                         : msg_id::SHADOW_CANVAS,
           wrap32(cw), wrap32(ch));
      break;
    case SIZE_WRITER:
      writer_takes(*plan->out_route, plan->out, cw, ch, true);
      break;
    case SIZE_OK:
      break;
  }
}
