// Host tests of the Linux HID backend. The host has no hidraw device and no uhid, so the fd-level
// read and write paths run on a SOCK_SEQPACKET socket pair (which keeps report boundaries and
// truncates like hidraw), and the handle table runs on non-HID nodes. The kernel tier covers the
// real hidraw node.
#include "platform/linux_hid_platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace torv {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long ElapsedMs(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

constexpr std::uint8_t kUntouched = 0xAA;

// A regular file of this test's own, standing in for a node that has no report descriptor. Not
// /dev/null: the backend locks what it opens, and tests running side by side must not meet there.
class ScratchNode {
 public:
  ScratchNode() {
    const char* dir = std::getenv("TMPDIR");
    m_path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/torv-node-XXXXXX";
    const int fd = mkstemp(m_path.data());
    if (fd >= 0) close(fd);
  }
  ~ScratchNode() { unlink(m_path.c_str()); }
  ScratchNode(const ScratchNode&) = delete;
  ScratchNode& operator=(const ScratchNode&) = delete;
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

HidrawNode Node(std::string sysname, std::string devnode) {
  HidrawNode node;
  node.sysname = std::move(sysname);
  node.devnode = std::move(devnode);
  return node;
}

// reader: our side, non-blocking as the read handle is; device: the side that sends reports.
class SocketPairTest : public testing::Test {
 protected:
  void SetUp() override {
    int fds[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    reader = fds[0];
    device = fds[1];
    ASSERT_EQ(fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) | O_NONBLOCK), 0);
    buffer.fill(kUntouched);
  }
  void TearDown() override {
    if (reader >= 0) close(reader);
    if (device >= 0) close(device);
  }
  void Send(const std::vector<std::uint8_t>& report) const {
    ASSERT_EQ(send(device, report.data(), report.size(), MSG_NOSIGNAL), static_cast<ssize_t>(report.size()));
  }
  static std::vector<std::uint8_t> Counting(std::size_t length, std::uint8_t first) {
    std::vector<std::uint8_t> bytes(length);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
  }
  bool BufferUntouched() const {
    return std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == kUntouched; });
  }

  int reader = -1;
  int device = -1;
  std::array<std::uint8_t, 128> buffer{};
};

TEST_F(SocketPairTest, UnnumberedReportGetsZeroInByteZeroAndComesAtOnce) {
  const auto report = Counting(64, 1);
  Send(report);
  const auto start = Clock::now();
  const IoResult result = ReadReportFd(reader, false, buffer.data(), 65, 5000);
  EXPECT_LT(ElapsedMs(start), 1000);
  ASSERT_EQ(result.status, IoStatus::kOk);
  ASSERT_EQ(result.count, 65U);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_TRUE(std::equal(report.begin(), report.end(), buffer.begin() + 1));
  EXPECT_EQ(buffer[65], kUntouched);
}

TEST_F(SocketPairTest, NumberedReportIsReturnedAsIs) {
  auto report = Counting(10, 0x30);
  report[0] = 0x02;
  Send(report);
  const IoResult result = ReadReportFd(reader, true, buffer.data(), buffer.size(), 5000);
  ASSERT_EQ(result.status, IoStatus::kOk);
  ASSERT_EQ(result.count, 10U);
  EXPECT_TRUE(std::equal(report.begin(), report.end(), buffer.begin()));
  EXPECT_EQ(buffer[10], kUntouched);
}

TEST_F(SocketPairTest, NothingArrivingTimesOutAfterTheTimeout) {
  const auto start = Clock::now();
  const IoResult result = ReadReportFd(reader, false, buffer.data(), 65, 50);
  const long elapsed = ElapsedMs(start);
  EXPECT_EQ(result.status, IoStatus::kTimeout);
  EXPECT_GE(elapsed, 50);
  EXPECT_LT(elapsed, 1000);
  EXPECT_TRUE(BufferUntouched());
}

