// The Linux backend on the kernel's own HID stack: enumeration, report layout, time-outs, unplug,
// re-plug, and the round-trip figure. Runs in the guest, as root, with uhid loaded.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cinttypes>
#include <thread>

#include "kernel/guest_support.h"
#include "link/command_reports.h"
#include "link/device_link.h"
#include "platform/clock.h"
#include "platform/linux_hid_platform.h"
#include "sim/raw_host.h"
#include "torv/identifiers.h"
#include "update/update_engine.h"

namespace torv::kernel {
namespace {

std::string Hex8(std::uint16_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

sim::FaultRule SilentForever() {
  sim::FaultRule rule;
  rule.count = sim::kForever;
  rule.action = sim::DropAnswer();
  return rule;
}

TEST(Enumeration, FindsTheDeviceByIdsThroughTheHidParentAndPassesOverLongReports) {
  // The same IDs twice: first a device whose reports do not fit the link's 128-byte buffers, so it
  // enumerates first and must be passed over, then the real one.
  sim::DeviceOptions longReports;
  longReports.inputLength = 201;
  longReports.outputLength = 201;
  PluggedDevice tooLong(longReports);
  ASSERT_TRUE(tooLong.started);
  LinuxHidPlatform platform;
  ASSERT_FALSE(WaitForNode(platform, PRODUCT_VID, PRODUCT_PID).empty());
  PluggedDevice good;
  ASSERT_TRUE(good.started);
  const std::vector<std::string> paths = WaitForNodes(platform, PRODUCT_VID, PRODUCT_PID, 2);
  ASSERT_EQ(paths.size(), 2U);

  const std::vector<NodeInfo> nodes = ListNodes(platform);
  std::map<std::string, NodeInfo> byPath;
  for (const NodeInfo& node : nodes) byPath[node.path] = node;
  EXPECT_TRUE(byPath[paths[0]].lengthsKnown);
  EXPECT_EQ(byPath[paths[0]].lengths.input, 201);
  EXPECT_EQ(byPath[paths[0]].lengths.output, 201);
  EXPECT_TRUE(byPath[paths[1]].lengthsKnown);
  EXPECT_EQ(byPath[paths[1]].lengths.input, 65);
  EXPECT_EQ(byPath[paths[1]].lengths.output, 65);

  // No USB device above a uhid node: the IDs can only come from the HID parent (or the ioctl), and
  // the enumeration gives it no port and no serial.
  for (const std::string& path : paths) {
    const Ancestry ancestry = AncestryOf(path);
    ASSERT_TRUE(ancestry.found) << path;
    EXPECT_FALSE(ancestry.usbParent) << path;
    EXPECT_EQ(ancestry.hidId, "0003:" + Hex8(PRODUCT_VID) + ":" + Hex8(PRODUCT_PID)) << path;
    EXPECT_TRUE(byPath[path].port.empty()) << path << " port " << byPath[path].port;
  }
  HidEnumeration snapshot;
  ASSERT_TRUE(platform.Enumerate(snapshot));
  for (const HidInterfaceEntry& entry : snapshot.entries) {
    EXPECT_TRUE(entry.idsKnown) << entry.path;
    EXPECT_TRUE(entry.port.empty()) << entry.path;
    EXPECT_TRUE(entry.serial.empty()) << entry.path;
  }

  ExpectOpensAndReadsChipId(platform);
  if (HasFatalFailure()) return;
  // The command went to the device that fits, not to the first one with the IDs.
  EXPECT_EQ(good.front.WithDevice([](sim::EmulatedDevice& d) { return d.CommandCounter(); }), 1U);
  EXPECT_EQ(tooLong.front.WithDevice([](sim::EmulatedDevice& d) { return d.CommandCounter(); }), 0U);
  PrintFigure("enumeration nodes=%zu long=%s good=%s", nodes.size(), paths[0].c_str(), paths[1].c_str());
}

TEST(Reports, ByteZeroIsTheReportIdAndTheTagSitsInByteTwo) {
  PluggedDevice plugged;
  ASSERT_TRUE(plugged.started);
  LinuxHidPlatform platform;
  const std::string path = WaitForNode(platform, PRODUCT_VID, PRODUCT_PID);
  ASSERT_FALSE(path.empty());
  sim::RawHost host(platform, path);
  ASSERT_TRUE(host.Ok());

  // The host may write the report-ID byte (as the link does) or leave it out (as a USB stack puts
  // it on the wire); a read buffer shorter than the report cuts it, and the next read gets the next
  // report whole.
  struct Case {
    const char* name;
    bool withReportId;
    std::size_t capacity;
    std::size_t expectedCount;
  };
  const Case cases[] = {
      {"65 bytes, report ID written", true, 128, 65},
      {"64 bytes, no report ID", false, 128, 65},
      {"read into 10 bytes", true, 10, 10},
      {"next report after a cut one", true, 65, 65},
  };
  std::uint8_t tag = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Bytes request = sim::RegisterReadRequest(tag, REG_CHIP_ID);
    if (!c.withReportId) request.erase(request.begin());
    const IoResult sent = host.Send(request);
    EXPECT_EQ(sent.status, IoStatus::kOk);
    EXPECT_EQ(sent.count, request.size());
    const sim::RawHost::Answer answer = host.Receive(2000, c.capacity);
    ASSERT_EQ(answer.status, IoStatus::kOk);
    EXPECT_EQ(answer.bytes.size(), c.expectedCount);
    EXPECT_EQ(answer.Byte(0), 0);
    EXPECT_EQ(answer.Byte(1), OP_REG_READ);
    EXPECT_EQ(answer.Byte(kAnswerTagByte), tag);
    if (c.expectedCount >= 7) {
      EXPECT_EQ(answer.Le32(3), EXPECTED_CHIP_ID);
    }
    ++tag;
  }
  // uhid hands the output report over as written, report-ID byte included when there was one.
  const auto sizes = plugged.front.GetCounters().outputSizes;
  EXPECT_EQ(sizes, (std::map<std::size_t, std::uint64_t>{{64, 1}, {65, 3}}));
  // Nothing is left behind: the cut report's rest is gone.
  EXPECT_EQ(host.Receive(100).status, IoStatus::kTimeout);
}

TEST(Reports, AnAnswerShorterThanItsReportNeverReachesTheHost) {
  // The kernel drops an input report shorter than the descriptor says ("event data too short"),
  // and one with no data at all; neither disturbs the full answers that follow.
  PluggedDevice plugged;
  ASSERT_TRUE(plugged.started);
  LinuxHidPlatform platform;
  const std::string path = WaitForNode(platform, PRODUCT_VID, PRODUCT_PID);
  ASSERT_FALSE(path.empty());
  sim::RawHost host(platform, path);
  ASSERT_TRUE(host.Ok());
  std::uint8_t tag = 1;
  for (const std::uint16_t hostLength : std::array<std::uint16_t, 4>{64, 9, 2, 1}) {  // report-ID byte counted
    SCOPED_TRACE(hostLength);
    plugged.front.WithDevice([&](sim::EmulatedDevice& d) {
      return d.AddFaultRule(sim::When([](const sim::Command&) { return true; }, sim::ShortAnswer(hostLength)));
    });
    const std::uint64_t sentBefore = plugged.front.GetCounters().inputsSent;
    EXPECT_EQ(host.Exchange(sim::RegisterReadRequest(tag++, REG_CHIP_ID), 300).status, IoStatus::kTimeout);
    EXPECT_EQ(plugged.front.GetCounters().inputsSent, sentBefore + 1) << "the front did send it";

    const sim::RawHost::Answer full = host.Exchange(sim::RegisterReadRequest(tag, REG_CHIP_ID), 2000);
    ASSERT_EQ(full.status, IoStatus::kOk);
    EXPECT_EQ(full.bytes.size(), 65U);
    EXPECT_EQ(full.Byte(kAnswerTagByte), tag++);
  }
  EXPECT_EQ(plugged.front.GetCounters().inputsFailed, 0U);
}

TEST(Reads, ASilentDeviceCostsOneFiveSecondWait) {
  PluggedDevice plugged;
  ASSERT_TRUE(plugged.started);
  plugged.front.WithDevice([](sim::EmulatedDevice& d) { return d.AddFaultRule(SilentForever()); });
  LinuxHidPlatform backend;
  CheckingPlatform platform(backend);
  ASSERT_FALSE(WaitForNode(platform, PRODUCT_VID, PRODUCT_PID).empty());
  RealClock clock;
  DeviceLink link(platform, clock);
  ASSERT_TRUE(OpenHidDevice(link, PRODUCT_VID, PRODUCT_PID, &link.reportedInputLen, &link.reportedOutputLen));
  platform.ResetStats();

  std::uint32_t value = 0xFFFFFFFF;
  const auto start = SteadyClock::now();
  EXPECT_FALSE(RegisterAccess(link, REG_CHIP_ID, &value, true, SEQ_START));
  const double elapsed = MsSince(start);
  EXPECT_EQ(value, 0U);
  EXPECT_GE(elapsed, READ_TIMEOUT_MS);
  EXPECT_LT(elapsed, READ_TIMEOUT_MS + 1000.0);
  const CheckingPlatform::Stats stats = platform.GetStats();
  EXPECT_EQ(stats.reads, 1U);
  EXPECT_EQ(stats.Count(IoStatus::kTimeout), 1U);
  PrintFigure("silent_read_ms %.1f", elapsed);
}

TEST(Reads, AnUnpluggedDeviceFailsAtOnce) {
  struct Case {
    const char* name;
    std::uint32_t unplugAfterMs;  // 0: before the command; else while the read waits
  };
  for (const Case c : {Case{"unplugged before the command", 0}, Case{"unplugged during the wait", 300}}) {
    SCOPED_TRACE(c.name);
    PluggedDevice plugged;
    ASSERT_TRUE(plugged.started);
    if (c.unplugAfterMs > 0) {
      plugged.front.WithDevice([](sim::EmulatedDevice& d) { return d.AddFaultRule(SilentForever()); });
    }
    LinuxHidPlatform backend;
    CheckingPlatform platform(backend);
    ASSERT_FALSE(WaitForNode(platform, PRODUCT_VID, PRODUCT_PID).empty());
    RealClock clock;
    DeviceLink link(platform, clock);
    ASSERT_TRUE(OpenHidDevice(link, PRODUCT_VID, PRODUCT_PID, &link.reportedInputLen, &link.reportedOutputLen));
    platform.ResetStats();

    std::thread unplugger;
    if (c.unplugAfterMs == 0) {
      ASSERT_TRUE(plugged.front.Unplug());
    } else {
      unplugger = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.unplugAfterMs));
        plugged.front.Unplug();
      });
    }
    std::uint32_t value = 0;
    const auto start = SteadyClock::now();
    EXPECT_FALSE(RegisterAccess(link, REG_CHIP_ID, &value, true, SEQ_START));
    const double elapsed = MsSince(start);
    if (unplugger.joinable()) unplugger.join();
    // Every read after the unplug fails at once: the whole read limit costs far less than one wait.
    EXPECT_LT(elapsed, c.unplugAfterMs + 1000.0);
    // However many reads the link still makes, none waits: each one reports the device gone.
    const CheckingPlatform::Stats stats = platform.GetStats();
    EXPECT_GE(stats.reads, 1U);
    EXPECT_EQ(stats.Count(IoStatus::kGone), stats.reads);
    ReportBuffer buffer{};
    const auto again = SteadyClock::now();
    EXPECT_EQ(ReadInputReport(link, buffer), 0);
    EXPECT_LT(MsSince(again), 500.0);  // no wait at all; the bound only allows for a loaded host
    EXPECT_FALSE(WriteOutputReport(link, buffer));
    PrintFigure("unplugged_register_read_ms case=\"%s\" %.1f reads=%" PRIu64, c.name, elapsed, stats.reads);
  }
}

