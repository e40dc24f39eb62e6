// A FIFO over one growing array: after warm-up, pushing and popping never allocate, which the
// per-report paths of the emulator need (the benchmark counts allocations).
#pragma once
#include <cstddef>
#include <utility>
#include <vector>

namespace torv::sim {

template <typename T>
class RingQueue {
 public:
  explicit RingQueue(std::size_t initialCapacity = 8) : slots_(initialCapacity > 0 ? initialCapacity : 1) {}

  bool Empty() const { return size_ == 0; }
  std::size_t Size() const { return size_; }
  T& Front() { return slots_[head_]; }
  const T& Front() const { return slots_[head_]; }

  // Appends a slot and returns it for filling in; grows the array when full.
  T& PushBack() {
    if (size_ == slots_.size()) Grow();
    T& slot = slots_[(head_ + size_) % slots_.size()];
    ++size_;
    return slot;
  }
  void PopFront() {
    if (size_ == 0) return;
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }
  void Clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  void Grow() {
    std::vector<T> bigger(slots_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace torv::sim
