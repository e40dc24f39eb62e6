/*
 * Turns one MetricsInput into the text that a Prometheus server scrapes, and works out the
 * process's start time from /proc. MetricsText makes a single pass that appends to one string:
 * Header opens a metric family, and the samples of that family follow directly. Families whose
 * source is missing are left out whole, header included, so that a scraper can tell "unknown" from
 * 0. Text from outside goes through PrometheusLabel before it becomes a label value, and
 * fractional values go through Number. Nothing is kept between calls.
 */
#include "app/station/web/station_metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <utility>
#include <system_error>

#include "station/slot_words.h"
#include "torv/version.h"

namespace torv {
namespace {

// The shortest text that reads back as the same double ("43.037", not "43.036999999999999").
std::string Number(double value) {
  // The shortest form of a double needs at most 24 characters, as in "-2.2250738585072014e-308",
  // so 40 are enough. to_chars writes no terminating zero, which is why the string is built from
  // the two pointers, and it ignores the locale, so the decimal sign stays a point.
  char text[40];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return ec == std::errc() ? std::string(text, end) : "0";
}

// The format allows one HELP and one TYPE line per metric name, ahead of its samples, so this is
// called once per family even when several loops or calls fill it. The help text goes out
// unescaped and must therefore hold no newline or backslash.
void Header(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Appends the series of one result and writes no header, because "ok" and "failed" share one
// metric name and the caller has already opened it. The format reads le buckets as cumulative, and
// Buckets()[i] is printed as it stands, with no summing here.
void Histogram(std::string& out, const char* result, const DurationHistogram& histogram) {
  const std::string name = "torv_station_update_duration_seconds";
  for (std::size_t i = 0; i < DurationHistogram::kBounds.size(); ++i) {
    out += name + "_bucket{result=\"" + result + "\",le=\"" + Number(DurationHistogram::kBounds[i]) + "\"} " +
           std::to_string(histogram.Buckets()[i]) + '\n';
  }
  // The format wants the +Inf bucket to equal _count, so both print Count(). A duration above the
  // last bound shows up in this bucket alone.
  out += name + "_bucket{result=\"" + result + "\",le=\"+Inf\"} " + std::to_string(histogram.Count()) + '\n';
  out += name + "_sum{result=\"" + result + "\"} " + Number(histogram.Sum()) + '\n';
  out += name + "_count{result=\"" + result + "\"} " + std::to_string(histogram.Count()) + '\n';
}

}  // namespace

std::string PrometheusLabel(const std::string& value) {
  std::string out;
  for (const char c : ShowableText(value, 256)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// views, summary, durationsOk and durationsFailed are dereferenced without a test and must be set;
// forwarding and outputs may be null. All of them must stay alive and unchanged until the call
// returns.
std::string MetricsText(const MetricsInput& input) {
  std::string out;
  Header(out, "torv_station_updates_total", "counter",
         "Updates finished since the station started, by result and slot.");
  // One series per slot and result, slot by slot: NAME{result="...",slot="..."} COUNT.
  const auto perSlot = [&](const char* name,
                           std::initializer_list<std::pair<const char*, unsigned SlotView::*>> results) {
    // The counters come in as pointers to members, so the same loop serves the update and the
    // unchanged families. The name and labels together identify a series, so slot labels have to
    // differ from each other after PrometheusLabel.
    for (const SlotView& view : *input.views) {
      const std::string slot = PrometheusLabel(view.label);
      for (const auto& [result, count] : results)
        out += std::string(name) + "{result=\"" + result + "\",slot=\"" + slot + "\"} " +
               std::to_string(view.*count) + '\n';
    }
  };
  perSlot("torv_station_updates_total", {{"ok", &SlotView::updatesOk},
                                         {"failed", &SlotView::updatesFailed},
                                         {"refused", &SlotView::updatesRefused}});
  Header(out, "torv_station_refusals_total", "counter",
         "Units refused since the station started (nothing written to them), by what the reason is about.");
  // The kinds are listed here rather than taken from the map, so each series exists with 0 before
  // its first refusal and rates can be computed from the start. A new kind in refusalsByReason
  // needs an entry here to be shown.
  for (const char* kind : {"no-match", "ambiguous", "pinned", "memory"}) {
    const auto it = input.summary->refusalsByReason.find(kind);
    out += std::string("torv_station_refusals_total{reason=\"") + kind + "\"} " +
           std::to_string(it == input.summary->refusalsByReason.end() ? 0U : it->second) + '\n';
  }
  // Gates three families at once: a station without a packages directory shows none of them, while
  // one with an empty directory still reports 0 files refused.
  if (input.summary->packagesUsed) {
    Header(out, "torv_station_package_info", "gauge",
           "The firmware packages in use (1 each), by name, version and signing key (\"\" when unsigned).");
    for (const PackageInUse& used : input.summary->packages) {
      out += "torv_station_package_info{name=\"" + PrometheusLabel(used.name) + "\",version=\"" +
             PrometheusLabel(used.version) + "\",key=\"" + PrometheusLabel(used.keyId) + "\"} 1\n";
    }
    Header(out, "torv_station_package_files_refused", "gauge",
           "Files in the packages directory that the last load refused (each named in the journal).");
    out +=
        "torv_station_package_files_refused " + std::to_string(input.summary->packageRefusals.size()) + '\n';
    Header(out, "torv_station_slot_package_info", "gauge",
           "The package each slot's update runs or last ran with (1 each).");
    for (const SlotView& view : *input.views) {
      // A slot without a package gets no series, rather than one with an empty package label.
      if (view.package.empty()) continue;
      out += "torv_station_slot_package_info{slot=\"" + PrometheusLabel(view.label) + "\",package=\"" +
             PrometheusLabel(view.package) + "\"} 1\n";
    }
  }
  Header(out, "torv_station_units_unchanged_total", "counter",
         "Units left as they were (nothing erased or written), by what the check found and slot: current "
         "(by an update or a verification), and a verification's different and unreadable.");
  perSlot("torv_station_units_unchanged_total", {{"current", &SlotView::unitsCurrent},
                                                 {"different", &SlotView::verifiedDifferent},
                                                 {"unreadable", &SlotView::verifiedUnreadable}});
  Header(out, "torv_station_update_duration_seconds", "histogram",
         "How long finished updates took, from start to result, by result.");
  // Both results go under the one header above; a second TYPE line for the same name would be an
  // error in the format.
  Histogram(out, "ok", *input.durationsOk);
  Histogram(out, "failed", *input.durationsFailed);
  Header(out, "torv_station_slots", "gauge", "Slots by state.");
  // byState and ALL_SLOT_STATES are read with the same index, so their order must agree or counts
  // land under the wrong state. A state that no slot is in still prints 0.
  for (std::size_t i = 0; i < SLOT_STATE_COUNT; ++i) {
    out += std::string("torv_station_slots{state=\"") + SlotStateKey(ALL_SLOT_STATES[i]) + "\"} " +
           std::to_string(input.summary->byState[i]) + '\n';
  }
  Header(out, "torv_station_taking_updates", "gauge",
         "1 while the station starts new updates; 0 when stopping or when records cannot be written.");
  out += std::string("torv_station_taking_updates ") + (input.summary->takingUpdates ? "1" : "0") + '\n';
  Header(out, "torv_station_verifying", "gauge",
         "1 while units are only read and compared (nothing is written).");
  out += std::string("torv_station_verifying ") + (input.summary->verifying ? "1" : "0") + '\n';
  // This tests whether there is a value, not whether it is above zero: a known 0 is printed, and
  // only an unknown count leaves the family out.
  if (input.summary->recordsWaiting) {
    Header(out, "torv_station_records_waiting", "gauge",
           "Update records written locally and not yet in the database.");
    out += "torv_station_records_waiting " + std::to_string(*input.summary->recordsWaiting) + '\n';
  }
  // line() suits families with exactly one sample and no labels, as it writes the header and the
  // value together. The labelled errors and the fractional age below are written out by hand for
  // that reason.
  if (const ForwarderState* forwarding = input.forwarding) {
    const auto line = [&out](const char* name, const char* type, const char* help, std::uint64_t value) {
      Header(out, name, type, help);
      out += std::string(name) + ' ' + std::to_string(value) + '\n';
    };
    line("torv_station_database_connected", "gauge",
         "1 while the record forwarder holds a connection to the database.", forwarding->connected ? 1 : 0);
    line("torv_station_records_delivered_total", "counter",
         "Update records this station put into the database (new rows) since it started.",
         forwarding->delivered);
    line("torv_station_records_sent_again_total", "counter",
         "Update records sent again that the database had already (not new rows).", forwarding->alreadyThere);
    line("torv_station_records_refused_total", "counter",
         "Update records the database refused as data; they stay in the local log only.",
         forwarding->rejected);
    line("torv_station_records_skipped_total", "counter", "Lines of the record log that are no record.",
         forwarding->skipped);
    line("torv_station_records_unsent_bytes_total", "counter",
         "Bytes of rotated record logs that went away before they were sent to the database.",
         forwarding->unsentBytes);
    // Only whether there is an error is exported, as 1 or 0. The text stays out, since each new
    // wording in a label would start another series.
    line("torv_station_records_cursor_failing", "gauge",
         "1 while the forwarder's cursor cannot be written (a restart sends the log again).",
         forwarding->cursorError.empty() ? 0 : 1);
    Header(out, "torv_station_database_errors_total", "counter",
           "Failed attempts to reach or write to the database since the station started, by kind.");
    const std::pair<const char*, std::uint64_t> kinds[] = {{"connect", forwarding->connectErrors},
                                                           {"send", forwarding->sendErrors},
                                                           {"schema", forwarding->schemaErrors},
                                                           {"connection_lost", forwarding->connectionsLost}};
    // All four kinds are printed even at 0, so a first failure shows as a step from 0 and not as a
    // new series.
    for (const auto& [kind, count] : kinds)
      out += std::string("torv_station_database_errors_total{kind=\"") + kind + "\"} " +
             std::to_string(count) + '\n';
    Header(out, "torv_station_records_oldest_waiting_age_seconds", "gauge",
           "How long ago the oldest update record still waiting for the database ended; 0 when none waits.");
    // The age stays 0 when nothing waits, and also when the oldest record lies after takenAt, as
    // can happen when the system clock is set back; the gauge is thus never negative. A record
    // that ended 2.5 s before takenAt gives 2.5.
    double age = 0;
    if (forwarding->oldestWaiting && input.takenAt > *forwarding->oldestWaiting)
      age = std::chrono::duration<double>(input.takenAt - *forwarding->oldestWaiting).count();
    out += "torv_station_records_oldest_waiting_age_seconds " + Number(age) + '\n';
  }
  // Hooks and webhook are tested separately, so either can be reported without the other.
  if (input.outputs != nullptr && input.outputs->hooks) {
    const HookState& hooks = *input.outputs->hooks;
    Header(out, "torv_station_hook_records_waiting", "gauge",
           "Records whose result hooks have not all ended.");
    out += "torv_station_hook_records_waiting " + std::to_string(hooks.waiting) + '\n';
    Header(out, "torv_station_hooks_running", "gauge", "Result hooks running now.");
    out += "torv_station_hooks_running " + std::to_string(hooks.runningNow) + '\n';
    Header(out, "torv_station_hook_runs_total", "counter",
           "Result hook runs ended since the station started.");
    out += "torv_station_hook_runs_total " + std::to_string(hooks.ended) + '\n';
    Header(out, "torv_station_hook_failures_total", "counter",
           "Result hook runs that exited non-zero, were killed past their time or could not start.");
    out += "torv_station_hook_failures_total " + std::to_string(hooks.failures) + '\n';
  }
  if (input.outputs != nullptr && input.outputs->webhook) {
    const WebhookState& webhook = *input.outputs->webhook;
    Header(out, "torv_station_webhook_records_waiting", "gauge",
           "Records the webhook receiver has not yet taken.");
    out += "torv_station_webhook_records_waiting " + std::to_string(webhook.waiting) + '\n';
    Header(out, "torv_station_webhook_delivered_total", "counter",
           "Records the webhook receiver took (2xx) since the station started.");
    out += "torv_station_webhook_delivered_total " + std::to_string(webhook.delivered) + '\n';
    Header(out, "torv_station_webhook_refused_total", "counter",
           "Records the webhook receiver refused (4xx); they are not sent again.");
    out += "torv_station_webhook_refused_total " + std::to_string(webhook.refused) + '\n';
    Header(out, "torv_station_webhook_failed_attempts", "gauge", "Failed deliveries in a row.");
    out += "torv_station_webhook_failed_attempts " + std::to_string(webhook.failedAttempts) + '\n';
    // Left out until there has been a delivery, because a timestamp of 0 would read as one made in
    // 1970.
    if (webhook.lastDelivery) {
      Header(out, "torv_station_webhook_last_delivery_timestamp_seconds", "gauge",
             "When the receiver last took a record, in seconds since the Unix epoch.");
      out += "torv_station_webhook_last_delivery_timestamp_seconds " +
             Number(std::chrono::duration<double>(webhook.lastDelivery->time_since_epoch()).count()) + '\n';
    }
  }
  Header(out, "torv_station_web_event_streams", "gauge", "Pages watching the station live.");
  out += "torv_station_web_event_streams " + std::to_string(input.eventStreams) + '\n';
  if (input.forwarding != nullptr && input.forwarding->lastDelivery) {
    Header(out, "torv_station_database_last_delivery_timestamp_seconds", "gauge",
           "When records last reached the database, in seconds since the Unix epoch.");
    out += "torv_station_database_last_delivery_timestamp_seconds " +
           Number(std::chrono::duration<double>(input.forwarding->lastDelivery->time_since_epoch()).count()) +
           '\n';
  }
  // A takenAt at the epoch is the default and means that no time of day was given. Slot times
  // cannot be converted without it, so the family is skipped.
  if (input.views != nullptr && input.takenAt.time_since_epoch().count() != 0) {
    Header(out, "torv_station_slot_last_result_timestamp_seconds", "gauge",
           "When each slot's last update ended, in seconds since the Unix epoch (slots that have one).");
    for (const SlotView& view : *input.views) {
      // Besides slots with no result, this skips an endedMs later than nowMs: the subtraction
      // below is unsigned and would wrap to a huge number.
      if (!SlotHasResult(view) || view.endedMs > input.nowMs) continue;
      // Slot times are on the station's clock, so the end is found by going back from takenAt by
      // the result's age. With nowMs 90000 and endedMs 60000 it lies 30 s before takenAt. This
      // holds only if nowMs and takenAt were read at the same moment.
      const auto ended = input.takenAt - std::chrono::milliseconds(input.nowMs - view.endedMs);
      out += "torv_station_slot_last_result_timestamp_seconds{slot=\"" + PrometheusLabel(view.label) +
             "\"} " + Number(std::chrono::duration<double>(ended.time_since_epoch()).count()) + '\n';
    }
  }
  if (input.watchdogWithheld) {
    Header(out, "torv_station_watchdog_feeds_withheld_total", "counter",
           "Feeds of the service watchdog withheld because a slot or the device watcher did not answer.");
    out += "torv_station_watchdog_feeds_withheld_total " + std::to_string(*input.watchdogWithheld) + '\n';
  }
  Header(out, "torv_station_build_info", "gauge", "The station's version, always 1.");
  out += "torv_station_build_info{version=\"" + PrometheusLabel(PROGRAM_VERSION) + "\"} 1\n";
  Header(out, "process_start_time_seconds", "gauge",
         "Start time of the process since unix epoch in seconds.");
  out += "process_start_time_seconds " + Number(input.processStartSeconds) + '\n';
  // The usual process figures, as Prometheus' own clients give them.
  rusage usage{};
  // On failure the family is left out, since a 0 would look like a counter reset.
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    // Whole seconds and microseconds are summed apart and joined at the end: 1.7 s user and 0.6 s
    // system give 1 + 1300000 / 1e6 = 2.3.
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    Header(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    out += "process_cpu_seconds_total " + Number(cpu) + '\n';
  }
  {
    // "size resident shared ...", in pages.
    std::ifstream statm("/proc/self/statm");
    unsigned long long pages = 0;
    unsigned long long resident = 0;
    // The first number is read only to reach the second. With 4096-byte pages, 2500 resident pages
    // print as 10240000.
    if (statm >> pages >> resident) {
      Header(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
      out += "process_resident_memory_bytes " +
             std::to_string(resident * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE))) + '\n';
    }
  }
  // The error_code forms keep a failing /proc from throwing out of a scrape, which is also why the
  // loop calls increment() instead of ++. After an error the partial count is dropped. The count
  // includes the descriptor that the iterator itself holds on the directory.
  std::error_code failed;
  std::size_t descriptors = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", failed), end; !failed && it != end;
       it.increment(failed))
    ++descriptors;
  if (!failed) {
    Header(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    out += "process_open_fds " + std::to_string(descriptors) + '\n';
  }
  return out;
}

// Adds the process's start, in ticks after boot, to the boot time in Unix seconds. With btime
// 1700000000, 12345 ticks and 100 ticks a second the result is 1700000123.45. The current time is
// taken first, as the answer for each path that cannot finish the sum.
double ProcessStartSeconds() {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Field 22 of /proc/self/stat is the start in clock ticks after boot; the command name (field 2)
  // may hold spaces and parentheses, so fields are counted after its last ')'.
  std::ifstream statFile("/proc/self/stat");
  std::string stat;
  std::getline(statFile, stat);
  const std::size_t close = stat.rfind(')');
  // Also the way out when the file could not be read, since stat is then empty.
  if (close == std::string::npos) return now;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  unsigned long long ticks = 0;
  // Counting starts at 3 because the text after the command name begins with the third field. If
  // the line ends before field 22, ticks stays 0 and the check at the end catches it.
  for (int index = 3; fields >> field; ++index) {
    if (index == 22) {
      ticks = std::strtoull(field.c_str(), nullptr, 10);
      break;
    }
  }
  std::ifstream boot("/proc/stat");
  unsigned long long bootSeconds = 0;
  for (std::string line; std::getline(boot, line);) {
    // rfind with position 0 tests only the start of the line, and 6 is the length of "btime ".
    if (line.rfind("btime ", 0) == 0) bootSeconds = std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  const long hertz = sysconf(_SC_CLK_TCK);
  // Zero marks a value that was not found, and sysconf returns -1 on failure; the test also keeps
  // the division below from a zero divisor.
  if (ticks == 0 || bootSeconds == 0 || hertz <= 0) return now;
  return static_cast<double>(bootSeconds) + static_cast<double>(ticks) / static_cast<double>(hertz);
}

}  // namespace torv
