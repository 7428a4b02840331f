// The JPEG fast decoder beside an untouched stb decoder on the same files in
// the same binary, on each CPU path: the 3000x2000 photo-like image written
// by the stb writer at quality 90 (4:2:0) and 91 (4:4:4, the writer's
// nearest to 90 without subsampling), and both made progressive (losslessly,
// by jpegtran, where libjpeg-turbo-progs is installed).  Where `djpeg` is
// installed it is timed on the same files as whole processes, beside this
// program decoding each file once as a whole process.
//
// Decode work is what is timed, not fresh pages: glibc is told to serve
// every block from its heap and keep what is freed, so stb's image is
// reused from one iteration to the next as our decoder's is (the library
// keeps its freed large blocks).
//
// Small files (1x1 to 256x256, the stb writer at quality 90) are timed
// by ours, stb and tjDecompress2, where a call's fixed costs show.
//
// A 1 KB progressive file whose header declares 8192x8192 is timed too,
// with the peak resident memory of one decode by each (jpeg_lying_header.cpp).
//
// Where the build found libturbojpeg, its tjDecompress2 (to RGB, its fastest
// output, with its default accurate integer IDCT and fancy upsampling) is
// timed beside them in this process.
//
// Real photographs named in RIMORA_BENCH_JPEGS (paths joined by ':') are
// timed the same ways: stb, ours and tjDecompress2 in this process, djpeg
// as a whole process.
//
//   rimora_bench_jpeg_decode                     all benchmarks
//   rimora_bench_jpeg_decode once ours|stb FILE  decode FILE once
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/jpeg/decode.h"
#include "image.h"
#include "jpeg_bench.h"
#include "load.h"
#include "memory.h"
#include "messages.h"
#include "output.h"
#include "photo.h"
#include "testing.h"
#include "untouched_stb.h"
#ifdef RIMORA_BENCH_TURBOJPEG
#include <turbojpeg.h>
#endif

extern char **environ;

namespace {

using bytes = std::vector<unsigned char>;

bytes read_all(const std::string &path) {
  bytes b;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return b;
  unsigned char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) b.insert(b.end(), chunk, chunk + n);
  std::fclose(f);
  return b;
}

bool write_all(const std::string &path, const bytes &b) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  return std::fclose(f) == 0 && ok;
}

// Runs argv to completion with its output discarded; true when it exits 0.
bool run(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

std::string dir() {
  static const std::string d = [] {
    char t[] = "/tmp/rimora_bench_jpeg_XXXXXX";
    return std::string(mkdtemp(t) ? t : "/tmp");
  }();
  return d;
}

// The files by kind: 0 baseline 4:2:0, 1 baseline 4:4:4, 2 and 3 the same
// progressive (empty where jpegtran is missing).  Each also on disk.
struct test_file {
  bytes data;
  std::string path;
};
bool made = false;
const test_file &file(int kind) {
  static test_file files[4];
  if (!made) {
    made = true;
    image img;
    photo(&img, 3000, 2000);
    std::vector<unsigned char> rgb(size_t(img.width) * img.height * 3);
    flatten_rgb(rgb.data(), img.pixels, int64_t(img.width) * img.height);
    for (int k = 0; k < 2; ++k) {
      membuf out;
      codec_jpg(&out, rgb.data(), img.width, img.height, k == 0 ? 90 : 91);
      files[k].data.assign(out.data, out.data + out.len);
      files[k].path = dir() + (k == 0 ? "/photo420.jpg" : "/photo444.jpg");
      write_all(files[k].path, files[k].data);
      const std::string prog = dir() + (k == 0 ? "/photo420p.jpg" : "/photo444p.jpg");
      if (run({"jpegtran", "-progressive", "-outfile", prog, files[k].path})) {
        files[k + 2].data = read_all(prog);
        files[k + 2].path = prog;
      }
    }
  }
  return files[kind];
}

const char *kKinds[] = {"baseline_420", "baseline_444", "progressive_420", "progressive_444"};

// The timing loops, shared by the made files and the photographs.
void time_stb(benchmark::State &st, const bytes &f) {
  for (auto _ : st) {
    int w, h, c;
    unsigned char *px = stbi_load_from_memory(f.data(), int(f.size()), &w, &h, &c, 4);
    if (!px) st.SkipWithError("stb failed");
    benchmark::DoNotOptimize(px);
    stbi_image_free(px);
  }
}
void time_ours(benchmark::State &st, const bytes &f, cpu_path path) {
  for (auto _ : st) {
    int w, h, c;
    unsigned char *px = jpeg_decode_with(f.data(), f.size(), &w, &h, &c, path);
    if (!px) st.SkipWithError("not taken");
    benchmark::DoNotOptimize(px);
    mem_free(px);
  }
}
#ifdef RIMORA_BENCH_TURBOJPEG
void time_turbo(benchmark::State &st, const bytes &f) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  if (!tj || tjDecompressHeader3(tj, f.data(), (unsigned long)f.size(), &w, &h, &sub, &space) != 0) {
    if (tj) tjDestroy(tj);
    return st.SkipWithError("tjDecompressHeader3 failed");
  }
  std::vector<unsigned char> rgb(size_t(w) * h * 3);
  for (auto _ : st) {
    if (tjDecompress2(tj, f.data(), (unsigned long)f.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) != 0)
      st.SkipWithError("tjDecompress2 failed");
    benchmark::DoNotOptimize(rgb.data());
  }
  tjDestroy(tj);
}
#endif
void time_process(benchmark::State &st, const std::vector<std::string> &args, const char *fail) {
  if (!run(args)) return st.SkipWithError(fail);
  for (auto _ : st)
    if (!run(args)) st.SkipWithError("failed");
}

