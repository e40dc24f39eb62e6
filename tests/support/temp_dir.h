#pragma once
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace torv::test {

// A directory of the test's own under $TMPDIR (else /tmp), removed with what it holds.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    m_path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/torv-station-XXXXXX";
    if (mkdtemp(m_path.data()) == nullptr) m_path.clear();
  }
  ~TempDir() {
    std::error_code ignored;  // nothing to do about a directory that will not go
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

}  // namespace torv::test
