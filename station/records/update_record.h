// Update records: one JSON object per line (JSON Lines) for every finished update, appended to a
// log that survives power cuts and concurrent slots.
//
// Each record goes out in one write(2) on an O_APPEND descriptor and is fdatasync()ed before the
// caller goes on, so a record that a slot has shown is on disk, and the records of slots finishing
// at the same moment never interleave. A cut in the middle of a write leaves a torn last line;
// readers skip lines that are not whole JSON objects, and the next Open ends the torn line with a
// newline so that later records stand on lines of their own.
//
// A record line has a bounded size, so the room for the record of every running update is taken
// on disk before the update starts (ReserveRoom). The log follows rotation: once its path names
// another file or none, the next record goes to a new file at that path.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/outside_text.h"

namespace torv {

// The record layout's version, the first key of every record.
// 2: each record has an "id" (UUIDv7) and "tags" (the line's context, KEY: VALUE).
// 3: "outcome" (ok, failed, refused), "refusal" and "package" (the firmware package used).
// 4: "kind" (update, verify), "check" (what the unit held before anything was erased), "forced",
//    and the outcomes current, different and unreadable; "ok" is null for them.
inline constexpr int RECORD_FORMAT = 4;
// Tags a record carries: at most this many, keys of at most 32 bytes, values of at most 64.
inline constexpr std::size_t RECORD_MAX_TAGS = 8;
inline constexpr std::size_t RECORD_TAG_KEY_MAX = 32;
inline constexpr std::size_t RECORD_TAG_VALUE_MAX = 64;

// The longest line FormatRecord makes, newline included; Append takes no longer line.
inline constexpr std::size_t kMaxRecordLine = 5120;

// How a finished update ended. A refused unit was given no image: nothing was erased or written. A
// current one already held the image it would have been given: nothing was erased or written
// either. Different and unreadable end a verification only (an update goes on from them).
enum class UpdateOutcome { kOk, kFailed, kRefused, kCurrent, kDifferent, kUnreadable };
// "ok", "failed", "refused", "current", "different", "unreadable".
const char* OutcomeKey(UpdateOutcome outcome);
// An update writes the unit (unless it is current); a verification only reads it.
enum class RecordKind { kUpdate, kVerify };

// What the check before the erase found: the unit's image read and compared with the one chosen.
struct RecordCheck {
  enum class Result { kCurrent, kDifferent, kUnreadable };
  Result result = Result::kUnreadable;
  std::uint32_t offset = 0;     // kDifferent: the first differing byte the check met
  std::uint32_t bytesRead = 0;  // the bytes read and compared before it ended
};
// "current", "different", "unreadable".
const char* CheckResultKey(RecordCheck::Result result);

// The firmware package an update wrote from.
struct RecordPackage {
  enum class Trust { kSigned, kUnsigned, kBuiltIn };
  std::string name;
  std::string version;
  std::string sha256;  // of the package file; of the 32768-byte image for the built-in one
  std::string keyId;   // the signer's minisign key ID; empty unless signed
  Trust trust = Trust::kSigned;
};
// "signed", "unsigned" (trusted by the station's setting), "built-in".
const char* TrustKey(RecordPackage::Trust trust);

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
  bool ok = false;                               // outcome is kOk (kept for the readers of format 2)
  UpdateOutcome outcome = UpdateOutcome::kFailed;
  std::string refusal;                   // kRefused: why, in one line
  std::optional<RecordPackage> package;  // none when the unit was refused
  bool interrupted = false;              // the station was shut down while the update ran
  RecordKind kind = RecordKind::kUpdate;
  std::optional<RecordCheck> check;  // none when no check was made (forced, refused, or stopped before)
  bool forced = false;               // written without a check (always-write, or Write anyway)
  std::string version;
  std::string id;  // UUIDv7; empty: none could be made (a reader derives one from the line)
  std::vector<std::pair<std::string, std::string>> tags;  // KEY, VALUE in the order given
};

// "2026-12-16T05:44:19.123Z"
std::string FormatUtc(std::chrono::system_clock::time_point time);
// The text as a JSON string literal, quotes included, always valid UTF-8: well-formed characters
// pass as they are, each maximal subpart of an ill-formed sequence becomes U+FFFD, and the C0 and
// C1 controls and DEL are escaped.
std::string JsonString(std::string_view text);
// The record as one line of JSON, newline included, at most kMaxRecordLine bytes: each text is cut
// at a character boundary where its JSON form would pass its field's bound (far above anything a
// device, a port or the engine gives), and of more than 16 texts the first 15 and the last are kept.
std::string FormatRecord(const UpdateRecord& record);
// The record's "durationMs": end - start, 0 when the clock went back or the times are too far apart.
long long RecordDurationMs(const UpdateRecord& record);

// $STATE_DIRECTORY/updates.jsonl (a service), else $XDG_STATE_HOME/torv-station/updates.jsonl,
// else ~/.local/state/torv-station/updates.jsonl; empty when none can be named.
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
  // Appends one line (ending in a newline, at most kMaxRecordLine bytes) in one write and syncs it.
  // When the path no longer names the open file (rotated or removed), first opens the file at the
  // path as Open does and moves the room taken to it; the old file keeps what it had. False with
  // the reason when the log cannot be reopened or the line could not be written whole and synced;
  // the next Append first ends a partly written line.
  bool Append(std::string_view line, std::string& error);
  // Before an update starts: makes sure that its record will fit beside those of the updates
  // already running, so that no update that ran goes unrecorded on a full disk, even when the file
  // system fills up meanwhile. The room is allocated to the log beyond its end (or, on a file
  // system that cannot allocate ahead, only checked against the free space). False with the reason
  // when the log cannot take another record; the update must then not start. Every room taken is
  // given back by the next Append or by ReleaseRoom.
  bool ReserveRoom(std::string& error);
  // An update that took room and ends without a record (it never started) gives it back. Its blocks
  // stay allocated beyond the end of the log, for the records to come.
  void ReleaseRoom();
  const std::string& Path() const { return m_path; }

 private:
  // Open's work, under m_mutex: the new file replaces the open one only when it is usable.
  bool OpenFile(const std::string& path, std::string& error);
  // Reopens at m_path when the path names another file or none.
  bool FollowRotation(std::string& error);
  // `size` bytes allocated past the end of the file. False with errno set when there is no room;
  // true as well when the file system cannot allocate ahead (m_allocates is then cleared).
  bool AllocateAhead(std::size_t size);
  // AllocateAhead; where the file system cannot, whether its free space holds `size` bytes.
  bool AllocateRoom(std::size_t size);

  std::mutex m_mutex;
  int m_fd = -1;
  std::string m_path;
  bool m_lineOpen = false;  // a write stopped short of its newline
  bool m_allocates = true;  // the file system allocates ahead of the end of a file
  unsigned m_reserved = 0;  // records whose room has been taken and not yet used
};

}  // namespace torv
