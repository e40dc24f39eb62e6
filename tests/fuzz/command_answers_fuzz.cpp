// The command reports against a device that may answer anything. The input is read as a little
// program: the link's report lengths first, then commands to send, each followed by the device's
// answers (reports of any length and content, time-outs, a disconnect). The caller's buffers are
// allocated to the exact size asked for, so the sanitizers see any byte written or read past them.
#include <algorithm>
#include <memory>
#include <vector>

#include "fuzz/fuzz_targets.h"
#include "link/command_reports.h"

namespace torv::fuzz {

namespace {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
  bool Empty() const { return m_at >= m_size; }
  std::uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : std::uint8_t{0}; }
  std::size_t Take(std::uint8_t* out, std::size_t n) {
    const std::size_t k = std::min(n, m_size - std::min(m_at, m_size));
    std::copy_n(m_data + m_at, k, out);
    m_at += k;
    return k;
  }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_at = 0;
};

class CountingClock final : public Clock {
 public:
  std::uint64_t NowMs() override { return now; }
  void SleepMs(std::uint32_t ms) override { now += ms; }
  std::uint64_t now = 0;
};

// One device interface whose input reports come from the fuzz input, queued up per command.
class AnsweringPlatform final : public HidPlatform {
 public:
  AnsweringPlatform(CountingClock& clock, ReportLengths lengths) : m_clock(clock), m_lengths(lengths) {}

  struct Reply {
    IoStatus status = IoStatus::kOk;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Reply> replies;  // served front to back; a time-out once they run out
  std::size_t nextReply = 0;
  std::size_t reads = 0;
  std::size_t writes = 0;
  std::size_t lastWriteLength = 0;

  bool Enumerate(HidEnumeration& snapshot) override {
    snapshot.entries.assign(1, HidInterfaceEntry{});
    snapshot.entries[0].path = "fuzz";
    return true;
  }
  HidHandle OpenPath(const std::string&, OpenMode mode, OpenStatus& status) override {
    status = OpenStatus{};
    return mode == OpenMode::kWrite ? 3 : 4;
  }
  bool GetAttributes(HidHandle, std::uint16_t& vendorId, std::uint16_t& productId) override {
    vendorId = 1;
    productId = 2;
    return true;
  }
  bool GetReportLengths(HidHandle, ReportLengths& lengths) override {
    lengths = m_lengths;
    return true;
  }
  IoResult Write(HidHandle handle, const std::uint8_t* report, std::size_t length) override {
    TORV_FUZZ_CHECK(handle == 3 && report != nullptr);
    ++writes;
    lastWriteLength = length;
    return {IoStatus::kOk, length};
  }
  IoResult Read(HidHandle handle, std::uint8_t* buffer, std::size_t capacity,
                std::uint32_t timeoutMs) override {
    TORV_FUZZ_CHECK(handle == 4 && buffer != nullptr);
    ++reads;
    if (nextReply >= replies.size()) {
      m_clock.now += timeoutMs;
      return {IoStatus::kTimeout, 0};
    }
    const Reply& reply = replies[nextReply++];
    if (reply.status != IoStatus::kOk) return {reply.status, 0};
    // As the platforms promise: at most `capacity` bytes, the rest of a longer report dropped.
    const std::size_t n = std::min(capacity, reply.bytes.size());
    std::copy_n(reply.bytes.begin(), n, buffer);
    return {IoStatus::kOk, n};
  }
  void Close(HidHandle) override {}

 private:
  CountingClock& m_clock;
  ReportLengths m_lengths;
};

// The device's replies to one command: a count, then per reply a kind byte and its bytes. The tag
// byte of the command is planted at the answer's tag position where the input asks for it, so that
// answers get accepted often enough to reach the data paths.
void QueueReplies(Input& in, AnsweringPlatform& platform, std::uint8_t tag) {
  platform.replies.clear();
  platform.nextReply = 0;
  const unsigned count = in.Byte() % 40U;
  for (unsigned i = 0; i < count && !in.Empty(); ++i) {
    const std::uint8_t kind = in.Byte();
    AnsweringPlatform::Reply reply;
    if (kind >= 0xF0) {
      reply.status = kind == 0xF0 ? IoStatus::kTimeout : kind == 0xF1 ? IoStatus::kGone : IoStatus::kError;
    } else {
      reply.bytes.resize(in.Byte());  // 0..255 bytes, longer than any buffer of ours too
      in.Take(reply.bytes.data(), reply.bytes.size());
      if ((kind & 1U) != 0 && reply.bytes.size() > kAnswerTagByte) reply.bytes[kAnswerTagByte] = tag;
    }
    platform.replies.push_back(std::move(reply));
  }
}

}  // namespace

