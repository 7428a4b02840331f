// The command line: the effects and their numbers, every option with its
// range, the choice between the one-file and the many-file form, --help,
// and the usage errors (exit status 2).
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu.h"
#include "frame.h"
#include "rimora.h"

// Turns the command line into an options struct and, separately, calls the library function for a
// chosen effect. parse_options makes one pass over argv, setting options through the defs table
// and apply while it gathers the other words. Only then does it choose the form, because a
// deciding option may stand after the file names. Errors leave through usage_error, which exits,
// so an options struct that comes back has passed the checks here. The help text is written by
// hand beside the table, so a new option has to be added to both.
const char usage_text[] =
    "usage: rimora-frame [-f FMT] [--auto-orient] [--keep-metadata] [--overwrite]\n"
    "                    EFFECT IN OUT NUMBERS...\n"
    "       rimora-frame [OPTIONS] EFFECT NUMBERS... FILE...\n"
    "  solid   WIDTH R G B                   opaque border on every side\n"
    "  padding PADDING R G B                 the same, as padding\n"
    "  sides   TOP RIGHT BOTTOM LEFT R G B   border of four widths\n"
    "  rounded RADIUS                        transparent rounded corners\n"
    "  shadow  DX DY BLUR R G B              blurred drop shadow\n"
    "Colours are 0..255 (others are refused).  Inputs: JPEG, PNG, BMP, GIF, PSD,\n"
    "PIC, PNM (PPM, PGM), HDR, TGA.  The output format follows the output's\n"
    "extension: .jpg/.jpeg JPEG, .bmp BMP, anything else PNG.\n"
    "\n"
    "One file: IN or OUT may be '-' (standard input or output); -f FMT is the\n"
    "format written to '-' (png by default).  OUT is written through a temporary\n"
    "file and a rename; OUT = IN is refused without --overwrite.\n"
    "\n"
    "Many files: the numbers come right after EFFECT, then the files, e.g.\n"
    "  rimora-frame -j 8 -o out/ -f png shadow 12 12 20 0 0 0 photos/*.jpg\n"
    "Options may come anywhere before '--'; a file named like a number or an\n"
    "option is written ./5 or after '--'.  Outputs are named by --name: by\n"
    "default '%s_framed.%e' beside each input, '%s.%e' with -o or --overwrite.\n"
    "  -o, --output-dir DIR     write the outputs into DIR (made if missing)\n"
    "  -f, --format FMT         png, jpg, jpeg or bmp (%e); by default the\n"
    "                           input's own extension when it is one, else png\n"
    "      --name PATTERN       output name: %s the input's name without its\n"
    "                           extension, %e the format's, %% a '%'\n"
    "      --suffix S           the same as --name '%sS.%e'\n"
    "  -r, --recursive          walk directories for the formats above; under\n"
    "                           -o their folders are kept\n"
    "      --files-from FILE    read the inputs from FILE ('-': standard input),\n"
    "                           one a line\n"
    "  -0, --null               --files-from names end with NUL, not newline\n"
    "      --skip-existing      leave an output newer than its input (counted\n"
    "                           as skipped)\n"
    "      --overwrite          allow an output to replace its input\n"
    "  -j, --jobs N             N workers at a time, 1..1024 (default: the CPUs\n"
    "                           this process may use)\n"
    "  -t, --time-limit S       a file running over S seconds fails, 0..1000000\n"
    "                           (0, the default: none; stopped time not counted)\n"
    "  -m, --memory-limit MB    each worker's address space, 0..1073741824 MB\n"
    "                           (0, the default: none)\n"
    "      --auto-orient        turn inputs upright by their EXIF orientation\n"
    "      --keep-metadata      keep the ICC profile and EXIF (and a PNG's gAMA,\n"
    "                           cHRM, sRGB) in PNG and JPEG outputs\n"
    "      --log FILE           one line per file: tab-separated, or JSON lines\n"
    "                           with --log-format json ('-': standard output)\n"
    "      --log-format F       tsv (default) or json\n"
    "      --halt               start no file after the first failure\n"
    "  -q, --quiet              failures only, no summary\n"
    "  -v, --verbose            also each framed file and the workers used\n"
    "      --progress           progress even when stderr is not a terminal\n"
    "      --dry-run            print each input -> output and the refusals;\n"
    "                           frame nothing\n"
    "  -h, --help               this text\n"
    "      --version            the library version\n"
    "Inputs that would write the same output, or whose output is another\n"
    "input, all fail; one file under names that lead to one output is framed\n"
    "once.  The run goes on after a failure (unless --halt).\n"
    "On SIGINT, SIGTERM or SIGHUP the workers are stopped, no partial output\n"
    "is left, and rimora-frame dies of that signal.\n"
    "Exit status: 0 all framed (or skipped), 1 some failed, 2 usage error.\n";

