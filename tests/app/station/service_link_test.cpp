// The station's link to systemd without systemd: a notify socket bound here stands in for the
// service manager (sd_notify sends it the same datagrams), the watchdog runs on virtual time, the
// journal's items go to a recorder, the journal-stream test looks at real descriptors.
#include "app/station/service_link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/virtual_clock.h"

namespace torv {
namespace {

// A datagram socket that NOTIFY_SOCKET names for the life of the object.
class NotifySocket {
 public:
  NotifySocket() {
    m_path = "/tmp/torv-notify-" + std::to_string(getpid()) + ".sock";
    ::unlink(m_path.c_str());
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
    m_bound = m_fd >= 0 && bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    setenv("NOTIFY_SOCKET", m_path.c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    if (m_fd >= 0) close(m_fd);
    ::unlink(m_path.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool Bound() const { return m_bound; }
  // Every datagram that has arrived, in order.
  std::vector<std::string> Received() {
    std::vector<std::string> messages;
    char buffer[4096];
    for (;;) {
      const ssize_t n = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) break;
      messages.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return messages;
  }

 private:
  std::string m_path;
  int m_fd = -1;
  bool m_bound = false;
};

using Messages = std::vector<std::string>;

TEST(ServiceNotify, SendsOneAssignmentPerCallToTheNotifySocket) {
  NotifySocket manager;
  ASSERT_TRUE(manager.Bound());
  EXPECT_TRUE(NotifyReady());
  EXPECT_TRUE(NotifyStatus("4 slots: 2 updating, 7 OK, 1 failed"));
  EXPECT_TRUE(NotifyStopping());
  EXPECT_EQ(manager.Received(),
            (Messages{"READY=1", "STATUS=4 slots: 2 updating, 7 OK, 1 failed", "STOPPING=1"}));
}

TEST(ServiceNotify, StatusTextCannotAddAssignmentsAndIsBounded) {
  NotifySocket manager;
  ASSERT_TRUE(manager.Bound());
  // A slot label or serial inside the status is outside input: a newline would make the rest a
  // WATCHDOG=1 or MAINPID= of its own.
  EXPECT_TRUE(NotifyStatus("slot A\nWATCHDOG=1\rMAINPID=1\x7f"));
  EXPECT_TRUE(NotifyStatus(std::string(1000, 'x')));
  // The line break becomes a space; the other controls are mended as all outside text is.
  EXPECT_EQ(manager.Received(), (Messages{"STATUS=slot A WATCHDOG=1\uFFFDMAINPID=1\uFFFD",
                                          "STATUS=" + std::string(SERVICE_TEXT_MAX, 'x')}));
}

TEST(ServiceNotify, OutsideAServiceNothingIsSent) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(NotifyReady());
  EXPECT_FALSE(NotifyStatus("idle"));
}

// The watchdog as systemd sets it up for the main process: WATCHDOG_USEC and WATCHDOG_PID.
class WatchdogEnvironment {
 public:
  WatchdogEnvironment(const char* usec, pid_t pid) {
    setenv("WATCHDOG_USEC", usec, 1);
    setenv("WATCHDOG_PID", std::to_string(pid).c_str(), 1);
  }
  ~WatchdogEnvironment() {
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
  }
  WatchdogEnvironment(const WatchdogEnvironment&) = delete;
  WatchdogEnvironment& operator=(const WatchdogEnvironment&) = delete;
};

TEST(ServiceWatchdog, FeedsAtHalfTheIntervalOnlyWhileEveryLoopAnswers) {
  NotifySocket manager;
  ASSERT_TRUE(manager.Bound());
  const WatchdogEnvironment environment("2000000", getpid());
  sim::VirtualClock clock(5000);
  Heartbeats loops(clock);
  loops.Beat("slot 1");
  loops.Beat("watcher");
  ServiceWatchdog watchdog(clock, [&] { return loops.AllAnsweredWithin(2000); });
  ASSERT_TRUE(watchdog.Enabled());
  EXPECT_EQ(watchdog.IntervalMs(), 2000U);

  EXPECT_FALSE(watchdog.Tick());
  clock.AdvanceMs(999);
  EXPECT_FALSE(watchdog.Tick()) << "not yet half the interval";
  clock.AdvanceMs(1);
  EXPECT_TRUE(watchdog.Tick());
  EXPECT_FALSE(watchdog.Tick()) << "one ping per half interval";
  EXPECT_EQ(manager.Received(), Messages{"WATCHDOG=1"});

  // Slot 1 answers for the last time at 6000; the watcher answers on.
  loops.Beat("slot 1");
  clock.AdvanceMs(1000);
  loops.Beat("watcher");
  EXPECT_TRUE(watchdog.Tick());
  clock.AdvanceMs(1000);
  loops.Beat("watcher");
  EXPECT_TRUE(watchdog.Tick()) << "slot 1's answer is 2000 ms old: still within the interval";
  clock.AdvanceMs(1000);
  loops.Beat("watcher");
  EXPECT_FALSE(watchdog.Tick()) << "slot 1's answer is 3000 ms old";
  clock.AdvanceMs(100);
  EXPECT_FALSE(watchdog.Tick()) << "asked again on the next tick: still late";
  std::vector<std::string> late;
  EXPECT_FALSE(loops.AllAnsweredWithin(2000, &late));
  EXPECT_EQ(late, std::vector<std::string>{"slot 1"});
  EXPECT_EQ(manager.Received(), (Messages{"WATCHDOG=1", "WATCHDOG=1"}));
  EXPECT_EQ(watchdog.Sent(), 3U);
  EXPECT_EQ(watchdog.Withheld(), 2U);

  // The slot is removed (its device's port is no longer served): the rest keep the station fed.
  loops.Forget("slot 1");
  loops.Beat("watcher");
  EXPECT_TRUE(watchdog.Tick()) << "the next tick after a refusal asks again";
  EXPECT_EQ(manager.Received(), Messages{"WATCHDOG=1"});
}

TEST(ServiceWatchdog, DisabledUnlessMeantForThisProcess) {
  NotifySocket manager;
  sim::VirtualClock clock;
  struct Case {
    const char* name;
    const char* usec;
    pid_t pid;
  };
  const Case cases[] = {{"another process's watchdog", "2000000", getpid() + 1},
                        {"no interval", "0", getpid()},
                        {"not a number", "soon", getpid()}};
  for (const Case& c : cases) {
    const WatchdogEnvironment environment(c.usec, c.pid);
    ServiceWatchdog watchdog(clock, [] { return true; });
    EXPECT_FALSE(watchdog.Enabled()) << c.name;
    clock.AdvanceMs(60000);
    EXPECT_FALSE(watchdog.Tick()) << c.name;
  }
  ServiceWatchdog unset(clock, [] { return true; });
  EXPECT_FALSE(unset.Enabled());
  EXPECT_EQ(manager.Received(), Messages{});
}

std::string StreamOf(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return {};
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

TEST(ServiceJournal, JournalStreamMatchesOnlyTheDescriptorItNames) {
  char path[] = "/tmp/torv-journal-stream-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string stream = StreamOf(fd);
  EXPECT_TRUE(IsJournalStream(stream, fd));
  struct stat status {};
  ASSERT_EQ(fstat(fd, &status), 0);
  for (const std::string& bad :
       {std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1), std::string(),
        std::string(":"), stream + ":1", " " + stream, "-" + stream, stream.substr(0, stream.find(':')),
        std::string("a:b"), std::string("99999999999999999999999:1")}) {
    EXPECT_FALSE(IsJournalStream(bad, fd)) << "'" << bad << "'";
  }
  close(fd);
  unlink(path);
}

TEST(ServiceJournal, UnderJournalWhenStderrOrStdoutIsTheStream) {
  unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(UnderJournal());
  for (const int fd : {STDERR_FILENO, STDOUT_FILENO}) {
    setenv("JOURNAL_STREAM", StreamOf(fd).c_str(), 1);
    EXPECT_TRUE(UnderJournal()) << fd;
  }
  // Inherited by a child whose output went elsewhere: the value names a stream it no longer has.
  char path[] = "/tmp/torv-journal-stream-XXXXXX";
  const int other = mkstemp(path);
  ASSERT_GE(other, 0);
  setenv("JOURNAL_STREAM", StreamOf(other).c_str(), 1);
  EXPECT_FALSE(UnderJournal());
  unsetenv("JOURNAL_STREAM");
  close(other);
  unlink(path);
}

TEST(ServiceJournal, SlotEventItemsCarryTheFieldsThatAreSet) {
  SlotJournalFields fields;
  fields.slot = "A 1";
  fields.port = "3-1.4";
  fields.result = std::string(JOURNAL_RESULT_FAILED);
  fields.recordId = "7f3c";
  EXPECT_EQ(SlotJournalItems(LOG_ERR, "slot A 1 [3-1.4] result FAILED", fields),
            (std::vector<std::string>{"MESSAGE=slot A 1 [3-1.4] result FAILED", "PRIORITY=3", "TORV_SLOT=A 1",
                                      "TORV_PORT=3-1.4", "TORV_RESULT=failed", "TORV_RECORD_ID=7f3c"}));

  // A serial is the device's to choose: bounded, kept byte for byte (the journal carries newlines).
  SlotJournalFields odd;
  odd.serial = "SN\n1" + std::string(1000, 'z');
  const std::vector<std::string> items = SlotJournalItems(99, std::string(300, 'm'), odd);
  ASSERT_EQ(items.size(), 3U);
  EXPECT_EQ(items[0], "MESSAGE=" + std::string(SERVICE_TEXT_MAX, 'm'));
  EXPECT_EQ(items[1], "PRIORITY=6") << "a priority outside syslog's range is sent as info";
  EXPECT_EQ(items[2], "TORV_SERIAL=" + odd.serial.substr(0, SERVICE_TEXT_MAX));
}

TEST(ServiceJournal, JournalSlotEventSendsThroughTheSender) {
  std::vector<std::vector<std::string>> sent;
  SetJournalSenderForTests([&](const std::vector<std::string>& items) {
    sent.push_back(items);
    return true;
  });
  SlotJournalFields fields;
  fields.slot = "B";
  fields.result = std::string(JOURNAL_RESULT_OK);
  EXPECT_TRUE(JournalSlotEvent(LOG_INFO, "slot B result OK", fields));
  SetJournalSenderForTests(nullptr);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0], SlotJournalItems(LOG_INFO, "slot B result OK", fields));
}

TEST(ServiceDirectories, FirstAbsolutePathOfEachVariable) {
  const struct {
    const char* value;
    const char* expected;
  } cases[] = {{nullptr, ""},
               {"", ""},
               {"/var/lib/torv-station", "/var/lib/torv-station"},
               {"/var/lib/torv-station:/var/lib/other", "/var/lib/torv-station"},
               {"var/lib/torv-station", ""},
               {":/var/lib/torv-station", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(FirstServicePath(c.value), c.expected) << (c.value == nullptr ? "unset" : c.value);
  }
  EXPECT_EQ(FirstServicePath(("/" + std::string(5000, 'd')).c_str()), "") << "longer than any path";

  setenv("STATE_DIRECTORY", "/var/lib/torv-station", 1);
  setenv("CONFIGURATION_DIRECTORY", "/etc/torv-station:/etc/more", 1);
  const ServiceDirs dirs = ServiceDirectories();
  EXPECT_EQ(dirs.state, "/var/lib/torv-station");
  EXPECT_EQ(dirs.configuration, "/etc/torv-station");
  unsetenv("STATE_DIRECTORY");
  unsetenv("CONFIGURATION_DIRECTORY");
  const ServiceDirs none = ServiceDirectories();
  EXPECT_EQ(none.state, "");
  EXPECT_EQ(none.configuration, "");
}

}  // namespace
}  // namespace torv
