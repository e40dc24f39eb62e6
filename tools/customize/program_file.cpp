/*
 * Loads a regular file whole into memory together with its permissions and identity, and stores a
 * byte buffer under a path by filling a temporary file and renaming it. The device and inode
 * recorded at load time let a later output path be compared with the file that was read.
 * Descriptors are held by a small owner that closes them on early returns. Failures of reading and
 * writing become a message that names the path and, for system calls, the system's reason.
 */
#include "tools/customize/program_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace torv::customize {
namespace {

constexpr mode_t PERMISSION_BITS = 0777;  // set-id and sticky bits are not carried over

// Takes the error number as an argument, so that building the text cannot disturb it.
std::string Describe(const std::string& what, const std::string& path, int err) {
  return what + " '" + path + "': " + std::strerror(err);
}

// Owns one descriptor; a negative value means there is nothing to close, which covers both a
// failed open and an earlier Close. Copying is barred because two owners would close the same
// number twice.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return m_fd; }
  // Closes now, reporting the result (a delayed write error can show up here).
  int Close() {
    const int result = ::close(m_fd);
    // Cleared even when close failed: Linux has released the number by then, and closing it again
    // could hit a file opened since.
    m_fd = -1;
    return result;
  }

 private:
  int m_fd;
};

}  // namespace

bool ReadProgramFile(const std::string& path, ProgramFile& program, std::string& error) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.Get() < 0) {
    error = Describe("cannot open", path, errno);
    return false;
  }
  struct stat info {};
  // Examines the open descriptor, not the path, so type, size and identity belong to the file
  // being read even if the path is replaced meanwhile.
  if (::fstat(fd.Get(), &info) != 0) {
    error = Describe("cannot examine", path, errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    error = "'" + path + "' is not a regular file";
    return false;
  }
  // The sign is tested before the cast, which would turn a negative size into a huge one. A file
  // of exactly 256 MiB still passes.
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > MAX_PROGRAM_SIZE) {
    error = "'" + path + "' is larger than " + std::to_string(MAX_PROGRAM_SIZE >> 20U) +
            " MiB; that is not a program of ours";
    return false;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  std::vector<std::uint8_t> bytes(size);
  std::size_t done = 0;
  // One read may deliver less than asked, so the loop goes on from done. An empty file skips the
  // loop and succeeds here; CheckElfProgram refuses it later.
  while (done < size) {
    const ssize_t got = ::read(fd.Get(), bytes.data() + done, size - done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      error = Describe("cannot read", path, errno);
      return false;
    }
    if (got == 0) {
      error = "'" + path + "' became shorter while it was read";
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  // Filled only after the last read, so a failure leaves the caller's program as it was.
  program.bytes = std::move(bytes);
  program.mode = info.st_mode & PERMISSION_BITS;
  program.device = info.st_dev;
  program.inode = info.st_ino;
  return true;
}

bool IsSameFile(const std::string& path, const ProgramFile& program) {
  struct stat info {};
  // stat follows links. When it fails, as for an output that does not exist yet, the answer is
  // false.
  return ::stat(path.c_str(), &info) == 0 && info.st_dev == program.device && info.st_ino == program.inode;
}

bool WriteFileReplacing(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode,
                        std::string& error) {
  // 'out/new' splits into 'out/' and 'new', while a bare 'new' gets the directory '.'.
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) {
    error = "output '" + path + "' names a directory, not a file";
    return false;
  }
  // Same directory as the output, so the rename below cannot cross file systems.
  std::string temporary = directory + (slash == std::string::npos ? "/" : "") + "." + name + ".XXXXXX";
  // mkostemp overwrites the X characters in place, so it needs a writable, zero-terminated buffer;
  // the final name is copied back below for unlink and rename.
  std::vector<char> buffer(temporary.begin(), temporary.end());
  buffer.push_back('\0');
  Fd fd(::mkostemp(buffer.data(), O_CLOEXEC));
  if (fd.Get() < 0) {
    error = Describe("cannot create a file in the directory of", path, errno);
    return false;
  }
  temporary = buffer.data();

  const auto fail = [&](const std::string& what, int err) {
    error = Describe(what, path, err);
    ::unlink(temporary.c_str());
    return false;
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd.Get(), bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    // A write of zero bytes counts as an I/O error, otherwise the loop could spin without
    // progress.
    if (put <= 0) {
      return fail("cannot write", put < 0 ? errno : EIO);
    }
    done += static_cast<std::size_t>(put);
  }
  // mkostemp creates the file for its owner only, so an executable needs its mode put back; fchmod
  // is not narrowed by the umask.
  if (::fchmod(fd.Get(), mode & PERMISSION_BITS) != 0) {
    return fail("cannot set the permissions of", errno);
  }
  // Flushed before the rename, so the output name is not moved onto data that has yet to reach the
  // disk.
  if (::fsync(fd.Get()) != 0) {
    return fail("cannot flush", errno);
  }
  if (fd.Close() != 0) {
    return fail("cannot write", errno);
  }
  // Replaces the directory entry in one step; if path is a symbolic link, the link itself is
  // replaced and its target stays unchanged.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return fail("cannot replace", errno);
  }
  return true;
}

}  // namespace torv::customize