TEST_F(SocketPairTest, ZeroTimeoutOnlyLooks) {
  EXPECT_EQ(ReadReportFd(reader, false, buffer.data(), 65, 0).status, IoStatus::kTimeout);
  EXPECT_TRUE(BufferUntouched());
  Send({0x11, 0x22});
  const IoResult result = ReadReportFd(reader, false, buffer.data(), 65, 0);
  EXPECT_EQ(result.status, IoStatus::kOk);
  EXPECT_EQ(result.count, 3U);
}

TEST_F(SocketPairTest, ReportArrivingDuringTheWaitEndsIt) {
  std::thread sender([this] {
    std::this_thread::sleep_for(milliseconds(30));
    Send({0x5A});
  });
  const auto start = Clock::now();
  const IoResult result = ReadReportFd(reader, false, buffer.data(), 65, 5000);
  const long elapsed = ElapsedMs(start);
  sender.join();
  ASSERT_EQ(result.status, IoStatus::kOk);
  EXPECT_EQ(result.count, 2U);
  EXPECT_EQ(buffer[1], 0x5A);
  EXPECT_LT(elapsed, 2000);
}

TEST_F(SocketPairTest, HangUpIsGoneAtOnceEveryTime) {
  Send(Counting(8, 1));  // a report still queued does not hide the hang-up
  close(device);
  device = -1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto start = Clock::now();
    EXPECT_EQ(ReadReportFd(reader, false, buffer.data(), 65, 5000).status, IoStatus::kGone);
    EXPECT_LT(ElapsedMs(start), 1000);
  }
  EXPECT_TRUE(BufferUntouched());
}

TEST_F(SocketPairTest, LongReportIsTruncatedAndItsRestDropped) {
  const auto longReport = Counting(100, 1);
  Send(longReport);
  Send({0xE1, 0xE2, 0xE3});
  IoResult result = ReadReportFd(reader, false, buffer.data(), 65, 1000);
  ASSERT_EQ(result.status, IoStatus::kOk);
  ASSERT_EQ(result.count, 65U);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_TRUE(std::equal(longReport.begin(), longReport.begin() + 64, buffer.begin() + 1));
  EXPECT_EQ(buffer[65], kUntouched);

  // The next read gets the next report, not the rest of the long one.
  result = ReadReportFd(reader, false, buffer.data(), 65, 1000);
  ASSERT_EQ(result.status, IoStatus::kOk);
  ASSERT_EQ(result.count, 4U);
  EXPECT_EQ(buffer[1], 0xE1);

  Send(longReport);
  buffer.fill(kUntouched);
  result = ReadReportFd(reader, true, buffer.data(), 10, 1000);
  ASSERT_EQ(result.status, IoStatus::kOk);
  ASSERT_EQ(result.count, 10U);
  EXPECT_TRUE(std::equal(longReport.begin(), longReport.begin() + 10, buffer.begin()));
  EXPECT_EQ(buffer[10], kUntouched);
}

TEST_F(SocketPairTest, OneByteBufferStillConsumesOneReport) {
  Send(Counting(8, 1));
  Send({0x77, 0x78});
  IoResult result = ReadReportFd(reader, false, buffer.data(), 1, 1000);
  ASSERT_EQ(result.status, IoStatus::kOk);
  EXPECT_EQ(result.count, 1U);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], kUntouched);

  result = ReadReportFd(reader, false, buffer.data(), 65, 1000);
  ASSERT_EQ(result.status, IoStatus::kOk);
  EXPECT_EQ(result.count, 3U);
  EXPECT_EQ(buffer[1], 0x77);
}

TEST_F(SocketPairTest, BadArgumentsAreErrors) {
  Send({0x01});
  EXPECT_EQ(ReadReportFd(reader, false, buffer.data(), 0, 10).status, IoStatus::kError);
  EXPECT_EQ(ReadReportFd(reader, false, nullptr, 65, 10).status, IoStatus::kError);
  EXPECT_EQ(ReadReportFd(-1, false, buffer.data(), 65, 10).status, IoStatus::kError);
  EXPECT_TRUE(BufferUntouched());
}

