// What the usb tier's station tests share: torv-station as it is built (/usr/bin/torv-station in
// the guest) in a child process of the test, its standard output and error in files under /tmp
// (read back while it runs), its record log read back as JSON, and the checks of an updated device.
#pragma once
#include <sys/types.h>

#include <QJsonObject>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kernel/guest_support.h"
#include "kernel/usb_support.h"

namespace torv::kernel {

std::string ReadWhole(const std::string& path);

// The guest's processor time so far, in clock ticks: busy (user, nice, system, irq, softirq) and all.
struct CpuTicks {
  double busy = 0;
  double all = 0;
};
CpuTicks ReadCpuTicks();
// How busy the guest's processors were between two readings, in percent.
double BusyPercent(const CpuTicks& before, const CpuTicks& after);

class StationChild {
 public:
  // Starts torv-station with `arguments` (those after the program's name), standard input from
  // /dev/null, standard output and error to /tmp/NAME.out and /tmp/NAME.err. `environment` entries
  // ("NAME=VALUE") are added to this process's environment, replacing a variable of that name.
  StationChild(const std::string& name, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment = {});
  // Kills the program if it still runs: a failed test leaves nothing behind for the next.
  ~StationChild();
  StationChild(const StationChild&) = delete;
  StationChild& operator=(const StationChild&) = delete;

  // Empty when it started; the reason otherwise.
  const std::string& StartError() const { return m_startError; }
  std::string Out() const { return ReadWhole(m_outPath); }
  std::string Err() const { return ReadWhole(m_errPath); }
  // Waits up to `limitMs` until standard output holds `text`. False when it did not, or the program
  // ended without writing it.
  bool WaitForOutput(const std::string& text, double limitMs);
  // True once the program has ended (and has been reaped).
  bool Ended();
  // Waits up to `limitMs` for the program to end; kills it when it has not. True when it ended by
  // itself.
  bool Wait(double limitMs);
  // Sends `signal` while the program runs (never to a reaped, perhaps reused, process id).
  void Signal(int signal);
  // The exit status; -1 while it runs, when a signal ended it, or when it never started.
  int ExitStatus() const { return m_exitStatus; }
  // From its start to its end, or to now while it runs.
  double WallS() const;
  // The exit status with standard output and error, for failure messages.
  std::string Describe() const;

 private:
  std::string m_outPath;
  std::string m_errPath;
  pid_t m_pid = -1;
  bool m_ended = false;
  int m_exitStatus = -1;
  SteadyClock::time_point m_start = SteadyClock::now();
  SteadyClock::time_point m_end;
  std::string m_startError;
};

// The records of one record log, by the serial number they carry.
struct StationRecords {
  std::size_t count = 0;
  std::size_t unreadableLines = 0;
  std::map<std::string, QJsonObject> bySerial;
};
StationRecords ReadStationRecords(const std::string& path);

std::vector<std::string> Texts(const QJsonObject& record);
// The image an update writes, as the engine prepares it: the built-in one, or `source` (a package's
// EMBEDDED_IMAGE_SIZE bytes).
std::vector<std::uint8_t> PreparedImage();
std::vector<std::uint8_t> PreparedImage(const std::vector<std::uint8_t>& source);
// The first IMAGE_SIZE bytes of the device's MTP memory.
std::vector<std::uint8_t> MtpOf(GadgetDevice& gadget);
// Checks the record of an update from normal firmware that ended "Update OK!", and that the device's
// memory holds the image.
void ExpectUpdated(const QJsonObject& record, GadgetDevice& gadget, const std::vector<std::uint8_t>& image);

}  // namespace torv::kernel
