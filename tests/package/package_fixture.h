// What the package tests share: a scratch directory, programs run with their output captured,
// keys and signatures made by the real minisign, and the sample image with another customer's
// identifier written into its firmware tag.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "image/image_tags.h"

namespace torv::test {

namespace fs = std::filesystem;

inline std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string ReadText(const fs::path& path) {
  const std::vector<std::uint8_t> bytes = ReadBytes(path);
  return {bytes.begin(), bytes.end()};
}

inline void WriteBytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void WriteText(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A fresh directory under the test temp directory, removed with its contents at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "torv-package-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    m_path = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& Path() const { return m_path; }
  fs::path operator/(std::string_view name) const { return m_path / name; }

 private:
  fs::path m_path;
};

struct RunResult {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with its standard output and error captured through files.
inline RunResult Run(const std::vector<std::string>& argv, const fs::path& scratch) {
  RunResult result;
  const fs::path outPath = scratch / ".run-out";
  const fs::path errPath = scratch / ".run-err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot run " << argv[0] << ": " << std::strerror(spawned);
    return result;
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  result.out = ReadText(outPath);
  result.err = ReadText(errPath);
  return result;
}

// The minisign the build found; a test that needs it fails with the reason when there is none.
inline std::string Minisign() {
  const std::string path = TORV_MINISIGN;
  if (path.empty() || path.ends_with("NOTFOUND")) {
    ADD_FAILURE() << "minisign was not found when the build was configured: run scripts/install-deps.sh "
                     "(Debian's minisign) and configure again";
    return {};
  }
  return path;
}

// `minisign -G` without a password: NAME.pub and NAME.key in dir.
inline bool MakeKeyPair(const fs::path& dir, std::string_view name) {
  const std::string minisign = Minisign();
  if (minisign.empty()) return false;
  const RunResult run = Run({minisign, "-G", "-W", "-p", (dir / (std::string(name) + ".pub")).string(), "-s",
                             (dir / (std::string(name) + ".key")).string()},
                            dir);
  EXPECT_EQ(run.status, 0) << run.err;
  return run.status == 0;
}

enum class SignForm { kPrehashed, kLegacy };

// `minisign -S` of file with dir/NAME.key: file.minisig beside it.
inline bool Sign(const fs::path& file, const fs::path& secretKey, SignForm form = SignForm::kPrehashed,
                 const std::string& trustedComment = "") {
  const std::string minisign = Minisign();
  if (minisign.empty()) return false;
  std::vector<std::string> argv = {minisign, "-S", "-s", secretKey.string(), "-m", file.string()};
  if (form == SignForm::kLegacy) argv.push_back("-l");
  if (!trustedComment.empty()) {
    argv.push_back("-t");
    argv.push_back(trustedComment);
  }
  const RunResult run = Run(argv, file.parent_path());
  EXPECT_EQ(run.status, 0) << run.err;
  return run.status == 0;
}

inline std::vector<std::uint8_t> SampleImage() {
  std::vector<std::uint8_t> image = ReadBytes(TORV_SAMPLE_IMAGE_PATH);
  EXPECT_EQ(image.size(), EMBEDDED_IMAGE_SIZE) << TORV_SAMPLE_IMAGE_PATH;
  return image;
}

// The image with customerId written where the updater reads it (after the first firmware tag).
inline std::vector<std::uint8_t> WithCustomer(std::vector<std::uint8_t> image, std::uint16_t customerId) {
  const auto tag =
      std::search(image.begin(), image.begin() + IMAGE_SIZE, FW_INFO_TAG.begin(), FW_INFO_TAG.end());
  EXPECT_NE(tag, image.begin() + IMAGE_SIZE) << "the sample image has no firmware tag";
  const auto at = static_cast<std::size_t>(tag - image.begin()) + CUSTOMER_ID_OFFSET;
  image[at] = static_cast<std::uint8_t>(customerId & 0xFFU);
  image[at + 1] = static_cast<std::uint8_t>(customerId >> 8U);
  return image;
}

}  // namespace torv::test
