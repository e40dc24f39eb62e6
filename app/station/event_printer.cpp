/*
 * Turns the items of the event relay into output, one line or journal entry each. Write() picks
 * the path by the kind of item: slot events go through Print(), while plain lines and notices of
 * dropped events go straight to Line(). Print() words the event and, in journal mode, offers it to
 * the journal first. Nothing here is locked, so the calls must come from one thread at a time.
 */
#include "app/station/event_printer.h"

#include <syslog.h>

#include <chrono>

#include "app/station/service_link.h"
#include "app/station/station_summary.h"
#include "station/records/update_record.h"

namespace torv {

void EventPrinter::Print(const SlotEvent& event) {
  std::string what;
  switch (event.kind) {
    case SlotEventKind::kArrived:
      what = "arrived (" + event.identity + ")";
      break;
    case SlotEventKind::kLeft:
      what = "left";
      break;
    case SlotEventKind::kBusy:
      what = "in use by another program (" + event.identity + "): left alone until unplugged";
      break;
    case SlotEventKind::kStarted:
      what = event.verify ? "verifying" : "started";
      break;
    case SlotEventKind::kProgress:
      what = "progress " + std::to_string(event.progress) + "%";
      break;
    case SlotEventKind::kResult:
      what = ResultLine(event);
      // The update result and its record are separate matters: an update can succeed while its
      // record is not written, and the priority below follows the outcome alone.
      if (!event.recordError.empty()) what += " (record not written: " + event.recordError + ")";
      break;
  }
  const std::string text = "slot " + event.label + " [" + event.port + "] " + what;
  if (m_journal) {
    // The result field stays empty unless the event is a result.
    SlotJournalFields fields{event.label, event.port, event.serial, "", event.recordId};
    int priority = LOG_INFO;
    if (event.kind == SlotEventKind::kResult) {
      fields.result = OutcomeKey(event.outcome);
      priority = event.outcome == UpdateOutcome::kFailed || event.outcome == UpdateOutcome::kRefused ? LOG_ERR
                 : event.outcome == UpdateOutcome::kUnreadable ? LOG_WARNING
                                                               : LOG_NOTICE;
    } else if (event.kind == SlotEventKind::kBusy) {
      priority = LOG_WARNING;
    } else if (event.kind == SlotEventKind::kProgress) {
      priority = LOG_DEBUG;
    }
    // When the journal does not take the entry, the same text goes out as an ordinary line instead
    // of being lost.
    if (JournalSlotEvent(priority, text, fields)) return;
  }
  Line(text);
}
void EventPrinter::Line(const std::string& text) {
  std::fprintf(m_out, "%s %s\n", FormatUtc(std::chrono::system_clock::now()).c_str(), text.c_str());
  std::fflush(m_out);
}
void EventPrinter::Write(const EventRelay::Item& item) {
  switch (item.kind) {
    case EventRelay::Item::Kind::kEvent:
      Print(item.event);
      break;
    case EventRelay::Item::Kind::kLine:
      Line(item.line);
      break;
    case EventRelay::Item::Kind::kDropped:
      Line(CountText(item.dropped, "progress event was", "progress events were") +
           " not shown: the output was not being read");
      break;
  }
}

}  // namespace torv
