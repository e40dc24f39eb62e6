// Virtual time for tests and the emulator: SleepMs costs no wall time, it moves the clock on at once
// and (while recording) notes the pause, so a test can assert the exact pause schedule of a command.
// Thread-safe: the engine's worker and the dialog thread may share one clock.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace torv::sim {

struct Pause {
  std::uint64_t startMs = 0;  // virtual time when the pause began
  std::uint32_t ms = 0;
  bool operator==(const Pause&) const = default;
};

class VirtualClock final : public torv::Clock {
 public:
  explicit VirtualClock(std::uint64_t startMs = 0) : now_(startMs) {}

  std::uint64_t NowMs() override { return now_.load(); }
  // Advances the clock by `ms` at once; logged while recording is on.
  void SleepMs(std::uint32_t ms) override;

  // Moves time on without logging a pause (read time-outs, waits for a report, tests).
  void AdvanceMs(std::uint64_t ms) { now_.fetch_add(ms); }
  // Moves time on to `targetMs`; does nothing when that time has already passed.
  void AdvanceToMs(std::uint64_t targetMs);

  void SetRecording(bool on) { recording_.store(on); }
  bool Recording() const { return recording_.load(); }
  std::vector<Pause> Pauses() const;
  void ClearPauses();

 private:
  std::atomic<std::uint64_t> now_;
  std::atomic<bool> recording_{true};
  mutable std::mutex logMutex_;
  std::vector<Pause> pauses_;
};

}  // namespace torv::sim
