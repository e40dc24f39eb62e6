/*
 * Decouples the threads that report events from a slow output: they append to a queue under a
 * mutex, and one thread takes items off in order and hands them to the writer. Only progress
 * events are bounded; other events and lines are always queued. Flush() compares the running
 * totals of pushed and written items.
 */
#include "app/station/event_relay.h"

#include <utility>

namespace torv {

EventRelay::EventRelay(Writer writer, std::size_t progressBound)
    : m_writer(std::move(writer)), m_progressBound(progressBound), m_thread([this] { Run(); }) {}

// Run() returns only once the queue is empty, so the join waits until everything queued has been
// written.
EventRelay::~EventRelay() {
  {
    const std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  m_thread.join();
}

void EventRelay::Push(const SlotEvent& event) {
  {
    const std::lock_guard lock(m_mutex);
    if (event.kind == SlotEventKind::kProgress) {
      if (m_progressQueued >= m_progressBound) {
        // A dropped event is not added to m_pushed, since it will never be written and Flush()
        // would wait for it in vain. The marker does count.
        ++m_dropped;
        if (!m_droppedItemQueued) {
          // Says where events went missing; the count is read when it is written.
          m_droppedItemQueued = true;
          Item marker;
          marker.kind = Item::Kind::kDropped;
          m_items.push_back(std::move(marker));
          ++m_pushed;
        }
        return;
      }
      ++m_progressQueued;
    }
    Item item;
    item.kind = Item::Kind::kEvent;
    item.event = event;
    m_items.push_back(std::move(item));
    ++m_pushed;
  }
  m_wake.notify_all();
}

void EventRelay::PushLine(std::string line) {
  Item item;
  item.kind = Item::Kind::kLine;
  item.line = std::move(line);
  Enqueue(std::move(item));
}

void EventRelay::Enqueue(Item item) {
  {
    const std::lock_guard lock(m_mutex);
    m_items.push_back(std::move(item));
    ++m_pushed;
  }
  m_wake.notify_all();
}

bool EventRelay::Flush(std::chrono::milliseconds wall) {
  std::unique_lock lock(m_mutex);
  // Items pushed after this point are not waited for.
  const std::uint64_t target = m_pushed;
  return m_wake.wait_for(lock, wall, [&] { return m_written >= target; });
}

std::uint64_t EventRelay::Dropped() {
  const std::lock_guard lock(m_mutex);
  return m_dropped;
}

void EventRelay::Run() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [this] { return m_stop || !m_items.empty(); });
    if (m_items.empty()) return;  // stopping, and everything is written
    Item item = std::move(m_items.front());
    m_items.pop_front();
    if (item.kind == Item::Kind::kEvent && item.event.kind == SlotEventKind::kProgress) --m_progressQueued;
    if (item.kind == Item::Kind::kDropped) {
      // With 7 dropped in total and 4 already told, this marker reports 3. Clearing the flag lets
      // the next drop queue a new marker.
      item.dropped = m_dropped - m_droppedTold;
      m_droppedTold = m_dropped;
      m_droppedItemQueued = false;
    }
    lock.unlock();
    // The only place that may wait on the output.
    m_writer(item);
    lock.lock();
    // Counted after the writer returns, so Flush() also covers the item in hand.
    ++m_written;
    m_wake.notify_all();
  }
}

}  // namespace torv