// The positions in v are those in which parse_numbers stored the numbers, in command-line order,
// so the order typed, v and the library's parameters must change together. The library's result is
// passed back unchanged.
int run_effect(const effect *e, const int *v, const char *in, const char *out) {
  switch (e->kind) {
    case EFFECT_SOLID: return rimora_solid(in, out, v[0], v[1], v[2], v[3]);
    case EFFECT_PADDING: return rimora_padding(in, out, v[0], v[1], v[2], v[3]);
    case EFFECT_SIDES: return rimora_sides(in, out, v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
    case EFFECT_ROUNDED: return rimora_rounded(in, out, v[0]);
    case EFFECT_SHADOW: return rimora_shadow(in, out, v[0], v[1], v[2], v[3], v[4], v[5]);
  }
  return 0;
}

// Takes a printf format and does not return. Callers rely on that: they use a looked-up pointer or
// a parsed value straight after the check, with no return of their own.
void usage_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("rimora-frame: ", stderr);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputs("\nrimora-frame: see rimora-frame --help\n", stderr);
  exit(EXIT_USAGE);
}

// Exits with the status of a failed run rather than of a usage error, since the command line
// itself was not at fault.
void out_of_memory() {
  fputs("rimora-frame: out of memory\n", stderr);
  exit(EXIT_SOME_FAILED);
}

// Decimal digits with an optional '-' and nothing else (no spaces, no '+').
static bool whole_number(const char *s, long lo, long hi, long *out) {
  // Steps over one leading '-', so "-12" is checked from the '1'. A lone "-" leaves nothing to
  // check and is refused, which keeps it free to mean standard input or output.
  const char *p = s + (*s == '-');
  if (!*p) return false;
  // strtol alone would accept leading spaces, a '+' and trailing text such as "8x"; this loop
  // refuses them first.
  for (const char *q = p; *q; ++q)
    if (*q < '0' || *q > '9') return false;
  // strtol reports overflow through errno but does not clear it on success, so an old error would
  // otherwise make a good number fail.
  errno = 0;
  const long v = strtol(s, nullptr, 10);
  if (errno || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Decides whether a word is a number or something else, with no range but that of long. A string
// of digits too big for long therefore does not count as numeric.
static bool looks_numeric(const char *s) {
  long v;
  return whole_number(s, LONG_MIN, LONG_MAX, &v);
}

// Returns only a value within lo..hi. unit is put right after "whole number" in the message, so it
// carries its own leading space, as in " of seconds", or is empty.
static long count_option(const char *option, const char *s, long lo, long hi, const char *unit) {
  long v;
  if (!whole_number(s, lo, hi, &v))
    usage_error("%s takes a whole number%s from %ld to %ld, not '%s'", option, unit, lo, hi, s);
  return v;
}

// Checks the pattern: %s, %e and %% only, no '/', not empty.
static void check_pattern(const std::string &p, const char *option) {
  // Each '%' is judged with the character after it, and the bounds test comes first so that a '%'
  // at the end is refused.
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '/') usage_error("%s makes names in the output folder: no '/' in '%s'", option, p.c_str());
    if (p[i] != '%') continue;
    if (i + 1 >= p.size() || !strchr("se%", p[i + 1]))
      usage_error("%s takes %%s, %%e and %%%% only: '%s'", option, p.c_str());
    // Skips the second character of the pair. In "%%s" the second '%' is thus not taken as the
    // start of "%s": the pattern means a plain '%' followed by an 's'.
    ++i;
  }
  if (p.empty() || p == "." || p == "..") usage_error("%s makes an empty name: '%s'", option, p.c_str());
}

