// Putting a finished output in place, for both forms: the temporary takes
// the mode, owner and group of the file it replaces and is renamed over it;
// or, when the output's folder takes no new file, its bytes are copied into
// the output, but only once the space for them is reserved, so a full disk
// leaves the previous output whole.  Messages name the output, never the
// temporary.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "frame.h"

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
  if (from.empty()) return s;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

static bool read_file(const char *path, std::vector<char> *bytes) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  ssize_t got;
  while ((got = read(fd, buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR))
    if (got > 0) bytes->insert(bytes->end(), buf, buf + got);
  const int err = errno;
  close(fd);
  errno = err;
  return got == 0;
}

// Writes the bytes of `from` over `out` in place.  The blocks past the old
// end are reserved first: without them the output is left as it was.  The
// stop signals wait until the copy is whole.
static bool copy_into(const char *from, const char *out, std::string *why) {
  std::vector<char> bytes;
  if (!read_file(from, &bytes)) {
    *why = std::string("cannot read the new '") + out + "' back: " + strerror(errno);
    return false;
  }
  const int fd = open(out, O_WRONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    *why = std::string("cannot open '") + out + "' to replace it: " + strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  const off_t size = off_t(bytes.size());
  if (size > st.st_size && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
    *why = std::string("cannot replace '") + out + "' in its folder, which takes no new file: " +
           strerror(errno) + "; it is kept as it was";
    close(fd);
    return false;
  }
  sigset_t stops, old;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&stops, sig);
  sigprocmask(SIG_BLOCK, &stops, &old);
  bool ok = true;
  for (off_t off = 0; ok && off < size;) {
    const ssize_t w = pwrite(fd, bytes.data() + off, size_t(size - off), off);
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    off += w > 0 ? w : 0;
  }
  ok = ok && ftruncate(fd, size) == 0;
  if (!ok) *why = std::string("cannot write '") + out + "': " + strerror(errno);
  if (close(fd) != 0 && ok) {
    *why = std::string("cannot write '") + out + "': " + strerror(errno);
    ok = false;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

bool put_in_place(const char *tmp, const char *out, bool in_place, std::string *why) {
  if (in_place) return copy_into(tmp, out, why);
  struct stat st, mine;
  if (stat(out, &st) == 0 && stat(tmp, &mine) == 0) {
    // A replaced file keeps its owner and group (possible for root, or a
    // group of the user's own) and then its mode, which chown may clear.
    if ((st.st_uid != mine.st_uid || st.st_gid != mine.st_gid) && chown(tmp, st.st_uid, st.st_gid) != 0 &&
        chown(tmp, mine.st_uid, st.st_gid) != 0) {
      // Neither: the new file is the user's own, as any file they make.
    }
    chmod(tmp, st.st_mode & 07777);
  }
  if (rename(tmp, out) == 0) return true;
  *why = std::string("cannot put '") + out + "' in place (rename): " + strerror(errno);
  return false;
}
