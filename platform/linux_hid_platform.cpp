#include "platform/linux_hid_platform.h"

#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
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

OpenError OpenErrorOf(int error) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return OpenError::kNoDevice;
    case EACCES:
    case EPERM:
      return OpenError::kAccessDenied;
    case EBUSY:
      return OpenError::kBusy;
    default:
      return OpenError::kOther;
  }
}

// Fills in what udev knows of one hidraw device: node, ids from the HID parent, port and serial
// from the USB device above it (none for a device without a USB parent, such as uhid).
void DescribeHidrawDevice(udev_device* device, HidrawNode& node) {
  if (const char* sysname = udev_device_get_sysname(device)) node.sysname = sysname;
  if (const char* devnode = udev_device_get_devnode(device)) node.devnode = devnode;
  if (udev_device* hid = udev_device_get_parent_with_subsystem_devtype(device, "hid", nullptr)) {
    if (const char* hidId = udev_device_get_property_value(hid, "HID_ID")) {
      node.idsKnown = ParseHidId(hidId, node.vendorId, node.productId);
    }
  }
  if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device")) {
    if (const char* port = udev_device_get_sysname(usb)) node.port = port;
    if (const char* serial = udev_device_get_sysattr_value(usb, "serial")) node.serial = BoundedText(serial);
  }
}

// The node locks of this process. flock() locks belong to one open file description, so a second
// descriptor of ours on the same node (the link's read handle, a probe while the worker holds the
// device) would collide with our own lock. Instead the first descriptor's lock is taken on a dup of
// it, kept here, and shared by every later descriptor of this process on that node until the last
// one closes. Keyed by the node's inode: a device that comes back gets a new node and a new lock.
class NodeLockTable {
 public:
  bool Acquire(int fd, NodeKey& key) {
    struct stat info {};
    if (fstat(fd, &info) < 0) return false;
    key = NodeKey{info.st_dev, info.st_ino};
    const std::lock_guard lock(m_mutex);
    for (Held& held : m_held) {
      if (held.key == key) {
        ++held.users;
        return true;
      }
    }
    const int lockFd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (lockFd < 0) return false;
    if (flock(lockFd, LOCK_EX | LOCK_NB) < 0) {
      const int error = errno;
      close(lockFd);
      errno = error;
      return false;
    }
    m_held.push_back(Held{key, lockFd, 1});
    return true;
  }

  void Release(const NodeKey& key) {
    const std::lock_guard lock(m_mutex);
    for (auto it = m_held.begin(); it != m_held.end(); ++it) {
      if (it->key != key) continue;
      if (--it->users == 0) {
        close(it->lockFd);
        m_held.erase(it);
      }
      return;
    }
  }

 private:
  struct Held {
    NodeKey key;
    int lockFd = -1;
    unsigned users = 0;
  };
  std::mutex m_mutex;
  std::vector<Held> m_held;
};

NodeLockTable& NodeLocks() {
  static NodeLockTable table;
  return table;
}

}  // namespace

bool ParseHidId(std::string_view text, std::uint16_t& vendorId, std::uint16_t& productId) {
  // "BBBB:VVVVVVVV:PPPPPPPP": bus, vendor, product in hexadecimal.
  const std::size_t first = text.find(':');
  const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  const auto parse = [](std::string_view digits, std::uint16_t& out) {
    std::uint32_t value = 0;
    if (digits.empty() || digits.size() > 8) return false;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (error != std::errc{} || end != digits.data() + digits.size() || value > 0xFFFF) return false;
    out = static_cast<std::uint16_t>(value);
    return true;
  };
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  if (!parse(text.substr(first + 1, second - first - 1), vendor) ||
      !parse(text.substr(second + 1), product)) {
    return false;
  }
  vendorId = vendor;
  productId = product;
  return true;
}

std::string BoundedText(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, kMaxSerialLength)) {
    const auto byte = static_cast<unsigned char>(c);
    // Printable ASCII only: the serial ends up in records and on terminals.
    out.push_back(byte >= 0x20 && byte < 0x7F ? c : '?');
  }
  return out;
}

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
    if (entry.fd < 0) continue;
    close(entry.fd);
    NodeLocks().Release(entry.lockKey);
  }
  if (m_wakeFd >= 0) close(m_wakeFd);
}

