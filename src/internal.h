// Every internal module's header at once, for units not yet moved to the
// module headers they use.
#ifndef RIMORA_INTERNAL_H
#define RIMORA_INTERNAL_H

#include "blur.h"
#include "codec/codec.h"
#include "image.h"
#include "load.h"
#include "membuf.h"
#include "messages.h"
#include "output.h"
#include "rimora_limits.h"
#include "size_policy.h"
#include "testing.h"

#endif
