#include "app/station/station_cli.h"

#include <optional>
#include <set>

#include "app/station/event_printer.h"
#include "app/station/event_relay.h"
#include "app/station/service_link.h"
#include "app/station/station_outputs_cli.h"
#include "app/station/station_summary.h"
#include "app/station/web/listen_address.h"
#include "app/station/web/station_web_server.h"
#include "app/station/web/web_source.h"
#include "station/stop_requests.h"

namespace torv {
namespace {

// How often the front-end looks at the slots while nothing happens.
constexpr std::chrono::milliseconds kTick(100);
// How long --once waits for its records to reach the database before it ends.
constexpr std::chrono::seconds kOnceForwardWait(15);
// How long a headless station that stops waits for its last records to reach a database it reaches.
constexpr std::chrono::seconds kStopForwardWait(5);
// How long the end waits for the batch being sent (a statement's time-out, and a second).
constexpr std::chrono::seconds kForwardFinishGrace(12);

bool AnyReady(const std::vector<SlotView>& views) {
  for (const SlotView& view : views) {
    if (view.state == SlotState::kReady) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<StationWebServer> StartStationWeb(const StationCommandLine& line,
                                                  const StationOptions& options, Station& station,
                                                  Clock& clock, std::string& error) {
  ListenAddress where;
  if (!ParseListenAddress(line.listen, where, error)) return nullptr;
  WebSource source = WebSourceFor(station, clock, options.host);
  source.recordPath = options.recordPath;
  source.watchdogWithheld = [] { return WatchdogFeedsWithheld(); };
  auto web = std::make_shared<StationWebServer>(where.address, where.port, std::move(source));
  web->AllowHosts(line.listenHosts);
  if (!web->Start(error)) {
    error.insert(0, "the station's page cannot be served on " + line.listen + ": ");
    return nullptr;
  }
  return web;
}

int RunStationCli(const StationCommandLine& line, StationCliWiring& wiring) {
  // Under journald (a service) slot events become journal entries with fields of their own.
  EventPrinter printer(wiring.out, wiring.journal.value_or(wiring.out == stdout && UnderJournal()));
  // Everything this run prints goes through the relay's thread: neither a slot nor this loop (which
  // feeds the watchdog) ever waits on the output.
  std::optional<EventRelay> relay;
  relay.emplace(
      [&printer, &wiring](const EventRelay::Item& item) {
        printer.Write(item);
        if (item.kind == EventRelay::Item::Kind::kEvent && wiring.observer) wiring.observer(item.event);
      },
      wiring.eventBacklog);
  const auto say = [&relay](std::string text) { relay->PushLine(std::move(text)); };
  const bool once = line.mode == StationCommandLine::Mode::kOnce;

  StationOptions options;
  std::string optionsError;
  if (!StationOptionsFor(line, wiring.customerIdText, wiring.host, options, optionsError)) {
    std::fprintf(wiring.err, "torv-station: %s\n", optionsError.c_str());
    return STATION_EXIT_USAGE;
  }
  const bool journalOutputs = wiring.out == stdout && UnderJournal();
  options.outputs.sink = [&printer, journalOutputs](const OutputLine& said) {
    SayOutputLine(said, journalOutputs, [&printer](const std::string& text) { printer.Line(text); });
  };
  OutputsStateTeller outputsTeller;
  // Packages refused and taken up: the journal (stderr) names each file and why.
  options.packageLog = [err = wiring.err](const std::string& text) {
    std::fprintf(err, "torv-station: %s\n", text.c_str());
    std::fflush(err);
  };
  const std::vector<SlotConfig>& slots = options.configured;
  Station station(options, wiring.station);
  station.SetEventSink([&relay](const SlotEvent& event) { relay->Push(event); });

  std::string error;
  if (!station.Start(error)) {
    std::fprintf(wiring.err, "torv-station: no update is started: %s\n", error.c_str());
    return STATION_EXIT_FAILED;
  }
  std::shared_ptr<StationWebServer> web;
  if (!line.listen.empty()) {
    web = StartStationWeb(line, options, station, *wiring.station.clock, error);
    if (!web) {
      std::fprintf(wiring.err, "torv-station: %s\n", error.c_str());
      station.ShutdownNow();
      return STATION_EXIT_FAILED;
    }
  }
  say("station started: records go to " + options.recordPath +
      (slots.empty() ? ", a slot for every port with a device of ours"
                     : ", " + CountText(slots.size(), "configured slot", "configured slots")));
  if (options.verify) say("verifying: every unit is read and compared with its image; nothing is written");
  if (web)
    say("the station's page: http://" + line.listen.substr(0, line.listen.rfind(':') + 1) +
        (line.listen.find(':') == std::string::npos ? "localhost:" : "") + std::to_string(web->Port()) + "/");
  if (!wiring.sysfsRoot.empty()) {
    const std::string absent = AbsentPortsNote(slots, wiring.sysfsRoot);
    if (!absent.empty()) say(absent);
  }

  // Under systemd: ready once the log is open and the watcher runs (both are, here); a status line
  // kept current; a watchdog fed only while the device watcher's loop (this one) and every slot's
  // loop answer.
  Clock& serviceClock = *wiring.station.clock;
  Heartbeats heartbeats(serviceClock);
  ServiceWatchdog watchdog(serviceClock, [&] { return heartbeats.AllAnsweredWithin(watchdog.IntervalMs()); });
  std::uint64_t lastPingMs = 0;
  std::string lastStatus = StationStatusText(station.State());
  NotifyStatus(lastStatus);
  NotifyReady();

  // --once --wait: nothing starts before the first device is there and has settled, so that the
  // units of a fixture that close together are updated together.
  Clock& clock = *wiring.station.clock;
  bool waiting = once && line.waitSeconds > 0;
  const std::uint64_t waitUntilMs = clock.NowMs() + std::uint64_t{line.waitSeconds} * 1000;
  std::optional<std::uint64_t> firstSeenMs;
  if (waiting) {
    say("waiting up to " + CountText(line.waitSeconds, "second", "seconds") + " for a device");
  } else if (once || line.updatePresent) {
    station.StartAllPresent();
  }

  StopRequests stops;
  bool toldRecordError = false;
  std::optional<ForwarderState> toldForwarding;
  std::set<std::string> seenSlots;
  for (;;) {
    std::vector<DeviceChange> changes;
    int requests = 0;
    wiring.events->Wait(kTick, changes, requests);
    for (const DeviceChange& change : changes) station.DeviceChanged(change.arrived, change.port);
    if (!toldRecordError && !station.RecordError().empty()) {
      toldRecordError = true;
      say("records cannot be written (" + station.RecordError() + "): no new updates");
    }
    heartbeats.Beat("device watcher");
    if (watchdog.Enabled()) {
      const std::uint64_t now = serviceClock.NowMs();
      if (now - lastPingMs >= watchdog.IntervalMs() / 4) {
        lastPingMs = now;
        for (const SlotView& view : station.Views()) {
          // A slot counts from when it is first seen; then only its own loop's answers keep it alive.
          if (seenSlots.insert(view.label).second) heartbeats.Beat("slot " + view.label);
        }
        station.PingSlots([&heartbeats](const std::string& label) { heartbeats.Beat("slot " + label); });
      }
      watchdog.Tick();
    }
    if (std::string status = StationStatusText(station.State()); status != lastStatus) {
      lastStatus = std::move(status);
      NotifyStatus(lastStatus);
    }
    if (auto forwarding = station.Forwarding()) {
      // A line when the database's side changes (reached, refusing, records starting to wait,
      // records refused or lost); not for every record.
      for (const std::string& news : ForwardingNews(toldForwarding ? &*toldForwarding : nullptr, *forwarding))
        say(news);
      toldForwarding = std::move(forwarding);
    }
    for (std::string& said : outputsTeller.Changes(station.Outputs())) say(std::move(said));
    const StopRequests::Step step = stops.Add(requests);
    if (step == StopRequests::Step::kStopNow) {
      say("stopping now: running updates are cut short");
      station.ShutdownNow();
      break;
    }
    if (step == StopRequests::Step::kFinishRunning) {
      station.StopNewStarts();
      NotifyStopping();
      say("stopping: no new updates; running ones finish (stop again to cut them short)");
    }
    if (waiting && !stops.Stopping()) {
      const std::uint64_t now = clock.NowMs();
      if (!firstSeenMs && AnyReady(station.Views())) firstSeenMs = now;
      if (firstSeenMs && now >= *firstSeenMs + line.settleMs) {
        waiting = false;
        station.StartAllPresent();
      } else if (!firstSeenMs && now >= waitUntilMs) {
        say("no device came within " + CountText(line.waitSeconds, "second", "seconds"));
        break;
      }
      continue;
    }
    if ((stops.Stopping() || once) && station.Idle()) break;
  }

  if (const auto forwarding = station.Forwarding(); forwarding && !stops.StoppedNow()) {
    // The updates are over; their records get a bounded time to reach the database (they stay in
    // the log, and the next start sends them, if not). A headless station that was asked to stop
    // waits only for a database that is there.
    if (once) {
      station.WaitForRecordsForwarded(kOnceForwardWait);
    } else if (forwarding->connected && forwarding->lastError.empty()) {
      station.WaitForRecordsForwarded(kStopForwardWait);
    }
  }
  if (once && !stops.StoppedNow()) station.WaitForOutputs(kOnceForwardWait);
  station.ShutdownNow();
  // The counts are final only once the forwarder has done the batch it is sending.
  station.FinishForwarding(!stops.StoppedNow() ? kForwardFinishGrace : std::chrono::milliseconds(0));
  const StationState state = station.State();
  // Everything said so far comes before the summary (waiting for the output as long as it takes).
  relay.reset();
  const unsigned ok = state.updatesOk;
  // A refused unit was not updated: --once fails for it as for a failed one.
  const unsigned failed = state.updatesFailed + state.updatesRefused;
  PrintStationSummary(wiring.out, state);
  if (const auto forwarding = station.Forwarding()) {
    std::fprintf(wiring.out, "%s\n", ForwardingSummary(*forwarding).c_str());
    std::fflush(wiring.out);
  }
  const ResultOutputsState outputs = station.Outputs();
  if (outputs.hooks) std::fprintf(wiring.out, "%s\n", HooksText(*outputs.hooks).c_str());
  if (outputs.webhook) std::fprintf(wiring.out, "%s\n", WebhookText(*outputs.webhook).c_str());
  std::fflush(wiring.out);
  // A record that could not be written is a failure in every mode: a unit went unrecorded, or
  // would have been turned away.
  if (!station.RecordError().empty()) return STATION_EXIT_FAILED;
  if (!once) return STATION_EXIT_OK;
  if (options.verify) {
    // Whether every unit held its image: one that differs, could not be read or has no image is not.
    const unsigned notCurrent = state.verifiedDifferent + state.verifiedUnreadable + state.updatesRefused;
    if (state.unitsCurrent + notCurrent == 0) return STATION_EXIT_NO_DEVICE;
    return notCurrent > 0 ? STATION_EXIT_NOT_CURRENT : STATION_EXIT_OK;
  }
  // A unit found current is a good unit, though nothing was written to it.
  if (ok + failed + state.unitsCurrent == 0) return STATION_EXIT_NO_DEVICE;
  return failed > 0 ? STATION_EXIT_FAILED : STATION_EXIT_OK;
}

}  // namespace torv
