/*
 * Finds the HID interface with a given vendor and product ID and carries reports to and from it
 * over two handles, one for writing and one for reading. A successful search leaves both handles
 * and the report lengths in the DeviceLink; reading and writing depend on them and refuse to reach
 * the platform otherwise. Handles are closed through one helper that also marks them invalid, so
 * closing twice does nothing.
 */
#include "link/device_link.h"

#include <cerrno>
#include <string>

namespace torv {

// Uses the platform even when no handle is open, so the pointer must be set and the platform must
// outlive the link.
DeviceLink::~DeviceLink() {
  CloseHandleIfValid(*platform, hWrite);
  CloseHandleIfValid(*platform, hRead);
}

void CloseHandleIfValid(HidPlatform& platform, HidHandle& handle) {
  if (!IsValidHandle(handle)) return;
  platform.Close(handle);
  handle = INVALID_HID_HANDLE;
}

namespace {

// One interface of the enumeration: what the search does with it.
enum class Step { kNext, kFound, kStop };

// Only kFound leaves a usable link. After kNext, hWrite or the lengths may still belong to a
// rejected interface; the next attempt replaces them, or OpenHidDevice clears them.
Step TryInterface(DeviceLink& link, const HidEnumeration& snapshot, std::uint32_t index,
                  std::uint16_t vendorId, std::uint16_t productId, std::string& path) {
  HidPlatform& platform = *link.platform;
  errno = 0;
  switch (snapshot.InterfacePath(index, path)) {
    case InterfaceQuery::kNoMoreItems:
    case InterfaceQuery::kBroken:  // the enumeration itself broke down; later indexes cannot be trusted
      return Step::kStop;
    case InterfaceQuery::kFailed:
      return Step::kNext;
    case InterfaceQuery::kOk:
      break;
  }

  // The previous candidate may still be open here, and overwriting its handle would leak it.
  CloseHandleIfValid(platform, link.hWrite);
  OpenStatus status;
  link.hWrite = platform.OpenPath(path, OpenMode::kWrite, status);
  if (!IsValidHandle(link.hWrite)) {
    link.hWrite = INVALID_HID_HANDLE;
    const HidInterfaceEntry& entry = snapshot.entries[index];
    // Without an open handle the attributes cannot be read, so the IDs from the enumeration decide
    // whether this refusal concerns the wanted device.
    const bool ours = entry.idsKnown && entry.vendorId == vendorId && entry.productId == productId;
    if (ours && (status.error == OpenError::kAccessDenied || status.error == OpenError::kBusy)) {
      platform.ReportRefusedOpen(path, status);
    }
    return Step::kNext;
  }
  // On a mismatch hWrite stays open on that other device until the next attempt or the clean-up.
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  if (!platform.GetAttributes(link.hWrite, vid, pid) || vid != vendorId || pid != productId) {
    return Step::kNext;
  }
  ReportLengths lengths;
  if (!platform.GetReportLengths(link.hWrite, lengths)) return Step::kNext;
  // Our report buffers hold 128 bytes: a device with longer reports is not ours to serve.
  if (lengths.input > REPORT_BUFFER_SIZE || lengths.output > REPORT_BUFFER_SIZE) return Step::kNext;
  link.inputLen = lengths.input;
  link.outputLen = lengths.output;

  // hRead can still be open from before if only hWrite was lost, because OpenHidDevice returns
  // early only when both are valid.
  CloseHandleIfValid(platform, link.hRead);
  link.hRead = platform.Open(path, OpenMode::kRead);
  if (!IsValidHandle(link.hRead)) {
    link.hRead = INVALID_HID_HANDLE;
    return Step::kNext;
  }
  return Step::kFound;
}

}  // namespace

bool OpenHidDevice(DeviceLink& link, std::uint16_t vendorId, std::uint16_t productId,
                   std::uint16_t* inputLenOut, std::uint16_t* outputLenOut) {
  if (inputLenOut == nullptr || outputLenOut == nullptr) {
    errno = EINVAL;
    return false;
  }
  errno = 0;
  // An open link is kept as it is: the IDs are not compared and the two output values are not
  // written.
  if (IsValidHandle(link.hWrite) && IsValidHandle(link.hRead)) return true;

  HidPlatform& platform = *link.platform;
  HidEnumeration snapshot;
  if (!platform.Enumerate(snapshot)) return false;

  bool found = false;
  std::string path;
  // The first match wins, and MAX_INTERFACES bounds the search even if the enumeration never
  // reports its end.
  for (std::uint32_t index = 0; index < MAX_INTERFACES && !found; ++index) {
    const Step step = TryInterface(link, snapshot, index, vendorId, productId, path);
    if (step == Step::kStop) break;
    found = step == Step::kFound;
  }

  if (!found) {
    // Zero lengths make later reads and writes refuse, and the caller receives them as well.
    link.outputLen = 0;
    link.inputLen = 0;
    CloseHandleIfValid(platform, link.hWrite);
    CloseHandleIfValid(platform, link.hRead);
  }
  *inputLenOut = link.inputLen;
  *outputLenOut = link.outputLen;
  return found;
}

// Returns the byte count, -1 on a timeout, or 0 for an unusable link or a failed read. AwaitAnswer
// gives up on -1, but takes 0 as a short report and reads again up to its limit.
std::int32_t ReadInputReport(DeviceLink& link, ReportBuffer& buffer) {
  if (!IsValidHandle(link.hRead) || link.inputLen == 0 || link.inputLen > buffer.size()) return 0;
  const IoResult result = link.platform->Read(link.hRead, buffer.data(), link.inputLen, READ_TIMEOUT_MS);
  switch (result.status) {
    case IoStatus::kOk:
      // A completed read always reports its count here; an empty report still counts as one.
      return static_cast<std::int32_t>(result.count);
    case IoStatus::kTimeout:
      return -1;
    case IoStatus::kGone:
    case IoStatus::kError:
      break;
  }
  return 0;
}

// Sends outputLen bytes however short the command is; with a length of 64, the first 64 of the 128
// go out.
bool WriteOutputReport(DeviceLink& link, const ReportBuffer& report) {
  if (!IsValidHandle(link.hWrite) || link.outputLen == 0 || link.outputLen > report.size()) return false;
  const IoResult result = link.platform->Write(link.hWrite, report.data(), link.outputLen);
  return result.status == IoStatus::kOk && result.count > 0;
}

void CloseDevice(DeviceLink& link) {
  link.reportedInputLen = 0;
  link.reportedOutputLen = 0;
  CloseHandleIfValid(*link.platform, link.hWrite);
  CloseHandleIfValid(*link.platform, link.hRead);
  link.connected = false;
}

// OpenHidDevice does not set connected, so handles of a link not yet marked stay open here until
// CloseDevice or the destructor.
void CloseDeviceIfConnected(DeviceLink& link) {
  if (link.connected) CloseDevice(link);
}

}  // namespace torv
