// The list of inputs: the file operands, --files-from (newline- or
// NUL-separated, '-' for standard input) and the -r walk of directories for
// the formats the decoder reads.  Inputs that are not regular files and
// folders that cannot be read fail here, before any work.  The names live
// in one block; each input's record is small.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frame.h"

template <class T>
T *unforked_allocator<T>::allocate(size_t n) {
  const size_t bytes = n ? n * sizeof(T) : 1;
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) out_of_memory();
  madvise(p, bytes, MADV_DONTFORK);
  return static_cast<T *>(p);
}

template <class T>
void unforked_allocator<T>::deallocate(T *p, size_t n) {
  munmap(p, n ? n * sizeof(T) : 1);
}

template struct unforked_allocator<char>;
template struct unforked_allocator<job>;

void input_list::add(const char *s, size_t len, uint32_t rel) {
  job j;
  j.name = names.size();
  j.rel = rel;
  names.insert(names.end(), s, s + len);
  names.push_back('\0');
  jobs.push_back(j);
}

// The extensions -r picks up: what the decoder reads.
static bool readable_format(const char *name) {
  static const char *const exts[] = {"jpg", "jpeg", "png", "bmp", "gif", "psd", "pic",
                                     "pnm", "ppm", "pgm", "hdr", "tga"};
  const char *ext = extension(name);
  for (const char *e : exts)
    if (ext && !strcasecmp(ext, e)) return true;
  return false;
}

namespace {
struct walk_plan {
  const options *o;
  uint32_t root;              // where the mirrored part of a path begins
  bool skip_out = false;      // the -o folder lies somewhere: never walked
  dev_t out_dev = 0;
  ino_t out_ino = 0;
};
}  // namespace

static void add_failed(const std::string &path, job_why why, int err, input_list *list) {
  list->add(path.data(), path.size(), 0);
  job &j = list->jobs.back();
  j.state = JOB_PLANNED;
  j.why = why;
  j.err = uint8_t(err > 0 && err < 256 ? err : EIO);
}

// The entries of a folder that this run would write for another entry
// there (outputs beside their inputs, no -o): an earlier run's outputs.
// An entry this run would also write for itself (--overwrite's names) is
// an input: the collision check decides it.
static std::vector<bool> own_outputs(const options &o, const std::vector<std::string> &entries) {
  std::vector<bool> skip(entries.size(), false);
  if (o.has_out_dir) return skip;
  std::vector<std::pair<std::string, size_t>> made;  // output name, its source
  for (size_t i = 0; i < entries.size(); ++i)
    if (readable_format(entries[i].c_str())) made.push_back({output_name(o, entries[i].c_str()), i});
  std::sort(made.begin(), made.end());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (readable_format(entries[i].c_str()) && output_name(o, entries[i].c_str()) == entries[i]) continue;
    auto it = std::lower_bound(made.begin(), made.end(), std::make_pair(entries[i], size_t(0)));
    for (; it != made.end() && it->first == entries[i]; ++it)
      if (it->second != i) skip[i] = true;
  }
  return skip;
}

// Adds the files under dir (sorted by name, folders after the walk into
// them), their mirrored part starting after root.  Symbolic links to
// folders are not followed, so a walk always ends.  A folder that cannot
// be read is an input that fails.
static void walk(const std::string &dir, const walk_plan &w, input_list *list) {
  DIR *d = opendir(dir.c_str());
  if (!d) {
    add_failed(dir, WHY_UNREADABLE_DIR, errno, list);
    return;
  }
  std::vector<std::string> entries;
  while (const dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..") && !is_temporary(e->d_name))
      entries.push_back(e->d_name);
  closedir(d);
  std::sort(entries.begin(), entries.end());
  const std::vector<bool> skip = own_outputs(*w.o, entries);
  const std::string prefix = dir.back() == '/' ? dir : dir + "/";
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string path = prefix + entries[i];
    struct stat st;
    if (skip[i] || lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!(w.skip_out && st.st_dev == w.out_dev && st.st_ino == w.out_ino)) walk(path, w, list);
    } else if (readable_format(entries[i].c_str())) {
      list->add(path.data(), path.size(), w.root);
    }
  }
}

static void add_operand(const options &o, const char *s, size_t len, input_list *list) {
  if (!len) return;
  struct stat st;
  const std::string name(s, len);
  if (o.recursive && stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    const std::string root = name.back() == '/' ? name : name + "/";
    walk_plan w{&o, uint32_t(root.size())};
    struct stat out;
    if (o.has_out_dir && stat(o.out_dir.c_str(), &out) == 0) {
      w.skip_out = true;
      w.out_dev = out.st_dev;
      w.out_ino = out.st_ino;
    }
    walk(name, w, list);
    return;
  }
  list->add(s, len, 0);
}

// Reads --files-from: the whole list, then one name per separator.
static void read_list(const options &o, input_list *list) {
  const bool stdin_list = o.files_from == "-";
  const int fd = stdin_list ? 0 : open(o.files_from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    usage_error("cannot read --files-from '%s': %s", o.files_from.c_str(), strerror(errno));
  std::vector<char> text;
  char buf[65536];
  for (;;) {
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) usage_error("cannot read --files-from '%s': %s", o.files_from.c_str(), strerror(errno));
    if (got == 0) break;
    text.insert(text.end(), buf, buf + got);
  }
  if (!stdin_list) close(fd);
  const char sep = o.nul ? '\0' : '\n';
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != sep) continue;
    add_operand(o, text.data() + start, i - start, list);
    start = i + 1;
  }
}

void gather_inputs(const options &o, input_list *list) {
  for (const char *f : o.files) add_operand(o, f, strlen(f), list);
  if (o.has_files_from) read_list(o, list);
  for (job &j : list->jobs) {
    struct stat st;
    // A missing input is the library's to report, with its reason.
    if (j.state == JOB_PLANNED || stat(list->name(j), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) {
      j.state = JOB_PLANNED;
      j.why = WHY_NOT_REGULAR;
      j.mode_kind = uint8_t((st.st_mode & S_IFMT) >> 12);
    }
  }
}
