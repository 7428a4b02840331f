// Saving over existing files: a failed write leaves the old file whole and no
// temporary behind; a replaced file keeps its mode, owner, links and names.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "rimora.h"
#include "save.h"
#include "support.h"

namespace {

using files = std::vector<unsigned char>;

// A folder of its own under /tmp that every user may enter, removed at the end.
struct folder {
  std::string path;
  folder() {
    // mkdtemp fills in the X's in place, so the template has to be a writable array; it then holds
    // the folder's real name.
    char tmpl[] = "/tmp/rimora-save-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    path = tmpl;
    // mkdtemp makes the folder 0700, which would keep the user of as_user out of it.
    chmod(path.c_str(), 0755);
  }
  ~folder() {
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// The names come back sorted, whatever order the directory gives, and include dot files, so a
// comparison with an exact set also shows a leftover temporary.
std::set<std::string> names_in(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

// Uses lstat, so a symlink is described itself and not its target; the S_ISLNK checks rest on
// this. If the call fails, the test is marked failed and a zeroed struct comes back.
struct stat stat_of(const std::string &path) {
  struct stat st = {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Noise does not compress: its PNG is about 4 bytes a pixel.
std::string noise_png(const std::string &path, int side) {
  image img;
  uint32_t s = 12345;
  make_image(&img, side, side, [&](int, int) {
    rgba p;
    // The seed is fixed, so each run makes the same pixels. The product wraps modulo 2^32 and the
    // top byte is kept, as the low bits of such a generator repeat quickly: 12345 steps to
    // 3554416254, whose top byte is 211.
    for (auto &c : p) c = (unsigned char)((s = s * 1103515245u + 12345u) >> 24);
    return p;
  });
  // EXPECT, since ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(save_image(path.c_str(), &img), 1) << step_error();
  return path;
}

// The arguments are fixed, so the same input can be saved under another name to get the bytes a
// test should expect.
int solid(const std::string &in, const std::string &out) {
  return rimora_solid(in.c_str(), out.c_str(), 1, 10, 20, 30);
}

// Runs `f` as an unprivileged user (in a child process when root, where it
// could ignore the folder's mode); its result.
bool as_user(const std::function<bool()> &f) {
  if (geteuid() != 0) return f();
  const pid_t pid = fork();
  // The group is dropped first, because after setuid the process may no longer change it. _exit
  // keeps the child from running exit handlers or flushing copied stdio buffers. Only the exit
  // status reaches the parent, so whatever `f` must verify has to be in its result.
  if (pid == 0) _exit(setgid(65534) == 0 && setuid(65534) == 0 && f() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A size-limited file system: a full disk on demand.
struct small_fs {
  folder dir;
  bool mounted = false;
  explicit small_fs(const char *size) {
    mounted = mount("tmpfs", dir.path.c_str(), "tmpfs", 0, size) == 0;
  }
  ~small_fs() {
    // This body runs before `dir` is destroyed, so the file system is detached before the folder
    // is removed.
    if (mounted) umount2(dir.path.c_str(), MNT_DETACH);
  }
  // Fills it to `room` bytes short of full.
  void fill_leaving(long room) {
    const std::string filler = dir / "filler";
    FILE *f = std::fopen(filler.c_str(), "wb");
    static const char block[4096] = {};
    // The flush after each block makes a full disk show at once, rather than leaving bytes in the
    // stdio buffer.
    while (std::fwrite(block, 1, sizeof block, f) == sizeof block && std::fflush(f) == 0) {
    }
    std::fclose(f);
    const auto size = long(std::filesystem::file_size(filler));
    ASSERT_GT(size, room);
    // Cutting the filler's tail gives that much space back.
    std::filesystem::resize_file(filler, uintmax_t(size - room));
  }
};

TEST(Replace, AFullDiskLeavesTheOldOutputAndTheInputWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: cannot mount a small file system";
  small_fs fs("size=1m");
  if (!fs.mounted) GTEST_SKIP() << "cannot mount tmpfs here: " << std::strerror(errno);
  const std::string in = noise_png(fs.dir / "in.png", 256);  // about 260 KB
  const std::string out = fs.dir / "out.png";
  put_file(out, files(1000, 0x5a));
  const files in_bytes = file_bytes(in), out_bytes = file_bytes(out);
  // Leaves 65536 bytes, while the noise output needs about 256 * 256 * 4 = 262144: a write can
  // begin but cannot finish.
  fs.fill_leaving(64 * 1024);

  // The second target is the input itself, where a spoiled save would lose the source picture.
  for (const std::string &target : {out, in}) {
    EXPECT_EQ(solid(in, target), 0) << target;
    EXPECT_EQ(last_error(), "failed to write '" + target + "': cannot write '" + target +
                                "': No space left on device");
  }
  EXPECT_EQ(file_bytes(out), out_bytes);
  EXPECT_EQ(file_bytes(in), in_bytes);
  EXPECT_EQ(names_in(fs.dir.path), (std::set<std::string>{"filler", "in.png", "out.png"}));
}

TEST(Replace, ReplacedOutputsKeepTheirModeLinksAndNames) {
  folder dir;
  const std::string in = noise_png(dir / "in.png", 8);
  ASSERT_EQ(solid(in, dir / "expected.png"), 1) << last_error();
  const files expected = file_bytes(dir / "expected.png");
  const files old(100, 0x11);

  struct row {
    const char *name;
    std::function<std::string()> setup;  // makes the old file(s); returns the output path
    std::function<void(const std::string &out, ino_t old_ino)> check;
    const char *content_at;              // where the new bytes must be
  };
  const row rows[] = {
      {"plain file: replaced, mode kept",
       [&] {
         put_file(dir / "plain.png", old);
         // Under the umask of 022 a file created afresh could have at most 0755, without group
         // write, so 0664 survives only if the save sets the mode explicitly.
         chmod((dir / "plain.png").c_str(), 0664);  // more than the umask lets through
         return dir / "plain.png";
       },
       [&](const std::string &out, ino_t ino) {
         // A new inode shows that the file was replaced and not rewritten.
         EXPECT_NE(stat_of(out).st_ino, ino);
         EXPECT_EQ(stat_of(out).st_mode & 07777, 0664u);
       },
       "plain.png"},
      {"new file: the umask's mode",
       [&] { return dir / "new.png"; },
       [&](const std::string &out, ino_t) {
         EXPECT_EQ(stat_of(out).st_mode & 07777, 0644u);
       },
       "new.png"},
      {"symlink chain: the links stay, the target is replaced",
       [&] {
         put_file(dir / "target.png", old);
         // One link is relative and the next absolute, so the chain needs both kinds resolved.
         symlink("target.png", (dir / "link1.png").c_str());
         symlink((dir / "link1.png").c_str(), (dir / "link2.png").c_str());
         return dir / "link2.png";
       },
       [&](const std::string &out, ino_t) {
         EXPECT_TRUE(S_ISLNK(stat_of(out).st_mode));
         EXPECT_TRUE(S_ISLNK(stat_of(dir / "link1.png").st_mode));
         EXPECT_EQ(std::filesystem::read_symlink(dir / "link1.png"), "target.png");
       },
       "target.png"},
      {"dangling symlink: the target is made, the link stays",
       [&] {
         symlink("made.png", (dir / "dangling.png").c_str());
         return dir / "dangling.png";
       },
       [&](const std::string &out, ino_t) { EXPECT_TRUE(S_ISLNK(stat_of(out).st_mode)); },
       "made.png"},
      {"hard link: written in place, both names see it",
       [&] {
         put_file(dir / "hard1.png", old);
         link((dir / "hard1.png").c_str(), (dir / "hard2.png").c_str());
         return dir / "hard1.png";
       },
       [&](const std::string &out, ino_t ino) {
         // A rename would give hard1.png a new inode and leave hard2.png with the old bytes.
         EXPECT_EQ(stat_of(out).st_ino, ino);
         EXPECT_EQ(file_bytes(dir / "hard2.png"), expected);
       },
       "hard1.png"},
  };
  // Set before the setups run, as the expected modes depend on it: 0666 without 022 is 0644. It
  // belongs to the whole process, so it is put back after the loop.
  const mode_t umask_was = umask(022);
  for (const row &r : rows) {
    const std::string out = r.setup();
    struct stat before = {};
    // Unlike stat_of, this follows links. For a new file or a dangling link it fails and leaves
    // zeros, and those rows ignore the inode.
    stat(out.c_str(), &before);
    EXPECT_EQ(solid(in, out), 1) << r.name << ": " << last_error();
    EXPECT_EQ(file_bytes(dir / r.content_at), expected) << r.name;
    r.check(out, before.st_ino);
  }
  umask(umask_was);
  for (const std::string &name : names_in(dir.path))
    EXPECT_EQ(name.rfind(".rimora-", 0), std::string::npos) << "temporary left: " << name;
}

TEST(Replace, OwnerAndGroupAreKept) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: cannot give a file away";
  folder dir;
  const std::string in = noise_png(dir / "in.png", 8);
  const std::string out = dir / "owned.png";
  put_file(out, files(10, 0));
  ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
  const ino_t ino = stat_of(out).st_ino;
  ASSERT_EQ(solid(in, out), 1) << last_error();
  // The inode must differ, or the owner would be kept merely because the file was written in
  // place.
  EXPECT_NE(stat_of(out).st_ino, ino);
  EXPECT_EQ(stat_of(out).st_uid, 65534u);
  EXPECT_EQ(stat_of(out).st_gid, 65534u);
}

TEST(Replace, AWritableFileInAClosedFolderIsWrittenInPlace) {
  folder dir;
  const std::string in = noise_png(dir / "in.png", 8);
  ASSERT_EQ(solid(in, dir / "expected.png"), 1) << last_error();
  const std::string closed = dir / "closed";
  const std::string out = closed + "/out.png";
  mkdir(closed.c_str(), 0777);
  put_file(out, files(100, 0x11));
  chmod(out.c_str(), 0666);
  // Comes after the file is made, since 0555 lets users enter the folder but not create names in
  // it. Root would ignore this, hence as_user.
  chmod(closed.c_str(), 0555);
  const ino_t ino = stat_of(out).st_ino;
  EXPECT_TRUE(as_user([&] { return solid(in, out) == 1; }));
  EXPECT_EQ(stat_of(out).st_ino, ino);
  EXPECT_EQ(file_bytes(out), file_bytes(dir / "expected.png"));
  EXPECT_EQ(names_in(closed), std::set<std::string>{"out.png"});
  // Without write permission on the folder, an unprivileged run could not remove out.png during
  // cleanup.
  chmod(closed.c_str(), 0755);
}

// /proc/self/fd/N, as /dev/stdout leads to, names an open file: it is
// written through the descriptor, whether a pipe or a file.
TEST(Replace, ADescriptorsLinkIsWrittenInPlace) {
  folder dir;
  const std::string in = noise_png(dir / "in.png", 8);
  ASSERT_EQ(solid(in, dir / "expected.png"), 1) << last_error();
  const files expected = file_bytes(dir / "expected.png");

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // Nothing reads the pipe yet; the small PNG fits in its buffer, so the save need not wait for a
  // reader.
  EXPECT_EQ(solid(in, "/proc/self/fd/" + std::to_string(ends[1])), 1) << last_error();
  close(ends[1]);
  // One byte of extra room, so that output longer than expected shows as a difference. A failed
  // read counts as zero bytes.
  files got(expected.size() + 1);
  got.resize(size_t(std::max(ssize_t(0), read(ends[0], got.data(), got.size()))));
  close(ends[0]);
  EXPECT_EQ(got, expected);

  const std::string file = dir / "open.png";
  const int fd = open(file.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const ino_t ino = stat_of(file).st_ino;
  EXPECT_EQ(solid(in, "/proc/self/fd/" + std::to_string(fd)), 1) << last_error();
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  close(fd);
  EXPECT_EQ(st.st_ino, ino);
  // Had a rename replaced the file, the one still open here would have lost its name and its link
  // count would be 0.
  EXPECT_EQ(st.st_nlink, 1u) << "the open file must still be the named one";
  EXPECT_EQ(file_bytes(file), expected);
}

TEST(Replace, AFileTheCallerMayNotWriteIsRefusedAsBefore) {
  folder dir;
  const std::string in = noise_png(dir / "in.png", 8);
  const std::string out = dir / "read-only.png";
  put_file(out, files(100, 0x11));
  chmod(out.c_str(), 0444);
  chmod(dir.path.c_str(), 0777);  // the folder would let it be replaced
  // The message is compared inside the child, because an error set there is not visible in the
  // parent's memory.
  EXPECT_TRUE(as_user([&] {
    return solid(in, out) == 0 && last_error() == "failed to write '" + out + "': cannot encode '" +
                                                      out + "' (check the extension)";
  }));
  EXPECT_EQ(file_bytes(out), files(100, 0x11));
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"in.png", "read-only.png"}));
}

}  // namespace

// A caller that writes only its own temporaries has the save write in place
// on its thread (the file keeps its inode), while every other thread keeps
// replacing by rename (a new inode).
TEST(Replace, InPlaceIsTheCallingThreadsAlone) {
  folder d;
  const std::string in = noise_png(d / "in.png", 8), out = d / "out.png";
  ASSERT_EQ(solid(in, out), 1) << rimora_last_error();
  const ino_t first = stat_of(out).st_ino;
  save_in_place_on_this_thread(true);
  ASSERT_EQ(solid(in, out), 1) << rimora_last_error();
  EXPECT_EQ(stat_of(out).st_ino, first) << "written in place on this thread";
  // Runs while the setting is still on for the main thread, and is joined before the inode is
  // read.
  std::thread other([&] { EXPECT_EQ(solid(in, out), 1) << rimora_last_error(); });
  other.join();
  EXPECT_NE(stat_of(out).st_ino, first) << "replaced by rename on another thread";
  save_in_place_on_this_thread(false);
  // The new baseline is the file the other thread put there.
  const ino_t second = stat_of(out).st_ino;
  ASSERT_EQ(solid(in, out), 1) << rimora_last_error();
  EXPECT_NE(stat_of(out).st_ino, second) << "replaced by rename once turned off";
  EXPECT_EQ(names_in(d.path), (std::set<std::string>{"in.png", "out.png"}));
}