std::atomic<int> g_signals{0};
void CountSignal(int) { g_signals.fetch_add(1); }

// Signals interrupt poll(); the wait must go on for the time that is left, not start over and not
// end early.
TEST_F(SocketPairTest, SignalsNeitherCutNorExtendTheWait) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = CountSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: poll() sees EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  g_signals = 0;

  const pthread_t target = pthread_self();
  std::atomic<bool> stop{false};
  std::thread signaller([&] {
    // Every 20 ms for a second: a wait restarted in full on each signal would outlast them all.
    for (int i = 0; i < 50 && !stop; ++i) {
      std::this_thread::sleep_for(milliseconds(20));
      pthread_kill(target, SIGUSR1);
    }
  });
  const auto start = Clock::now();
  const IoResult result = ReadReportFd(reader, false, buffer.data(), 65, 200);
  const long elapsed = ElapsedMs(start);
  stop = true;
  signaller.join();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(result.status, IoStatus::kTimeout);
  EXPECT_GT(g_signals.load(), 0);
  EXPECT_GE(elapsed, 200);
  EXPECT_LT(elapsed, 800);
}

TEST_F(SocketPairTest, WakeDescriptorEndsTheWaitAndKeepsEndingIt) {
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(wake, 0);
  const auto started = std::chrono::steady_clock::now();
  std::thread waker([wake] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint64_t one = 1;
    EXPECT_EQ(write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  });
  EXPECT_EQ(ReadReportFd(reader, false, buffer.data(), buffer.size(), 5000, wake).status, IoStatus::kError);
  waker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
  Send({0x01, 0x02});
  EXPECT_EQ(ReadReportFd(reader, false, buffer.data(), buffer.size(), 5000, wake).status, IoStatus::kError);
  EXPECT_TRUE(BufferUntouched());
  // Drained, the descriptor no longer stands in the way: the queued report is read.
  std::uint64_t count = 0;
  EXPECT_EQ(read(wake, &count, sizeof count), static_cast<ssize_t>(sizeof count));
  const IoResult result = ReadReportFd(reader, false, buffer.data(), buffer.size(), 5000, wake);
  EXPECT_EQ(result.status, IoStatus::kOk);
  EXPECT_EQ(result.count, 3U);
  close(wake);
}

TEST_F(SocketPairTest, WriteSendsOneWholeReport) {
  const auto report = Counting(65, 0);
  const IoResult result = WriteReportFd(device, report.data(), report.size());
  EXPECT_EQ(result.status, IoStatus::kOk);
  EXPECT_EQ(result.count, 65U);
  std::array<std::uint8_t, 128> received{};
  ASSERT_EQ(recv(reader, received.data(), received.size(), 0), 65);
  EXPECT_TRUE(std::equal(report.begin(), report.end(), received.begin()));

  EXPECT_EQ(WriteReportFd(device, report.data(), 0).status, IoStatus::kError);
  EXPECT_EQ(WriteReportFd(device, nullptr, 65).status, IoStatus::kError);
  EXPECT_EQ(WriteReportFd(-1, report.data(), 65).status, IoStatus::kError);
}

// ---- The platform object, on nodes that exist on any host ----

TEST(LinuxHidPlatformTest, OpenOfMissingPathIsInvalid) {
  LinuxHidPlatform platform;
  OpenStatus status;
  EXPECT_EQ(platform.OpenPath("/dev/no-such-hidraw-node", OpenMode::kWrite, status), INVALID_HID_HANDLE);
  EXPECT_EQ(status.error, OpenError::kNoDevice);
  EXPECT_EQ(status.errnoValue, ENOENT);
  EXPECT_EQ(platform.Open("/dev/no-such-hidraw-node", OpenMode::kRead), INVALID_HID_HANDLE);
  EXPECT_EQ(platform.Open("", OpenMode::kRead), INVALID_HID_HANDLE);
}

