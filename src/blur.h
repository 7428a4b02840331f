// The Gaussian blur of an RGBA layer (blur.cpp), as the effects use it.
#ifndef RIMORA_BLUR_H
#define RIMORA_BLUR_H

#include "cpu.h"
#include "image.h"

// A rectangle of pixels.
struct rect {
  int x, y, w, h;
};

// Blurs the RGBA layer in place (blur > 0).  0 and "out of memory for blur
// kernel" when its buffers cannot be allocated; the layer is then unchanged.
// Pixels inside `covered` (which the caller overwrites afterwards) may be
// left unblurred; every other pixel gets its blurred value.
int blur_layer(image *layer, int blur, const rect *covered = nullptr);
// The same through the kernels of one CPU path (the machine must support it).
int blur_layer_with(image *layer, int blur, cpu_path path, const rect *covered = nullptr);
// The kernel radius, K = min(blur, kMaxBlurRadius), and its 2K+1 normalised weights.
int blur_radius(int blur);
void blur_weights(float *w, int blur);

#endif
