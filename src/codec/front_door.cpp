// The decoder's front door: reads a file once into memory, probes it once
// (codec/stb.cpp: its format, that format's screen and rewrite, through
// codec/rewrite.cpp or the guards', and its declared size), and gives it to
// our fast decoder for its format where that takes it, else to the stb
// decoder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "codec/codec.h"
#include "codec/jpeg/decode.h"
#include "codec/png/png_decoder.h"
#include "codec/stb.h"
#include "messages.h"
#include "rimora_limits.h"

namespace {

// Reads the whole file, so that the screens and the decoders see the same
// bytes: one open, one fstat and, for a regular file, one read.  A regular
// file's size is known, so its buffer is allocated once (a byte more than
// the size, so that a file grown since the fstat is seen) and a read that
// comes back short has met the end; other files grow the buffer as they go
// and read until the end.  A file longer than the decoder can count is "too
// large".
const char *read_file(const char *path, membuf *file) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kReasonCantOpen;
  struct stat st;
  size_t step = 65536;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0;
  if (regular && uint64_t(st.st_size) < kMaxFileBytes) step = size_t(st.st_size) + 1;
  bool read_error = false;
  while (file->len <= kMaxFileBytes) {
    const size_t room = file->cap > file->len ? file->cap - file->len : step;
    unsigned char *at = file->reserve(room);
    if (!at) break;
    const ssize_t got = ::read(fd, at, room);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      read_error = true;
      break;
    }
    file->commit(size_t(got));
    if (got == 0 || (regular && size_t(got) < room)) break;
  }
  ::close(fd);
  if (read_error) return kReasonCantRead;
  if (file->failed) return kReasonNoMemory;
  if (file->len > kMaxFileBytes) return kReasonTooLarge;
  return nullptr;
}

}  // namespace

bool codec_open(const char *path, codec_input *in) {
  in->probe.refusal = read_file(path, &in->file);
  return !in->probe.refusal && codec_prepare(in);
}

bool codec_prepare(codec_input *in) {
  if (!in->file.reserve(1)) {  // never a null buffer, even for an empty file
    in->probe.refusal = kReasonNoMemory;
    return false;
  }
  input_probe &p = in->probe;
  p = input_probe();
  const unsigned char *f = in->file.data;
  const size_t len = in->file.len;
  // The probe, with the rewrite of the file's format.
  const bool rewritten = stb_probe(f, len, &p, &in->rewritten);
  if (p.refusal) return false;
  in->bytes = f;
  in->len = len;
  if (rewritten) {
    if (in->rewritten.len <= kMaxFileBytes) {
      in->bytes = in->rewritten.data;
      in->len = in->rewritten.len;
    }
  } else if (in->rewritten.failed) {
    p.refusal = kReasonNoMemory;
    return false;
  }
  return true;
}

bool codec_declared_size(const codec_input &in, int *w, int *h) {
  if (!in.probe.size_known) return false;
  *w = in.probe.width;
  *h = in.probe.height;
  return true;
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
  const image_format format = in.probe.format;
  if (mode == decode_mode::any && format == FORMAT_PNG) {
    const char *png_refused = nullptr;
    bool placed = false;
    unsigned char *px = png_decode(in.bytes, in.len, &out->width, &out->height, &out->channels,
                                   &png_refused, target, &placed);
    if (taken(px, placed, out)) return;
    if (png_refused) {  // the reference's outcome, worked out without holding its data
      out->reason = png_refused;
      return;
    }
  } else if (mode == decode_mode::any && format == FORMAT_JPEG) {
    bool placed = false;
    unsigned char *px = jpeg_decode(in.bytes, in.len, &out->width, &out->height, &out->channels,
                                    target, &placed);
    if (taken(px, placed, out)) return;
  }
  if (mode != decode_mode::size_refused && stb_shortcut(in.bytes, in.len, in.probe, out)) return;
  stb_decode(in.bytes, in.len, in.probe.pnm_16bit,
             mode == decode_mode::size_refused ? kRefusedBlockCap : 0, out);
}
