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

static std::string output_name(const options &o, const char *in) {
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

std::string temporary_path(const std::string &out, uint32_t index, int attempt) {
  const size_t slash = out.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : out.substr(0, slash + 1);
  const char *ext = extension(out.c_str() + dir.size());
  char mid[96];
  snprintf(mid, sizeof mid, "%s%ld-%u-%d.", kTempPrefix, long(getpid()), index, attempt);
  return dir + mid + (ext ? ext : "png");  // the extension picks the format
}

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
// those named for a process that is gone.
static void remove_stale(const std::string &dir) {
  DIR *d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return;
  const size_t plen = sizeof kTempPrefix - 1;
  while (const dirent *e = readdir(d)) {
    if (strncmp(e->d_name, kTempPrefix, plen)) continue;
    char *end;
    const long pid = strtol(e->d_name + plen, &end, 10);
    if (end == e->d_name + plen || *end != '-' || pid <= 0 || pid == long(getpid())) continue;
    if (kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
    unlink((dir + e->d_name).c_str());
  }
  closedir(d);
}

// Whether a new file can be made in dir: 0 or the reason.
static int probe_dir(const std::string &dir) {
  char name[64];
  snprintf(name, sizeof name, "%s%ld-probe", kTempPrefix, long(getpid()));
  const std::string path = dir + name;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  close(fd);
  unlink(path.c_str());
  return 0;
}

// The folder's canonical name, for collision keys: the path itself when it
// does not exist (yet).
static std::string canonical(const std::string &dir) {
  char *real = realpath(dir.empty() ? "." : dir.c_str(), nullptr);
  std::string s = real ? std::string(real) + "/" : dir;
  free(real);
  return s;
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
  std::vector<char> keys;  // every output's key, NUL-terminated; freed below
  std::vector<std::pair<uint64_t, uint32_t>> order;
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
        int err = o.dry_run ? 0 : make_dirs(dir.empty() ? "." : dir);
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
    if (dirs[dir]) {  // a folder that takes no new file: write in place, if allowed
      if (out_exists && access(out.c_str(), W_OK) == 0) {
        j.in_place = 1;
      } else {
        j.state = JOB_PLANNED;
        j.why = WHY_DIR_REFUSED;
        continue;
      }
    }
    if (have_in && out_exists && a.st_dev == b.st_dev && a.st_ino == b.st_ino && !o.overwrite) {
      j.state = JOB_PLANNED;
      j.why = WHY_REPLACES;
    } else if (o.skip_existing && have_in && out_exists &&
               (b.st_mtim.tv_sec > a.st_mtim.tv_sec ||
                (b.st_mtim.tv_sec == a.st_mtim.tv_sec && b.st_mtim.tv_nsec > a.st_mtim.tv_nsec))) {
      j.state = JOB_PLANNED;
      j.why = WHY_SKIPPED;
    }
    const std::string key = last_canon + name;
    order.push_back({keys.size(), i});
    keys.insert(keys.end(), key.begin(), key.end());
    keys.push_back('\0');
  }
  // Collisions: sort the keys; every run of equal keys fails whole.
  std::sort(order.begin(), order.end(), [&](const auto &x, const auto &y) {
    const int c = strcmp(keys.data() + x.first, keys.data() + y.first);
    return c ? c < 0 : x.second < y.second;
  });
  for (size_t i = 0; i < order.size();) {
    size_t end = i + 1;
    while (end < order.size() && !strcmp(keys.data() + order[i].first, keys.data() + order[end].first)) ++end;
    for (size_t k = i; end - i > 1 && k < end; ++k) {
      job &j = list->jobs[order[k].second];
      j.state = JOB_PLANNED;
      j.why = WHY_COLLISION;
      j.other = order[k == i ? i + 1 : i].second;
    }
    i = end;
  }
}