TEST(Replug, AFreedHidrawNumberIsTakenAgainButAStaleHandleStaysDead) {
  PluggedDevice plugged;
  ASSERT_TRUE(plugged.started);
  LinuxHidPlatform platform;
  const std::string first = WaitForNode(platform, PRODUCT_VID, PRODUCT_PID);
  ASSERT_FALSE(first.empty());
  const HidHandle stale = platform.Open(first, OpenMode::kRead);
  ASSERT_TRUE(IsValidHandle(stale));

  // Back while a handle on the old node is still open: the old number is still taken.
  ASSERT_TRUE(plugged.front.Unplug());
  ASSERT_TRUE(plugged.front.Plug(sim::Identity::kUpdateModeA));
  const std::string second = WaitForNode(platform, CHIP_VID, UPDATE_PID_A);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  std::uint8_t buffer[65] = {};
  EXPECT_EQ(platform.Read(stale, buffer, sizeof buffer, 1000).status, IoStatus::kGone);
  platform.Close(stale);

  // Back with nothing open on the old nodes: the lowest free number again, the very first path.
  ASSERT_TRUE(plugged.front.Unplug());
  ASSERT_TRUE(plugged.front.Plug(sim::Identity::kUpdateModeA));
  const std::string third = WaitForNode(platform, CHIP_VID, UPDATE_PID_A);
  EXPECT_EQ(third, first);
  PrintFigure("replug_nodes first=%s with_stale_handle=%s after_close=%s", first.c_str(), second.c_str(),
              third.c_str());
}