void LinuxHidPlatform::InterruptReads() {
  m_readsInterrupted.store(true);
  // The counter stays above 0 until ResumeReads, so every poll() on it returns at once meanwhile.
  const std::uint64_t one = 1;
  if (m_wakeFd >= 0) {
    // Fails only with the counter saturated, when poll() returns at once anyway.
    [[maybe_unused]] const ssize_t written = write(m_wakeFd, &one, sizeof one);
  }
}

void LinuxHidPlatform::ResumeReads() {
  std::uint64_t count = 0;
  if (m_wakeFd >= 0) {
    // Fails only when the counter is 0 already, which is what this read is for.
    [[maybe_unused]] const ssize_t got = read(m_wakeFd, &count, sizeof count);
  }
  m_readsInterrupted.store(false);
}

bool LinuxHidPlatform::Enumerate(HidEnumeration& snapshot) {
  snapshot.entries.clear();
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
      if (device) DescribeHidrawDevice(device.get(), node);
      if (node.sysname.empty()) {
        const std::string_view path(syspath);
        node.sysname = std::string(path.substr(path.rfind('/') + 1));
      }
      nodes.push_back(std::move(node));
    }
  }
  SortHidrawNodes(nodes);

  snapshot.entries.reserve(nodes.size());
  for (HidrawNode& node : nodes) {
    HidInterfaceEntry entry;
    entry.state = node.devnode.empty() ? InterfaceQuery::kFailed : InterfaceQuery::kOk;
    entry.path = std::move(node.devnode);
    entry.port = std::move(node.port);
    entry.serial = std::move(node.serial);
    entry.idsKnown = node.idsKnown;
    entry.vendorId = node.vendorId;
    entry.productId = node.productId;
    snapshot.entries.push_back(std::move(entry));
  }
  return true;
}

HidHandle LinuxHidPlatform::OpenPath(const std::string& path, OpenMode mode, OpenStatus& status) {
  status = OpenStatus{};
  int flags = O_RDWR | O_CLOEXEC;
  if (mode == OpenMode::kRead) flags |= O_NONBLOCK;
  int fd = -1;
  do {
    fd = open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    status = OpenStatus{OpenErrorOf(errno), errno};
    return INVALID_HID_HANDLE;
  }
  if (fd == 0) {
    // 0 is the null handle: move the descriptor out of the standard range.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    close(fd);
    if (moved < 0) {
      status = OpenStatus{OpenError::kOther, error};
      return INVALID_HID_HANDLE;
    }
    fd = moved;
  }

  HandleEntry fresh;
  fresh.fd = fd;
  if (!NodeLocks().Acquire(fd, fresh.lockKey)) {
    // Another program of ours drives this device: it is not ours to touch.
    status = OpenStatus{OpenError::kBusy, errno};
    close(fd);
    return INVALID_HID_HANDLE;
  }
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
  NodeLocks().Release(fresh.lockKey);
  close(fd);
  status = OpenStatus{OpenError::kOther, EMFILE};
  return INVALID_HID_HANDLE;
}

void LinuxHidPlatform::ReportRefusedOpen(const std::string& path, const OpenStatus& status) {
  {
    const std::lock_guard lock(m_reportedMutex);
    std::string key = path + '\n' + std::to_string(static_cast<int>(status.error));
    if (std::find(m_reported.begin(), m_reported.end(), key) != m_reported.end()) return;
    if (m_reported.size() >= kMaxOpenHandles) m_reported.erase(m_reported.begin());
    m_reported.push_back(std::move(key));
  }
  std::string cause = OpenErrorName(status.error);
  if (status.errnoValue == EWOULDBLOCK && status.error == OpenError::kBusy) {
    cause += " (another program of ours is updating it)";
  } else if (status.errnoValue != 0) {
    cause += " (" + SystemErrorText(status.errnoValue) + ")";
  }
  // One line, written whole, so that lines of several threads do not mix.
  const std::string line =
      "torv: " + path + ": a device of ours is there but cannot be opened: " + cause + "\n";
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());  // nowhere to report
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
  if (!FindHandle(handle, entry) || m_readsInterrupted.load()) return {IoStatus::kError, 0};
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
  NodeKey lockKey;
  {
    const std::lock_guard lock(m_handlesMutex);
    for (HandleEntry& slot : m_handles) {
      if (slot.fd == handle) {
        lockKey = slot.lockKey;
        slot = HandleEntry{};
        found = true;
        break;
      }
    }
  }
  if (!found) return;
  // Not retried on EINTR: on Linux the descriptor is released either way.
  close(handle);
  NodeLocks().Release(lockKey);
}

}  // namespace torv
