// The turn's quarter-turn and transpose kernels, one per CPU path
// (turn.cpp's SSE2, turn_avx2.cpp's AVX2), and the walk they share.
#ifndef RIMORA_TURN_KERNELS_H
#define RIMORA_TURN_KERNELS_H

#include <cstdint>

// The quarter turns and transposes: the upright pixel (x, y) is the stored
// pixel at row r0 + rs * x, column c0 + cs * y (rs, cs each +1 or -1).
struct transpose_walk {
  const uint32_t *src;
  int64_t src_w;
  int r0, rs, c0, cs;
  const uint32_t *at(int x, int y) const {
    return src + int64_t(r0 + rs * x) * src_w + (c0 + cs * y);
  }
};

// Side of the square tiles the kernels walk, so that the column reads stay
// in cache.
constexpr int kTurnTile = 256;

// Writes the uw x uh upright image to `to` (rows dw pixels apart); `stream`
// uses streaming stores, for a 16-byte aligned `to` and dw a multiple of 4.
void transpose_sse2(const transpose_walk &t, int uw, int uh, uint32_t *to, int64_t dw, bool stream);
void transpose_avx2(const transpose_walk &t, int uw, int uh, uint32_t *to, int64_t dw, bool stream);

// Walks the tiles: block(x, y, d) writes the B x B block of upright pixels
// at (x, y) to d; the pixels of each tile's edges outside the blocks are
// copied one by one.
template <int B, class Block>
inline void walk_tiles(const transpose_walk &t, int uw, int uh, uint32_t *to, int64_t dw,
                       Block block) {
  const auto rest = [&](int x0, int y0, int x1, int y1) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) to[int64_t(y) * dw + x] = *t.at(x, y);
  };
  for (int y0 = 0; y0 < uh; y0 += kTurnTile)
    for (int x0 = 0; x0 < uw; x0 += kTurnTile) {
      const int y1 = y0 + kTurnTile < uh ? y0 + kTurnTile : uh;
      const int x1 = x0 + kTurnTile < uw ? x0 + kTurnTile : uw;
      const int yb = y0 + (y1 - y0) / B * B, xb = x0 + (x1 - x0) / B * B;
      for (int y = y0; y < yb; y += B)
        for (int x = x0; x < xb; x += B) block(x, y, to + int64_t(y) * dw + x);
      rest(xb, y0, x1, yb);
      rest(x0, yb, x1, y1);
    }
}

#endif
