#include "platform/linux_hid_platform.h"

#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/report_descriptor.h"

namespace torv {
namespace {

constexpr std::int64_t kNsPerMs = 1000000;

std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000 * kNsPerMs + now.tv_nsec;
}

// Milliseconds left until `deadlineNs`, rounded up so that the wait never ends early.
int RemainingMs(std::int64_t deadlineNs) {
  const std::int64_t left = deadlineNs - MonotonicNs();
  if (left <= 0) return 0;
  const std::int64_t ms = (left + kNsPerMs - 1) / kNsPerMs;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// The errors with which hidraw reports an unplugged device.
bool IsGoneErrno(int error) { return error == ENODEV || error == EIO || error == ENXIO; }

std::optional<std::uint32_t> HidrawNumber(std::string_view sysname) {
  constexpr std::string_view kPrefix = "hidraw";
  if (sysname.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view digits = sysname.substr(kPrefix.size());
  if (digits.empty()) return std::nullopt;
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

// Reads and parses the report descriptor of an open hidraw node.
bool ReadDescriptor(int fd, ReportDescriptorInfo& info) {
  int size = 0;
  if (ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0) return false;
  if (size <= 0 || size > HID_MAX_DESCRIPTOR_SIZE) return false;
  hidraw_report_descriptor descriptor{};
  descriptor.size = static_cast<std::uint32_t>(size);
  if (ioctl(fd, HIDIOCGRDESC, &descriptor) < 0) return false;
  const std::size_t length = std::min<std::size_t>(descriptor.size, sizeof(descriptor.value));
  return ParseReportDescriptor(descriptor.value, length, info) == DescriptorStatus::kOk;
}

struct UdevDeleter {
  void operator()(udev* p) const { udev_unref(p); }
  void operator()(udev_enumerate* p) const { udev_enumerate_unref(p); }
  void operator()(udev_device* p) const { udev_device_unref(p); }
};

}  // namespace

void SortHidrawNodes(std::vector<HidrawNode>& nodes) {
  std::stable_sort(nodes.begin(), nodes.end(), [](const HidrawNode& a, const HidrawNode& b) {
    const auto na = HidrawNumber(a.sysname);
    const auto nb = HidrawNumber(b.sysname);
    if (na && nb) return *na < *nb;
    if (na.has_value() != nb.has_value()) return na.has_value();
    return a.sysname < b.sysname;
  });
  if (nodes.size() > LinuxHidPlatform::kMaxInterfaces) nodes.resize(LinuxHidPlatform::kMaxInterfaces);
}

IoResult ReadReportFd(int fd, bool numbered, std::uint8_t* buffer, std::size_t capacity,
                      std::uint32_t timeoutMs, int wakeFd) {
  if (fd < 0 || buffer == nullptr || capacity == 0) return {IoStatus::kError, 0};
  // Without report IDs the data goes behind the 0 we put in byte 0. A read of 0 bytes would make
  // hidraw drop the report and wait for the next, so a 1-byte buffer reads into a scratch byte.
  std::uint8_t scratch = 0;
  std::uint8_t* target = buffer;
  std::size_t room = capacity;
  if (!numbered) {
    target = capacity > 1 ? buffer + 1 : &scratch;
    room = capacity > 1 ? capacity - 1 : 1;
  }

  const std::int64_t deadlineNs = MonotonicNs() + std::int64_t{timeoutMs} * kNsPerMs;
  for (;;) {
    std::array<pollfd, 2> waiters{pollfd{fd, POLLIN, 0}, pollfd{wakeFd, POLLIN, 0}};
    const int ready = poll(waiters.data(), wakeFd >= 0 ? 2 : 1, RemainingMs(deadlineNs));
    const pollfd& waiter = waiters[0];
    if (ready < 0) {
      if (errno == EINTR) continue;  // the wait goes on for the time that is left
      return {IoStatus::kError, 0};
    }
    if (ready == 0) {
      if (RemainingMs(deadlineNs) == 0) return {IoStatus::kTimeout, 0};
      continue;
    }
    if (wakeFd >= 0 && (waiters[1].revents & POLLIN) != 0) return {IoStatus::kError, 0};  // interrupted
    // An unplugged hidraw node reports POLLERR|POLLHUP (with POLLIN while old reports are queued):
    // the device is gone either way.
    if ((waiter.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return {IoStatus::kGone, 0};
    if ((waiter.revents & POLLIN) == 0) continue;

    const ssize_t got = read(fd, target, room);
    if (got < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN) {
        // Ready but nothing to read after all: keep waiting while time is left.
        if (RemainingMs(deadlineNs) == 0) return {IoStatus::kTimeout, 0};
        continue;
      }
      return {IsGoneErrno(error) ? IoStatus::kGone : IoStatus::kError, 0};
    }
    if (got == 0) return {IoStatus::kGone, 0};  // end of file
    std::size_t count = static_cast<std::size_t>(got);
    if (!numbered) {
      buffer[0] = 0;
      count = target == &scratch ? 1 : count + 1;
    }
    return {IoStatus::kOk, count};
  }
}

IoResult WriteReportFd(int fd, const std::uint8_t* report, std::size_t length) {
  if (fd < 0 || report == nullptr || length == 0) return {IoStatus::kError, 0};
  for (;;) {
    const ssize_t written = write(fd, report, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return {IsGoneErrno(errno) ? IoStatus::kGone : IoStatus::kError, 0};
    }
    const auto count = static_cast<std::size_t>(written);
    // hidraw takes a report whole or not at all; anything short is a refusal.
    return {count == length ? IoStatus::kOk : IoStatus::kError, count};
  }
}

LinuxHidPlatform::LinuxHidPlatform() : m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (m_wakeFd >= 0 && m_wakeFd <= 2) {
    // Keep out of the standard descriptors: a closed stdin must stay free for whoever opens next.
    const int moved = fcntl(m_wakeFd, F_DUPFD_CLOEXEC, 3);
    close(m_wakeFd);
    m_wakeFd = moved;
  }
}

LinuxHidPlatform::~LinuxHidPlatform() {
  for (HandleEntry& entry : m_handles) {
    if (entry.fd >= 0) close(entry.fd);
  }
  if (m_wakeFd >= 0) close(m_wakeFd);
}

void LinuxHidPlatform::InterruptReads() {
  m_readsInterrupted.store(true);
  // The counter stays above 0 until ResumeReads, so every poll() on it returns at once meanwhile.
  const std::uint64_t one = 1;
  if (m_wakeFd >= 0) static_cast<void>(write(m_wakeFd, &one, sizeof one));
}

void LinuxHidPlatform::ResumeReads() {
  std::uint64_t count = 0;
  if (m_wakeFd >= 0) static_cast<void>(read(m_wakeFd, &count, sizeof count));
  m_readsInterrupted.store(false);
}

bool LinuxHidPlatform::BeginEnumeration() {
  std::vector<HidrawNode> nodes;
  {
    const std::unique_ptr<udev, UdevDeleter> context(udev_new());
    if (!context) return false;
    const std::unique_ptr<udev_enumerate, UdevDeleter> enumerate(udev_enumerate_new(context.get()));
    if (!enumerate) return false;
    if (udev_enumerate_add_match_subsystem(enumerate.get(), "hidraw") < 0) return false;
    if (udev_enumerate_scan_devices(enumerate.get()) < 0) return false;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
      const char* syspath = udev_list_entry_get_name(entry);
      if (syspath == nullptr) continue;
      HidrawNode node;
      const std::unique_ptr<udev_device, UdevDeleter> device(
          udev_device_new_from_syspath(context.get(), syspath));
      if (device) {
        const char* sysname = udev_device_get_sysname(device.get());
        const char* devnode = udev_device_get_devnode(device.get());
        if (sysname != nullptr) node.sysname = sysname;
        if (devnode != nullptr) node.devnode = devnode;
      }
      if (node.sysname.empty()) {
        const std::string_view path(syspath);
        node.sysname = std::string(path.substr(path.rfind('/') + 1));
      }
      nodes.push_back(std::move(node));
    }
  }
  SortHidrawNodes(nodes);

  std::vector<std::string> snapshot;
  snapshot.reserve(nodes.size());
  for (HidrawNode& node : nodes) snapshot.push_back(std::move(node.devnode));
  const std::lock_guard lock(m_snapshotMutex);
  m_snapshot = std::move(snapshot);
  m_haveSnapshot = true;
  return true;
}

InterfaceQuery LinuxHidPlatform::InterfacePath(std::uint32_t index, std::string& path) {
  const std::lock_guard lock(m_snapshotMutex);
  if (!m_haveSnapshot) return InterfaceQuery::kBroken;
  if (index >= m_snapshot.size()) return InterfaceQuery::kNoMoreItems;
  const std::string& devnode = m_snapshot[index];
  if (devnode.empty()) return InterfaceQuery::kFailed;
  path = devnode;
  return InterfaceQuery::kOk;
}

void LinuxHidPlatform::EndEnumeration() {
  const std::lock_guard lock(m_snapshotMutex);
  m_snapshot.clear();
  m_snapshot.shrink_to_fit();
  m_haveSnapshot = false;
}

HidHandle LinuxHidPlatform::Open(const std::string& path, OpenMode mode) {
  int flags = O_RDWR | O_CLOEXEC;
  if (mode == OpenMode::kRead) flags |= O_NONBLOCK;
  int fd = -1;
  do {
    fd = open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return INVALID_HID_HANDLE;
  if (fd == 0) {
    // 0 is the null handle: move the descriptor out of the standard range.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    if (moved < 0) return INVALID_HID_HANDLE;
    fd = moved;
  }

  HandleEntry fresh;
  fresh.fd = fd;
  ReportDescriptorInfo info;
  if (ReadDescriptor(fd, info)) {
    fresh.numbered = info.numbered;
    fresh.lengthsKnown = true;
    fresh.lengths.input = info.inputLength;
    fresh.lengths.output = info.outputLength;
  }

  {
    const std::lock_guard lock(m_handlesMutex);
    for (HandleEntry& slot : m_handles) {
      if (slot.fd < 0) {
        slot = fresh;
        return fd;
      }
    }
  }
  close(fd);
  return INVALID_HID_HANDLE;
}

bool LinuxHidPlatform::FindHandle(HidHandle handle, HandleEntry& entry) {
  if (!IsValidHandle(handle) || handle < 0) return false;
  const std::lock_guard lock(m_handlesMutex);
  for (const HandleEntry& slot : m_handles) {
    if (slot.fd == handle) {
      entry = slot;
      return true;
    }
  }
  return false;
}

bool LinuxHidPlatform::GetAttributes(HidHandle handle, std::uint16_t& vendorId, std::uint16_t& productId) {
  HandleEntry entry;
  if (!FindHandle(handle, entry)) return false;
  hidraw_devinfo info{};
  if (ioctl(entry.fd, HIDIOCGRAWINFO, &info) < 0) return false;
  // The kernel declares both as signed 16-bit.
  vendorId = static_cast<std::uint16_t>(info.vendor);
  productId = static_cast<std::uint16_t>(info.product);
  return true;
}

bool LinuxHidPlatform::GetReportLengths(HidHandle handle, ReportLengths& lengths) {
  HandleEntry entry;
  if (!FindHandle(handle, entry) || !entry.lengthsKnown) return false;
  lengths = entry.lengths;
  return true;
}

IoResult LinuxHidPlatform::Write(HidHandle handle, const std::uint8_t* report, std::size_t length) {
  HandleEntry entry;
  if (!FindHandle(handle, entry)) return {IoStatus::kError, 0};
  return WriteReportFd(entry.fd, report, length);
}

IoResult LinuxHidPlatform::Read(HidHandle handle, std::uint8_t* buffer, std::size_t capacity,
                                std::uint32_t timeoutMs) {
  HandleEntry entry;
  if (!FindHandle(handle, entry) || m_readsInterrupted.load()) return {IoStatus::kError, 0};
  return ReadReportFd(entry.fd, entry.numbered, buffer, capacity, timeoutMs, m_wakeFd);
}

void LinuxHidPlatform::Close(HidHandle handle) {
  if (!IsValidHandle(handle) || handle < 0) return;
  bool found = false;
  {
    const std::lock_guard lock(m_handlesMutex);
    for (HandleEntry& slot : m_handles) {
      if (slot.fd == handle) {
        slot = HandleEntry{};
        found = true;
        break;
      }
    }
  }
  // Not retried on EINTR: on Linux the descriptor is released either way.
  if (found) close(handle);
}

}  // namespace torv
