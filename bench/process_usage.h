// What a benchmark reports beside its times: the CPU of the whole process (every thread, user and
// system), and how loaded the machine was, since the wall figures mean little on a busy one.
#pragma once
#include <sys/resource.h>

#include <cstdlib>

namespace torv::bench {

inline double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The one-minute load average, or -1 when the system does not say.
inline double LoadAverage() {
  double load[1] = {-1};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace torv::bench