void BM_stb(benchmark::State &st) {
  const bytes &f = file(int(st.range(0))).data;
  if (f.empty()) return st.SkipWithError("no jpegtran: no progressive file");
  st.SetLabel(kKinds[st.range(0)]);
  time_stb(st, f);
}

// range(1): 1 scalar, 2 SSE2, 3 AVX2.
void BM_ours(benchmark::State &st) {
  const bytes &f = file(int(st.range(0))).data;
  const cpu_path path = cpu_path(st.range(1));
  if (f.empty()) return st.SkipWithError("no jpegtran: no progressive file");
  if (!cpu_supports(path)) return st.SkipWithError("no AVX2 here");
  st.SetLabel(std::string(kKinds[st.range(0)]) + " " + cpu_path_name(path));
  time_ours(st, f, path);
}

// The small files, by side: 1, 8, 64, 256.
const bytes &small_file(int side) {
  static std::vector<std::pair<int, bytes>> made_small;
  for (const auto &m : made_small)
    if (m.first == side) return m.second;
  image img;
  photo(&img, side, side);
  std::vector<unsigned char> rgb(size_t(side) * side * 3);
  flatten_rgb(rgb.data(), img.pixels, int64_t(side) * side);
  membuf out;
  codec_jpg(&out, rgb.data(), side, side, 90);
  made_small.push_back({side, bytes(out.data, out.data + out.len)});
  return made_small.back().second;
}

// range(0): the side; range(1): 0 ours, 1 stb, 2 tjDecompress2.
void BM_small(benchmark::State &st) {
  const bytes &f = small_file(int(st.range(0)));
  const int who = int(st.range(1));
  st.SetLabel(std::to_string(st.range(0)) + "x" + std::to_string(st.range(0)) +
              (who == 0 ? " ours" : who == 1 ? " stb" : " tjDecompress2"));
  if (who == 0) return time_ours(st, f, cpu_best());
  if (who == 1) return time_stb(st, f);
#ifdef RIMORA_BENCH_TURBOJPEG
  time_turbo(st, f);
#else
  st.SkipWithError("built without libturbojpeg");
#endif
}

#ifdef RIMORA_BENCH_TURBOJPEG
void BM_turbo(benchmark::State &st) {
  const bytes &f = file(int(st.range(0))).data;
  if (f.empty()) return st.SkipWithError("no jpegtran: no progressive file");
  st.SetLabel(kKinds[st.range(0)]);
  time_turbo(st, f);
}
#endif

std::string self;

// Whole processes: djpeg to /dev/null, and this program's "once" mode.
void BM_process(benchmark::State &st) {
  const test_file &f = file(int(st.range(0)));
  if (f.data.empty()) return st.SkipWithError("no jpegtran: no progressive file");
  const int who = int(st.range(1));  // 0 djpeg, 1 ours, 2 stb
  std::vector<std::string> args =
      who == 0 ? std::vector<std::string>{"djpeg", "-outfile", "/dev/null", f.path}
               : std::vector<std::string>{self, "once", who == 1 ? "ours" : "stb", f.path};
  st.SetLabel(std::string(kKinds[st.range(0)]) + (who == 0   ? " djpeg"
                                                  : who == 1 ? " ours"
                                                             : " stb"));
  time_process(st, args, who == 0 ? "no djpeg" : "failed");
}

