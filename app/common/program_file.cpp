/*
 * Cuts a program file's path down to its bare name, given as text or read from the kernel's link.
 */
#include "app/common/program_file.h"

#include <unistd.h>

#include <climits>

namespace torv {

std::string ProgramNameOfPath(std::string_view path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted) {
    path.remove_suffix(kDeleted.size());
  }
  // Directories go first, so that a dot in one of them is not taken for an extension.
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  // A leading dot starts a hidden file's name, not an extension.
  if (const auto dot = path.rfind('.'); dot != std::string_view::npos && dot > 0) path = path.substr(0, dot);
  return std::string(path);
}

std::string RunningProgramName() {
  char path[PATH_MAX] = {};
  // readlink adds no terminating zero; the returned length alone marks the end.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  return ProgramNameOfPath(std::string_view(path, static_cast<std::size_t>(length)));
}

}  // namespace torv