// A node without a report descriptor opens, but has no lengths and no attributes; once closed, the
// handle is refused everywhere.
TEST(LinuxHidPlatformTest, NodeWithoutDescriptorOpensWithoutLengths) {
  LinuxHidPlatform platform;
  const ScratchNode node;
  const HidHandle handle = platform.Open(node.Path(), OpenMode::kRead);
  ASSERT_TRUE(IsValidHandle(handle));
  ReportLengths lengths;
  EXPECT_FALSE(platform.GetReportLengths(handle, lengths));
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  EXPECT_FALSE(platform.GetAttributes(handle, vendor, product));
  const std::array<std::uint8_t, 65> report{};
  const IoResult written = platform.Write(handle, report.data(), report.size());
  EXPECT_EQ(written.status, IoStatus::kOk);
  EXPECT_EQ(written.count, 65U);
  std::array<std::uint8_t, 65> buffer{};
  EXPECT_EQ(platform.Read(handle, buffer.data(), buffer.size(), 100).status, IoStatus::kGone);  // end of file

  platform.Close(handle);
  EXPECT_EQ(platform.Read(handle, buffer.data(), buffer.size(), 0).status, IoStatus::kError);
  EXPECT_EQ(platform.Write(handle, report.data(), report.size()).status, IoStatus::kError);
  platform.Close(handle);  // a second close does nothing
}

