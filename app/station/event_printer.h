// Writes slot events as lines (or, under journald, as journal entries with fields of their own).
// Only the event relay's thread calls it: it is the one part of the station that may wait on the
// output.
#pragma once
#include <cstdio>
#include <string>

#include "app/station/event_relay.h"
#include "station/station_events.h"

namespace torv {

class EventPrinter {
 public:
  // `journal`: slot events go to the journal as entries with fields of their own (a service).
  EventPrinter(FILE* out, bool journal) : m_out(out), m_journal(journal) {}
  void Print(const SlotEvent& event);
  // One line with the time of day in front.
  void Line(const std::string& text);
  void Write(const EventRelay::Item& item);

 private:
  FILE* m_out;
  const bool m_journal;
};

}  // namespace torv
