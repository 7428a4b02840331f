// Saving: where the bytes go (the target of the output's links), whether they
// can replace it by rename, the temporary beside it, and the checked writes.
#include "save.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "messages.h"

namespace {

constexpr int kMaxLinks = 40;  // symlinks followed before giving up, as the kernel does

// One file descriptor, closed on every path that does not close it itself.
struct fd_owner {
  int fd = -1;
  ~fd_owner() {
    if (fd >= 0) ::close(fd);
  }
  // Closes it, with the close's error (0 when it worked).
  int close() {
    const int r = ::close(fd);
    fd = -1;
    return r == 0 ? 0 : errno;
  }
};

// Writes every byte; 0 or the first error (EIO for a write that wrote none).
int write_all(int fd, const unsigned char *data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    data += n;
    len -= size_t(n);
  }
  return 0;
}

// Writes the bytes and closes the file; on failure writes the message.
int write_and_close(fd_owner *f, const char *path, const unsigned char *data, size_t len) {
  int err = write_all(f->fd, data, len);
  const int close_err = f->close();
  if (!err) err = close_err;
  if (err) fail_saving(path, MSG_CANNOT_WRITE, path, std::strerror(err));
  return !err;
}

// Opens the path itself with truncation and writes it, as a file with other
// names, a device or a file in a closed folder must be.
int save_in_place(const char *path, const unsigned char *data, size_t len) {
  fd_owner f;
  f.fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (f.fd < 0) {
    fail_saving(path, MSG_CANNOT_ENCODE, path);
    return 0;
  }
  return write_and_close(&f, path, data, len);
}

// The path's final target: each symlink in turn replaced by what it names,
// relative to the link's folder, with what lstat says of it in `st`
// (`found` false where nothing is there).  The walk must reach the file the
// kernel reaches through the links.  A link in /proc (a descriptor, as
// /dev/stdout is) stands for an open file, not a path to replace: such
// outputs are written in place.  False then, and for a chain too long, a
// path that does not fit or a target that cannot be looked at; `target` is
// then unusable.
bool final_target(const char *path, char (&target)[PATH_MAX], struct stat *st, bool *found) {
  if (std::strlen(path) >= sizeof target) return false;
  std::strcpy(target, path);
  *found = ::lstat(path, st) == 0;
  if (!*found) return errno == ENOENT;
  if (!S_ISLNK(st->st_mode)) return true;
  struct stat reached, proc;
  *found = ::stat(path, &reached) == 0;
  if (!*found && errno != ENOENT) return false;
  const bool have_proc = ::lstat("/proc", &proc) == 0;
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    if (have_proc && st->st_dev == proc.st_dev) return false;
    char link[PATH_MAX];
    const ssize_t n = ::readlink(target, link, sizeof link);
    if (n < 0 || size_t(n) >= sizeof link) return false;
    link[n] = '\0';
    const char *slash = std::strrchr(target, '/');
    const size_t keep = link[0] == '/' || !slash ? 0 : size_t(slash - target) + 1;
    if (keep + size_t(n) >= sizeof target) return false;
    std::memcpy(target + keep, link, size_t(n) + 1);
    if (::lstat(target, st) != 0) return !*found && errno == ENOENT;
    if (!S_ISLNK(st->st_mode))
      return *found && st->st_dev == reached.st_dev && st->st_ino == reached.st_ino;
  }
  return false;
}

// Gives the new file the old one's owner, group and mode where they differ
// and the caller may set them.  The owner first: a change of owner clears
// the set-id bits the mode then restores.  Only root may give a file away;
// anyone else may still keep its group if they belong to it.  None of this
// is worth failing the save over.
void keep_owner_and_mode(int fd, const struct stat &old) {
  struct stat now;
  if (::fstat(fd, &now) != 0) return;
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0 && errno == EPERM &&
      now.st_gid != old.st_gid && ::fchown(fd, uid_t(-1), old.st_gid) != 0) {
    // The caller's own group stays.
  }
  if ((now.st_mode & 07777) != (old.st_mode & 07777) && ::fchmod(fd, old.st_mode & 07777) != 0) {
    // The mode given at creation (less the umask) stays.
  }
}

// Creates a new hidden file in the target's folder, exclusively, with `mode`
// (less the umask); its name goes to `tmp`.  -1 with errno on failure.
int create_temporary(const char *target, mode_t mode, char (&tmp)[PATH_MAX]) {
  static std::atomic<unsigned> s_count{0};
  const char *slash = std::strrchr(target, '/');
  const int dir_len = slash ? int(slash - target) + 1 : 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int n = std::snprintf(tmp, sizeof tmp, "%.*s.rimora-%ld-%u-%ld.tmp", dir_len, target,
                                (long)::getpid(), s_count++, (long)now.tv_nsec);
    if (n < 0 || size_t(n) >= sizeof tmp) {
      errno = ENAMETOOLONG;
      return -1;
    }
    const int fd = ::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

namespace {
thread_local bool t_in_place = false;  // set by save_in_place_on_this_thread
}  // namespace

void save_in_place_on_this_thread(bool on) { t_in_place = on; }

int save_file(const char *path, const unsigned char *data, size_t len) {
  if (t_in_place) return save_in_place(path, data, len);
  char target[PATH_MAX];
  struct stat old;
  bool exists;
  if (!final_target(path, target, &old, &exists)) return save_in_place(path, data, len);
  // A file we may not write is refused as before, not replaced.
  if (exists && (!S_ISREG(old.st_mode) || old.st_nlink > 1 ||
                 ::faccessat(AT_FDCWD, target, W_OK, AT_EACCESS) != 0))
    return save_in_place(path, data, len);

  char tmp[PATH_MAX];
  fd_owner f;
  f.fd = create_temporary(target, exists ? old.st_mode & 0777 : 0666, tmp);
  if (f.fd < 0) {
    if (exists && (errno == EACCES || errno == EPERM)) return save_in_place(path, data, len);
    fail_saving(path, MSG_CANNOT_ENCODE, path);
    return 0;
  }
  if (exists) keep_owner_and_mode(f.fd, old);
  if (!write_and_close(&f, path, data, len)) {
    ::unlink(tmp);
    return 0;
  }
  if (::rename(tmp, target) != 0) {
    const int err = errno;
    ::unlink(tmp);
    fail_saving(path, MSG_CANNOT_WRITE, path, std::strerror(err));
    return 0;
  }
  return 1;
}
