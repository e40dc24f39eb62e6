// Carries slot events and the front end's own lines to a thread of the front end that writes them,
// so that an output nobody reads (a paused terminal, a pipe not drained, a slow ssh session, a
// stalled journal) never holds a slot's update back: pushing never waits for the writer. Progress
// events beyond a bound are dropped and counted, and the count is written in their place once the
// writer gets to it; results, arrivals, departures and lines are never dropped (they are few, and
// the record log holds the truth anyway).
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "station/station_slot.h"

namespace torv {

class EventRelay {
 public:
  struct Item {
    enum class Kind { kEvent, kLine, kDropped };
    Kind kind = Kind::kLine;
    SlotEvent event;            // kEvent
    std::string line;           // kLine
    std::uint64_t dropped = 0;  // kDropped: progress events dropped since the last such item
  };
  using Writer = std::function<void(const Item& item)>;

  // `progressBound`: how many progress events may wait at once before more are dropped.
  explicit EventRelay(Writer writer, std::size_t progressBound = 256);
  // Writes what waits, then ends the thread (waiting for the output as long as it takes).
  ~EventRelay();
  EventRelay(const EventRelay&) = delete;
  EventRelay& operator=(const EventRelay&) = delete;

  // Any thread; returns at once.
  void Push(const SlotEvent& event);
  void PushLine(std::string line);
  // Waits until everything pushed so far has been written, at most `wall`; true when it was.
  bool Flush(std::chrono::milliseconds wall);
  // Progress events dropped so far.
  std::uint64_t Dropped();

 private:
  void Enqueue(Item item);
  void Run();

  const Writer m_writer;
  const std::size_t m_progressBound;

  std::mutex m_mutex;  // guards the members below
  std::condition_variable m_wake;
  std::deque<Item> m_items;
  std::size_t m_progressQueued = 0;
  std::uint64_t m_dropped = 0;
  std::uint64_t m_droppedTold = 0;  // ... as counted by the last kDropped item queued
  bool m_droppedItemQueued = false;
  std::uint64_t m_pushed = 0;   // items queued so far
  std::uint64_t m_written = 0;  // ... and written
  bool m_stop = false;

  std::thread m_thread;  // last: started once the rest is set up
};

}  // namespace torv
