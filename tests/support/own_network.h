// Runs a child program in a network namespace of its own, so that the abstract socket names its
// single-instance guard takes are its own: window tests that run side by side (or beside a station
// a developer has open) never meet each other's guard. Without namespaces the program runs as is.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace torv::test {

// The words to put in front of a program's command line; empty when this system gives us no
// network namespace (then the program shares the machine's names).
inline const std::vector<std::string>& OwnNetworkPrefix() {
  static const std::vector<std::string> prefix = [] {
    std::vector<std::string> words{"/usr/bin/unshare"};
    if (geteuid() != 0) {
      words.insert(words.end(), {"--user", "--map-current-user"});
    }
    words.insert(words.end(), {"--net", "--"});
    std::string probe;
    for (const std::string& word : words) probe += word + " ";
    probe += "true >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) words.clear();
    return words;
  }();
  return prefix;
}

// `argv` with the prefix in front; argv[0] must be a path (unshare execs it as given).
inline std::vector<std::string> InOwnNetwork(std::vector<std::string> argv) {
  std::vector<std::string> words = OwnNetworkPrefix();
  words.insert(words.end(), argv.begin(), argv.end());
  return words;
}

}  // namespace torv::test
