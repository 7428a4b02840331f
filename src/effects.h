// The effect steps of effects.cpp that are also timed and tested on their own.
#ifndef RIMORA_EFFECTS_H
#define RIMORA_EFFECTS_H

#include "image.h"

// Cuts anti-aliased corners of radius R (at most half of each side) into the
// image's alpha; only the four R x R corner squares are touched.
void round_corners(image *img, int R);

#endif
