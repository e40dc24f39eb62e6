/*
 * Formats an update's record as one line of JSON and appends it to a log file, syncing it to disk
 * before reporting success. FormatRecord builds the line and RecordLog writes it; ReserveRoom and
 * Append fail until Open has set the descriptor. m_mutex covers the descriptor, the reservation
 * count and m_lineOpen, which remembers that the file ends in the middle of a line, so that the
 * next write starts a fresh one. Failures come back as false with a text in error.
 */
#include "station/update_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/hid_platform.h"

namespace torv {
namespace {

// digits is a least width, padded with zeros: 0x4D2 with 4 gives "04D2", and a wider value is not
// cut.
std::string Hex(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

std::string SystemError(const char* what, int error) {
  return std::string(what) + ": " + SystemErrorText(error);
}

bool MakeDirectories(const std::string& dir) {
  if (dir.empty()) return true;
  std::size_t from = 0;
  while (from <= dir.size()) {
    // Each round makes one longer prefix: "/a/b" gives an empty one, skipped, then "/a" and
    // "/a/b". EEXIST is passed over, so a plain file in the way shows only when a later step
    // fails.
    const std::size_t slash = dir.find('/', from);
    const std::string path = dir.substr(0, slash == std::string::npos ? dir.size() : slash);
    if (!path.empty() && mkdir(path.c_str(), 0700) < 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  return true;
}

bool WriteAll(int fd, const char* data, std::size_t size, std::size_t& written) {
  written = 0;
  while (written < size) {
    const ssize_t n = write(fd, data + written, size - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // A write of 0 bytes sets no errno, and the callers build their message from it.
      errno = ENOSPC;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string FormatUtc(std::chrono::system_clock::time_point time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a byte of 0x80 or more would compare below 0x20 and be escaped; as
    // unsigned it passes through, which keeps UTF-8 text whole.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string FormatRecord(const UpdateRecord& record) {
  const auto durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(record.end - record.start).count();
  std::string line = "{\"format\":" + std::to_string(RECORD_FORMAT);
  // json must already be valid JSON, so text goes through JsonString first. The leading comma
  // works because "format" is written before any field.
  const auto field = [&line](const char* key, const std::string& json) {
    line += ",\"";
    line += key;
    line += "\":";
    line += json;
  };
  field("start", JsonString(FormatUtc(record.start)));
  field("end", JsonString(FormatUtc(record.end)));
  field("host", JsonString(record.host));
  field("slot", JsonString(record.slot));
  field("port", JsonString(record.port));
  field("serial", record.serial.empty() ? "null" : JsonString(record.serial));
  field("usb", JsonString(Hex(record.vendorId, 4) + ":" + Hex(record.productId, 4)));
  field("identity", JsonString(record.identity));
  field("chipId", record.chipId ? JsonString("0x" + Hex(*record.chipId, 8)) : "null");
  field("chipRev", record.chipRev ? JsonString("0x" + Hex(*record.chipRev, 8)) : "null");
  field("memory", JsonString(record.memory));
  field("imageSha256", JsonString(record.imageSha256));
  field("imageCustomerId",
        record.imageCustomerId ? JsonString("0x" + Hex(*record.imageCustomerId, 4)) : "null");
  std::string texts = "[";
  for (std::size_t i = 0; i < record.texts.size(); ++i) {
    if (i > 0) texts += ',';
    texts += JsonString(record.texts[i]);
  }
  texts += ']';
  field("texts", texts);
  field("ok", record.ok ? "true" : "false");
  field("interrupted", record.interrupted ? "true" : "false");
  // The system clock can be set back during an update; a negative duration is written as 0.
  field("durationMs", std::to_string(durationMs < 0 ? 0 : durationMs));
  field("version", JsonString(record.version));
  // JsonString escapes line breaks, so this is the only raw one and a record stays on one line.
  line += "}\n";
  return line;
}

std::string DefaultRecordPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // A relative value is passed over, as it would depend on the working directory. With neither
  // variable usable the result is empty, which Open refuses.
  if (state != nullptr && state[0] == '/') return std::string(state) + "/torv-station/updates.jsonl";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/')
    return std::string(home) + "/.local/state/torv-station/updates.jsonl";
  return {};
}

RecordLog::~RecordLog() {
  if (m_fd >= 0) close(m_fd);
}

bool RecordLog::Open(const std::string& path, std::string& error) {
  const std::lock_guard lock(m_mutex);
  if (path.empty()) {
    error = "no place for the update records (set XDG_STATE_HOME or HOME, or give --log FILE)";
    return false;
  }
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && !MakeDirectories(path.substr(0, slash))) {
    error = SystemError(("cannot create the directory of " + path).c_str(), errno);
    return false;
  }
  // Read and write: the last byte is read through the same descriptor (appends ignore the offset).
  const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    error = SystemError(("cannot open " + path).c_str(), errno);
    return false;
  }
  struct stat info {};
  if (fstat(fd, &info) < 0 || !S_ISREG(info.st_mode)) {
    error = path + " is not a regular file";
    close(fd);
    return false;
  }
  // A record cut short by a power failure: end its line, so the next record is read on its own.
  bool torn = false;
  if (info.st_size > 0) {
    char last = '\n';
    if (pread(fd, &last, 1, info.st_size - 1) != 1) {
      error = SystemError(("cannot read " + path).c_str(), errno);
      close(fd);
      return false;
    }
    torn = last != '\n';
  }
  // Only now is the former log given up: the failures above leave it in use. If the mend below
  // fails, the new descriptor stays and m_lineOpen is still set, so a later Append starts with a
  // line break.
  if (m_fd >= 0) close(m_fd);
  m_fd = fd;
  m_path = path;
  m_lineOpen = torn;
  if (torn) {
    std::size_t written = 0;
    if (!WriteAll(m_fd, "\n", 1, written) || fdatasync(m_fd) < 0) {
      error = SystemError(("cannot mend the last line of " + path).c_str(), errno);
      return false;
    }
    m_lineOpen = false;
  }
  return true;
}

bool RecordLog::ReserveRoom(std::string& error) {
  const std::lock_guard lock(m_mutex);
  if (m_fd < 0) {
    error = "the record log is not open";
    return false;
  }
  ++m_reserved;
  return true;
}

void RecordLog::ReleaseRoom() {
  const std::lock_guard lock(m_mutex);
  if (m_reserved > 0) --m_reserved;
}

bool RecordLog::Append(std::string_view line, std::string& error) {
  const std::lock_guard lock(m_mutex);
  if (m_fd < 0) {
    error = "the record log is not open";
    return false;
  }
  // The reservation is spent even if the write below fails, so a ReleaseRoom after that would take
  // one held for another record.
  if (m_reserved > 0) --m_reserved;
  std::string text;
  if (m_lineOpen) text.push_back('\n');
  text.append(line);
  std::size_t written = 0;
  // One write for the whole line: O_APPEND puts it at the end in one piece, whatever other
  // writers do; the loop only goes round again after a short write (a full disk).
  if (!WriteAll(m_fd, text.data(), text.size(), written)) {
    const int cause = errno;
    // With 40 of 300 bytes written the line is open; with only the leading line break written it
    // is closed. With none written the former state holds.
    if (written > 0) m_lineOpen = text[written - 1] != '\n';
    error = SystemError(("cannot write to " + m_path).c_str(), cause);
    return false;
  }
  // Relies on line ending in its own line break, as FormatRecord's does.
  m_lineOpen = false;
  // A failure here comes after the line has been written, so appending it again could leave it in
  // the file twice.
  if (fdatasync(m_fd) < 0) {
    error = SystemError(("cannot sync " + m_path).c_str(), errno);
    return false;
  }
  return true;
}

}  // namespace torv
