// The decoder's front door: reads a file once into memory, passes it through
// the screens and the rewrites (codec/rewrite.cpp, then the guards' in
// codec/stb.cpp), and gives it to our fast decoder for its format where that
// takes it, else to the stb decoder.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "codec/codec.h"
#include "codec/jpeg/decode.h"
#include "codec/png/decode.h"
#include "codec/rewrite.h"
#include "codec/stb.h"
#include "messages.h"
#include "rimora_limits.h"

namespace {

// Reads the whole file, so that the screens and the decoders see the same
// bytes.  A regular file's size is known, so its buffer is allocated once
// (a byte more than the size, so that reaching the end is seen without a
// second allocation); other files grow it as they go.  A file longer than
// the decoder can count is "too large".
const char *read_file(const char *path, membuf *file) {
  FILE *f = std::fopen(path, "rb");
  if (!f) return kReasonCantOpen;
  struct stat st;
  size_t step = 65536;
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      uint64_t(st.st_size) < kMaxFileBytes)
    step = size_t(st.st_size) + 1;
  size_t got = 1;
  while (got > 0 && file->len <= kMaxFileBytes) {
    const size_t room = file->cap > file->len ? file->cap - file->len : step;
    unsigned char *at = file->reserve(room);
    if (!at) break;
    got = std::fread(at, 1, room, f);
    file->commit(got);
  }
  const bool read_error = std::ferror(f) != 0;
  std::fclose(f);
  if (read_error) return kReasonCantRead;
  if (file->failed) return kReasonNoMemory;
  if (file->len > kMaxFileBytes) return kReasonTooLarge;
  return nullptr;
}

}  // namespace

bool codec_open(const char *path, codec_input *in) {
  in->refusal = read_file(path, &in->file);
  return !in->refusal && codec_prepare(in);
}

bool codec_prepare(codec_input *in) {
  if (!in->file.reserve(1)) {  // never a null buffer, even for an empty file
    in->refusal = kReasonNoMemory;
    return false;
  }
  in->refusal = stb_screen(in->file.data, in->file.len, &in->pnm_16bit);
  if (in->refusal) return false;
  in->bytes = in->file.data;
  in->len = in->file.len;
  // The byte rewrites first, in front of every decoder; then those of the
  // guards that read the file with the decoder's own readers.
  if (rewrite_bytes(in->file.data, in->file.len, &in->rewritten) ||
      (!in->rewritten.failed && stb_rewrite(in->file.data, in->file.len, &in->rewritten))) {
    if (in->rewritten.len <= kMaxFileBytes) {
      in->bytes = in->rewritten.data;
      in->len = in->rewritten.len;
    }
  } else if (in->rewritten.failed) {
    in->refusal = kReasonNoMemory;
    return false;
  }
  return true;
}

bool codec_declared_size(const codec_input &in, int *w, int *h) {
  return stb_declared_size(in.bytes, in.len, w, h);
}

// Records a fast decoder's result: its own pixels, or rows placed in the
// target.  False when it did not take the file.
static bool taken(unsigned char *px, bool placed, decode_result *out) {
  if (!px) return false;
  if (placed) out->placed = true;
  else out->pixels = px;
  return true;
}

void codec_decode(const codec_input &in, decode_mode mode, decode_result *out,
                  const decode_target *target) {
  if (mode == decode_mode::any && !in.pnm_16bit) {
    const char *png_refused = nullptr;
    bool placed = false;
    unsigned char *px = png_decode(in.bytes, in.len, &out->width, &out->height, &out->channels,
                                   &png_refused, target, &placed);
    if (taken(px, placed, out)) return;
    if (png_refused) {  // the reference's outcome, worked out without holding its data
      out->reason = png_refused;
      return;
    }
    px = jpeg_decode(in.bytes, in.len, &out->width, &out->height, &out->channels, target,
                     &placed);
    if (taken(px, placed, out)) return;
  }
  if (mode != decode_mode::size_refused && stb_shortcut(in.bytes, in.len, out)) return;
  stb_decode(in.bytes, in.len, in.pnm_16bit,
             mode == decode_mode::size_refused ? kRefusedBlockCap : 0, out);
}