// At shutdown nothing more goes out: a write to a device that has stopped reading would wait out
// usbhid's time-out (about 5 s) each time.
TEST(LinuxHidPlatformTest, InterruptedWritesFailAtOnceWithoutWritingUntilResumed) {
  LinuxHidPlatform platform;
  const ScratchNode node;
  const HidHandle handle = platform.Open(node.Path(), OpenMode::kWrite);
  ASSERT_TRUE(IsValidHandle(handle));
  const std::array<std::uint8_t, 65> report{};
  platform.InterruptReads();
  EXPECT_EQ(platform.Write(handle, report.data(), report.size()).status, IoStatus::kError);
  struct stat info {};
  ASSERT_EQ(stat(node.Path().c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0);
  platform.ResumeReads();
  EXPECT_EQ(platform.Write(handle, report.data(), report.size()).status, IoStatus::kOk);
  ASSERT_EQ(stat(node.Path().c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 65);
  platform.Close(handle);
}

// Values that were never handed out are refused, and Close leaves such descriptors open.
TEST(LinuxHidPlatformTest, ForeignDescriptorsAreNeverUsed) {
  LinuxHidPlatform platform;
  int pipeFds[2] = {-1, -1};
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  const std::array<std::uint8_t, 4> report{1, 2, 3, 4};
  EXPECT_EQ(platform.Write(pipeFds[1], report.data(), report.size()).status, IoStatus::kError);
  std::array<std::uint8_t, 8> buffer{};
  EXPECT_EQ(platform.Read(pipeFds[0], buffer.data(), buffer.size(), 0).status, IoStatus::kError);
  platform.Close(pipeFds[1]);
  EXPECT_NE(fcntl(pipeFds[1], F_GETFD), -1);  // still open
  pollfd waiter{pipeFds[0], POLLIN, 0};
  EXPECT_EQ(poll(&waiter, 1, 0), 0);  // nothing was written
  for (const HidHandle bad : {0, INVALID_HID_HANDLE, -7}) {
    EXPECT_EQ(platform.Read(bad, buffer.data(), buffer.size(), 0).status, IoStatus::kError);
    platform.Close(bad);
  }
  close(pipeFds[0]);
  close(pipeFds[1]);
}

// 0 is the null handle: when the system hands out descriptor 0, the backend moves it.
TEST(LinuxHidPlatformTest, DescriptorZeroIsNeverAHandle) {
  const ScratchNode node;
  const int savedStdin = fcntl(0, F_DUPFD_CLOEXEC, 3);
  close(0);
  LinuxHidPlatform platform;
  const HidHandle handle = platform.Open(node.Path(), OpenMode::kWrite);
  const bool zeroStillFree = fcntl(0, F_GETFD) == -1;
  if (savedStdin >= 0) {
    dup2(savedStdin, 0);
    close(savedStdin);
  }
  ASSERT_TRUE(IsValidHandle(handle));
  EXPECT_GT(handle, 2);
  EXPECT_TRUE(zeroStillFree);
  const std::array<std::uint8_t, 2> report{0, 1};
  EXPECT_EQ(platform.Write(handle, report.data(), report.size()).status, IoStatus::kOk);
  platform.Close(handle);
}

TEST(LinuxHidPlatformTest, HandleTableIsBounded) {
  LinuxHidPlatform platform;
  const ScratchNode node;
  std::vector<HidHandle> handles;
  for (std::size_t i = 0; i < LinuxHidPlatform::kMaxOpenHandles; ++i) {
    handles.push_back(platform.Open(node.Path(), OpenMode::kWrite));
    ASSERT_TRUE(IsValidHandle(handles.back()));
  }
  OpenStatus status;
  EXPECT_EQ(platform.OpenPath(node.Path(), OpenMode::kWrite, status), INVALID_HID_HANDLE);
  EXPECT_EQ(status.error, OpenError::kOther);
  platform.Close(handles.back());
  handles.pop_back();
  const HidHandle again = platform.Open(node.Path(), OpenMode::kWrite);
  EXPECT_TRUE(IsValidHandle(again));
  // The rest is closed by the destructor.
}

// The host may have no hidraw node at all; what it has must come sorted and bounded.
TEST(LinuxHidPlatformTest, EnumerationOfTheHostIsSortedAndBounded) {
  LinuxHidPlatform platform;
  HidEnumeration snapshot;
  ASSERT_TRUE(platform.Enumerate(snapshot));
  EXPECT_LE(snapshot.entries.size(), LinuxHidPlatform::kMaxInterfaces);
  std::vector<std::uint32_t> numbers;
  std::string path;
  for (std::uint32_t index = 0; index < snapshot.entries.size(); ++index) {
    ASSERT_EQ(snapshot.InterfacePath(index, path), InterfaceQuery::kOk) << index;
    const std::string prefix = "/dev/hidraw";
    ASSERT_EQ(path.rfind(prefix, 0), 0U) << path;
    numbers.push_back(static_cast<std::uint32_t>(std::stoul(path.substr(prefix.size()))));
  }
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
}

// One program of ours per device: a node held by another process is refused as busy; this
// process's own second and third handles on it share the lock, which goes with the last close.
TEST(LinuxHidPlatformTest, NodeLockKeepsOtherProgramsOut) {
  const ScratchNode node;
  int toChild[2] = {-1, -1};
  int toParent[2] = {-1, -1};
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another program of ours: holds the node until told to let go.
    char byte = 0;
    int code = 0;
    {
      LinuxHidPlatform other;
      const HidHandle held = other.Open(node.Path(), OpenMode::kWrite);
      byte = IsValidHandle(held) ? 'H' : 'F';
      if (write(toParent[1], &byte, 1) != 1) code = 1;
      if (read(toChild[0], &byte, 1) != 1) code = 1;
      other.Close(held);
    }
    byte = 'R';
    if (write(toParent[1], &byte, 1) != 1) code = 1;
    _exit(code);
  }
  char byte = 0;
  ASSERT_EQ(read(toParent[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'H');

  LinuxHidPlatform platform;
  OpenStatus status;
  EXPECT_EQ(platform.OpenPath(node.Path(), OpenMode::kWrite, status), INVALID_HID_HANDLE);
  EXPECT_EQ(status.error, OpenError::kBusy);
  EXPECT_EQ(platform.OpenPath(node.Path(), OpenMode::kRead, status), INVALID_HID_HANDLE);

  byte = 'G';
  ASSERT_EQ(write(toChild[1], &byte, 1), 1);
  ASSERT_EQ(read(toParent[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'R');
  int childStatus = 0;
  ASSERT_EQ(waitpid(child, &childStatus, 0), child);
  EXPECT_EQ(childStatus, 0);

  // Let go by the other program: ours now, for both of our handles and a second platform of ours.
  const HidHandle write = platform.Open(node.Path(), OpenMode::kWrite);
  const HidHandle read = platform.Open(node.Path(), OpenMode::kRead);
  LinuxHidPlatform probe;
  const HidHandle probing = probe.Open(node.Path(), OpenMode::kWrite);
  EXPECT_TRUE(IsValidHandle(write));
  EXPECT_TRUE(IsValidHandle(read));
  EXPECT_TRUE(IsValidHandle(probing));
  // Closing the first handle keeps the lock for the others.
  platform.Close(write);
  const int outside = open(node.Path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(outside, 0);
  EXPECT_EQ(flock(outside, LOCK_EX | LOCK_NB), -1);
  platform.Close(read);
  probe.Close(probing);
  EXPECT_EQ(flock(outside, LOCK_EX | LOCK_NB), 0);
  close(outside);
}

TEST(LinuxHidPlatformTest, UdevValuesAreParsedDefensively) {
  struct Case {
    const char* text;
    bool ok;
    std::uint16_t vendor;
    std::uint16_t product;
  };
  for (const Case& c :
       {Case{"0003:00001209:00000006", true, 0x1209, 0x0006},
        Case{"0003:0000FFFF:0000abcd", true, 0xFFFF, 0xABCD}, Case{"0003:00010000:00000006", false, 0, 0},
        Case{"0003:1209", false, 0, 0}, Case{"0003::0006", false, 0, 0}, Case{"0003:12x9:0006", false, 0, 0},
        Case{"0003:000000001209:0006", false, 0, 0}, Case{"", false, 0, 0}}) {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    EXPECT_EQ(ParseHidId(c.text, vendor, product), c.ok) << c.text;
    EXPECT_EQ(vendor, c.vendor) << c.text;
    EXPECT_EQ(product, c.product) << c.text;
  }
  EXPECT_EQ(BoundedText("SN-01\x1b[2J\n"), "SN-01?[2J?");
  EXPECT_EQ(BoundedText(std::string(500, 'A')).size(), kMaxSerialLength);
}

TEST(HidrawNodeOrderTest, NumericOrderAndUnnumberedLast) {
  std::vector<HidrawNode> nodes = {Node("hidraw10", "/dev/hidraw10"), Node("odd", ""),
                                   Node("hidraw9", "/dev/hidraw9"), Node("hidraw2", "/dev/hidraw2")};
  SortHidrawNodes(nodes);
  ASSERT_EQ(nodes.size(), 4U);
  EXPECT_EQ(nodes[0].devnode, "/dev/hidraw2");
  EXPECT_EQ(nodes[1].devnode, "/dev/hidraw9");
  EXPECT_EQ(nodes[2].devnode, "/dev/hidraw10");
  EXPECT_EQ(nodes[3].sysname, "odd");
}

TEST(HidrawNodeOrderTest, KeepsTheLowestNumbersUpToTheLimit) {
  std::vector<HidrawNode> nodes;
  for (int i = 0; i < 300; ++i)
    nodes.push_back(Node("hidraw" + std::to_string(i), "/dev/hidraw" + std::to_string(i)));
  std::shuffle(nodes.begin(), nodes.end(), std::mt19937(12345));
  SortHidrawNodes(nodes);
  ASSERT_EQ(nodes.size(), LinuxHidPlatform::kMaxInterfaces);
  for (std::size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(nodes[i].sysname, "hidraw" + std::to_string(i));
}

}  // namespace
}  // namespace torv
