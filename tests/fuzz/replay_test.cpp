// Every fuzz body over its seed corpus and over every crash case kept from fuzzing
// (tests/fuzz/regressions/<target>/<what it caught>). Runs in every build, sanitizers included.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "fuzz/fuzz_targets.h"

namespace torv::fuzz {
namespace {

namespace fs = std::filesystem;

struct Target {
  const char* name;
  int (*body)(const std::uint8_t*, std::size_t);
};

constexpr Target kTargets[] = {
    {"report_descriptor", ReportDescriptor},
    {"command_answers", CommandAnswers},
    {"slot_reader", SlotReader},
    {"hex_text", HexText},
    {"update_record", UpdateRecordLine},
    {"ports_text", PortsText},
    {"package_reader", PackageReader},
};

std::vector<fs::path> FilesIn(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class Replay : public ::testing::TestWithParam<Target> {};

TEST_P(Replay, SeedsAndKeptCrashCases) {
  const fs::path root(TORV_FUZZ_DIR);
  const std::vector<fs::path> seeds = FilesIn(root / "corpus" / GetParam().name);
  EXPECT_FALSE(seeds.empty()) << "no seed corpus for " << GetParam().name;
  std::vector<fs::path> inputs = seeds;
  for (const fs::path& kept : FilesIn(root / "regressions" / GetParam().name)) inputs.push_back(kept);
  for (const fs::path& path : inputs) {
    SCOPED_TRACE(path.string());
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // An exact-size copy, as libFuzzer hands it over, so a sanitizer sees a read past its end.
    const std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), input.get());
    EXPECT_EQ(GetParam().body(input.get(), bytes.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Replay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace torv::fuzz
