// Runs the station's result outputs alone on a record log, for tests that kill it -9 in the middle
// of its work: outputs_probe LOG [--on-result PROGRAM]... [--post-results URL --post-secret-file FILE
// [--post-ca-file FILE]]. Says "started" on its output, then works until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "station/outputs/result_outputs.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  torv::ResultOutputsOptions options;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--on-result") {
      options.onResult.push_back(argv[i + 1]);
    } else if (name == "--post-results") {
      options.postResults = argv[i + 1];
    } else if (name == "--post-secret-file") {
      options.postSecretFile = argv[i + 1];
    } else if (name == "--post-ca-file") {
      options.postCaFile = argv[i + 1];
    } else {
      return 2;
    }
  }
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);  // before the threads, so that they inherit it
  torv::ResultOutputs outputs(options);
  std::string error;
  if (!outputs.Start(argv[1], error)) {
    std::fprintf(stderr, "outputs_probe: %s\n", error.c_str());
    return 1;
  }
  std::printf("started\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stops, &signal);
  outputs.Stop();
  return 0;
}
