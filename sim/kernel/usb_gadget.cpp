/*
 * Builds a USB HID gadget by making configfs directories, writing attribute files and linking the
 * function into its configuration. Create chains helpers that return false and leave the failing
 * path in m_error, so it stops at the first failure. After Create, Bind and Unbind may alternate,
 * and SetIds is accepted only between them. Paths made go into m_made, which Remove walks
 * backwards after a failed Create as well as at destruction.
 */
#include "sim/kernel/usb_gadget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace torv::sim {

namespace {

// The text takes six characters and a terminator, which fits the buffer: 0x1a becomes "0x001a".
std::string Hex4(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

}  // namespace

UsbGadget::~UsbGadget() { Remove(); }

// Reads errno, so nothing that may change it can come between the failing call and this one.
bool UsbGadget::Fail(const std::string& what) {
  m_error = what + ": " + std::strerror(errno);
  return false;
}

bool UsbGadget::WriteBytes(const std::string& relativePath, const std::vector<std::uint8_t>& bytes) {
  const std::string path = m_root + "/" + relativePath;
  // Without O_CREAT a missing attribute is an error; the kernel makes these files together with
  // their directory.
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path);
  // configfs takes an attribute in one write.
  const ssize_t written = write(fd, bytes.data(), bytes.size());
  // close may overwrite errno, and Fail must report the error of the write.
  const int error = errno;
  close(fd);
  errno = error;
  if (written != static_cast<ssize_t>(bytes.size())) return Fail("write " + path);
  return true;
}

bool UsbGadget::Write(const std::string& relativePath, const std::string& value) {
  return WriteBytes(relativePath, std::vector<std::uint8_t>(value.begin(), value.end()));
}

bool UsbGadget::MakeDir(const std::string& relativePath) {
  const std::string path = m_root + "/" + relativePath;
  if (mkdir(path.c_str(), 0755) != 0) return Fail("mkdir " + path);
  // Recorded only once made, so Remove leaves alone directories that were already there. The
  // reverse walk takes the link, function, configuration, strings and root.
  m_made.push_back(path);
  return true;
}

bool UsbGadget::Create(const Config& config) {
  if (!m_root.empty()) {
    m_error = "already created";
    return false;
  }
  m_config = config;
  m_root = std::string(kGadgetRoot) + "/" + config.name;
  if (mkdir(m_root.c_str(), 0755) != 0) {
    Fail("mkdir " + m_root);
    // An empty m_root means "not created": a later Create may try again, and Remove will not touch
    // a directory this object did not make.
    m_root.clear();
    return false;
  }
  m_made.push_back(m_root);
  const std::string function = "functions/hid." + config.name;
  // The function's attributes are written before the link below, because the HID function refuses
  // changes once it is part of a configuration.
  const bool ok = SetIds(config.vendorId, config.productId) && Write("bcdDevice", "0x0100") &&
                  Write("bcdUSB", "0x0200") && Write("max_speed", "full-speed") && MakeDir("strings/0x409") &&
                  Write("strings/0x409/manufacturer", "torv") &&
                  Write("strings/0x409/product", config.product) &&
                  (config.serial.empty() || Write("strings/0x409/serialnumber", config.serial)) &&
                  MakeDir("configs/c.1") && Write("configs/c.1/MaxPower", "100") && MakeDir(function) &&
                  Write(function + "/protocol", "0") && Write(function + "/subclass", "0") &&
                  Write(function + "/report_length", std::to_string(config.reportLength)) &&
                  WriteBytes(function + "/report_desc", config.reportDescriptor);
  if (!ok) {
    Remove();
    return false;
  }
  const std::string link = m_root + "/configs/c.1/hid." + config.name;
  if (symlink((m_root + "/" + function).c_str(), link.c_str()) != 0) {
    Fail("link " + link);
    Remove();
    return false;
  }
  m_made.push_back(link);

  // The function's device number, "major:minor"; the node is named after the minor.
  std::ifstream dev(m_root + "/" + function + "/dev");
  std::string numbers;
  std::getline(dev, numbers);
  // With "236:0" the part after the colon gives /dev/hidg0. An unreadable file leaves the string
  // empty and ends in the error branch.
  const std::size_t colon = numbers.find(':');
  if (colon == std::string::npos) {
    m_error = "no device number for " + function;
    Remove();
    return false;
  }
  m_hidgPath = "/dev/hidg" + numbers.substr(colon + 1);
  return true;
}

bool UsbGadget::SetIds(std::uint16_t vendorId, std::uint16_t productId) {
  if (m_bound) {
    m_error = "the IDs can change only while unbound";
    return false;
  }
  if (!Write("idVendor", Hex4(vendorId)) || !Write("idProduct", Hex4(productId))) return false;
  m_config.vendorId = vendorId;
  m_config.productId = productId;
  return true;
}

bool UsbGadget::Bind() {
  if (m_root.empty() || m_bound) return false;
  if (!Write("UDC", m_config.udc)) return false;
  m_bound = true;
  return true;
}

bool UsbGadget::Unbind() {
  if (m_root.empty() || !m_bound) return false;
  m_bound = false;
  // The newline gives the write a byte to carry; an empty string would be a zero-length write.
  return Write("UDC", "\n");
}

void UsbGadget::Remove() {
  if (m_root.empty()) return;
  if (m_bound) Unbind();
  // Strings and configuration first, then the function, the gadget last: configfs removes a
  // directory only once what it holds is gone. The link goes with unlink, the rest with rmdir.
  for (auto it = m_made.rbegin(); it != m_made.rend(); ++it) {
    struct stat info {};
    // lstat looks at the link itself; stat would follow it to the function's directory and pick
    // rmdir.
    if (lstat(it->c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      unlink(it->c_str());
    } else {
      rmdir(it->c_str());
    }
  }
  m_made.clear();
  m_root.clear();
  m_hidgPath.clear();
}

}  // namespace torv::sim
