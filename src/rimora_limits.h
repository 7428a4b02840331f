// Every limit the library applies, each stated once, here.  The reasons for
// the writers' limits stand beside the output routes in output.cpp.
#ifndef RIMORA_RIMORA_LIMITS_H
#define RIMORA_RIMORA_LIMITS_H

#include <cstddef>
#include <cstdint>

// ---- Inputs and canvases ----------------------------------------------------
constexpr int kMaxInputSide = 32768;    // widest or tallest image we decode
constexpr int kMaxSidesCanvas = 65536;  // per-side border: each canvas side 1..this
constexpr int kMaxShadowSide = 32768;   // drop shadow: each canvas side at most this
constexpr int kMaxBlurRadius = 256;     // blur kernel radius cap: at most 513 taps

// ---- The decoder ---------------------------------------------------------------
// Its 4-channel output counts bytes in an int: 4 * w * h at most this, else it
// fails ("outofmem", or its header's own reason).
constexpr int64_t kDecoderMaxBytes = 2147483647;
// It counts a file's bytes in an int too: a longer file is refused ("too large").
constexpr size_t kMaxFileBytes = 2147483647;
// While a file whose declared size is refused is decoded, no block may exceed
// this: above the decoder's own bookkeeping (tens of KB), far below any image
// of that size, so the decode stops at its first large allocation.
constexpr size_t kRefusedBlockCap = size_t(1) << 20;

// ---- The writers -----------------------------------------------------------------
constexpr int kJpegQuality = 90;  // every JPEG the library writes
// What the writers take: header + row bytes * height at most the bound, per route.
constexpr int64_t kPngMaxFiltered = 1431655756;  // PNG: (4w+1)*h
constexpr int64_t kJpegMaxSide = 65535;          // JPEG: each side ...
constexpr int64_t kJpegMaxBytes = 2147483647;    // ... and 3*w*h
constexpr int64_t kBmpMaxBytes = 2147483647;     // BMP: 54 + (3w+pad)*h

// ---- Messages ---------------------------------------------------------------------
constexpr int kErrSize = 512;  // the message buffer, NUL included

#endif
