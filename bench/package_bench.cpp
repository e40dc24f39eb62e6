// What a package costs a station: checking one (the minisign signature, prehashed and legacy, the
// image's and the file's SHA-256, the archive and the manifest), in memory and from its files; and
// the choice of a package for a unit among few and many.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/run_quietly.h"
#include "package/manifest.h"
#include "package/package.h"
#include "package/package_choice.h"
#include "package/package_tar.h"

namespace {

namespace fs = std::filesystem;
using namespace torv::package;

using torv::bench::RunQuietly;

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One key pair and one package signed in both forms, made once.
struct Fixture {
  fs::path dir;
  KeyRing keys;
  std::vector<std::uint8_t> file;
  std::string prehashed;
  std::string legacy;
  // Stays false unless every step of the constructor worked; the benchmarks that use the fixture
  // test it first.
  bool ready = false;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "torv-package-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir = pattern;
    const std::vector<std::uint8_t> image = ReadBytes(TORV_SAMPLE_IMAGE_PATH);
    Manifest manifest;
    manifest.name = "acme-speaker";
    manifest.version = "1.2.0";
    // Size and hash come from the same bytes that go into the archive, so the manifest agrees with
    // its image.
    manifest.imageSize = image.size();
    manifest.imageSha256 = Sha256(image);
    manifest.product = {{0x1209, 0x0006},
                        {0x1209, 0x0003},
                        {0x1209, 0x0004},
                        {0x1209, 0x0005},
                        0x7A51,
                        2,
                        ImageCustomerId(image).value_or(0),
                        MemoryKind::kMtp};
    file = WritePackageTar(ManifestJson(manifest), image);
    const fs::path package = dir / "acme.torv.tar";
    std::ofstream(package, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    const std::string minisign = TORV_MINISIGN;
    const std::string pub = (dir / "k.pub").string();
    const std::string key = (dir / "k.key").string();
    // The key pair has to exist before anything is signed, and the first failing command stops the
    // chain. -W makes a key without a password, so nothing prompts. The legacy signature (-l) gets
    // its own file through -x, because the prehashed one takes minisign's default name, the
    // package's name plus .minisig.
    if (!RunQuietly({minisign, "-G", "-W", "-p", pub, "-s", key}) ||
        !RunQuietly({minisign, "-S", "-l", "-s", key, "-m", package.string(), "-x",
                     (dir / "legacy.minisig").string()}) ||
        !RunQuietly({minisign, "-S", "-s", key, "-m", package.string()})) {
      return;
    }
    const auto text = [](const fs::path& path) {
      const std::vector<std::uint8_t> bytes = ReadBytes(path);
      return std::string(bytes.begin(), bytes.end());
    };
    prehashed = text(package.string() + ".minisig");
    legacy = text(dir / "legacy.minisig");
    PublicKey publicKey;
    std::string error;
    // The key joins the ring even when loading failed, but then `ready` is false and the ring goes
    // unused.
    ready = LoadPublicKeyFile(pub, publicKey, error);
    keys.keys.push_back(publicKey);
  }
  ~Fixture() {
    std::error_code ignored;
    // An empty `dir` means no directory was made. The error_code overload keeps a failed removal
    // from throwing out of the destructor.
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }
};

// Built on the first call and kept until the program exits. Callers fetch it before their timed
// loop, so making keys and signatures is not measured.
Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// Both forms check the same archive with the same key ring, so a difference between their times
// comes from the signature alone.
void CheckInMemory(benchmark::State& state, bool legacy) {
  Fixture& f = Shared();
  if (!f.ready) {
    state.SkipWithError("minisign did not make the key and signatures (scripts/install-deps.sh)");
    return;
  }
  const std::string& signature = legacy ? f.legacy : f.prehashed;
  for (auto _ : state) {
    Package package;
    std::string reason;
    if (!CheckPackage(f.file, signature, f.keys, UnsignedPackages::kRefuse, package, reason)) {
      state.SkipWithError(reason.c_str());
      return;
    }
    benchmark::DoNotOptimize(package.fileSha256);
  }
  // Throughput is counted in bytes of the whole archive, not of the image inside it.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.file.size()));
}

void BM_CheckPackagePrehashed(benchmark::State& state) { CheckInMemory(state, false); }
void BM_CheckPackageLegacy(benchmark::State& state) { CheckInMemory(state, true); }

void BM_LoadPackageFromFiles(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ready) {
    state.SkipWithError("minisign did not make the key and signatures (scripts/install-deps.sh)");
    return;
  }
  const std::string path = (f.dir / "acme.torv.tar").string();
  for (auto _ : state) {
    Package package;
    std::string refusal;
    // Only the archive's path is passed; the prehashed signature lies beside it under minisign's
    // default name, while the legacy one has an unrelated name.
    if (!LoadPackage(path, f.keys, UnsignedPackages::kRefuse, package, refusal)) {
      state.SkipWithError(refusal.c_str());
      return;
    }
    benchmark::DoNotOptimize(package.image.data());
  }
}

// N packages: one per chip revision of two customers' products; the unit matches the last.
void BM_ChoosePackage(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  // Sized once up front, because `pointers` keeps addresses of its elements and a reallocation
  // would leave them dangling.
  std::vector<Manifest> manifests(count);
  std::vector<const Manifest*> pointers;
  for (std::size_t i = 0; i < count; ++i) {
    Manifest& m = manifests[i];
    m.name = "p" + std::to_string(i);
    m.version = "1";
    // The parity of i picks the product and customer, and i / 2 the chip revision, so each pair of
    // the two is unique. For i = 5 that is product 0x0016, revision 2 and customer 0x00C6. The
    // revision has 8 bits, so pairs would repeat beyond 512 packages.
    m.product = {{0x1209, static_cast<std::uint16_t>(0x0006 + (i % 2) * 0x10)},
                 {0x1209, 0x0003},
                 {0x1209, 0x0004},
                 {0x1209, 0x0005},
                 0x7A51,
                 static_cast<std::uint8_t>(i / 2),
                 static_cast<std::uint16_t>(0x00C5 + i % 2),
                 MemoryKind::kMtp};
    pointers.push_back(&m);
  }
  // Needs at least one manifest. With 3 packages the last is i = 2: product 0x0006, revision 1.
  const Manifest& last = manifests.back();
  const UnitFacts unit{last.product.normalFirmware, last.product.chipId, last.product.chipRevision};
  for (auto _ : state) {
    const Choice choice = ChoosePackage(pointers, unit);
    // Exactly one manifest has this unit's firmware ids and revision together, so any other
    // outcome ends the benchmark with an error.
    if (choice.outcome != ChoiceOutcome::kChosen) {
      state.SkipWithError("no choice");
      return;
    }
    benchmark::DoNotOptimize(choice.index);
  }
}

BENCHMARK(BM_CheckPackagePrehashed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckPackageLegacy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadPackageFromFiles)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChoosePackage)->Arg(3)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