int once(const char *who, const char *path) {
  const bytes f = read_all(path);
  int w, h, c;
  unsigned char *px = std::strcmp(who, "stb") == 0
                          ? stbi_load_from_memory(f.data(), int(f.size()), &w, &h, &c, 4)
                          : jpeg_decode(f.data(), f.size(), &w, &h, &c);
  benchmark::DoNotOptimize(px);
  const bool ok = px != nullptr;
  mem_free(px);
  return ok ? 0 : 1;
}

// The photographs in RIMORA_BENCH_JPEGS, each as BM_photo/NAME/stb, /ours
// (the best CPU path here), /turbo (where built) and /djpeg.
void register_photos() {
  const char *list = std::getenv("RIMORA_BENCH_JPEGS");
  if (!list) return;
  std::string all = list;
  size_t from = 0;
  while (from <= all.size()) {
    size_t to = all.find(':', from);
    if (to == std::string::npos) to = all.size();
    const std::string path = all.substr(from, to - from);
    from = to + 1;
    if (path.empty()) continue;
    auto data = std::make_shared<bytes>(read_all(path));
    // The file's name, after its package folder's for a wallpaper
    // (NAME/contents/images/WxH.jpg, or images_dark/ for NAME_dark).
    std::string name = path.substr(path.rfind('/') + 1);
    const size_t images = path.rfind("/contents/images");
    if (images != std::string::npos && images > 0)
      name = path.substr(path.rfind('/', images - 1) + 1,
                         images - path.rfind('/', images - 1) - 1) +
             (path.compare(images, 22, "/contents/images_dark/") == 0 ? "_dark_" : "_") + name;
    with_min(benchmark::RegisterBenchmark(("BM_photo/" + name + "/stb").c_str(),
                                          [data](benchmark::State &st) { time_stb(st, *data); }));
    with_min(benchmark::RegisterBenchmark(
        ("BM_photo/" + name + "/ours").c_str(),
        [data](benchmark::State &st) { time_ours(st, *data, cpu_best()); }));
#ifdef RIMORA_BENCH_TURBOJPEG
    with_min(benchmark::RegisterBenchmark(("BM_photo/" + name + "/turbo").c_str(),
                                          [data](benchmark::State &st) { time_turbo(st, *data); }));
#endif
    with_min(benchmark::RegisterBenchmark(
        ("BM_photo/" + name + "/djpeg").c_str(), [path](benchmark::State &st) {
          time_process(st, {"djpeg", "-outfile", "/dev/null", path}, "no djpeg");
        }));
  }
}

}  // namespace

// Registered in this order: the in-process decoders, then whole processes.
void register_made_files() {
  with_min(benchmark::RegisterBenchmark("BM_stb", BM_stb))->DenseRange(0, 3);
  with_min(benchmark::RegisterBenchmark("BM_ours", BM_ours))
      ->ArgsProduct({{0, 1, 2, 3}, {CPU_SCALAR, CPU_SSE2, CPU_AVX2}});
#ifdef RIMORA_BENCH_TURBOJPEG
  with_min(benchmark::RegisterBenchmark("BM_turbo", BM_turbo))->DenseRange(0, 3);
#endif
  with_min(benchmark::RegisterBenchmark("BM_small", BM_small))
      ->ArgsProduct({{1, 8, 64, 256}, {0, 1, 2}})
      ->Unit(benchmark::kMicrosecond);
  register_lying_header();
  with_min(benchmark::RegisterBenchmark("BM_process", BM_process))
      ->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2}});
}

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "once") == 0) return once(argv[2], argv[3]);
  self = argv[0];
  mallopt(M_MMAP_MAX, 0);  // every block from the heap ...
  mallopt(M_TRIM_THRESHOLD, INT_MAX);  // ... and kept there when freed
  benchmark::Initialize(&argc, argv);
  register_made_files();
  register_photos();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (made) {  // the files the benchmarks wrote, and their folder
    for (const char *name : {"/photo420.jpg", "/photo444.jpg", "/photo420p.jpg", "/photo444p.jpg"})
      std::remove((dir() + name).c_str());
    rmdir(dir().c_str());
  }
  return 0;
}