int CommandAnswers(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const ReportLengths lengths{in.Byte(), in.Byte()};
  CountingClock clock;
  AnsweringPlatform platform(clock, lengths);
  DeviceLink link(platform, clock);
  const bool opened = OpenHidDevice(link, 1, 2, &link.reportedInputLen, &link.reportedOutputLen);
  // Reports longer than our 128-byte buffers are not ours to serve.
  TORV_FUZZ_CHECK(opened == (lengths.input <= REPORT_BUFFER_SIZE && lengths.output <= REPORT_BUFFER_SIZE));
  if (!opened) return 0;

  for (int command = 0; command < 64 && !in.Empty(); ++command) {
    const std::uint8_t op = in.Byte();
    const std::uint8_t tag = in.Byte();
    const auto address = static_cast<std::uint16_t>(in.Byte() << 8 | in.Byte());
    const std::uint8_t length = in.Byte();
    const bool read = (op & 0x10U) != 0;
    QueueReplies(in, platform, tag);
    const std::size_t writesBefore = platform.writes;
    platform.reads = 0;
    const std::uint64_t startMs = clock.now;

    int readLimit = MTP_READ_LIMIT;
    bool answered = false;
    bool refused = false;
    switch (op % 5U) {
      case 0: {
        std::uint32_t value = 0xA5A5A5A5U;
        answered = RegisterAccess(link, 0x80000000U | address, &value, read, tag);
        if (read && !answered) TORV_FUZZ_CHECK(value == 0);
        readLimit = REGISTER_READ_LIMIT;
        break;
      }
      case 1: {
        const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[length]);
        std::fill_n(buffer.get(), length, std::uint8_t{0x3C});
        answered = I2cTransfer(link, address, read, length, buffer.get(), tag);
        refused = length == 0 || length > I2C_MAX_LENGTH;
        if (!answered)
          TORV_FUZZ_CHECK(
              std::all_of(buffer.get(), buffer.get() + length, [](std::uint8_t b) { return b == 0x3C; }));
        readLimit = I2C_READ_LIMIT;
        break;
      }
      case 2:
      case 3: {
        const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[length]);
        std::fill_n(buffer.get(), length, std::uint8_t{0x3C});
        const bool control = op % 5U == 3;
        answered = MtpTransfer(link, static_cast<std::uint8_t>(op >> 3), control, read, address, length,
                               buffer.get(), tag);
        refused = 8U + length > link.outputLen || (read && 4U + length > link.inputLen);
        if (!answered)
          TORV_FUZZ_CHECK(
              std::all_of(buffer.get(), buffer.get() + length, [](std::uint8_t b) { return b == 0x3C; }));
        break;
      }
      default:
        MtpClearMode(link, tag);
        readLimit = 0;
        break;
    }
    if (refused) {
      TORV_FUZZ_CHECK(!answered && platform.writes == writesBefore && platform.reads == 0);
      continue;
    }
    // Every request is one whole output report; the wait for its answer is bounded by the read
    // limit and by one time-out.
    const std::size_t sent = platform.writes - writesBefore;
    TORV_FUZZ_CHECK(sent == (link.outputLen > 0 ? 1U : 0U));
    if (sent == 1) TORV_FUZZ_CHECK(platform.lastWriteLength == link.outputLen);
    TORV_FUZZ_CHECK(platform.reads <= static_cast<std::size_t>(readLimit));
    TORV_FUZZ_CHECK(clock.now - startMs <= READ_TIMEOUT_MS + CLEAR_MODE_PAUSE_MS + REGISTER_WRITE_PAUSE_MS);
  }
  return 0;
}

}  // namespace torv::fuzz
