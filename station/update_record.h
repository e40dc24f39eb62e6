// Update records: one JSON object per line (JSON Lines) for every finished update, appended to a
// log that survives power cuts and concurrent slots.
//
// Each record goes out in one write(2) on an O_APPEND descriptor and is fdatasync()ed before the
// caller goes on, so a record that a slot has shown is on disk, and the records of slots finishing
// at the same moment never interleave. A cut in the middle of a write leaves a torn last line;
// readers skip lines that are not whole JSON objects, and the next Open ends the torn line with a
// newline so that later records stand on lines of their own.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torv {

// The record layout's version, the first key of every record.
inline constexpr int RECORD_FORMAT = 1;

struct UpdateRecord {
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  std::string host;
  std::string slot;
  std::string port;
  std::string serial;  // empty: the device has none
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string identity;                 // which of ours, at the start
  std::optional<std::uint32_t> chipId;  // empty when the update never got to read it
  std::optional<std::uint32_t> chipRev;
  std::string memory;  // "MTP" or "I2C"
  std::string imageSha256;
  std::optional<std::uint16_t> imageCustomerId;  // empty when the image carries none
  std::vector<std::string> texts;                // every text the update showed, in order
  bool ok = false;
  bool interrupted = false;  // the station was shut down while the update ran
  std::string version;
};

// "2026-12-16T05:44:19.123Z"
std::string FormatUtc(std::chrono::system_clock::time_point time);
// The text as a JSON string literal, quotes included. Bytes from 0x80 up pass as they are (UTF-8).
std::string JsonString(std::string_view text);
// The record as one line of JSON, newline included.
std::string FormatRecord(const UpdateRecord& record);

// $XDG_STATE_HOME/torv-station/updates.jsonl, else ~/.local/state/torv-station/updates.jsonl; empty
// when neither can be named.
std::string DefaultRecordPath();

class RecordLog {
 public:
  RecordLog() = default;
  ~RecordLog();
  RecordLog(const RecordLog&) = delete;
  RecordLog& operator=(const RecordLog&) = delete;

  // Opens the log for appending (creating it, mode 0640, and its directory, 0700, when missing)
  // and mends a torn last line. False with the reason when the log cannot be opened or mended.
  bool Open(const std::string& path, std::string& error);
  // Appends one line (ending in a newline) in one write and syncs it. False with the reason when it
  // could not be written whole and synced; the next Append first ends a partly written line.
  bool Append(std::string_view line, std::string& error);
  // Before an update starts: makes sure that its record will fit beside those of the updates
  // already running, so that no update that ran goes unrecorded on a full disk. False with the
  // reason when the log cannot take another record; the update must then not start. Every room
  // taken is given back by the next Append or by ReleaseRoom.
  bool ReserveRoom(std::string& error);
  // An update that took room and ends without a record (it never started) gives it back.
  void ReleaseRoom();
  const std::string& Path() const { return m_path; }

 private:
  std::mutex m_mutex;
  int m_fd = -1;
  std::string m_path;
  bool m_lineOpen = false;  // a write stopped short of its newline
  unsigned m_reserved = 0;  // records whose room has been taken and not yet used
};

}  // namespace torv
