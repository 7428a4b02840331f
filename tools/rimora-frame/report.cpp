// What the user sees and keeps: failure lines (names with control
// characters quoted), the progress bar on a terminal (cut to its width,
// redrawn on resize, failures printed above it) or a line every few seconds
// with --progress, -v's lines, the summary, and the --log file (one line per
// file, tab-separated with backslash escapes, or JSON lines).
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "frame.h"

static const options *opts;
static long total;
static bool bar;         // draw a bar: stderr is a terminal
static bool bar_visible; // a bar is on the last line
static int columns = 80;
static long last_done;
static double started, last_line;
static FILE *log_file;
static int log_errno;  // the first failed write to the log

static double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Escapes control characters so one record stays one line: for messages
// only those; for the log and quoted names backslashes too, and for JSON
// quotes and bytes that are not well-formed UTF-8.
enum escape_kind { MESSAGE, TSV, JSON };

// The length of the well-formed UTF-8 sequence at p (a byte >= 0x80), or 0:
// no overlong forms, no surrogates, nothing past U+10FFFF.
static int utf8_length(const unsigned char *p) {
  const unsigned char c = p[0];
  int len;
  unsigned char lo = 0x80, hi = 0xbf;  // the second byte's range
  if (c >= 0xc2 && c <= 0xdf) len = 2;
  else if (c >= 0xe0 && c <= 0xef) len = 3, lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
  else if (c >= 0xf0 && c <= 0xf4) len = 4, lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
  else return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (int k = 2; k < len; ++k)
    if ((p[k] & 0xc0) != 0x80) return 0;
  return len;
}
static std::string escaped(const char *s, escape_kind kind) {
  const bool json = kind == JSON;
  std::string r;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p) {
    const unsigned char c = *p;
    char buf[8];
    if (c == '\\' && kind != MESSAGE) r += "\\\\";
    else if (c == '\n') r += "\\n";
    else if (c == '\t') r += "\\t";
    else if (c == '\r') r += "\\r";
    else if (json && c == '"') r += "\\\"";
    else if (c < 0x20 || c == 0x7f) {
      snprintf(buf, sizeof buf, json ? "\\u%04x" : "\\x%02x", c);
      r += buf;
    } else if (json && c >= 0x80) {
      // Well-formed UTF-8 passes; any other byte b is written \udcXX (XX its
      // value), a lone surrogate no text holds: the name's bytes come back
      // (Python: surrogateescape).
      const int len = utf8_length(p);
      if (len) {
        r.append(reinterpret_cast<const char *>(p), size_t(len));
        p += len - 1;
      } else {
        snprintf(buf, sizeof buf, "\\udc%02x", c);
        r += buf;
      }
    } else {
      r += char(c);
    }
  }
  return r;
}

std::string shown(const char *name) {
  for (const char *p = name; *p; ++p)
    if ((unsigned char)*p < 0x20 || *p == 0x7f) return "'" + escaped(name, TSV) + "'";
  return name;
}

void report_resize() {
  winsize ws = {};
  columns = ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col ? ws.ws_col : 80;
}

void report_start(const options &o, long files) {
  opts = &o;
  total = files;
  bar = o.verbosity > 0 && isatty(STDERR_FILENO);
  if (bar) report_resize();
  started = last_line = now();
  if (!o.log.empty()) {
    log_file = o.log == "-" ? stdout : fopen(o.log.c_str(), "we");
    if (!log_file) {
      fprintf(stderr, "rimora-frame: cannot write the log '%s': %s\n", shown(o.log.c_str()).c_str(),
              strerror(errno));
      exit(EXIT_USAGE);
    }
    if (!o.log_json && fputs("input\toutput\tstatus\tseconds\tpeak_kb\tmessage\n", log_file) < 0)
      log_errno = errno;
  }
}

static void clear_bar() {
  if (bar_visible) fputs("\r\033[K", stderr);
  bar_visible = false;
}

