// Turning decoded pixels upright by an EXIF orientation (1..8).
#ifndef RIMORA_TURN_H
#define RIMORA_TURN_H

#include "cpu.h"
#include "image.h"

// Whether orientation o moves any pixel (2..8).
bool orientation_turns(int o);
// The upright size of a stored w x h image.
void upright_size(int o, int w, int h, int *uw, int *uh);
// Writes the stored image turned upright into the canvas with its top-left
// pixel at (x, y); the canvas must hold the upright size there.  The
// kernels are those of `path` (tests run each).
void turn_into(const image &stored, int o, image *canvas, int x, int y,
               cpu_path path = cpu_in_use());

#endif
