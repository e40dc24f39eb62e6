/*
 * Reads a whole file into memory only if it is regular and within the caller's limit, and makes
 * paths printable for messages. One descriptor serves the examination and the read, so the checks
 * concern the same file that is read, even if the path is renamed meanwhile. The contents go
 * through a local buffer, and the caller's bytes change only on success.
 */
#include "package/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "package/clean_text.h"

namespace torv::package {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

// Reads up to size bytes; returns how many arrived, or -1 with errno set.
ssize_t ReadFully(int fd, std::uint8_t* into, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, into + done, size - done);
    // A signal can interrupt read before any byte arrives; the same request is simply made again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

ReadResult ReadBoundedFile(const std::string& path, std::size_t maxSize, std::vector<std::uint8_t>& bytes,
                           std::string& error) {
  // O_NONBLOCK: a FIFO put where a file should be must not hang the reader.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.Get() < 0) {
    // Kept because building the message may change errno, which the return below still needs.
    const int err = errno;
    error = std::string("cannot open it: ") + std::strerror(err);
    return err == ENOENT ? ReadResult::kMissing : ReadResult::kRefused;
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) {
    error = std::string("cannot examine it: ") + std::strerror(errno);
    return ReadResult::kRefused;
  }
  if (!S_ISREG(info.st_mode)) {
    error = "it is not a regular file";
    return ReadResult::kRefused;
  }
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > maxSize) {
    error = "it is " + std::to_string(info.st_size) + " bytes; at most " + std::to_string(maxSize) +
            " are allowed";
    return ReadResult::kRefused;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  // One byte more than fstat said, to notice a file that grew since.
  std::vector<std::uint8_t> buffer(size + 1);
  const ssize_t got = ReadFully(fd.Get(), buffer.data(), buffer.size());
  if (got < 0) {
    error = std::string("cannot read it: ") + std::strerror(errno);
    return ReadResult::kRefused;
  }
  // For a 100-byte file the buffer holds 101: 101 bytes read means it grew, 90 that it shrank.
  if (static_cast<std::size_t>(got) != size) {
    error = "it changed size while it was read";
    return ReadResult::kRefused;
  }
  buffer.resize(size);
  bytes = std::move(buffer);
  return ReadResult::kRead;
}

std::string ShownPath(std::string_view path) {
  if (CleanTextFault(path).empty()) return std::string(path);
  std::string shown;
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    // Reached only for a path that is not clean, where even valid non-ASCII is escaped; the
    // backslash too, as \x5C, so that it cannot be taken for an escape.
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      shown += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(byte));
      shown += escaped;
    }
  }
  return shown;
}

}  // namespace torv::package
