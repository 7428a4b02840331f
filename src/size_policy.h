// The size policy: whether an input of a given size can make an effect's
// result, decided in one place and in the contract's order.
#ifndef RIMORA_SIZE_POLICY_H
#define RIMORA_SIZE_POLICY_H

#include <cstdint>

#include "output.h"

// How an effect's result follows from its input's size: the input plus
// (grow_w, grow_h), each side limited as `canvas` says, written through
// `route` to `out`.  The route is looked up once, when the plan is made.
struct result_plan {
  enum canvas_limit {
    CANVAS_ANY,        // no limit of its own (solid, padding, rounded)
    CANVAS_1_TO_64K,   // each side 1..kMaxSidesCanvas (sides)
    CANVAS_AT_MOST_32K // each side at most kMaxShadowSide (shadow)
  };
  const char *out;
  const route *out_route;
  int64_t grow_w, grow_h;
  canvas_limit canvas;

  result_plan(const char *out_path, int64_t gw, int64_t gh, canvas_limit c)
      : out(out_path), out_route(&route_for(out_path)), grow_w(gw), grow_h(gh), canvas(c) {}
};

// The rules, in the order they are applied.
enum size_rule {
  SIZE_OK,
  SIZE_INPUT,    // a side over kMaxInputSide
  SIZE_DECODER,  // the decoder's 4-channel output would pass kDecoderMaxBytes
  SIZE_CANVAS,   // the effect's canvas limit
  SIZE_WRITER,   // the output writer's limit
};

// The first rule that refuses an input of w x h for this plan (a null plan
// applies the input rules alone).
size_rule size_decide(const result_plan *plan, int64_t w, int64_t h);
// Writes that rule's message.  SIZE_DECODER names the input path, as the
// decoder's own failure does.
void size_report(size_rule rule, const result_plan *plan, const char *in, int64_t w, int64_t h);

#endif