TEST(Front, FeatureReportRequestsAreRefusedAtOnce) {
  // The kernel waits up to five seconds for the device's reply to a feature request: a front that
  // answered in the wrong shape would stall every such request that long.
  PluggedDevice plugged;
  ASSERT_TRUE(plugged.started);
  LinuxHidPlatform platform;
  const std::string path = WaitForNode(platform, PRODUCT_VID, PRODUCT_PID);
  ASSERT_FALSE(path.empty());
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::array<std::uint8_t, 65> report{};
  for (const unsigned long request : {HIDIOCGFEATURE(65), HIDIOCSFEATURE(65)}) {
    const auto start = SteadyClock::now();
    errno = 0;
    EXPECT_LT(ioctl(fd, request, report.data()), 0);
    EXPECT_EQ(errno, EIO);
    EXPECT_LT(MsSince(start), 1000.0);
  }
  close(fd);
  EXPECT_EQ(plugged.front.GetCounters().requestsRefused, 2U);
}

// This program again, as a second program of ours (see RunConnectChild), with pipes on its
// standard streams.
class ChildProgram {
 public:
  explicit ChildProgram(std::vector<std::string> arguments) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    arguments.insert(arguments.begin(), "/proc/self/exe");
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    m_stdin = in[1];
    m_stdout = out[0];
    m_stderr = err[0];
  }
  ~ChildProgram() {
    CloseStdin();
    Wait();
    if (m_stdout >= 0) close(m_stdout);
    if (m_stderr >= 0) close(m_stderr);
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  // The next line on its standard output, without the newline; empty after `limitMs`.
  std::string ReadLine(int limitMs = 5000) {
    std::string line;
    const auto start = SteadyClock::now();
    while (MsSince(start) < limitMs) {
      pollfd waiter{m_stdout, POLLIN, 0};
      if (poll(&waiter, 1, 50) <= 0) continue;
      char c = 0;
      if (read(m_stdout, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return {};
  }
  void CloseStdin() {
    if (m_stdin >= 0) close(m_stdin);
    m_stdin = -1;
  }
  // Waits for it to end; its exit status, or -1.
  int Wait() {
    if (m_pid <= 0) return -1;
    int status = 0;
    const pid_t done = waitpid(m_pid, &status, 0);
    m_pid = -1;
    return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Everything it wrote to standard error (call after Wait).
  std::string Stderr() {
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = read(m_stderr, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    return text;
  }

 private:
  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_stdout = -1;
  int m_stderr = -1;
};

std::string HexArg(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

TEST(Locks, ANodeHeldByOneProgramOfOursIsRefusedAsBusyToAnother) {
  PluggedDevice plugged;
  ASSERT_TRUE(plugged.started);
  LinuxHidPlatform platform;
  const std::string path = WaitForNode(platform, PRODUCT_VID, PRODUCT_PID);
  ASSERT_FALSE(path.empty());
  const std::vector<std::string> connect = {"--connect", HexArg(PRODUCT_VID), HexArg(PRODUCT_PID)};

  // We hold it: the other program finds no device and says on stderr why, naming the node.
  {
    RealClock clock;
    DeviceLink link(platform, clock);
    ASSERT_TRUE(OpenHidDevice(link, PRODUCT_VID, PRODUCT_PID, &link.reportedInputLen, &link.reportedOutputLen));
    ChildProgram other(connect);
    EXPECT_EQ(other.ReadLine(), "not found");
    EXPECT_EQ(other.Wait(), 0);
    const std::string said = other.Stderr();
    EXPECT_NE(said.find(path + ": a device of ours is there but cannot be opened: in use"), std::string::npos) << said;
    CloseDevice(link);
  }

  // It holds it: our opens are refused as busy, with the lock's errno, and the search finds nothing.
  std::vector<std::string> holding = connect;
  holding.push_back("--hold");
  ChildProgram other(holding);
  ASSERT_EQ(other.ReadLine(), "found");
  OpenStatus status;
  EXPECT_EQ(platform.OpenPath(path, OpenMode::kWrite, status), INVALID_HID_HANDLE);
  EXPECT_EQ(status.error, OpenError::kBusy);
  EXPECT_EQ(status.errnoValue, EWOULDBLOCK);
  RealClock clock;
  DeviceLink link(platform, clock);
  EXPECT_FALSE(OpenHidDevice(link, PRODUCT_VID, PRODUCT_PID, &link.reportedInputLen, &link.reportedOutputLen));

  // Once it has let go (and ended), the device is ours again.
  other.CloseStdin();
  EXPECT_EQ(other.Wait(), 0);
  EXPECT_TRUE(OpenHidDevice(link, PRODUCT_VID, PRODUCT_PID, &link.reportedInputLen, &link.reportedOutputLen));
  CloseDevice(link);
}

// Round trip of one register read through the link, the backend, hidraw, uhid and the front.
TEST(Figures, RegisterReadRoundTrip) {
  for (const std::uint32_t intervalMs : {0U, 1U}) {
    sim::DeviceOptions options;
    options.inputIntervalMs = intervalMs;  // the model's interrupt-endpoint spacing of answers
    PluggedDevice plugged(options);
    ASSERT_TRUE(plugged.started);
    LinuxHidPlatform platform;
    ASSERT_FALSE(WaitForNode(platform, PRODUCT_VID, PRODUCT_PID).empty());
    MeasureRegisterRoundTrips(platform, "register_round_trip_ms", intervalMs);
  }
}

}  // namespace
}  // namespace torv::kernel
