// One update at the station from a signed package against the same update from the built-in image,
// on real time: the package is read and checked when the station starts and chosen per unit before
// anything is erased; the update itself must cost no more (goal: at most 1.005 times the wall time).
// The two are run in turns, so that a slow spell of the machine falls on both.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/emulated_bus.h"
#include "bench/run_quietly.h"
#include "image/embedded_image.h"
#include "package/manifest.h"
#include "package/package.h"
#include "package/package_tar.h"
#include "station/station.h"
#include "torv/identifiers.h"

namespace {

namespace fs = std::filesystem;

using torv::bench::RunQuietly;

// A packages directory holding the built-in image and identity, signed by a key made by minisign.
struct Shelf {
  fs::path dir;
  bool ready = false;
  Shelf() {
    std::string pattern = (fs::temp_directory_path() / "torv-station-package-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir = pattern;
    fs::create_directory(dir / "packages");
    fs::create_directory(dir / "keys");
    const auto embedded = torv::EmbeddedImage();
    const std::vector<std::uint8_t> image(embedded.begin(), embedded.end());
    torv::package::Manifest manifest;
    manifest.name = "built-in-as-package";
    manifest.version = "1";
    manifest.imageSize = image.size();
    manifest.imageSha256 = torv::package::Sha256(image);
    manifest.product = {{torv::PRODUCT_VID, torv::PRODUCT_PID},
                        {torv::CHIP_VID, torv::LOADER_PID},
                        {torv::CHIP_VID, torv::UPDATE_PID_A},
                        {torv::CHIP_VID, torv::UPDATE_PID_B},
                        torv::EXPECTED_CHIP_ID,
                        torv::EXPECTED_CHIP_REV,
                        torv::package::ImageCustomerId(image).value_or(0),
                        torv::package::MemoryKind::kMtp};
    const std::vector<std::uint8_t> file =
        torv::package::WritePackageTar(torv::package::ManifestJson(manifest), image);
    const fs::path package = dir / "packages" / "p.torv.tar";
    std::ofstream(package, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    const std::string minisign = TORV_MINISIGN;
    ready = RunQuietly({minisign, "-G", "-W", "-p", (dir / "keys" / "k.pub").string(), "-s",
                        (dir / "k.key").string()}) &&
            RunQuietly({minisign, "-S", "-s", (dir / "k.key").string(), "-m", package.string()});
  }
  ~Shelf() {
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }
};

// One device's update from normal firmware to its result, in milliseconds of wall time; 0 on failure.
double OneUpdate(const Shelf* shelf, const std::string& recordPath, std::string& error) {
  torv::bench::EmulatedBus bus(1);
  torv::StationOptions options;
  options.recordPath = recordPath;
  options.customerIdText = "00";
  if (shelf != nullptr) {
    options.packagesDir = (shelf->dir / "packages").string();
    options.keysDir = (shelf->dir / "keys").string();
  }
  torv::Station station(options, bus.Wiring());
  if (!bus.StartStation(station, error)) return 0;
  const auto start = std::chrono::steady_clock::now();
  station.StartAllPresent();
  bus.WaitForResults(1);
  const double wallMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const torv::SlotView view = station.Views().front();
  bus.Unroute();
  if (view.state != torv::SlotState::kOk) {
    error = "an update failed";
    return 0;
  }
  if (shelf != nullptr && view.package != "built-in-as-package 1") {
    error = "the update did not use the package";
    return 0;
  }
  return wallMs;
}

void BM_UpdateFromPackageOverBuiltIn(benchmark::State& state) {
  static Shelf shelf;
  if (!shelf.ready) {
    state.SkipWithError("minisign did not make the key and signature (scripts/install-deps.sh)");
    return;
  }
  const std::string records = (shelf.dir / "updates.jsonl").string();
  std::vector<double> ratios;
  double builtInMs = 0;
  double packageMs = 0;
  for (auto _ : state) {
    std::string error;
    const double builtIn = OneUpdate(nullptr, records, error);
    const double fromPackage = builtIn > 0 ? OneUpdate(&shelf, records, error) : 0;
    if (fromPackage <= 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    builtInMs += builtIn;
    packageMs += fromPackage;
    ratios.push_back(fromPackage / builtIn);
    state.SetIterationTime((builtIn + fromPackage) / 1000.0);
  }
  std::sort(ratios.begin(), ratios.end());
  const double n = static_cast<double>(ratios.size());
  state.counters["builtInMs"] = builtInMs / n;
  state.counters["packageMs"] = packageMs / n;
  state.counters["ratio"] = packageMs / builtInMs;
  state.counters["ratioMedian"] = ratios[ratios.size() / 2];
  state.counters["load1"] = [] {
    double load = 0;
    return getloadavg(&load, 1) == 1 ? load : -1;
  }();
}

}  // namespace

BENCHMARK(BM_UpdateFromPackageOverBuiltIn)->Iterations(5)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
