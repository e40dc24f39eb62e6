// One USB device made by the kernel's gadget framework: a configfs gadget with one HID function,
// bound to a device controller (UDC). With the dummy host controller the same kernel enumerates it
// as a real USB device: usbcore, usbhid, interrupt endpoints, usb_device uevents.
//
// - Create: /sys/kernel/config/usb_gadget/<name> with the IDs, bcdUSB 2.00, full speed, the
//   strings (serial only when given), one configuration and the function hid.<name> (protocol 0,
//   subclass 0, report_length, report_desc). Nothing is bound yet.
// - Bind (plug in): the UDC's name written to UDC. Unbind (unplug): an empty line written to UDC.
//   The IDs can change only while unbound (SetIds).
// - The function's character device, /dev/hidgN, exists only while bound; N is the function's
//   minor number (its `dev` attribute). A descriptor opened on it stays usable across re-binds.
// - Remove: unbinds and takes the configfs tree down again; the destructor does it too.
// Needs root, configfs mounted at /sys/kernel/config, and the modules libcomposite and usb_f_hid.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace torv::sim {

class UsbGadget {
 public:
  struct Config {
    std::string name;  // configfs directory name, also the function's instance name
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string serial;  // empty: the device has no serial number string
    std::string product = "torv emulated device";
    std::uint16_t reportLength = 64;
    std::vector<std::uint8_t> reportDescriptor;
    std::string udc = "dummy_udc.0";
  };

  UsbGadget() = default;
  ~UsbGadget();
  UsbGadget(const UsbGadget&) = delete;
  UsbGadget& operator=(const UsbGadget&) = delete;

  // False (with Error() saying where) when a configfs step fails; what was made is taken down.
  bool Create(const Config& config);
  bool SetIds(std::uint16_t vendorId, std::uint16_t productId);
  bool Bind();
  bool Unbind();
  bool IsBound() const { return m_bound; }
  void Remove();

  // /dev/hidgN of the function; empty before Create.
  const std::string& HidgPath() const { return m_hidgPath; }
  const Config& GetConfig() const { return m_config; }
  const std::string& Error() const { return m_error; }

  // Where configfs keeps the gadgets.
  static constexpr const char* kGadgetRoot = "/sys/kernel/config/usb_gadget";

 private:
  bool Write(const std::string& relativePath, const std::string& value);
  bool WriteBytes(const std::string& relativePath, const std::vector<std::uint8_t>& bytes);
  bool MakeDir(const std::string& relativePath);
  bool Fail(const std::string& what);

  Config m_config;
  std::string m_root;               // the gadget's configfs directory; empty when not created
  std::vector<std::string> m_made;  // directories and links made, in order, for Remove
  std::string m_hidgPath;
  std::string m_error;
  bool m_bound = false;
};

}  // namespace torv::sim
