// The size policy: whether an input of a given size can make an effect's
// result, decided in one place, in the contract's order, and once: one pass
// gives the call's whole plan for that size (input rule, decoder limit,
// canvas, writer).
#ifndef RIMORA_SIZE_POLICY_H
#define RIMORA_SIZE_POLICY_H

#include <cstdint>

#include "output.h"

// How an effect's result follows from its input's size: the input plus
// (grow_w, grow_h), each side limited as `canvas` says, written through
// `route` to `out`.  The route is looked up once, when the plan is made; a
// null route (a result kept in memory) leaves the writer out.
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
  result_plan(const char *out_name, const route *r, int64_t gw, int64_t gh, canvas_limit c)
      : out(out_name), out_route(r), grow_w(gw), grow_h(gh), canvas(c) {}
};

// The rules, in the order they are applied.
enum size_rule {
  SIZE_OK,
  SIZE_INPUT,    // a side over kMaxInputSide
  SIZE_DECODER,  // the decoder's 4-channel output would pass kDecoderMaxBytes
  SIZE_CANVAS,   // the effect's canvas limit
  SIZE_WRITER,   // the output writer's limit
};

// The plan for one input size: the first rule that refuses it (or SIZE_OK),
// the canvas it makes, and the writer's verdict on that canvas.
struct size_plan {
  size_rule rule = SIZE_OK;
  int64_t w = -1, h = -1;    // the input size decided (-1: none yet)
  int64_t cw = 0, ch = 0;    // its canvas: the input plus the plan's growth
  writer_verdict writer = WRITER_TAKES;
  bool decided_for(int64_t iw, int64_t ih) const { return iw == w && ih == h; }
};

// Decides every rule for an input of w x h, in one pass (a null plan
// applies the input rules alone).
size_plan size_decide(const result_plan *plan, int64_t w, int64_t h);
// Writes the refusing rule's message.  SIZE_DECODER names the input path,
// as the decoder's own failure does.
void size_report(const size_plan &s, const result_plan *plan, const char *in);

#endif
