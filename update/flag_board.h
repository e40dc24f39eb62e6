// The hand-over flags between the dialog thread and the update worker. Each flag is an atomic
// boolean with plain loads and stores; every store also bumps one change counter, so that the idle
// worker can sleep on the counter (std::atomic::wait) instead of spinning a processor, and still
// wakes at once on any change.
#pragma once
#include <atomic>
#include <cstdint>

namespace torv {

class ChangeCounter {
 public:
  std::uint32_t Snapshot() const { return m_count.load(std::memory_order_acquire); }
  void Bump() {
    m_count.fetch_add(1, std::memory_order_acq_rel);
    m_count.notify_all();
  }
  // Returns once the counter differs from `seen` (at once if it already does).
  void WaitForChange(std::uint32_t seen) const { m_count.wait(seen, std::memory_order_acquire); }

 private:
  std::atomic<std::uint32_t> m_count{0};
};

class SharedFlag {
 public:
  SharedFlag(ChangeCounter& changes, bool initial) : m_value(initial), m_changes(&changes) {}
  SharedFlag(const SharedFlag&) = delete;
  SharedFlag& operator=(const SharedFlag&) = delete;

  bool Load() const { return m_value.load(std::memory_order_acquire); }
  void Store(bool value) {
    m_value.store(value, std::memory_order_release);
    m_changes->Bump();
  }
  explicit operator bool() const { return Load(); }
  SharedFlag& operator=(bool value) {
    Store(value);
    return *this;
  }

 private:
  std::atomic<bool> m_value;
  ChangeCounter* m_changes;
};

}  // namespace torv