// The output name's extension picks the format written, so -f and --name
// must agree: the name ends in ".%e", or in an extension of that format
// (for png, in none of the others).
static void check_format_and_name(const options &o) {
  // Without -f there is no requested format for the name to contradict.
  if (o.format.empty()) return;
  const std::string &p = o.pattern;
  const size_t dot = p.rfind('.');
  std::string ext = dot == std::string::npos ? "" : p.substr(dot + 1);
  if (ext == "%e") return;
  // Folds ASCII letters only, whatever the locale, so "%s.JPG" agrees with -f jpg.
  for (char &c : ext) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const auto jpeg = [](const std::string &e) { return e == "jpg" || e == "jpeg"; };
  // jpg and jpeg stand for each other, and bmp needs bmp. What is left is png, which accepts an
  // unknown or missing extension because those are written as PNG: -f png passes with "%s.out" and
  // fails with "%s.bmp".
  const bool agrees = jpeg(o.format) ? jpeg(ext) : o.format == "bmp" ? ext == "bmp" : !jpeg(ext) && ext != "bmp";
  if (!agrees)
    usage_error("-f %s and --name '%s' disagree: the name's extension picks the format written (end it in .%%e)",
                o.format.c_str(), p.c_str());
}

namespace {
// Links a row of defs to its case in apply; a new option needs an id, a row and a case.
enum opt_id { O_OUT, O_FORMAT, O_JOBS, O_TIME, O_MEMORY, O_NAME, O_SUFFIX, O_FILES_FROM, O_LOG,
              O_LOG_FORMAT, O_NULL, O_RECURSIVE, O_SKIP, O_OVERWRITE, O_HALT, O_QUIET, O_VERBOSE,
              O_PROGRESS, O_DRY_RUN, O_AUTO_ORIENT, O_KEEP_METADATA, O_HELP, O_VERSION };
struct opt_def {
  // 0 when the option has only a long name.
  char short_name;
  const char *long_name;
  // True when a value must follow; apply then gets a non-null arg, and null otherwise.
  bool argument;
  bool many_only;  // selects the many-file form
  opt_id id;
};
// Both the long and the short lookup scan this whole table and keep the last match, so names must
// be unique. many_only is false for the options that the one-file form accepts too.
const opt_def defs[] = {
    {'o', "output-dir", true, true, O_OUT},       {'f', "format", true, false, O_FORMAT},
    {'j', "jobs", true, true, O_JOBS},            {'t', "time-limit", true, true, O_TIME},
    {'m', "memory-limit", true, true, O_MEMORY},  {0, "name", true, true, O_NAME},
    {0, "suffix", true, true, O_SUFFIX},          {0, "files-from", true, true, O_FILES_FROM},
    {0, "log", true, true, O_LOG},                {0, "log-format", true, true, O_LOG_FORMAT},
    {'0', "null", false, true, O_NULL},           {'r', "recursive", false, true, O_RECURSIVE},
    {0, "skip-existing", false, true, O_SKIP},    {0, "overwrite", false, false, O_OVERWRITE},
    {0, "halt", false, true, O_HALT},             {'q', "quiet", false, true, O_QUIET},
    {'v', "verbose", false, true, O_VERBOSE},     {0, "progress", false, true, O_PROGRESS},
    {0, "dry-run", false, true, O_DRY_RUN},       {0, "auto-orient", false, false, O_AUTO_ORIENT},
    {0, "keep-metadata", false, false, O_KEEP_METADATA},
    {'h', "help", false, false, O_HELP},          {0, "version", false, false, O_VERSION},
};
}  // namespace

