/*
 * Runs the guest's shell commands, reads back what they and the station left behind, and sets up
 * the emulated devices the tests measure against. The unit queries go through Shell, which folds a
 * command's exit and its text into one result. The two waits on the station poll by calling those
 * one-shot readers again until a condition or a time limit is met. The image and memory helpers
 * cut both sides to the same length, so a test can compare them directly.
 */
#include "service/service_support.h"

#include <grp.h>
#include <libudev.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QByteArray>
#include <QJsonDocument>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "image/embedded_image.h"
#include "torv/identifiers.h"

namespace torv::service {
namespace {

// A file that can't be opened reads as an empty string, so a record log that does not exist yet
// looks the same as an empty one.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

CommandResult Shell(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = pclose(pipe);
  // pclose returns a wait status, not an exit code: a shell that exits with 3 gives 768, which
  // WEXITSTATUS turns back into 3. A shell ended by a signal has no exit code and stays at -1.
  result.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (result.status != 0) {
    std::printf("guest: '%s' exited with %d:\n%s\n", command.c_str(), result.status, result.output.c_str());
    std::fflush(stdout);
  }
  return result;
}

std::string Output(const std::string& command) {
  CommandResult result = Shell(command);
  // Failure and empty output look alike here, so a caller that wants the text of a command that
  // may exit non-zero has to append "|| true".
  if (result.status != 0) return {};
  while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
  return result.output;
}

std::string UnitProperty(const std::string& name) {
  return Output("systemctl show -p " + name + " --value " + kUnit);
}

bool WaitForUnitState(const std::string& state, std::uint32_t limitMs) {
  const auto start = SteadyClock::now();
  for (;;) {
    if (UnitProperty("ActiveState") == state) return true;
    // Checked after the state, so even a limit of 0 gets one look at the unit.
    if (MsSince(start) > limitMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

bool SetDropIn(const std::string& name, const std::string& text) {
  const std::string path = std::string(kDropInDir) + "/" + name + ".conf";
  std::error_code error;
  if (text.empty()) {
    // Removing a drop-in that is not there is no error, and the reload still runs.
    std::filesystem::remove(path, error);
  } else {
    std::filesystem::create_directories(kDropInDir, error);
    std::ofstream out(path);
    out << "[Service]\n" << text;
    // A directory or file that could not be created also shows up here, as the stream is then
    // already in a failed state.
    if (!out.flush()) return false;
  }
  return Shell("systemctl daemon-reload").status == 0;
}

std::string UnitJournal(int lines) {
  return Shell("journalctl --no-pager -u " + std::string(kUnit) + " -n " + std::to_string(lines)).output;
}

RecordLog ReadRecordLog() {
  RecordLog log;
  const std::string text = ReadWhole(kRecordLog);
  // getline also returns a last line with no newline, so a torn line is still parsed below and
  // this flag is what tells it apart. A blank line counts as unreadable.
  log.endsWithNewline = text.empty() || text.back() == '\n';
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line));
    if (document.isObject()) {
      log.records.push_back(document.object());
    } else {
      ++log.unreadableLines;
    }
  }
  return log;
}

RecordLog WaitForRecords(std::size_t count, std::uint32_t limitMs) {
  const auto start = SteadyClock::now();
  for (;;) {
    RecordLog log = ReadRecordLog();
    // The count is of the whole log, not of new records: callers add the number they expect to the
    // size they read before.
    if (log.records.size() >= count || MsSince(start) > limitMs) return log;
    if (UnitProperty("ActiveState") == "failed") return log;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

std::string PortOfController(int index) {
  // The host side of dummy_hcd.N is one USB bus; its root hub is usbB, and our device sits on port 1.
  const std::filesystem::path host = "/sys/devices/platform/dummy_hcd." + std::to_string(index);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(host, error)) {
    const std::string name = entry.path().filename().string();
    // "usb3" passes and gives "3-1"; the length check rejects a bare "usb", which the digit search
    // alone would accept.
    if (name.size() > 3 && name.compare(0, 3, "usb") == 0 &&
        name.find_first_not_of("0123456789", 3) == std::string::npos) {
      return name.substr(3) + "-1";
    }
  }
  return {};
}

std::string PortsFileText() {
  std::string text = "# the four ports of the service tier's guest\n";
  for (int i = 0; i < kPorts; ++i) text += "slot-" + std::to_string(i) + " = " + PortOfController(i) + "\n";
  return text;
}

std::vector<std::unique_ptr<GadgetDevice>> PlugFour(const std::string& prefix, int faulty) {
  std::vector<std::unique_ptr<GadgetDevice>> devices;
  for (int i = 0; i < kPorts; ++i) {
    sim::DeviceOptions options;
    // Flipping the lowest bit gives an ID that differs from the expected one whatever its value;
    // the default of -1 matches no index, so no device is faulty.
    if (i == faulty) options.chipId = EXPECTED_CHIP_ID ^ 0x1U;
    devices.push_back(
        std::make_unique<GadgetDevice>(options, kernel::GadgetOn(i, prefix + std::to_string(i))));
  }
  return devices;
}

bool WaitUntilUpdating(std::vector<std::unique_ptr<GadgetDevice>>& devices, int faulty,
                       std::uint32_t limitMs) {
  const auto start = SteadyClock::now();
  for (;;) {
    bool all = true;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      // The first bind is the plug-in, the second the restart into update mode.
      if (static_cast<int>(i) != faulty && devices[i]->front.GetCounters().binds < 2) all = false;
    }
    if (all) return true;
    if (MsSince(start) > limitMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::vector<std::uint8_t> Image() {
  WorkingImage image{};
  PrepareImage(image);
  return {image.begin(), image.begin() + static_cast<long>(IMAGE_SIZE)};
}

std::vector<std::uint8_t> MemoryOf(GadgetDevice& device) {
  return device.front.WithDevice([](sim::EmulatedDevice& d) {
    const auto& cells = d.Mtp().Bytes();
    return std::vector<std::uint8_t>(cells.begin(), cells.begin() + static_cast<long>(IMAGE_SIZE));
  });
}

std::vector<NodeAccess> HidrawNodes() {
  std::vector<NodeAccess> nodes;
  udev* context = udev_new();
  if (context == nullptr) return nodes;
  udev_enumerate* enumerate = udev_enumerate_new(context);
  udev_enumerate_add_match_subsystem(enumerate, "hidraw");
  udev_enumerate_scan_devices(enumerate);
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
    udev_device* node = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
    if (node == nullptr) continue;
    // The parent belongs to the node and gets no unref of its own; its strings are copied into the
    // result before the node is released.
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(node, "hid", nullptr);
    const char* id = hid == nullptr ? nullptr : udev_device_get_property_value(hid, "HID_ID");
    const char* devnode = udev_device_get_devnode(node);
    struct stat status {};
    if (devnode != nullptr && stat(devnode, &status) == 0) {
      const group* owner = getgrgid(status.st_gid);
      // A group ID with no name is reported as its number. The mask drops the file type, so a
      // character device's 020660 becomes 0660.
      nodes.push_back({devnode, id == nullptr ? "" : id,
                       owner == nullptr ? std::to_string(status.st_gid) : owner->gr_name,
                       static_cast<unsigned>(status.st_mode & 07777)});
    }
    udev_device_unref(node);
  }
  udev_enumerate_unref(enumerate);
  udev_unref(context);
  return nodes;
}

}  // namespace torv::service
