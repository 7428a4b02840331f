// JPEG, beside the decoder: the check that refuses a Huffman table of more
// than 256 symbols where the decoder builds it, the probe's one header read,
// and the shortcut that drops empty DC refinement scans of progressive
// files, with its marker walk from where that read ends.
// A fragment of codec/stb.cpp, included there alone after stb_image.h: it
// uses the decoder's own readers and checks.
#ifndef RIMORA_CODEC_GUARD_JPEG_H
#define RIMORA_CODEC_GUARD_JPEG_H

// Fault: a Huffman table (DHT) whose 16 counts add up to more than 256
// symbols overruns the decoder's tables in stbi__build_huffman.
// Where the decoder fails first: anywhere before that table on its path;
// only the decoder's own walk through markers, scans and entropy-coded data
// knows whether it gets there.
// How the guard knows: it is on that walk.  The decoder's two calls to
// stbi__build_huffman, made with the counts it has just read, come here
// (the renaming is at the top of codec/stb.cpp, before stb_image.h).
template <class huffman>
static int dht_build_checked(huffman *h, int *count) {
  int n = 0;
  for (int i = 0; i < 16; ++i) n += count[i];
  if (n > 256) return stbi__err("bad Huffman table", "Corrupt JPEG");
  return stbi__build_huffman_unchecked(h, count);
}

// The marker segments as the decoder's marker loop reads them, for the
// empty-refinement shortcut below.
enum walk { WALK_ON, WALK_END, WALK_BAD };

static walk jpeg_segment(stbi__context *s, int m) {
  if (m == 0xC4) {  // DHT
    int L = stbi__get16be(s) - 2;
    while (L > 0) {
      const int q = stbi__get8(s);
      if ((q >> 4) > 1 || (q & 15) > 3) return WALK_END;  // the decoder refuses it
      int n = 0;
      for (int i = 0; i < 16; ++i) n += stbi__get8(s);
      if (n > 256) return WALK_BAD;
      stbi__skip(s, n);
      L -= 17 + n;
    }
    return L == 0 ? WALK_ON : WALK_END;
  }
  if (m == 0xDB) {  // DQT
    int L = stbi__get16be(s) - 2;
    while (L > 0) {
      const int q = stbi__get8(s);
      if ((q >> 4) > 1 || (q & 15) > 3) return WALK_END;
      stbi__skip(s, (q >> 4) ? 128 : 64);
      L -= (q >> 4) ? 129 : 65;
    }
    return L == 0 ? WALK_ON : WALK_END;
  }
  if (m == 0xDD) {  // DRI
    if (stbi__get16be(s) != 4) return WALK_END;
    stbi__skip(s, 2);
    return WALK_ON;
  }
  if ((m >= 0xE0 && m <= 0xEF) || m == 0xFE) {  // APPn, COM
    const int L = stbi__get16be(s);
    if (L < 2) return WALK_END;
    stbi__skip(s, L - 2);
    return WALK_ON;
  }
  return WALK_END;  // anything else ends the decode with an error
}

// Skips entropy-coded data up to the marker that ends it, as the decoder's
// bit reader does: 0xFF 0x00 is a data byte, fill bytes 0xFF are skipped,
// restart markers belong to the scan.
static int jpeg_after_scan(stbi__context *s) {
  while (!stbi__at_eof(s)) {
    if (stbi__get8(s) != 0xFF) continue;
    int c = stbi__get8(s);
    while (c == 0xFF) c = stbi__get8(s);
    if (c != 0 && (c < 0xD0 || c > 0xD7)) return c;
  }
  return 0;
}

// A progressive JPEG scan header as the decoder reads and checks it, for an
// image of `img_n` components with `ids`.  True when the decoder accepts it
// and the scan refines DC coefficients (first and last coefficient 0, a
// nonzero high bit position).
static bool jpeg_dc_refinement(stbi__context *s, int img_n, const int *ids) {
  const int Ls = stbi__get16be(s), n = stbi__get8(s);
  if (n < 1 || n > 4 || n > img_n || Ls != 6 + 2 * n) return false;
  for (int i = 0; i < n; ++i) {
    const int id = stbi__get8(s), q = stbi__get8(s);
    int which = 0;
    while (which < img_n && ids[which] != id) ++which;
    if (which == img_n || (q >> 4) > 3 || (q & 15) > 3) return false;
  }
  const int ss = stbi__get8(s), se = stbi__get8(s), a = stbi__get8(s);
  if ((a >> 4) > 13 || (a & 15) > 13) return false;  // "bad SOS"
  return ss == 0 && se == 0 && (a >> 4) != 0;
}

