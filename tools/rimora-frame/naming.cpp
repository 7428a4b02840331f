// Output names and folders: the --name pattern, the folder (-o, the walked
// tree under it, or beside the input), the collision and replaced-input
// checks, --skip-existing, the temporaries' names, and the folder checks made
// once before any work (made, writable, stale temporaries removed).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "frame.h"

static const char kTempPrefix[] = ".rimora-frame-";

const char *extension(const char *name) {
  const char *dot = strrchr(name, '.');
  return dot && dot != name ? dot + 1 : nullptr;
}

bool is_format(const char *ext) {
  static const char *const formats[] = {"png", "jpg", "jpeg", "bmp"};
  for (const char *f : formats)
    if (ext && !strcasecmp(ext, f)) return true;
  return false;
}

// The folder an output goes to, "" for the current one, else ending in '/'.
static std::string output_dir(const options &o, const char *in, uint32_t rel) {
  const char *slash = strrchr(in, '/');
  if (!o.has_out_dir) return std::string(in, slash ? size_t(slash - in) + 1 : 0);
  std::string d = o.out_dir;
  if (d.back() != '/') d += '/';
  if (rel && slash && slash >= in + rel) d.append(in + rel, size_t(slash - (in + rel)) + 1);
  return d;
}

std::string output_name(const options &o, const char *in) {
  const char *slash = strrchr(in, '/');
  const char *base = slash ? slash + 1 : in;
  const char *ext = extension(base);
  const std::string stem(base, ext ? size_t(ext - 1 - base) : strlen(base));
  const std::string new_ext = !o.format.empty() ? o.format : is_format(ext) ? ext : "png";
  std::string name;
  for (size_t i = 0; i < o.pattern.size(); ++i) {
    if (o.pattern[i] != '%') {
      name += o.pattern[i];
      continue;
    }
    const char c = o.pattern[++i];
    name += c == 's' ? stem : c == 'e' ? new_ext : std::string("%");
  }
  return name;
}

std::string output_path(const options &o, const input_list &list, const job &j) {
  const char *in = list.name(j);
  return output_dir(o, in, j.rel) + output_name(o, in);
}

// Who made a temporary: a hash of the host name and the PID namespace's
// inode, so a run sharing the folder from another container or host never
// judges this run's temporaries by a process number that is not its own.
static const char *owner_tag() {
  static char tag[48];
  if (!tag[0]) {
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    uint32_t h = 2166136261u;  // FNV-1a
    for (const char *p = host; *p; ++p) h = (h ^ uint8_t(*p)) * 16777619u;
    struct stat ns;
    const unsigned long long ino = stat("/proc/self/ns/pid", &ns) == 0 ? ns.st_ino : 0;
    snprintf(tag, sizeof tag, "%08x-%llu-", h, ino);
  }
  return tag;
}

std::string temporary_name(const char *ext, uint32_t index, int attempt) {
  char mid[128];
  snprintf(mid, sizeof mid, "%s%s%ld-%u-%d.", kTempPrefix, owner_tag(), long(getpid()), index, attempt);
  return mid + std::string(ext ? ext : "png");  // the extension picks the format
}

std::string temporary_path(const std::string &out, uint32_t index, int attempt) {
  const size_t slash = out.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : out.substr(0, slash + 1);
  return dir + temporary_name(extension(out.c_str() + dir.size()), index, attempt);
}

std::string new_temporary(const std::string &out, uint32_t index, bool elsewhere) {
  std::string dir;
  if (elsewhere) {
    const char *t = getenv("TMPDIR");
    dir = t && *t ? t : "/tmp";
    if (dir.back() != '/') dir += '/';
  } else {
    const size_t slash = out.rfind('/');
    dir = slash == std::string::npos ? "" : out.substr(0, slash + 1);
  }
  const size_t slash = out.rfind('/');
  const char *ext = extension(out.c_str() + (slash == std::string::npos ? 0 : slash + 1));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = dir + temporary_name(ext, index, attempt);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(fd);
      return path;
    }
    if (errno != EEXIST) return "";
  }
  return "";
}