// Runs once for each option in command-line order, so a later one overrides an earlier one that
// sets the same field: -q and -v share verbosity, and --name and --suffix share pattern.
// pattern_set records that the default name must not replace the user's.
static void apply(options *o, const opt_def &d, const char *arg, bool *pattern_set) {
  switch (d.id) {
    case O_OUT:
      if (!*arg) usage_error("-o takes a folder name, not an empty one");
      o->has_out_dir = true;
      o->out_dir = arg;
      break;
    case O_FORMAT: {
      std::string f;
      // The format is stored in lower case, which check_format_and_name relies on when it compares
      // it with "jpg", "jpeg" and "bmp". The error message still shows the word as typed.
      for (const char *p = arg; *p; ++p) f += char(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p);
      if (!is_format(f.c_str())) usage_error("unknown format '%s' (png, jpg, jpeg or bmp)", arg);
      o->format = f;
      break;
    }
    case O_JOBS: o->jobs = count_option("-j", arg, 1, kMaxJobs, ""); break;
    case O_TIME: o->time_limit = count_option("-t", arg, 0, kMaxSeconds, " of seconds"); break;
    case O_MEMORY: o->memory_limit = count_option("-m", arg, 0, kMaxMegabytes, " of megabytes"); break;
    case O_NAME: check_pattern(arg, "--name"); o->pattern = arg; *pattern_set = true; break;
    case O_SUFFIX: {
      std::string p = "%s";
      // A '%' in the suffix is meant literally, so it is doubled: --suffix _50% becomes the
      // pattern "%s_50%%.%e".
      for (const char *q = arg; *q; ++q) p += *q == '%' ? std::string("%%") : std::string(1, *q);
      p += ".%e";
      // The doubling leaves no bad '%' pair, but a '/' in the suffix still has to be refused.
      check_pattern(p, "--suffix");
      o->pattern = p;
      *pattern_set = true;
      break;
    }
    case O_FILES_FROM: o->files_from = arg; o->has_files_from = true; break;
    case O_LOG: if (!*arg) usage_error("--log takes a file name"); o->log = arg; break;
    case O_LOG_FORMAT:
      // strcmp gives nonzero for a mismatch, so this holds when arg is neither of the two words.
      if (strcmp(arg, "tsv") && strcmp(arg, "json")) usage_error("--log-format is tsv or json, not '%s'", arg);
      o->log_json = !strcmp(arg, "json");
      break;
    case O_NULL: o->nul = true; break;
    case O_RECURSIVE: o->recursive = true; break;
    case O_SKIP: o->skip_existing = true; break;
    case O_OVERWRITE: o->overwrite = true; break;
    case O_HALT: o->halt = true; break;
    case O_QUIET: o->verbosity = 0; break;
    case O_VERBOSE: o->verbosity = 2; break;
    case O_PROGRESS: o->progress = true; break;
    case O_DRY_RUN: o->dry_run = true; break;
    case O_AUTO_ORIENT: o->auto_orient = true; break;
    case O_KEEP_METADATA: o->keep_metadata = true; break;
    // Exits during the option pass, so --help needs no effect. A bad option before it is still
    // refused first.
    case O_HELP: fputs(usage_text, stdout); exit(0);
    case O_VERSION: printf("rimora-frame %s (cpu: %s)\n", RIMORA_VERSION_STRING, cpu_path_in_use()); exit(0);
  }
}

// Reads the numbers of the effect from args[0..]; usage error when one is
// not a whole number in int range or a colour is outside 0..255.
static void parse_numbers(const effect *e, const char *const *args, int *v) {
  // The caller must already have checked that args holds e->numbers entries; nothing here tests
  // for the end.
  for (int i = 0; i < e->numbers; ++i) {
    long n;
    if (!whole_number(args[i], INT_MIN, INT_MAX, &n))
      usage_error("not a whole number in int range: '%s'", args[i]);
    // A negative first_colour means the effect has no colours. Otherwise three numbers in a row
    // are colours: with first_colour 3, those at 3, 4 and 5 are limited to 0..255, while the
    // others may be any int, negative ones included.
    if (e->first_colour >= 0 && i >= e->first_colour && i < e->first_colour + 3 && (n < 0 || n > 255))
      usage_error("colours are 0..255, not %ld", n);
    v[i] = int(n);
  }
}

