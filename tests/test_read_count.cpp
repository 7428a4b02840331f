// Each input is opened once and its bytes read once per call, for one file
// of every format and every effect.
//
// open, read, close and the stdio openers are interposed for this executable: they
// count, while a test arms them, the opens of the input's path and the
// reads (and bytes) on the descriptors those opens gave.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "every_format.h"
#include "rimora.h"

namespace {

struct counts {
  int opens = 0;   // open() and fopen() of the watched path
  int reads = 0;   // read() calls on its descriptors
  size_t bytes = 0;
};
const char *g_path = nullptr;  // the watched path, null when disarmed
counts g_seen;
int g_fds[16];
int g_nfds = 0;

template <class F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool watched(const char *path) { return g_path && path && std::strcmp(path, g_path) == 0; }

int opened(const char *path, int fd) {
  if (watched(path)) {
    ++g_seen.opens;
    if (fd >= 0 && g_nfds < 16) g_fds[g_nfds++] = fd;
  }
  return fd;
}

int open_with(const char *name, const char *path, int flags, va_list ap) {
  const mode_t mode = (flags & O_CREAT) ? mode_t(va_arg(ap, int)) : 0;
  return opened(path, real<int (*)(const char *, int, ...)>(name)(path, flags, mode));
}

}  // namespace

extern "C" int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int fd = open_with("open", path, flags, ap);
  va_end(ap);
  return fd;
}
extern "C" int open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int fd = open_with("open64", path, flags, ap);
  va_end(ap);
  return fd;
}
extern "C" ssize_t read(int fd, void *buf, size_t n) {
  const ssize_t got = real<ssize_t (*)(int, void *, size_t)>("read")(fd, buf, n);
  for (int i = 0; i < g_nfds; ++i)
    if (g_path && g_fds[i] == fd) {
      ++g_seen.reads;
      if (got > 0) g_seen.bytes += size_t(got);
    }
  return got;
}
extern "C" int close(int fd) {
  for (int i = 0; i < g_nfds; ++i)
    if (g_fds[i] == fd) g_fds[i--] = g_fds[--g_nfds];
  return real<int (*)(int)>("close")(fd);
}
extern "C" FILE *fopen(const char *path, const char *mode) {
  FILE *f = real<FILE *(*)(const char *, const char *)>("fopen")(path, mode);
  opened(path, f ? fileno(f) : -1);
  return f;
}
extern "C" FILE *fopen64(const char *path, const char *mode) {
  FILE *f = real<FILE *(*)(const char *, const char *)>("fopen64")(path, mode);
  opened(path, f ? fileno(f) : -1);
  return f;
}

namespace {

counts count_call(const std::string &in, int (*call)(const char *, const char *)) {
  g_seen = counts();
  g_nfds = 0;
  g_path = in.c_str();
  const std::string out = tmp_path("read-count-out.png");
  EXPECT_EQ(call(in.c_str(), out.c_str()), 1) << in << ": " << rimora_last_error();
  g_path = nullptr;
  return g_seen;
}

int solid(const char *in, const char *out) { return rimora_solid(in, out, 2, 1, 2, 3); }
int padding(const char *in, const char *out) { return rimora_padding(in, out, 1, 1, 2, 3); }
int sides(const char *in, const char *out) { return rimora_sides(in, out, 1, 2, 3, 4, 1, 2, 3); }
int rounded(const char *in, const char *out) { return rimora_rounded(in, out, 1); }
int shadow(const char *in, const char *out) { return rimora_shadow(in, out, 1, 1, 1, 1, 2, 3); }

TEST(ReadCount, EachInputIsOpenedOnceAndReadOnce) {
  for (const format_file &f : every_format()) {
    struct stat st;
    ASSERT_EQ(stat(f.path.c_str(), &st), 0);
    for (auto call : {solid, padding, sides, rounded, shadow}) {
      const counts c = count_call(f.path, call);
      EXPECT_EQ(c.opens, 1) << f.path;
      EXPECT_EQ(c.reads, 1) << f.path;
      EXPECT_EQ(c.bytes, size_t(st.st_size)) << f.path;
    }
  }
}

// The hook sees what it should: a file opened twice is counted twice.
TEST(ReadCount, TheHookCountsEveryOpenAndRead) {
  const std::string path = every_format().front().path;
  g_seen = counts();
  g_nfds = 0;
  g_path = path.c_str();
  for (int k = 0; k < 2; ++k) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    char b[4];
    EXPECT_EQ(::read(fd, b, sizeof b), 4);
    ::close(fd);
  }
  g_path = nullptr;
  EXPECT_EQ(g_seen.opens, 2);
  EXPECT_EQ(g_seen.reads, 2);
  EXPECT_EQ(g_seen.bytes, 8u);
}

}  // namespace
