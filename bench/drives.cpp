// One scan of the removable drives with a stick of 10,000 files (9,000 PDFs, 500 LXB
// books with their swfbook.xml, 500 other files in 100 folders), beside find(1)
// listing the same .pdf and .lxb files of the same tree.
#include "library/Drives.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bookfile/lxb/LxbWriter.h"

namespace {

namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

struct Stick {
  Stick() {
    root = fs::temp_directory_path() / ("lexora-bench-drives-" + std::to_string(::getpid()));
    const fs::path sys = root / "sys/block/sdb";
    Write(sys / "removable", "1\n");
    Write(sys / "dev", "8:16\n");
    Write(sys / "device/vendor", "Bench   \n");
    Write(sys / "device/model", "Stick\n");
    Write(sys / "sdb1/dev", "8:17\n");
    Write(sys / "sdb1/partition", "1\n");
    mount = root / "media/STICK";
    Write(root / "mountinfo", "40 22 8:17 / " + mount.string() + " rw - vfat /dev/sdb1 rw\n");
    lxb::PagedBookSpec spec;
    spec.title = "书";
    spec.pages.push_back(lxb::PageFromText("页"));
    const std::string book = lxb::BuildPagedBook(spec);
    lxb::BookInfo info;
    info.bookname = "书名";
    info.author = "作者";
    info.publish = "出版社";
    const std::string infoXml = lxb::BuildBookInfoXml(info);
    int files = 0;
    for (int folder = 0; folder < 100; ++folder) {
      const fs::path dir = mount / ("folder" + std::to_string(folder)) / "inner";
      for (int i = 0; i < 90; ++i) Write(dir / ("book" + std::to_string(i) + ".pdf"), "%PDF-1.4\n"), ++files;
      for (int i = 0; i < 5; ++i) {
        const fs::path lxbDir = dir / ("lxb" + std::to_string(i));
        Write(lxbDir / (std::to_string(1000 + i) + ".lxb"), book);
        Write(lxbDir / "swfbook.xml", infoXml);
        ++files;
      }
      for (int i = 0; i < 5; ++i) Write(dir / ("notes" + std::to_string(i) + ".txt"), "x"), ++files;
    }
    roots = {(root / "sys").string(), (root / "mountinfo").string()};
  }
  ~Stick() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root, mount;
  platform::DriveRoots roots;
};

Stick& TheStick() {
  static Stick stick;
  return stick;
}

void BM_ScanDrives10000Files(benchmark::State& state) {
  auto& stick = TheStick();
  size_t bytes = 0;
  for (auto _ : state) {
    const library::DriveScan scan = library::ScanDrives(stick.roots);
    bytes = scan.list.size();
    benchmark::DoNotOptimize(scan.list.data());
  }
  state.counters["list_KiB"] = static_cast<double>(bytes) / 1024.0;
}

void BM_FindSameTree(benchmark::State& state) {
  auto& stick = TheStick();
  const std::string command =
      "find '" + stick.mount.string() + "' -type f \\( -name '*.pdf' -o -name '*.lxb' \\) > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) std::abort();
  }
}

BENCHMARK(BM_ScanDrives10000Files)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindSameTree)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
