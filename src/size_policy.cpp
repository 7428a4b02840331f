// The size policy.  An input is refused, in this order, when:
//   1. a side is over kMaxInputSide ("image too large: WxH");
//   2. the decoder could not hold its 4-channel output, 4wh bytes over
//      kDecoderMaxBytes ("cannot decode 'IN': outofmem"; the loader lets the
//      decoder's header speak first where its header refuses the size);
//   3. the effect's canvas is outside its limit;
//   4. the output writer cannot take the canvas.
// The decode step applies it once, to the size the file declares, before
// decoding; again only where the decoded size differs from it.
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

size_plan size_decide(const result_plan *plan, int64_t w, int64_t h) {
  size_plan s;
  s.w = w;
  s.h = h;
  s.cw = plan ? w + plan->grow_w : w;
  s.ch = plan ? h + plan->grow_h : h;
  if (w > kMaxInputSide || h > kMaxInputSide) s.rule = SIZE_INPUT;
  else if (w > 0 && h > 0 && 4 * w > kDecoderMaxBytes / h) s.rule = SIZE_DECODER;
  else if (!plan) s.rule = SIZE_OK;
  else if (canvas_refused(*plan, s.cw, s.ch)) s.rule = SIZE_CANVAS;
  else if (plan->out_route &&
           (s.writer = writer_check(*plan->out_route, s.cw, s.ch)) != WRITER_TAKES)
    s.rule = SIZE_WRITER;
  return s;
}

void size_report(const size_plan &s, const result_plan *plan, const char *in) {
  switch (s.rule) {
    case SIZE_INPUT:
      fail(MSG_INPUT_TOO_LARGE, (long long)s.w, (long long)s.h);
      break;
    case SIZE_DECODER:
      fail(MSG_CANNOT_DECODE, in, kReasonNoMemory);
      break;
    case SIZE_CANVAS:
      fail(plan->canvas == result_plan::CANVAS_1_TO_64K ? MSG_SIDES_CANVAS : MSG_SHADOW_CANVAS,
           wrap32(s.cw), wrap32(s.ch));
      break;
    case SIZE_WRITER:
      writer_report(*plan->out_route, plan->out, s.writer, s.cw, s.ch);
      break;
    case SIZE_OK:
      break;
  }
}