bool is_temporary(const char *base) { return !strncmp(base, kTempPrefix, sizeof kTempPrefix - 1); }

// mkdir -p.
static int make_dirs(const std::string &dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    const std::string part = dir.substr(0, i);
    if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return errno;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// Removes the temporaries a run left behind when it was killed outright:
// those made on this host in this PID namespace by a process that is gone.
// Another owner's are left alone: its process numbers are not ours to test.
static void remove_stale(const std::string &dir) {
  DIR *d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return;
  const std::string mine = std::string(kTempPrefix) + owner_tag();
  while (const dirent *e = readdir(d)) {
    if (strncmp(e->d_name, mine.c_str(), mine.size())) continue;
    char *end;
    const char *at = e->d_name + mine.size();
    const long pid = strtol(at, &end, 10);
    if (end == at || *end != '-' || pid <= 0 || pid == long(getpid())) continue;
    if (kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
    unlink((dir + e->d_name).c_str());
  }
  closedir(d);
}

// Whether a new file can be made in dir: 0 or the reason.
static int probe_dir(const std::string &dir) {
  const std::string path = dir + kTempPrefix + owner_tag() + std::to_string(getpid()) + "-probe";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  close(fd);
  unlink(path.c_str());
  return 0;
}

// --dry-run: whether the folder would take new files once made, judged at
// its nearest existing ancestor; 0 or the reason.  Nothing is left behind.
static int would_take_files(const std::string &dir) {
  std::string p = dir.empty() ? "." : dir;
  struct stat st;
  while (stat(p.c_str(), &st) != 0) {
    if (errno != ENOENT) return errno;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    p = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  }
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  return probe_dir(p.back() == '/' ? p : p + "/");
}

// The folder's canonical name, for collision keys: the path itself when it
// does not exist (yet).
static std::string canonical(const std::string &dir) {
  char *real = realpath(dir.empty() ? "." : dir.c_str(), nullptr);
  std::string s = real ? std::string(real) + "/" : dir;
  free(real);
  return s;
}

namespace {
// One output (or input) key in a block of keys, with the file it comes from.
struct keyed {
  uint64_t key;  // offset in the block
  uint32_t index;
  dev_t dev;
  ino_t ino;  // 0: the input does not exist
  bool same_file(const keyed &b) const { return ino && dev == b.dev && ino == b.ino; }
};
struct key_block {
  std::vector<char> text;
  std::vector<keyed> keys;
  void add(const std::string &k, uint32_t index, const struct stat *st) {
    keys.push_back({text.size(), index, st ? st->st_dev : 0, st ? st->st_ino : 0});
    text.insert(text.end(), k.begin(), k.end());
    text.push_back('\0');
  }
  const char *at(const keyed &k) const { return text.data() + k.key; }
  void sort() {
    std::sort(keys.begin(), keys.end(), [&](const keyed &x, const keyed &y) {
      const int c = strcmp(at(x), at(y));
      return c ? c < 0 : x.index < y.index;
    });
  }
};
}  // namespace

static void refuse(job *j, job_why why, uint32_t other) {
  j->state = JOB_PLANNED;
  j->why = why;
  j->other = other;
}

void plan_outputs(const options &o, input_list *list) {
  // Folders first: each made, checked and swept once.
  std::map<std::string, int> dirs;  // folder -> 0 or why it takes no file
  if (o.has_out_dir && !o.dry_run) {
    const int err = make_dirs(o.out_dir);
    if (err) {
      fprintf(stderr, "rimora-frame: cannot make the folder '%s': %s\n", shown(o.out_dir.c_str()).c_str(),
              strerror(err));
      exit(EXIT_SOME_FAILED);
    }
  }
  key_block outs, ins;  // every output's key and every existing input's; freed below
  std::map<std::string, std::string> canon;  // input folder -> canonical name
  std::string last_dir = "\1", last_canon;
  for (uint32_t i = 0; i < list->jobs.size(); ++i) {
    job &j = list->jobs[i];
    if (j.state == JOB_PLANNED && j.why != WHY_NONE) continue;
    const char *in = list->name(j);
    const std::string dir = output_dir(o, in, j.rel);
    const std::string name = output_name(o, in);
    if (dir != last_dir) {
      auto it = dirs.find(dir);
      if (it == dirs.end()) {
        int err = o.dry_run ? would_take_files(dir) : make_dirs(dir.empty() ? "." : dir);
        if (!err && !o.dry_run) {
          remove_stale(dir);
          err = probe_dir(dir);
        }
        it = dirs.emplace(dir, err).first;
        if (err)
          fprintf(stderr, "rimora-frame: cannot make files in '%s': %s\n",
                  shown(dir.empty() ? "." : dir.c_str()).c_str(), strerror(err));
      }
      last_dir = dir;
      last_canon = canonical(dir);
    }
    const std::string out = dir + name;
    struct stat a, b;
    const bool out_exists = stat(out.c_str(), &b) == 0;
    const bool have_in = stat(in, &a) == 0;
    if (have_in) {  // the input's own key: its folder's canonical name and its name
      const char *slash = strrchr(in, '/');
      const std::string in_dir(in, slash ? size_t(slash - in) + 1 : 0);
      auto c = canon.find(in_dir);
      if (c == canon.end()) c = canon.emplace(in_dir, canonical(in_dir)).first;
      ins.add(c->second + (slash ? slash + 1 : in), i, &a);
    }
    outs.add(last_canon + name, i, have_in ? &a : nullptr);
    if (dirs[dir]) {  // a folder that takes no new file: write in place, if allowed
      if (out_exists && access(out.c_str(), W_OK) == 0) {
        j.in_place = 1;
      } else {
        refuse(&j, WHY_DIR_REFUSED, 0);
        continue;
      }
    }
    if (have_in && out_exists && a.st_dev == b.st_dev && a.st_ino == b.st_ino && !o.overwrite) {
      refuse(&j, WHY_REPLACES, 0);
    } else if (o.skip_existing && have_in && out_exists &&
               (b.st_mtim.tv_sec > a.st_mtim.tv_sec ||
                (b.st_mtim.tv_sec == a.st_mtim.tv_sec && b.st_mtim.tv_nsec > a.st_mtim.tv_nsec))) {
      refuse(&j, WHY_SKIPPED, 0);
    }
  }
  // Equal output keys: the same file under the same output (a.png, ./a.png)
  // is one job; anything else writing one output fails whole.
  outs.sort();
  std::vector<keyed> &k = outs.keys;
  for (size_t i = 0; i < k.size();) {
    size_t end = i + 1;
    bool one_file = true;
    for (; end < k.size() && !strcmp(outs.at(k[i]), outs.at(k[end])); ++end) one_file &= k[i].same_file(k[end]);
    for (size_t m = i; end - i > 1 && m < end; ++m) {
      job &j = list->jobs[k[m].index];
      if (j.why == WHY_DIR_REFUSED) continue;
      if (one_file && m > i) refuse(&j, WHY_DUPLICATE, k[i].index);
      else if (!one_file) refuse(&j, WHY_COLLISION, k[m == i ? i + 1 : i].index);
    }
    i = end;
  }
  // An output that is another file's input would destroy it before (or
  // instead of) its framing.
  ins.sort();
  for (const keyed &x : k) {
    job &j = list->jobs[x.index];
    if (j.state != JOB_WAITING) continue;
    auto it = std::lower_bound(ins.keys.begin(), ins.keys.end(), x, [&](const keyed &p, const keyed &q) {
      return strcmp(ins.at(p), outs.at(q)) < 0;
    });
    for (; it != ins.keys.end() && !strcmp(ins.at(*it), outs.at(x)); ++it)
      if (!it->same_file(x)) {
        refuse(&j, WHY_OUTPUT_IS_INPUT, it->index);
        break;
      }
  }
}
