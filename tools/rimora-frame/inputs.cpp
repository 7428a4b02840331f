// The list of inputs: the file operands, --files-from (newline- or
// NUL-separated, '-' for standard input) and the -r walk of directories for
// the formats the decoder reads.  Inputs that are not regular files fail
// here, before any work, and a file given twice (by any spelling) is kept
// once.  The names live in one block; each input's record is small.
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

// Adds the files under dir (sorted by name, folders after the walk into
// them), their mirrored part starting after root.  Symbolic links to
// folders are not followed, so a walk always ends.
static void walk(const std::string &dir, uint32_t root, input_list *list) {
  DIR *d = opendir(dir.c_str());
  if (!d) {
    fprintf(stderr, "rimora-frame: %s: cannot read the folder: %s\n", shown(dir.c_str()).c_str(),
            strerror(errno));
    return;
  }
  std::vector<std::string> entries;
  while (const dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) entries.push_back(e->d_name);
  closedir(d);
  std::sort(entries.begin(), entries.end());
  const std::string prefix = dir.back() == '/' ? dir : dir + "/";
  for (const std::string &e : entries) {
    const std::string path = prefix + e;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk(path, root, list);
    } else if (readable_format(e.c_str())) {
      list->add(path.data(), path.size(), root);
    }
  }
}

static void add_operand(const options &o, const char *s, size_t len, input_list *list) {
  if (!len) return;
  struct stat st;
  const std::string name(s, len);
  if (o.recursive && stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    const std::string root = name.back() == '/' ? name : name + "/";
    walk(name, uint32_t(root.size()), list);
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

namespace {
struct identity {
  dev_t dev;
  ino_t ino;
  uint32_t index;
  bool operator<(const identity &b) const {
    return dev != b.dev ? dev < b.dev : ino != b.ino ? ino < b.ino : index < b.index;
  }
};
}  // namespace

void gather_inputs(const options &o, input_list *list) {
  for (const char *f : o.files) add_operand(o, f, strlen(f), list);
  if (o.has_files_from) read_list(o, list);
  std::vector<identity> ids;
  for (uint32_t i = 0; i < list->jobs.size(); ++i) {
    job &j = list->jobs[i];
    struct stat st;
    // A missing input is the library's to report, with its reason.
    if (stat(list->name(j), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) {
      j.state = JOB_PLANNED;
      j.why = WHY_NOT_REGULAR;
      j.mode_kind = uint8_t((st.st_mode & S_IFMT) >> 12);
      continue;
    }
    ids.push_back({st.st_dev, st.st_ino, i});
  }
  std::sort(ids.begin(), ids.end());
  for (size_t k = 1; k < ids.size(); ++k) {
    if (ids[k].dev != ids[k - 1].dev || ids[k].ino != ids[k - 1].ino) continue;
    job &j = list->jobs[ids[k].index];
    j.state = JOB_PLANNED;
    j.why = WHY_DUPLICATE;
    j.other = list->jobs[ids[k - 1].index].why == WHY_DUPLICATE ? list->jobs[ids[k - 1].index].other
                                                                 : ids[k - 1].index;
  }
}
