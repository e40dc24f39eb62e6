/*
 * Starts the station program as a child process and gathers what a test needs to judge its run:
 * output files, exit status, wall time, processor load, log records and the emulated device's
 * memory. A StationChild spawns in its constructor, and its waits then poll both the child's state
 * and its output file. Ended() is the one place that collects an exit status, and the members it
 * sets decide whether the process id may still be waited on or signalled. The functions after the
 * class are independent of it: they parse a finished log and compare a record and a device with a
 * prepared image.
 */
#include "kernel/usb_station_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "image/embedded_image.h"
#include "image/image_tags.h"
#include "station/records/sha256.h"
#include "update/messages.h"

extern char** environ;

namespace torv::kernel {
namespace {

constexpr char kStationProgram[] = "/usr/bin/torv-station";
constexpr std::chrono::milliseconds kPollInterval(20);

// This process's environment with `changes` ("NAME=VALUE") put in place of variables of that name.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> result;
  // An entry without "=" counts as a name as a whole, since substr then takes all of it.
  const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    bool replaced = false;
    for (const std::string& change : changes) replaced = replaced || nameOf(change) == nameOf(text);
    if (!replaced) result.push_back(text);
  }
  result.insert(result.end(), changes.begin(), changes.end());
  return result;
}

// The pointers lead into the strings of `texts` itself, so that vector must outlive the result and
// stay unchanged. The null at the end is how posix_spawn finds the end of argv and envp.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first line of /proc/stat sums all processors. Waiting for I/O counts as idle time here, so
// it is in the total but not in busy.
CpuTicks ReadCpuTicks() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
  const double busy = user + nice + system + irq + softirq;
  return {busy, busy + idle + iowait};
}

// From {100, 400} to {150, 600}, 50 of 200 ticks were busy: 25 percent. Readings with no tick
// between them give 0 instead of a division by zero.
double BusyPercent(const CpuTicks& before, const CpuTicks& after) {
  if (after.all <= before.all) return 0;
  return 100.0 * (after.busy - before.busy) / (after.all - before.all);
}

StationChild::StationChild(const std::string& name, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment)
    : m_outPath("/tmp/" + name + ".out"), m_errPath("/tmp/" + name + ".err") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<std::string> argvTexts{"torv-station"};
  argvTexts.insert(argvTexts.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envTexts = EnvironmentWith(environment);
  std::vector<char*> argv = Pointers(argvTexts);
  std::vector<char*> envp = Pointers(envTexts);
  m_start = SteadyClock::now();
  const int spawned = posix_spawn(&m_pid, kStationProgram, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself. Marking the child as ended keeps every later wait
  // and signal away from process id -1, which kill() takes as every process it may reach.
  if (spawned != 0) {
    m_pid = -1;
    m_ended = true;
    m_end = m_start;
    m_startError = std::string("cannot start ") + kStationProgram + ": " + std::strerror(spawned);
  }
}

StationChild::~StationChild() {
  if (!Ended()) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
}

bool StationChild::WaitForOutput(const std::string& text, double limitMs) {
  const auto start = SteadyClock::now();
  for (;;) {
    // Looked at once more after the end: the last lines may have come just before it.
    const bool ended = Ended();
    if (Out().find(text) != std::string::npos) return true;
    if (ended || MsSince(start) > limitMs) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

// A child can be reaped only once, so the result is kept in m_ended. A waitpid error also counts
// as the end, or the waits would poll for nothing until their limit. The end time is when the end
// was noticed, up to a poll interval late if a wait loop is running.
bool StationChild::Ended() {
  if (m_ended) return true;
  int status = 0;
  const pid_t ended = ::waitpid(m_pid, &status, WNOHANG);
  if (ended == 0) return false;
  m_ended = true;
  m_end = SteadyClock::now();
  if (ended == m_pid && WIFEXITED(status)) m_exitStatus = WEXITSTATUS(status);
  return true;
}

bool StationChild::Wait(double limitMs) {
  const auto start = SteadyClock::now();
  // The end is checked before the limit, so a program that is already over gives true even with a
  // limit of 0.
  while (!Ended()) {
    if (MsSince(start) > limitMs) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
      m_ended = true;
      m_end = SteadyClock::now();
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

void StationChild::Signal(int signal) {
  if (!Ended()) ::kill(m_pid, signal);
}

// Does not look for the end itself: until Ended() or Wait() has noticed it, the time runs on.
double StationChild::WallS() const {
  const auto end = m_ended ? m_end : SteadyClock::now();
  return std::chrono::duration<double>(end - m_start).count();
}

std::string StationChild::Describe() const {
  return (m_startError.empty() ? "exit " + std::to_string(m_exitStatus) : m_startError) + "\n--- stdout\n" +
         Out() + "--- stderr\n" + Err();
}

// Expects one JSON object per line; a blank or cut-off line counts as unreadable. Two records with
// the same serial number both count, but the later one replaces the earlier in the map, so `count`
// can exceed its size. A missing log gives no records.
StationRecords ReadStationRecords(const std::string& path) {
  StationRecords records;
  std::istringstream lines(ReadWhole(path));
  for (std::string line; std::getline(lines, line);) {
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line));
    if (!document.isObject()) {
      ++records.unreadableLines;
      continue;
    }
    ++records.count;
    records.bySerial[document.object()["serial"].toString().toStdString()] = document.object();
  }
  return records;
}

std::vector<std::string> Texts(const QJsonObject& record) {
  std::vector<std::string> texts;
  for (const auto& value : record["texts"].toArray()) texts.push_back(value.toString().toStdString());
  return texts;
}

std::vector<std::uint8_t> PreparedImage() {
  WorkingImage image{};
  PrepareImage(image);
  return {image.begin(), image.begin() + static_cast<long>(IMAGE_SIZE)};
}

// `source` must hold at least EMBEDDED_IMAGE_SIZE bytes: the span is made from its pointer without
// looking at its size.
std::vector<std::uint8_t> PreparedImage(const std::vector<std::uint8_t>& source) {
  WorkingImage image{};
  PrepareImage(image, std::span<const std::uint8_t, EMBEDDED_IMAGE_SIZE>(source.data(), EMBEDDED_IMAGE_SIZE));
  return {image.begin(), image.begin() + static_cast<long>(IMAGE_SIZE)};
}

std::vector<std::uint8_t> MtpOf(GadgetDevice& gadget) {
  // The bytes are copied inside the callback, so the result does not refer to the device's memory
  // afterwards.
  return gadget.front.WithDevice([](sim::EmulatedDevice& d) {
    const auto& cells = d.Mtp().Bytes();
    return std::vector<std::uint8_t>(cells.begin(), cells.begin() + static_cast<long>(IMAGE_SIZE));
  });
}

void ExpectUpdated(const QJsonObject& record, GadgetDevice& gadget, const std::vector<std::uint8_t>& image) {
  EXPECT_TRUE(record["ok"].toBool());
  EXPECT_FALSE(record["interrupted"].toBool());
  EXPECT_EQ(Texts(record), std::vector<std::string>{std::string(msg::UPDATE_OK)});
  EXPECT_EQ(record["memory"].toString(), "MTP");
  EXPECT_EQ(record["identity"].toString(), "normal firmware");
  EXPECT_EQ(record["imageSha256"].toString().toStdString(), Sha256Hex(image.data(), image.size()));
  // Compared inside EXPECT_TRUE so that a mismatch prints this message and not the bytes of both
  // images.
  EXPECT_TRUE(MtpOf(gadget) == image) << "the device's memory holds the image";
}

}  // namespace torv::kernel
