/* rimora-frame: a command-line front end over the rimora library.
   Exit status 0 on success, 1 on any failure (with the library's message). */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "rimora.h"

static const char usage[] =
    "usage: rimora-frame EFFECT IN OUT ARGS...\n"
    "  solid   IN OUT WIDTH R G B                   opaque border on every side\n"
    "  padding IN OUT PADDING R G B                 the same, as padding\n"
    "  sides   IN OUT TOP RIGHT BOTTOM LEFT R G B   border of four widths\n"
    "  rounded IN OUT RADIUS                        transparent rounded corners\n"
    "  shadow  IN OUT DX DY BLUR R G B              blurred drop shadow\n"
    "The output format follows OUT's extension: .jpg/.jpeg JPEG, .bmp BMP,\n"
    "anything else PNG.  Colours are 0..255.\n"
    "  -h, --help     this text\n"
    "  --version      the library version\n";

struct effect {
  const char *name;
  int numbers; /* numeric arguments after IN and OUT */
};

static const struct effect effects[] = {
    {"solid", 4}, {"padding", 4}, {"sides", 7}, {"rounded", 1}, {"shadow", 6},
};

/* A whole decimal int, or a message and exit status 1. */
static int parse_int(const char *s, int *out) {
  char *end;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (errno || end == s || *end || v < INT_MIN || v > INT_MAX) {
    fprintf(stderr, "rimora-frame: not a whole number in int range: '%s'\n", s);
    return 0;
  }
  *out = (int)v;
  return 1;
}

int main(int argc, char **argv) {
  if (argc >= 2 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help"))) {
    fputs(usage, stdout);
    return 0;
  }
  if (argc >= 2 && !strcmp(argv[1], "--version")) {
    printf("rimora-frame %s\n", RIMORA_VERSION);
    return 0;
  }
  const struct effect *e = NULL;
  for (size_t i = 0; argc >= 2 && i < sizeof effects / sizeof effects[0]; ++i)
    if (!strcmp(argv[1], effects[i].name)) e = &effects[i];
  if (!e || argc != 4 + e->numbers) {
    if (e) fprintf(stderr, "rimora-frame: %s takes %d numbers\n", e->name, e->numbers);
    else if (argc >= 2) fprintf(stderr, "rimora-frame: unknown effect '%s'\n", argv[1]);
    fputs(usage, stderr);
    return 1;
  }
  int v[7] = {0};
  for (int i = 0; i < e->numbers; ++i)
    if (!parse_int(argv[4 + i], &v[i])) return 1;

  const char *in = argv[2], *out = argv[3];
  int ok = 0;
  switch (e - effects) {
    case 0: ok = rimora_solid(in, out, v[0], v[1], v[2], v[3]); break;
    case 1: ok = rimora_padding(in, out, v[0], v[1], v[2], v[3]); break;
    case 2: ok = rimora_sides(in, out, v[0], v[1], v[2], v[3], v[4], v[5], v[6]); break;
    case 3: ok = rimora_rounded(in, out, v[0]); break;
    case 4: ok = rimora_shadow(in, out, v[0], v[1], v[2], v[3], v[4], v[5]); break;
  }
  if (!ok) {
    fprintf(stderr, "rimora-frame: %s\n", rimora_last_error());
    return 1;
  }
  return 0;
}