void parse_options(int argc, char **argv, options *o) {
  std::vector<const char *> pos;
  bool many_option = false, dashdash = false, pattern_set = false;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    // Words that start with '-' but are not options: a lone "-" for a standard stream, and
    // negative numbers such as a shadow offset of -12. "-0" is the exception, as it is the short
    // form of --null; after "--" it is an ordinary word again.
    if (dashdash || a[0] != '-' || !a[1] || (looks_numeric(a) && strcmp(a, "-0"))) {
      pos.push_back(a);
      continue;
    }
    if (!strcmp(a, "--")) {
      dashdash = true;
      continue;
    }
    if (a[1] == '-') {  // --name or --name=value
      const char *eq = strchr(a, '=');
      // The length of the name without its dashes: in "--jobs=8" the '=' is at 6, giving 4. The
      // lookup needs this exact length, so "--log" cannot match log-format and shortened names are
      // refused.
      const size_t len = eq ? size_t(eq - a - 2) : strlen(a + 2);
      const opt_def *d = nullptr;
      for (const opt_def &k : defs)
        if (strlen(k.long_name) == len && !strncmp(k.long_name, a + 2, len)) d = &k;
      if (!d) usage_error("unknown option '%.*s'", int(len + 2), a);
      if (!d->argument && eq) usage_error("--%s takes no value", d->long_name);
      // "--suffix=" gives an empty value, not a missing one, so the next word is not taken for it.
      const char *arg = eq ? eq + 1 : nullptr;
      if (d->argument && !arg) {
        if (i + 1 >= argc) usage_error("--%s takes a value", d->long_name);
        // The next word is taken as the value whatever it looks like, even if it starts with '-',
        // and the loop then passes over it.
        arg = argv[++i];
      }
      many_option |= d->many_only;
      apply(o, *d, arg, &pattern_set);
      continue;
    }
    for (const char *p = a + 1; *p; ++p) {  // -qv, -j8, -j 8
      const opt_def *d = nullptr;
      for (const opt_def &k : defs)
        if (k.short_name && k.short_name == *p) d = &k;
      if (!d) usage_error("unknown option '-%c'", *p);
      many_option |= d->many_only;
      if (!d->argument) {
        apply(o, *d, nullptr, &pattern_set);
        continue;
      }
      // The rest of the word is the value if there is any: "-qj8" sets quiet, then gives "8" to j.
      // With "-j 8" the value is the next word.
      const char *arg = p[1] ? p + 1 : nullptr;
      if (!arg) {
        if (i + 1 >= argc) usage_error("-%c takes a value", *p);
        arg = argv[++i];
      }
      apply(o, *d, arg, &pattern_set);
      // The rest of this word was the value, so its characters must not be read as more options.
      break;
    }
  }
  if (pos.empty()) {
    fputs(usage_text, stderr);
    exit(EXIT_USAGE);
  }
  // The first word that is not an option is the effect, even when options stand before it.
  o->fx = effect_named(pos[0]);
  if (!o->fx) usage_error("unknown effect '%s'", pos[0]);
  const effect *e = o->fx;
  const char *plural = e->numbers == 1 ? "" : "s";
  // The many-file form: a many-file option, "--", or a number after EFFECT.
  o->many = many_option || dashdash || (pos.size() > 1 && looks_numeric(pos[1])) ||
            (pos.size() == 1 && o->has_files_from);
  if (!o->many) {
    // Needs an exact count: the effect, IN, OUT and the numbers. "rounded a.png b.png 20" has 4
    // words, and its number starts at pos[3].
    if (pos.size() != size_t(3 + e->numbers))
      usage_error("%s takes %d number%s (%s) after IN and OUT", e->name, e->numbers, plural, e->args);
    parse_numbers(e, &pos[3], o->v);
    o->files = {pos[1], pos[2]};
    return;
  }
  // Must come before parse_numbers, which would otherwise read past the end of pos.
  if (pos.size() < size_t(1 + e->numbers))
    usage_error("%s takes %d number%s (%s) and then the files", e->name, e->numbers, plural, e->args);
  parse_numbers(e, &pos[1], o->v);
  // Files start after the effect and its numbers: in "rounded 20 a.png b.png" they start at
  // pos[2].
  o->files.assign(pos.begin() + 1 + e->numbers, pos.end());
  if (o->files.empty() && !o->has_files_from)
    usage_error("%s takes %d number%s (%s) and then the files", e->name, e->numbers, plural, e->args);
  // One number too many reads as a file: refuse it unless such a file exists.
  if (!o->files.empty() && looks_numeric(o->files[0]) && !dashdash) {
    // In "rounded 20 5 a.png" the 5 would be the first file. It is opened only to see whether it
    // exists; after "--" the user has said it is a file, so the test is skipped.
    FILE *f = fopen(o->files[0], "rb");
    if (!f) usage_error("%s takes %d number%s (%s), not more", e->name, e->numbers, plural, e->args);
    fclose(f);
  }
  // Chosen only after the whole pass, since -o or --overwrite may come last. With neither, outputs
  // land beside their inputs, and "_framed" keeps a.png from being its own output.
  if (!pattern_set) o->pattern = o->has_out_dir || o->overwrite ? "%s.%e" : "%s_framed.%e";
  // Has to follow the line above, so that it checks the pattern really used.
  check_format_and_name(*o);
  if (o->nul && !o->has_files_from) usage_error("-0 applies to --files-from");
}