// Progressive JPEG: a DC refinement scan with no entropy-coded data (its
// header followed at once by a marker) still makes the decoder visit every
// block of the image; a thousand such scans cost seconds on a 10 KB file.
// The decoder's bit reader stops at that marker and from then on feeds
// zero bits; a DC refinement adds to a coefficient only on a one bit, and
// its block decode cannot fail for a header it accepted.  So the scan
// changes no coefficient and ends on that marker: its bytes, from the SOS
// code through the fill bytes before the next marker, are dropped.  The
// 0xFF that introduced the SOS stays, so the next marker is read as the
// decoder read the SOS (get_marker, the bit reader, or the skip to the next
// 0xFF after a scan), and the decoder's other scan state (component tables,
// predictors, bit buffer) is reset by every scan before use.  A restart
// marker after the header is scan data, not an end: such a scan is kept.
//
// The walk follows the decoder's marker loop (stbi__decode_jpeg_image) from
// where its header read ends, just after the frame header (the probe's
// header read, which is the decoder's own, leaves it there): the segments
// as stbi__process_marker reads them, the scan headers with
// stbi__process_scan_header's checks, and after a scan the first marker
// that is not a restart.  Where the decoder's bit reader stops elsewhere
// (before that marker, or at a restart marker with no restart interval) it
// reads a stuffed zero, a fill byte or a restart as the next marker and
// fails, or finds that same marker: so on every path on which the decoder
// reaches a dropped scan, it reaches it as the walk does.  Where the walk
// stops understanding the file, the rest is copied as it is.  False when
// no scan is dropped.
static bool jpeg_drop_empty_refinements(const unsigned char *f, size_t len, const stbi__jpeg &j,
                                        membuf *out) {
  stbi__context s;
  stbi__start_mem(&s, f, int(len));
  s.img_buffer += j.s->img_buffer - j.s->img_buffer_original;
  auto at = [&s]() { return size_t(s.img_buffer - s.img_buffer_original); };
  auto marker = [&s]() -> int {  // the decoder's marker reader
    int x = stbi__get8(&s);
    if (x != 0xFF) return STBI__MARKER_none;
    while (x == 0xFF) x = stbi__get8(&s);
    return x;
  };
  const int img_n = j.s->img_n;
  int ids[4];
  for (int i = 0; i < img_n; ++i) ids[i] = j.img_comp[i].id;
  size_t kept = 0;  // f[0, kept) is in `out`
  int m = marker();
  while (m != 0xD9 && !stbi__at_eof(&s)) {
    int next = STBI__MARKER_none;
    if (m == 0xDA) {
      const size_t sos = at() - 1;  // the SOS code, after its 0xFF
      if (jpeg_dc_refinement(&s, img_n, ids) && at() < len && f[at()] == 0xFF) {
        size_t end = at() + 1;
        while (end < len && f[end] == 0xFF) ++end;
        if (end < len && f[end] != 0 && !(f[end] >= 0xD0 && f[end] <= 0xD7)) {
          out->append(f + kept, sos - kept);
          kept = end;
          s.img_buffer = s.img_buffer_original + end + 1;
          m = f[end];
          continue;
        }
      }
      next = jpeg_after_scan(&s);
    } else if (m == 0xDC) {  // DNL
      stbi__skip(&s, 4);
    } else if (jpeg_segment(&s, m) != WALK_ON) {
      break;
    }
    m = next != STBI__MARKER_none ? next : marker();
  }
  if (kept == 0) return false;
  out->append(f + kept, len - kept);
  return !out->failed;
}

// The probe's JPEG header read: stbi__jpeg_info's, once, and from where it
// ends the empty-refinement walk of a progressive file.  Sets *ok (the
// header read) and the size and channels; true when the file was rewritten.
static bool jpeg_probe(stbi__context *s, const unsigned char *f, size_t len, int *w, int *h,
                       int *comp, int *ok, membuf *out) {
  stbi__jpeg *j = static_cast<stbi__jpeg *>(stbi__malloc(sizeof(stbi__jpeg)));
  if (!j) {
    *ok = stbi__err("outofmem", "Out of memory");
    return false;
  }
  j->s = s;
  *ok = stbi__jpeg_info_raw(j, w, h, comp);
  const bool rewritten = *ok && j->progressive && jpeg_drop_empty_refinements(f, len, *j, out);
  STBI_FREE(j);
  return rewritten;
}

#endif