// "12/64 [=======>     ] 3.4 files/s, 0:15 left", no wider than the terminal.
static std::string progress_text(long done, bool with_bar) {
  const double elapsed = now() - started;
  const double rate = elapsed > 0 ? double(done) / elapsed : 0;
  char left[32] = "--:--";
  if (rate > 0) {
    const long s = long(double(total - done) / rate + 0.5);
    if (s >= 3600) snprintf(left, sizeof left, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else snprintf(left, sizeof left, "%ld:%02ld", s / 60, s % 60);
  }
  char count[48], tail[80];
  snprintf(count, sizeof count, "%ld/%ld", done, total);
  snprintf(tail, sizeof tail, " %.1f files/s, %s left", rate, left);
  if (!with_bar) return std::string(count) + tail;
  const int room = columns - 1 - int(strlen(count) + strlen(tail)) - 3;
  const int width = room < 30 ? room : 30;
  std::string line = count;
  if (width >= 5) {
    const int fill = total ? int((long long)done * width / total) : width;
    line += " [";
    for (int i = 0; i < width; ++i) line += i < fill ? '=' : i == fill ? '>' : ' ';
    line += "]";
  }
  line += tail;
  if (line.size() > size_t(columns - 1)) line.resize(size_t(columns > 1 ? columns - 1 : 0));
  return line;
}

void report_progress(long done, bool force) {
  last_done = done;
  if (bar) {
    fprintf(stderr, "\r%s\033[K", progress_text(done, true).c_str());
    bar_visible = true;
  } else if (opts->progress && (force || done == total || now() - last_line >= 5)) {
    fprintf(stderr, "rimora-frame: %s\n", progress_text(done, false).c_str());
    last_line = now();
  }
}

void report_failure(const char *in, const char *msg) {
  clear_bar();
  fprintf(stderr, "rimora-frame: %s: %s\n", shown(in).c_str(), escaped(msg, MESSAGE).c_str());
}

void report_note(const char *fmt, ...) {
  clear_bar();
  va_list ap;
  va_start(ap, fmt);
  fputs("rimora-frame: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
}

void report_framed(const char *in, const std::string &out) {
  if (opts->verbosity < 2) return;
  clear_bar();
  fprintf(stderr, "rimora-frame: %s -> %s\n", shown(in).c_str(), shown(out.c_str()).c_str());
}

void report_summary(const tally &t) {
  clear_bar();
  if (opts->verbosity == 0) return;
  char skipped[48] = "";
  if (t.skipped) snprintf(skipped, sizeof skipped, ", %ld skipped", t.skipped);
  if (t.stopped_by || t.halted)
    fprintf(stderr, "rimora-frame: %s: %ld framed, %ld failed%s, %ld not done\n",
            t.stopped_by ? "interrupted" : "halted at the first failure", t.framed, t.failed, skipped,
            t.not_done);
  else
    fprintf(stderr, "rimora-frame: %ld framed, %ld failed%s\n", t.framed, t.failed, skipped);
}

void log_line(const char *in, const char *out, const char *status, double seconds, long peak_kb,
              const char *msg) {
  if (!log_file) return;
  const bool json = opts->log_json;
  int n;
  if (json)
    n = fprintf(log_file,
            "{\"input\":\"%s\",\"output\":\"%s\",\"status\":\"%s\",\"seconds\":%.3f,"
            "\"peak_kb\":%ld,\"message\":\"%s\"}\n",
            escaped(in, JSON).c_str(), escaped(out, JSON).c_str(), status, seconds, peak_kb,
            escaped(msg, JSON).c_str());
  else
    n = fprintf(log_file, "%s\t%s\t%s\t%.3f\t%ld\t%s\n", escaped(in, TSV).c_str(),
            escaped(out, TSV).c_str(), status, seconds, peak_kb, escaped(msg, TSV).c_str());
  if (n < 0 && !log_errno) log_errno = errno;
}

bool report_end() {
  bool ok = true;
  if (log_file) {
    if (fflush(log_file) != 0 && !log_errno) log_errno = errno;
    if (log_file != stdout && fclose(log_file) != 0 && !log_errno) log_errno = errno;
    ok = !log_errno;
    if (!ok)
      fprintf(stderr, "rimora-frame: cannot write the log '%s': %s\n", shown(opts->log.c_str()).c_str(),
              strerror(log_errno));
  }
  log_file = nullptr;
  return ok;
}
