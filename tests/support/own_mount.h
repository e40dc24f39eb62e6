// A file system of a test's own (a small tmpfs that fills up), mounted in a child process with a
// mount namespace of its own (and a user namespace when not root), so that nothing outside sees it.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace torv::test {

// What went wrong in a child process, one line each.
struct Findings {
  std::string text;
  void Expect(bool holds, const std::string& what) {
    if (!holds) text += what + "\n";
  }
};

// Runs `body` in a child process with a mount namespace of its own, in which a fresh file system
// of `type` with `options` is mounted on `dir`. Returns the body's findings; `skip` says why the
// case could not run (the system allows no such namespace).
inline std::string RunOnOwnMount(const std::string& dir, const char* type, const char* options,
                                 const std::function<void(Findings&)>& body, std::string& skip) {
  int channel[2];
  if (pipe(channel) < 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t child = fork();
  if (child < 0) return std::string("fork: ") + std::strerror(errno);
  if (child == 0) {
    close(channel[0]);
    const auto report = [&](const std::string& text) {
      std::size_t at = 0;
      while (at < text.size()) {
        const ssize_t n = write(channel[1], text.data() + at, text.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      _exit(0);
    };
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) < 0) {
      report(std::string("S") + "unshare: " + std::strerror(errno));
    }
    if (uid != 0) {
      // Ourselves as root of the new user namespace, so that the new file system can own files.
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    // Private first: a mount must not reach the parent's namespace through shared propagation.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
        mount(type, dir.c_str(), type, 0, options) < 0) {
      report(std::string("S") + "mount " + type + ": " + std::strerror(errno));
    }
    Findings findings;
    body(findings);
    report(findings.text.empty() ? std::string() : "F" + findings.text);
  }
  close(channel[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(channel[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the child ended abnormally (status " + std::to_string(status) + ")\n" + text;
  }
  if (!text.empty() && text[0] == 'S') {
    skip = text.substr(1);
    return {};
  }
  return text.empty() ? text : text.substr(1);
}

// Writes to a file of its own until the file system is full; true when it ended on ENOSPC.
inline bool FillUp(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  ssize_t n = 0;
  while ((n = write(fd, block.data(), block.size())) > 0) {
  }
  const bool full = n < 0 && errno == ENOSPC;
  close(fd);
  return full;
}

}  // namespace torv::test
