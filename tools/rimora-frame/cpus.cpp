// The default -j: the CPUs this process may run on (its affinity mask),
// within the CPU quota of its cgroup and of every cgroup above it (cgroup v2
// cpu.max, or v1 cpu.cfs_quota_us over cpu.cfs_period_us): a container
// limited to one CPU runs one worker at a time.
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "frame.h"

namespace {
// Where this process's cgroup lies for one hierarchy: the mount point of
// that hierarchy and the cgroup's path below it.
struct cgroup_dir {
  std::string mount, path;
  bool v2 = false;
};
}  // namespace

// The quota in CPUs of the cgroup folder `dir`, or 0 for none.
static double quota_in(const std::string &dir, bool v2) {
  if (v2) {
    std::ifstream f(dir + "/cpu.max");  // "max 100000" or "QUOTA PERIOD"
    std::string q;
    double period = 0;
    if (f >> q >> period && q != "max" && period > 0) return std::stod(q) / period;
    return 0;
  }
  std::ifstream fq(dir + "/cpu.cfs_quota_us"), fp(dir + "/cpu.cfs_period_us");
  double q = -1, period = 0;
  return fq >> q && fp >> period && q > 0 && period > 0 ? q / period : 0;
}

// The cgroups holding the CPU controller, from /proc/self/cgroup and
// /proc/self/mountinfo.
static std::vector<cgroup_dir> cpu_cgroups() {
  std::vector<cgroup_dir> dirs;
  std::ifstream mi("/proc/self/mountinfo");
  for (std::string line; std::getline(mi, line);) {
    // "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS... - FSTYPE SOURCE SUPER"
    std::istringstream in(line);
    std::string id, parent, dev, root, point, word;
    in >> id >> parent >> dev >> root >> point;
    while (in >> word && word != "-") {
    }
    std::string type, source, super;
    in >> type >> source >> super;
    const bool v1_cpu = type == "cgroup" && ("," + super + ",").find(",cpu,") != std::string::npos;
    if (type == "cgroup2" || v1_cpu) dirs.push_back({point, root, type == "cgroup2"});
  }
  std::ifstream cg("/proc/self/cgroup");  // "N:CONTROLLERS:PATH"
  std::string v1_path, v2_path;
  bool has_v1 = false, has_v2 = false;
  for (std::string line; std::getline(cg, line);) {
    const size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string ctl = "," + line.substr(a + 1, b - a - 1) + ",";
    if (ctl == ",,") has_v2 = true, v2_path = line.substr(b + 1);
    else if (ctl.find(",cpu,") != std::string::npos) has_v1 = true, v1_path = line.substr(b + 1);
  }
  std::vector<cgroup_dir> mine;
  for (cgroup_dir &d : dirs) {
    if (d.v2 ? !has_v2 : !has_v1) continue;
    const std::string &path = d.v2 ? v2_path : v1_path;
    // The mount shows the hierarchy from d.path down: the rest is ours.
    const std::string root = d.path == "/" ? "" : d.path;
    if (path.compare(0, root.size(), root) != 0) continue;
    d.path = path.substr(root.size());
    mine.push_back(d);
  }
  return mine;
}

long default_jobs() {
  cpu_set_t set;
  long n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (n <= 0) n = sysconf(_SC_NPROCESSORS_ONLN);
  double quota = 0;
  for (const cgroup_dir &d : cpu_cgroups())
    for (std::string p = d.path;; p = p.substr(0, p.rfind('/'))) {  // up to the mount's root
      const double q = quota_in(d.mount + p, d.v2);
      if (q > 0 && (quota == 0 || q < quota)) quota = q;
      if (p.empty() || p == "/") break;
    }
  if (quota > 0 && quota < double(n)) n = long(quota + 0.999);
  return n < 1 ? 1 : n > kMaxJobs ? kMaxJobs : n;
}
