// /metrics in Prometheus' text format (version 0.0.4): finished updates by result and slot, their
// durations, slots by state, records waiting for the database, and the process's start time.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/station/web/station_json.h"
#include "station/outputs/result_outputs.h"
#include "station/records/record_forwarder.h"
#include "station/station_slot.h"
#include "station/station_state.h"

namespace torv {

struct MetricsInput {
  const std::vector<SlotView>* views = nullptr;
  const StationSummary* summary = nullptr;
  const DurationHistogram* durationsOk = nullptr;
  const DurationHistogram* durationsFailed = nullptr;
  std::size_t eventStreams = 0;
  double processStartSeconds = 0;  // Unix time
  // The record forwarder's state; null when no database is configured (its lines are left out).
  const ForwarderState* forwarding = nullptr;
  const ResultOutputsState* outputs = nullptr;  // the result hooks and the webhook, when configured
  // The station's clock and the time of day when the state was taken (for slot times).
  std::uint64_t nowMs = 0;
  std::chrono::system_clock::time_point takenAt{};
  std::optional<std::uint64_t> watchdogWithheld{};  // none while no watchdog runs
};

std::string MetricsText(const MetricsInput& input);

// A label value as the text format wants it: backslash, double quote and newline escaped.
std::string PrometheusLabel(const std::string& value);

// When this process started, in seconds since the Unix epoch (from /proc, as Prometheus' own
// clients read it); now when /proc cannot tell.
double ProcessStartSeconds();

}  // namespace torv
