// Loading an effect's input: reading, the size decision, decoding.
#ifndef RIMORA_LOAD_H
#define RIMORA_LOAD_H

#include "image.h"
#include "size_policy.h"

// Loads the input at `path` into `img`, or 0 with the message.  Every
// refusal the input's size decides (size_policy.h) is made from the size the
// file declares, before it is decoded, and again from the decoded size.  A
// null plan applies the input rules alone.
int load_image(const char *path, image *img, const result_plan *plan = nullptr);

#endif
